# Run by `cmake --install` before anything is installed (DESTDIR honoured): adds
# the folders this install is about to create to the record `make uninstall`
# reads. A folder an earlier install created stays on it, though it exists now.
include("${CMAKE_CURRENT_LIST_DIR}/layout.cmake")
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(record "${root}/${QAVO_FOLDER_RECORD}")
set(created)
if(EXISTS "${record}")
  file(STRINGS "${record}" created)
endif()
qavo_install_folders(folders)
foreach(dir IN LISTS folders)
  if(NOT IS_DIRECTORY "${root}/${dir}")
    list(APPEND created "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES created)
list(JOIN created "\n" lines)
file(WRITE "${record}" "${lines}\n")
