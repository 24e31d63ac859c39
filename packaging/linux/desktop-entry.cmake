# Run by `cmake --install`: writes the desktop entry for the prefix being
# installed to and installs it (DESTDIR honoured).
set(QAVO_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/bin/qavo")
# (install.cmake has refused a prefix that the Exec key would need to quote.)
configure_file("${QAVO_DESKTOP_TEMPLATE}" "${QAVO_DESKTOP_STAGE}/${QAVO_IDENTIFIER}.desktop" @ONLY)
file(INSTALL "${QAVO_DESKTOP_STAGE}/${QAVO_IDENTIFIER}.desktop" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
