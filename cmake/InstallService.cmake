# Runs at install time, when the prefix is known: the units name the
# installed binary, and with the /usr prefix of a package the settings file
# lies in /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUORVEL_SYSCONFDIR /etc)
else()
  set(QUORVEL_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(QUORVEL_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUORVEL_INSTALL_BINDIR}")
set(QUORVEL_DOCDIR "${CMAKE_INSTALL_PREFIX}/${QUORVEL_INSTALL_DOCDIR}")

# One staging file per destination, so that installs side by side do not mix.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${QUORVEL_STAGING_DIR}/${destination}/quorvel-appliance.service")
configure_file("${QUORVEL_PACKAGING_DIR}/systemd/quorvel-appliance.service.in" "${staged}" @ONLY)

file(INSTALL "${staged}" "${QUORVEL_PACKAGING_DIR}/systemd/quorvel-appliance.socket"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Settings may hold the directory service's API key.
file(INSTALL "${QUORVEL_PACKAGING_DIR}/appliance.env"
     DESTINATION "${QUORVEL_SYSCONFDIR}/quorvel-appliance"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
