# `cmake --install` lays the appliance out under a prefix:
#   bin/quorvel-appliance
#   share/quorvel-appliance/{Web,Features/PackageGeneration/Templates}  (found from the binary)
#   share/doc/quorvel-appliance/  (README, licence files, docs/ as the README links it,
#                                  copyright and changelog.gz as Debian has them)
#   share/man/man1/quorvel-appliance.1.gz  (from the binary's --help)
#   share/lintian/overrides/quorvel-appliance
#   lib/systemd/system/quorvel-appliance.{service,socket}
#   etc/quorvel-appliance/appliance.env  (/etc for the /usr prefix)
# and `cpack -G DEB` wraps the /usr layout into quorvel-appliance_<version>_<arch>.deb.
set(QUORVEL_INSTALL_CONTENTDIR ${CMAKE_INSTALL_DATADIR}/quorvel-appliance)
set(QUORVEL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel-appliance)

# A package without the chart library would ship a dashboard without charts.
if(NOT EXISTS ${QUORVEL_UPLOT_DIR}/uPlot.esm.js OR NOT EXISTS ${QUORVEL_UPLOT_DIR}/LICENSE)
  message(FATAL_ERROR "The install rules ship Web/ with its chart library, which is missing from ${QUORVEL_UPLOT_DIR}.\n"
          "Run scripts/vendor-web-libraries.sh (it copies uPlot from npm), then configure again; "
          "-DQUORVEL_INSTALL=OFF builds without the install rules.")
endif()

foreach(tool help2man gzip)
  string(TOUPPER ${tool} variable)
  find_program(QUORVEL_${variable} ${tool})
  if(NOT QUORVEL_${variable})
    message(FATAL_ERROR "${tool} is missing: run scripts/install-deps.sh, or configure with -DQUORVEL_INSTALL=OFF")
  endif()
endforeach()

set(QUORVEL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(QUORVEL_PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)
file(STRINGS ${QUORVEL_DEBIAN_DIR}/changelog QUORVEL_CHANGELOG_TOP LIMIT_COUNT 1)
string(REPLACE "." "\\." QUORVEL_VERSION_PATTERN "${PROJECT_VERSION}")
if(NOT QUORVEL_CHANGELOG_TOP MATCHES "^quorvel-appliance \\(${QUORVEL_VERSION_PATTERN}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with an entry for ${PROJECT_VERSION}: "
          "add one (dch --changelog packaging/debian/changelog -v ${PROJECT_VERSION})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVEL_DEBIAN_DIR}/changelog
             ${QUORVEL_UPLOT_DIR}/LICENSE)
file(MAKE_DIRECTORY ${QUORVEL_PACKAGING_BINARY_DIR})
execute_process(COMMAND ${QUORVEL_GZIP} -9n --stdout ${QUORVEL_DEBIAN_DIR}/changelog
                OUTPUT_FILE ${QUORVEL_PACKAGING_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${QUORVEL_UPLOT_DIR}/LICENSE QUORVEL_UPLOT_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" QUORVEL_UPLOT_COPYRIGHT "${QUORVEL_UPLOT_COPYRIGHT}")
configure_file(${QUORVEL_DEBIAN_DIR}/copyright.in ${QUORVEL_PACKAGING_BINARY_DIR}/copyright @ONLY)

set(QUORVEL_MANPAGE ${QUORVEL_PACKAGING_BINARY_DIR}/quorvel-appliance.1)
# The binary's sanitizers stay quiet about what --help leaves at exit.
add_custom_command(TARGET quorvel-appliance POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${QUORVEL_HELP2MAN} --no-info --no-discard-stderr --section=1 --version-string=${PROJECT_VERSION}
          "--name=federated login proxy appliance for Ultima Online shards" --output=${QUORVEL_MANPAGE}
          $<TARGET_FILE:quorvel-appliance>
  COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_MANPAGE}
  COMMENT "Manual page from quorvel-appliance --help"
  VERBATIM)
install(FILES ${QUORVEL_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUORVEL_PACKAGING_BINARY_DIR}/copyright ${QUORVEL_PACKAGING_BINARY_DIR}/changelog.gz
        DESTINATION ${QUORVEL_INSTALL_DOCDIR})
install(FILES ${QUORVEL_DEBIAN_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME quorvel-appliance)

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

set(QUORVEL_DEB_MAINTAINER "Quorvel appliance maintainers <maintainers@quorvel.invalid>"
    CACHE STRING "Maintainer field of the .deb: a name and <address>")
if(NOT QUORVEL_DEB_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "QUORVEL_DEB_MAINTAINER must be a name and an <address>, not \"${QUORVEL_DEB_MAINTAINER}\"")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-appliance)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Federated login proxy appliance for Ultima Online shards")
string(CONCAT CPACK_PACKAGE_DESCRIPTION "One public login point for many independently run shards: shards\n"
    "register with signed heartbeats, a player logs in once and is offered\n"
    "every shard that accepts the account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install script sees /usr as the prefix and puts the settings in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# A package (and `make install`) takes what is built; building the tests and
# benchmarks first is no part of packaging.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_DEB_MAINTAINER}")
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
