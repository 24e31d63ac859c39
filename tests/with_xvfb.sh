#!/bin/bash
# Runs a command under an X server of its own. The server picks a free display
# itself (-displayfd), so parallel runs never race for one as `xvfb-run -a`
# can; the server ends with the command. -noreset: otherwise the server resets
# each time its last client leaves (a window probe between polls), and a program
# connecting just then is told it cannot open the display.
set -u
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 400); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/display" ]; then
  echo "with_xvfb: the X server did not start" >&2
  kill "$xvfb" 2>/dev/null
  rm -rf "$tmp"
  exit 125
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
"$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$tmp"
exit "$rc"
