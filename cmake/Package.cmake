# The Debian package built by scripts/package: `cpack` in a configured release tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qm271d-test)
set(CPACK_PACKAGE_VENDOR Vantrel)
# The only address the project has is the one its commits carry, which takes no mail; a
# packager who answers for the package sets their own.
set(QM_PACKAGE_MAINTAINER "Seed 09f22364 maintainers <maintainers@users.noreply.c-seed-09f22364.example>"
    CACHE STRING "The Debian package's Maintainer: Name <address>")
set(CPACK_PACKAGE_CONTACT "${QM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QM271-D gateway test console")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The changelog is history written by hand: a new version in project() wants an entry of its own.
file(STRINGS cmake/debian/changelog qm_changelog_top LIMIT_COUNT 1)
if(NOT qm_changelog_top MATCHES "^qm271d-test \\(${PROJECT_VERSION}\\)")
    message(WARNING "cmake/debian/changelog has no entry for version ${PROJECT_VERSION} at its top")
endif()
set(CPACK_PACKAGE_DESCRIPTION [[
A desktop tool for developers building on the QM271-D home-automation
gateway. It opens one TCP connection to the gateway, sends the gateway's
text commands (radio, ZigBee, host test, or any text typed by hand) and
shows, line by line, what went out and what came back. Its companion
qm271d-run runs the same commands from a script without a window, for
automated checks of a gateway, qm271d-sim stands in for a gateway,
answering clients on this machine from rules or a recorded session, and
the Python package qm271d with its pytest plugin drives the runner step by
step from a test suite.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps finds the Qt and C++ run-time libraries the executable links. The Chinese
# captions need a Simplified Chinese font, which no linked library brings in; Qt's own
# translations, loaded at run time, put the logs' menus and the file dialog in the user's language.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The control pictures that stand for control characters in the logs come from FreeSans.
# The logs reach into a private header of Qt's text document, whose layout may change with any
# Qt release: the package holds to the Qt it was built against, as Debian asks of such users.
# The Python package is for python3, which Debian asks a package with one to depend on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-noto-cjk | fonts-wqy-microhei, fonts-freefont-ttf, qt6-translations-l10n, qt6-base-abi (= ${Qt6Gui_VERSION}), python3:any")
# Folders 0755 whatever the umask of whoever builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# cpack builds only what it packs (the console, the runner, the stand-in and their documents), not every test
# of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The manual page and the changelog ship compressed, without a name or time stamp in the gzip
# header, so that the same sources make the same package.
set(qm_docs_dir ${CMAKE_BINARY_DIR}/package-docs)
set(qm_docs)
# The manual pages are the ones app/, runner/ and sim/ made from their templates, with the version in them.
foreach(source ${CMAKE_BINARY_DIR}/app/qm271d-test.1 ${CMAKE_BINARY_DIR}/runner/qm271d-run.1
               ${CMAKE_BINARY_DIR}/sim/qm271d-sim.1 ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${qm_docs_dir}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${qm_docs_dir}/${name}
        COMMAND gzip -9nf ${qm_docs_dir}/${name}
        DEPENDS ${source}
        VERBATIM)
    list(APPEND qm_docs ${qm_docs_dir}/${name}.gz)
endforeach()
add_custom_target(qm271d-test-docs ALL DEPENDS ${qm_docs})

install(FILES ${qm_docs_dir}/qm271d-test.1.gz ${qm_docs_dir}/qm271d-run.1.gz ${qm_docs_dir}/qm271d-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${qm_docs_dir}/changelog.gz cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
# The Python package that drives the runner (python/qm271d, standard library only), where every
# Debian python3 finds it; the sources only, no byte code.
install(DIRECTORY python/qm271d DESTINATION lib/python3/dist-packages FILES_MATCHING PATTERN "*.py")

include(CPack)
