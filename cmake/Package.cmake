# Included by the top-level CMakeLists.txt. The Debian package "dravik-daemon" (scripts/package):
# CPack's DEB generator over the install rules below, with dpkg-shlibdeps for the libraries.
set(DRAVIK_PACKAGE_NAME dravik-daemon)
set(DRAVIK_MAINTAINER "Dravik Packaging <packaging@dravik.invalid>")
# The Documentation= line of the service's unit (SystemdServiceManager::kDocumentation): the
# package's scripts recognise a unit that "DvDaemon -i" wrote by it.
set(DRAVIK_DOCUMENTATION "https://www.dravik.invalid/help/linux-service")
set(DRAVIK_PROGRAM_FOLDER usr/libexec/dravik)
set(package_files ${CMAKE_BINARY_DIR}/package-files)
# Packaging installs what scripts/package built (the programs and the unit), not every target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The unit, written by the code that writes it for "DvDaemon -i".
add_custom_command(OUTPUT ${package_files}/DravikDaemon.service
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_files}
    COMMAND dravik_unitfile /${DRAVIK_PROGRAM_FOLDER}/DvDaemon > ${package_files}/DravikDaemon.service
    DEPENDS dravik_unitfile VERBATIM)
# The system bus's policy for the service's status, written by the same code as for "DvDaemon -i".
add_custom_command(OUTPUT ${package_files}/invalid.dravik.Daemon1.conf
    COMMAND dravik_unitfile --bus-policy > ${package_files}/invalid.dravik.Daemon1.conf
    DEPENDS dravik_unitfile VERBATIM)
add_custom_target(dravik_package_files DEPENDS ${package_files}/DravikDaemon.service
    ${package_files}/invalid.dravik.Daemon1.conf)

# The changelog of a native package, compressed without a time stamp.
string(TIMESTAMP DRAVIK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in ${package_files}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -f -k ${package_files}/changelog)
# dvctl's manual page, compressed the same way.
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/dvctl.1 ${package_files}/dvctl.1 COPYONLY)
execute_process(COMMAND gzip -9 -n -f -k ${package_files}/dvctl.1)
foreach(script postinst prerm postrm)
    # Keeps the scripts' executable mode.
    configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/${script} ${package_files}/${script} @ONLY)
endforeach()

install(TARGETS DvDaemon dravik_updater RUNTIME DESTINATION ${DRAVIK_PROGRAM_FOLDER})
install(TARGETS dvctl RUNTIME DESTINATION usr/bin)
# Under /usr: the merged /usr of Debian 13 (lintian refuses lib/ there), where Debian 12's systemd
# looks too.
install(FILES ${package_files}/DravikDaemon.service DESTINATION usr/lib/systemd/system)
install(FILES ${package_files}/invalid.dravik.Daemon1.conf DESTINATION usr/share/dbus-1/system.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/dravik-daemon.sysusers DESTINATION usr/lib/sysusers.d
    RENAME ${DRAVIK_PACKAGE_NAME}.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright ${package_files}/changelog.gz
    DESTINATION usr/share/doc/${DRAVIK_PACKAGE_NAME})
install(FILES ${package_files}/dvctl.1.gz DESTINATION usr/share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DRAVIK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${DRAVIK_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CONTACT ${DRAVIK_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DRAVIK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.dravik.invalid)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS openvpn)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dravik VPN client service")
# The synopsis is the summary above; this, the extended description (lines under 80 characters).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The background service of the Dravik VPN client: it keeps the user's
session with the Dravik backend, runs the OpenVPN tunnel for the desktop
client, and installs new versions of itself. It comes with dvctl, a
command-line client of the service.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_files}/postinst ${package_files}/prerm ${package_files}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
include(CPack)
