# The Debian package built by scripts/package: `cpack` in a configured build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qm271d-test)
set(CPACK_PACKAGE_VENDOR Vantrel)
# A placeholder address until the project has a maintainers' list.
set(CPACK_PACKAGE_CONTACT "QM271-D console maintainers <maintainers@vantrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QM271-D gateway test console")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION [[
A desktop tool for developers building on the QM271-D home-automation
gateway. It opens one TCP connection to the gateway, sends the gateway's
text commands (radio, ZigBee, host test, or any text typed by hand) and
shows, line by line, what went out and what came back.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps finds the Qt and C++ run-time libraries the executable links. The Chinese
# captions need a Simplified Chinese font, which no linked library brings in; Qt's own
# translations, loaded at run time, put the logs' menus and the file dialog in the user's language.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-microhei, qt6-translations-l10n")
include(CPack)
