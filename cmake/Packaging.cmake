# The Debian package of the installed tree: `cpack -G DEB` in a build folder
# installs every component under /usr and packs it. The libraries' package
# dependencies come from dpkg-shlibdeps (dpkg-dev); what no library names is
# added by hand below.

set(CPACK_PACKAGE_NAME dossar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dossar")
set(CPACK_PACKAGE_CONTACT "Dossar developers <dossar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GOST signing, encryption and verification of files")
set(CPACK_PACKAGE_DESCRIPTION
    "Signs, encrypts, verifies and unpacks files with X.509 certificates and the GOST algorithms: a tray program, file-manager menus, a session-bus service, the token SDK and the printing library.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The product's own libraries lie in the package beside the programs that
# link them: dpkg-shlibdeps finds them there and asks no package for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "\${CPACK_TEMPORARY_DIRECTORY}/usr/${CMAKE_INSTALL_LIBDIR}")
# Qt's own Russian words (file dialogs, standard buttons) are read from Qt's
# translations folder.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# The session bus starts dsutils-service; the card readers of the tokens
# need the PC/SC service; registration refreshes the MIME and menu caches.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session | dbus-x11, pcscd, shared-mime-info, desktop-file-utils")
if(DOSSAR_TEST_HOOKS)
  message(STATUS "This build carries the test hooks: ship a package from one without (scripts/build.sh package)")
endif()
include(CPack)
