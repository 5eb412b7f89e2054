# zendro-host's service files and the Debian packages built by CPack:
#   libzendro1     the shared library
#   libzendro-dev  header, libzendro.so link, CMake package, zendro.pc
#   zendro-host    the program, its systemd unit, /etc/zendro/zendro-host.conf
# Build them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr (the
# configuration then goes to /etc): `cpack -G DEB` in that tree.

set(ZENDRO_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/zendro-host)
set(ZENDRO_CONFIG_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zendro/zendro-host.conf)
# With the prefix /usr the configuration belongs in /etc; under any other
# prefix it stays below it (cmake --install --prefix DIR keeps to DIR).
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(ZENDRO_CONFIG_DESTINATION /etc/zendro)
else()
  set(ZENDRO_CONFIG_DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/zendro)
endif()
configure_file(deploy/systemd/zendro-host.service.in ${CMAKE_CURRENT_BINARY_DIR}/zendro-host.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zendro-host.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system COMPONENT host)
install(FILES deploy/zendro-host.conf DESTINATION ${ZENDRO_CONFIG_DESTINATION} COMPONENT host)
install(FILES README.md DESTINATION ${ZENDRO_DOC_DIR} COMPONENT host)
install(FILES deploy/systemd/low-port.conf deploy/haproxy/haproxy.cfg deploy/hooks/ship-to-shared-folder.sh
        DESTINATION ${ZENDRO_DOC_DIR}/examples COMPONENT host)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zendro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zendro maintainers <zendro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Embeddable FTP server for hosts that collect files from devices")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development host)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libzendro1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The dynamic linker's cache learns of the library at install and removal.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-library/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-library/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "Embeddable FTP server library\n libzendro serves thousands of networked devices from one process and\n hands every upload to its host block by block and/or on disk.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzendro-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzendro1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Embeddable FTP server library: development files\n The header zendro.h, the CMake package (find_package(zendro)) and zendro.pc.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME zendro-host)
# The program loads the library with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libzendro1 (= ${PROJECT_VERSION}), adduser")
set(CPACK_COMPONENT_HOST_DESCRIPTION
    "FTP drop box for devices on libzendro, with a systemd service\n zendro-host runs libzendro as a service: accounts, passive ports, a\n configuration file, a command run after every upload and Prometheus metrics.")
set(ZENDRO_DEB_CONTROL ${CMAKE_CURRENT_BINARY_DIR}/deb-host)
file(MAKE_DIRECTORY ${ZENDRO_DEB_CONTROL})
file(WRITE ${ZENDRO_DEB_CONTROL}/conffiles "${ZENDRO_CONFIG_FILE}\n")
foreach(script postinst prerm postrm)
  file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/${script} DESTINATION ${ZENDRO_DEB_CONTROL}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA
    "${ZENDRO_DEB_CONTROL}/conffiles;${ZENDRO_DEB_CONTROL}/postinst;${ZENDRO_DEB_CONTROL}/prerm;${ZENDRO_DEB_CONTROL}/postrm")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
