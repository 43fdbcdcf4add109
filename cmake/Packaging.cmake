# The Debian package of the installed tree: `cpack -G DEB` in a build folder
# installs every component under /usr, strips the programs and libraries and
# packs them. The libraries' package dependencies come from dpkg-shlibdeps
# (dpkg-dev); what no library names is added by hand below. `lintian` finds
# no error in it (tests/install).

# Who answers for the package: set it when building a package to hand out
# (the default is an address of the reserved example domain, which no mail
# reaches).
set(DOSSAR_PACKAGE_MAINTAINER "Dossar developers <packages@dossar.example>"
    CACHE STRING "The package's maintainer, \"Name <address>\"")

set(CPACK_PACKAGE_NAME dossar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dossar")
set(CPACK_PACKAGE_CONTACT "${DOSSAR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DOSSAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GOST signing, encryption and verification of files")
set(CPACK_PACKAGE_DESCRIPTION
    "Signs, encrypts, verifies and unpacks files with X.509 certificates and\n"
    "the GOST algorithms: a tray program, file-manager menus, a session-bus\n"
    "service, the token SDK and the printing library.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shipped stripped; the build folder's paths are mapped away when compiling
# (-ffile-prefix-map, cmake/ProjectFlags.cmake), so no file of the package
# names the building machine's folders.
set(CPACK_STRIP_FILES ON)
# Folders 0755 (see the top-level CMakeLists.txt) and control files 0644
# whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The product's own libraries lie in the package's private folder, where the
# programs that link them find them: dpkg-shlibdeps looks there and asks no
# package for them. Being private, they need no shlibs file and no ldconfig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "\${CPACK_TEMPORARY_DIRECTORY}/usr/${DOSSAR_INSTALL_PKGLIBDIR}")
# Qt's own Russian words (file dialogs, standard buttons) are read from Qt's
# translations folder.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# The session bus starts dsutils-service; the card readers of the tokens
# need the PC/SC service; registration refreshes the MIME and menu caches;
# the help ("Справка") opens in the desktop's browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "dbus-user-session | dbus-x11, pcscd, shared-mime-info, desktop-file-utils, xdg-utils")

# The package's documents: the copyright file, the changelog and the
# programs' manual pages, compressed with gzip -9n (no name and no time
# stamp in them, so the package is the same at every build).
set(DOSSAR_PACKAGE_DOC_DIR ${CMAKE_BINARY_DIR}/package-doc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${DOSSAR_PACKAGE_DOC_DIR}/changelog @ONLY)
set(manual_pages)
foreach(program dossar dsutils-shell dsutils-service)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${program}.1 ${DOSSAR_PACKAGE_DOC_DIR}/${program}.1 COPYONLY)
  list(APPEND manual_pages ${DOSSAR_PACKAGE_DOC_DIR}/${program}.1)
endforeach()
find_program(DOSSAR_GZIP_PROGRAM gzip REQUIRED)
execute_process(COMMAND ${DOSSAR_GZIP_PROGRAM} -9nf ${DOSSAR_PACKAGE_DOC_DIR}/changelog ${manual_pages}
                RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package's documents failed: ${gzip_result}")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${DOSSAR_PACKAGE_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dossar COMPONENT dossar)
list(TRANSFORM manual_pages APPEND .gz)
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dossar)

if(DOSSAR_TEST_HOOKS)
  message(STATUS "This build carries the test hooks: ship a package from one without (scripts/build.sh package)")
endif()
include(CPack)
