# What `make install` puts under its prefix, as paths relative to it, and the
# desktop caches it keeps in step. Included by install.cmake when configuring
# and by the install and uninstall scripts; QAVO_IDENTIFIER names the files.

set(QAVO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QAVO_INSTALLED_FILES
  "bin/qavo"
  "share/applications/${QAVO_IDENTIFIER}.desktop"
  "share/icons/hicolor/scalable/apps/${QAVO_IDENTIFIER}.svg")
foreach(size IN LISTS QAVO_ICON_SIZES)
  list(APPEND QAVO_INSTALLED_FILES "share/icons/hicolor/${size}x${size}/apps/${QAVO_IDENTIFIER}.png")
endforeach()

# The folders an install had to create, one a line, so that uninstall removes
# them again once they are empty and leaves every folder that was there before.
set(QAVO_FOLDER_RECORD "lib/qavo/created-folders")

# Every folder the files above (and the record) go into, with its parents up to
# the prefix itself ("."), children before their parents.
function(qavo_install_folders out)
  set(folders)
  foreach(file IN LISTS QAVO_INSTALLED_FILES QAVO_FOLDER_RECORD)
    get_filename_component(dir "${file}" DIRECTORY)
    while(NOT dir STREQUAL "")
      list(APPEND folders "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  # Descending order puts "a/b" before "a".
  list(SORT folders ORDER DESCENDING)
  list(APPEND folders ".")
  set(${out} "${folders}" PARENT_SCOPE)
endfunction()

# Brings the desktop's caches under `root` up to date where they exist, and
# makes none: a cache in a folder that had none would hide whatever other
# programs install there later without updating it.
function(qavo_update_desktop_caches root)
  set(icons "${root}/share/icons/hicolor")
  set(entries "${root}/share/applications")
  find_program(QAVO_ICON_CACHE_TOOL gtk-update-icon-cache)
  find_program(QAVO_ENTRY_CACHE_TOOL update-desktop-database)
  if(EXISTS "${icons}/icon-theme.cache" AND QAVO_ICON_CACHE_TOOL)
    # -t: a user's theme folder usually holds no index.theme of its own.
    execute_process(COMMAND "${QAVO_ICON_CACHE_TOOL}" -q -t -f "${icons}" RESULT_VARIABLE failed)
    if(failed)
      message(NOTICE "could not update ${icons}/icon-theme.cache")
    endif()
  endif()
  if(EXISTS "${entries}/mimeinfo.cache" AND QAVO_ENTRY_CACHE_TOOL)
    execute_process(COMMAND "${QAVO_ENTRY_CACHE_TOOL}" -q "${entries}" RESULT_VARIABLE failed)
    if(failed)
      message(NOTICE "could not update ${entries}/mimeinfo.cache")
    endif()
  endif()
endfunction()
