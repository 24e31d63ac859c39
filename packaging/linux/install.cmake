# What `make install` puts under its prefix, so that a Linux desktop lists and
# starts the program: the program in bin/, a desktop entry named after the
# identifier (which is also the window's program class, so the desktop ties
# the window to its entry), and the application mark as the icon theme's
# icon at its usual sizes (layout.cmake lists them). `make uninstall`
# (uninstall.cmake) removes exactly these files and the folders install created.
# Included from src/CMakeLists.txt once the target `qavo` exists.

set(QAVO_PRODUCT_NAME "Qavo")

# The desktop entry's Exec key would need quoting for anything but plain
# characters; such a prefix is refused before anything is installed.
install(CODE [[
  string(REGEX MATCH "[^A-Za-z0-9_./+@:,=-]" unsafe "${CMAKE_INSTALL_PREFIX}")
  if(unsafe OR NOT CMAKE_INSTALL_PREFIX MATCHES "^/")
    message(FATAL_ERROR "install: the prefix must be an absolute path of plain characters: ${CMAKE_INSTALL_PREFIX}")
  endif()
]])
include("${CMAKE_CURRENT_LIST_DIR}/layout.cmake")
install(CODE "
  set(QAVO_PRODUCT_NAME [[${QAVO_PRODUCT_NAME}]])
  set(QAVO_IDENTIFIER [[${QAVO_IDENTIFIER}]])
  set(QAVO_DESKTOP_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in]])
  set(QAVO_DESKTOP_STAGE [[${CMAKE_BINARY_DIR}/desktop]])
")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/record-folders.cmake")

file(GLOB QAVO_ICON_SVG_CANDIDATES "${CMAKE_SOURCE_DIR}/frontend/static/img/*-icon-*.svg")
list(SORT QAVO_ICON_SVG_CANDIDATES)
list(POP_BACK QAVO_ICON_SVG_CANDIDATES QAVO_ICON_SVG)

find_program(QAVO_RSVG_CONVERT rsvg-convert REQUIRED)
set(QAVO_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
set(QAVO_ICON_FILES)
foreach(size IN LISTS QAVO_ICON_SIZES)
  set(png "${QAVO_ICON_DIR}/${size}x${size}/${QAVO_IDENTIFIER}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${QAVO_ICON_DIR}/${size}x${size}"
    COMMAND "${QAVO_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${QAVO_ICON_SVG}"
    DEPENDS "${QAVO_ICON_SVG}"
    VERBATIM)
  list(APPEND QAVO_ICON_FILES "${png}")
  install(FILES "${png}" DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(qavo_icons ALL DEPENDS ${QAVO_ICON_FILES})
install(FILES "${QAVO_ICON_SVG}" DESTINATION "share/icons/hicolor/scalable/apps" RENAME "${QAVO_IDENTIFIER}.svg")

install(TARGETS qavo RUNTIME DESTINATION bin)

# The entry names the program by its installed path (a prefix such as
# ~/.local/bin is often not on the desktop's search path), known only when
# installing: desktop-entry.cmake writes it then.
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/desktop-entry.cmake")

install(CODE "
  include([[${CMAKE_CURRENT_LIST_DIR}/layout.cmake]])
  qavo_update_desktop_caches(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
")
