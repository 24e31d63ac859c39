# Turns the plug-ins' page scripts into the generated header
# plugins/page_scripts.h. Re-runs whenever a script changes.
set(QAVO_DIALOG_PAGE_SCRIPT_FILE "${CMAKE_CURRENT_LIST_DIR}/dialog_page.js")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QAVO_DIALOG_PAGE_SCRIPT_FILE}")
file(READ "${QAVO_DIALOG_PAGE_SCRIPT_FILE}" QAVO_DIALOG_PAGE_JS)
configure_file("${CMAKE_CURRENT_LIST_DIR}/page_scripts.h.in"
  "${QAVO_GENERATED_INCLUDE}/plugins/page_scripts.h" @ONLY)
