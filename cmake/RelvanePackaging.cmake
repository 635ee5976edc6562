# The Debian package for Linux users: the window, relvane-cli, their manual
# pages, a desktop entry with its AppStream description, the icon, the
# copyright, the changelog and the third-party notices. `cpack -G DEB` in the
# build folder makes it; the libraries it links come from dpkg-shlibdeps,
# the programs it calls from the Recommends below. lintian finds nothing to
# say about it (tools/package.sh checks).
include(GNUInstallDirs)
set(RELVANE_MAINTAINER "Talvik software <relvane@talvik.software>")
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(made ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${made})

# relvane-cli's manual page from its own --help; the window's is written.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  add_custom_command(OUTPUT ${made}/relvane-cli.1.gz
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr
            "--name=rescue photos and files from a damaged memory card"
            --include=${packaging}/relvane-cli.h2m
            --output=${made}/relvane-cli.1 $<TARGET_FILE:relvane-cli>
    COMMAND ${GZIP} -9nf ${made}/relvane-cli.1
    DEPENDS relvane-cli ${packaging}/relvane-cli.h2m
    VERBATIM)
  add_custom_command(OUTPUT ${made}/relvane.1.gz
    COMMAND ${GZIP} -9nc ${packaging}/relvane.1 > ${made}/relvane.1.gz
    DEPENDS ${packaging}/relvane.1)
  find_package(Python3 COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${made}/changelog.gz
    COMMAND Python3::Interpreter ${packaging}/debian_changelog.py ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            ${PROJECT_VERSION} ${RELVANE_MAINTAINER} ${made}/changelog.gz
    DEPENDS ${packaging}/debian_changelog.py ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    VERBATIM)
  add_custom_target(relvane_package_docs ALL
    DEPENDS ${made}/relvane-cli.1.gz ${made}/relvane.1.gz ${made}/changelog.gz)
  install(FILES ${made}/relvane.1.gz ${made}/relvane-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${made}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/relvane)
endif()
install(FILES ${packaging}/software.talvik.Relvane.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/relvane)
install(TARGETS relvane relvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging}/relvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The About window looks for the notices in ../share/doc/relvane beside bin.
install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/relvane)
foreach(size 512 96)
  install(FILES ${PROJECT_SOURCE_DIR}/src/app/assets/logo_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME relvane.png)
endforeach()

set(CPACK_PACKAGE_NAME relvane)
set(CPACK_PACKAGE_VENDOR "Relvane")
set(CPACK_PACKAGE_CONTACT "${RELVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rescue photos and files from damaged memory cards")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Relvane copies a failing SD card into an image file without ever writing\n"
       "to the card (GNU ddrescue style, with a resumable map file), scans only the\n"
       "image for FAT and exFAT file systems, deleted files, lost folders and file\n"
       "signatures, and saves the files you tick with a CSV report of their\n"
       "condition.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY relvane)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The choosers, opening folders, the elevated restart and the fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog, xdg-utils, pkexec, fonts-dejavu-core")
set(CPACK_GENERATOR DEB)
include(CPack)
