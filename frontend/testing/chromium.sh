#!/bin/sh
# Debian's chromium, with the feature switches it is given merged: chromium heeds only
# the last --disable-features and the last --enable-features, so the page harness's own
# would otherwise replace playwright's lists (which keep chromium off the network at
# start, among others) instead of adding to them.
disable='' enable=''
for arg; do
  shift
  case $arg in
    --disable-features=*) disable=${disable:+$disable,}${arg#*=} ;;
    --enable-features=*) enable=${enable:+$enable,}${arg#*=} ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec /usr/bin/chromium ${disable:+"--disable-features=$disable"} ${enable:+"--enable-features=$enable"} "$@"
