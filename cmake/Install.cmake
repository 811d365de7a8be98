# Install rules and the Debian package: the agent binary, its systemd unit (where systemd looks
# for units under the prefix) and its documentation.
#
#   cmake --install build                        # into /usr (the default prefix)
#   DESTDIR=/tmp/stage cmake --install build     # staged
#   (cd build && cpack -G DEB)                   # kiv-lumo-agent_<version>_<arch>.deb

set(QUARN_AGENT_PATH "${CMAKE_INSTALL_FULL_BINDIR}/kiv-lumo-agent")
set(QUARN_DOC_SUBDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/kiv-lumo-agent")
set(QUARN_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${QUARN_DOC_SUBDIR}")
# systemd reads units from lib/systemd/system under /usr and under /usr/local.
set(QUARN_UNIT_SUBDIR "lib/systemd/system")
set(QUARN_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/${QUARN_UNIT_SUBDIR}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/kiv-lumo-agent.service.in
               ${PROJECT_BINARY_DIR}/packaging/kiv-lumo-agent.service @ONLY)

install(TARGETS kiv-lumo-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/kiv-lumo-agent.service
        DESTINATION ${QUARN_UNIT_SUBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUARN_DOC_SUBDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv-lumo-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarn maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KIV Lumo Agent, the device agent of the KIV endpoint-management service")
# The package installs under the configured prefix (/usr by default), the one the unit names.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The runtime dependencies are the shared libraries the binary links, as dpkg-shlibdeps finds
# them (libssl3, libsqlite3-0, libarchive13, ...), so they follow the build exactly; CPack adds
# them to the packages named here. ca-certificates gives the system store the agent's TLS trusts
# (/etc/ssl/certs): without it no backend with a public certificate can be reached.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The packaged binary carries no symbol table (about 30% of its size); the build's own keeps it.
set(CPACK_STRIP_FILES ON)
# Stop the service at removal, reload systemd, remove the enabling links at purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
# The control files get the modes Debian policy gives them (scripts 0755), whatever the modes of
# their checkout.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
