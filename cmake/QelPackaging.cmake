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
(UDP with retransmission, or TCP) and a STUN server with long-term and
short-term credentials.

This package holds the shared libraries.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelotrix-stun-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "STUN library: development files
Velotrix STUN is a C++20 library of STUN components: message codec, client
and server over UDP and TCP.

This package holds the headers, the CMake package (find_package(VelotrixSTUN))
and the pkg-config file (velotrix-stun).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velotrix-stun-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "STUN server and client programs
qelstun-server answers STUN Binding requests over UDP, with optional
long-term or short-term credentials, fingerprints and alternate-server
redirects; qelstun-client asks a STUN server for this host's reflexive
address over UDP or TCP.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME velotrix-stun-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "STUN server and client windows
qelSTUNServer and qelSTUNClient are small Qt windows: one runs a STUN
server on an address and port, the other sends Binding requests and logs
the reflexive address it is told.")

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
