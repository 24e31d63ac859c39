# `make uninstall`: removes the files `make install` puts under the prefix,
# brings the desktop caches that are there up to date, and removes the folders
# the install had to create once they are empty (what others put there since
# stays, and so does its folder). The user's data is not among them.
#   cmake -DQAVO_IDENTIFIER=<id> -DQAVO_ROOT=<DESTDIR><PREFIX> -P uninstall.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/layout.cmake")
foreach(file IN LISTS QAVO_INSTALLED_FILES)
  if(EXISTS "${QAVO_ROOT}/${file}" OR IS_SYMLINK "${QAVO_ROOT}/${file}")
    file(REMOVE "${QAVO_ROOT}/${file}")
    message(STATUS "removed ${QAVO_ROOT}/${file}")
  endif()
endforeach()
qavo_update_desktop_caches("${QAVO_ROOT}")

set(record "${QAVO_ROOT}/${QAVO_FOLDER_RECORD}")
if(EXISTS "${record}")
  file(STRINGS "${record}" created)
  file(REMOVE "${record}")
  # Only our own folders, children first, whatever else the record may say.
  qavo_install_folders(folders)
  foreach(dir IN LISTS folders)
    if(dir STREQUAL ".")
      set(path "${QAVO_ROOT}")
    else()
      set(path "${QAVO_ROOT}/${dir}")
    endif()
    if(dir IN_LIST created AND IS_DIRECTORY "${path}")
      # rmdir leaves a folder that is not empty.
      execute_process(COMMAND rmdir "${path}" RESULT_VARIABLE kept OUTPUT_QUIET ERROR_QUIET)
      if(NOT kept)
        message(STATUS "removed ${path}/")
      endif()
    endif()
  endforeach()
endif()
