# make deb: one Debian package with the programs, the tools users run, their manual pages
# and the data folder, installed under /usr. dpkg-shlibdeps (dpkg-dev) works out the
# library dependencies; deb-tidy.cmake adds what a Debian package carries besides.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrale")
set(CPACK_PACKAGE_CONTACT "Ostrale maintainers <maintainers@users.noreply.c-seed-c0fd8e2b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scripted serial terminal with file transfer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "ostterm is a scripted terminal for serial ports and Hayes modems: go-file\n"
  " scripts, VT100, VT52, ANSI and Wyse emulation, capture and logs, and file\n"
  " transfers with XMODEM, YMODEM, ZMODEM, Kermit and the error-free QDT protocol.\n"
  " tarvsrv is the QDT file server for the far end of a line, ostconf the\n"
  " full-screen editor of the settings file. linesim and modemsim simulate a\n"
  " null-modem cable and a Hayes modem, to try the package without hardware.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lrzsz, ckermit")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-tidy.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
