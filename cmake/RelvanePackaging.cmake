# The Debian package for Linux users: the window, relvane-cli, a desktop
# entry, the icon and the third-party notices. `cpack -G DEB` in the build folder makes it; the
# libraries it links come from dpkg-shlibdeps, the programs it calls from
# the Recommends below.
include(GNUInstallDirs)
install(TARGETS relvane relvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/relvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The About window looks for the notices in ../share/doc/relvane beside bin.
install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/relvane)
foreach(size 512 96)
  install(FILES ${PROJECT_SOURCE_DIR}/src/app/assets/logo_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME relvane.png)
endforeach()

set(CPACK_PACKAGE_NAME relvane)
set(CPACK_PACKAGE_VENDOR "Relvane")
set(CPACK_PACKAGE_CONTACT "Relvane developers <relvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rescue photos and files from damaged memory cards")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Relvane copies a failing SD card into an image file without ever writing to the card\n"
       "(GNU ddrescue style, with a resumable map file), scans only the image for FAT and\n"
       "exFAT file systems, deleted files, lost folders and file signatures, and saves the\n"
       "files you tick with a CSV report of their condition.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY relvane)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The choosers, opening folders, the elevated restart and the fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog, xdg-utils, pkexec, fonts-dejavu-core")
set(CPACK_GENERATOR DEB)
include(CPack)
