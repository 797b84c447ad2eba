# `cmake --install` lays the appliance out under a prefix:
#   bin/quorvel-appliance
#   share/quorvel-appliance/{Web,Features/PackageGeneration/Templates}  (found from the binary)
#   share/doc/quorvel-appliance/  (README, licence files, docs/ as the README links it)
#   lib/systemd/system/quorvel-appliance.{service,socket}
#   etc/quorvel-appliance/appliance.env  (/etc for the /usr prefix)
# and `cpack -G DEB` wraps the /usr layout into quorvel-appliance_<version>_<arch>.deb.
set(QUORVEL_INSTALL_CONTENTDIR ${CMAKE_INSTALL_DATADIR}/quorvel-appliance)
set(QUORVEL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel-appliance)

install(TARGETS quorvel-appliance RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Web DESTINATION ${QUORVEL_INSTALL_CONTENTDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Features/PackageGeneration/Templates
        DESTINATION ${QUORVEL_INSTALL_CONTENTDIR}/Features/PackageGeneration)
file(GLOB QUORVEL_LICENCE_FILES ${PROJECT_SOURCE_DIR}/LICENSE* ${PROJECT_SOURCE_DIR}/LICENCE*
     ${PROJECT_SOURCE_DIR}/COPYING*)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${QUORVEL_LICENCE_FILES} DESTINATION ${QUORVEL_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${QUORVEL_INSTALL_DOCDIR})
install(CODE "
  set(QUORVEL_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
  set(QUORVEL_STAGING_DIR \"${PROJECT_BINARY_DIR}/packaging\")
  set(QUORVEL_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUORVEL_INSTALL_DOCDIR \"${QUORVEL_INSTALL_DOCDIR}\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallService.cmake)

set(QUORVEL_PACKAGE_MAINTAINER "Quorvel appliance maintainers" CACHE STRING "Maintainer field of the .deb")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-appliance)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Federated login proxy appliance for Ultima Online shards")
set(CPACK_PACKAGE_DESCRIPTION "One public login point for many independently run shards: shards register with signed heartbeats, a player logs in once and is offered every shard that accepts the account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install script sees /usr as the prefix and puts the settings in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# A package (and `make install`) takes what is built; building the tests and
# benchmarks first is no part of packaging.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages, as dpkg-shlibdeps finds them; useradd for
# the system user; the CA store for the directory service's HTTPS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, ca-certificates")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
