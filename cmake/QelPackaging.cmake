# Debian packages, made by scripts/package.sh (cpack -G DEB in a shared build for /usr):
#   libvelotrix-stun4       runtime  the shared libraries
#   libvelotrix-stun-dev    dev      headers, .so links, CMake package, pkg-config file
#   velotrix-stun-tools     tools    qelstun-server, qelstun-client (and their unit, man pages)
#   velotrix-stun-desktop   desktop  the two windows, when built
# Library dependencies come from dpkg-shlibdeps; ours are exact-version dependencies between
# the packages of one build.
option(QEL_PACKAGE_DEB "Install the copyright and changelog files each Debian package carries" OFF)

# Whoever builds the packages signs them: -DQEL_DEB_MAINTAINER="Name <address>".
set(QEL_DEB_MAINTAINER "Velotrix STUN developers <stun@velotrix.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(QEL_DEB_RUNTIME_PACKAGE "libvelotrix-stun${PROJECT_VERSION_MAJOR}")
set(QEL_DEB_COMPONENTS runtime dev tools)
if(TARGET qelSTUNServer)
  list(APPEND QEL_DEB_COMPONENTS desktop)
endif()

set(CPACK_PACKAGE_NAME velotrix-stun)
set(CPACK_PACKAGE_VENDOR "Velotrix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Package descriptions below: a synopsis line, then plain lines (an empty one separates
# paragraphs); CPack indents them as the control file wants.
# Left at CPack's default, or CPack puts the project's summary in front of each package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "${QEL_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR under /usr, so what is decided at install time (the unit's path to
# the program, /etc for the logrotate file) sees the prefix the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${QEL_DEB_COMPONENTS})
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_DESKTOP_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps reads our own libraries from the build tree (they are in no installed package).
foreach(name IN LISTS QEL_LIBRARIES)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/${name}")
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${QEL_DEB_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader cache is refreshed through dpkg's ldconfig trigger.
file(WRITE "${PROJECT_BINARY_DIR}/debian-runtime/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian-runtime/triggers")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "STUN library: codec, client and server components
Velotrix STUN reads and writes STUN messages (RFC 5389 with the
attributes of RFC 3489, RFC 5780 and RFC 8489, MESSAGE-INTEGRITY,
MESSAGE-INTEGRITY-SHA256 and FINGERPRINT) and provides a STUN client
(UDP with retransmission, TCP or TLS, with long-term or short-term
credentials, and NAT behaviour discovery) and a STUN server over UDP,
TCP and TLS with long-term or short-term credentials.

This package holds the shared libraries.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelotrix-stun-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "STUN library: development files
Velotrix STUN is a C++20 library of STUN components: message codec, client
and server over UDP, TCP and TLS.

This package holds the headers, the CMake package (find_package(VelotrixSTUN))
and the pkg-config file (velotrix-stun).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velotrix-stun-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "STUN server and client programs
qelstun-server answers STUN Binding requests over UDP, TCP and TLS, with
optional long-term credentials (or short-term ones, as ICE connectivity
checks carry them), fingerprints, alternate-server redirects,
NAT behaviour discovery, a rate limit and Prometheus metrics; it runs as a
hardened systemd service (unit, logrotate file, the qelstun group made
with systemd-sysusers). qelstun-client asks a STUN server for this host's
reflexive address over UDP, TCP or TLS, with long-term or short-term
credentials, and finds how the NAT in front of it behaves.")
# The group of the unit is made at install, as Debian's packages make their sysusers.d ones.
set(qel_tools_control "${PROJECT_BINARY_DIR}/debian-tools")
file(WRITE "${qel_tools_control}/postinst" "#!/bin/sh
set -e
if [ \"$1\" = configure ] && command -v systemd-sysusers >/dev/null 2>&1; then
\tsystemd-sysusers qelstun.conf
fi
")
file(WRITE "${qel_tools_control}/conffiles" "/etc/logrotate.d/qelstun-server\n")
file(CHMOD "${qel_tools_control}/postinst" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "${qel_tools_control}/postinst;${qel_tools_control}/conffiles")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME velotrix-stun-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "STUN server and client windows
qelSTUNServer and qelSTUNClient are small Qt windows: one runs a STUN
server on an address and port, the other sends Binding requests and logs
the reflexive address it is told. Both have menu entries.")

# Each package carries its copyright and changelog under /usr/share/doc/<package>.
if(QEL_PACKAGE_DEB)
  find_program(QEL_GZIP gzip REQUIRED)
  string(TIMESTAMP QEL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" QEL_LICENSE_TEXT)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${QEL_LICENSE_TEXT}")
  set(QEL_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
  # The licence text as a copyright-file paragraph: one space in front, "." for empty lines.
  string(REGEX REPLACE "^[^\n]*\n\nCopyright[^\n]*\n\n" "" QEL_LICENSE_BODY "${QEL_LICENSE_TEXT}")
  string(STRIP "${QEL_LICENSE_BODY}" QEL_LICENSE_BODY)
  string(REPLACE "\n\n" "\n.\n" QEL_LICENSE_BODY "${QEL_LICENSE_BODY}")
  string(REPLACE "\n" "\n " QEL_LICENSE_BODY " ${QEL_LICENSE_BODY}")
  set(doc "${PROJECT_BINARY_DIR}/debian-doc")
  configure_file(cmake/debian/copyright.in "${doc}/copyright" @ONLY)
  configure_file(cmake/debian/changelog.in "${doc}/changelog" @ONLY)
  execute_process(COMMAND "${QEL_GZIP}" -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN LISTS QEL_DEB_COMPONENTS)
    string(TOUPPER "${component}" upper)
    install(FILES "${doc}/copyright" "${doc}/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
            COMPONENT ${component})
  endforeach()
endif()

include(CPack)
