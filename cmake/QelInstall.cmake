# What `cmake --install` puts where, by component:
#   runtime  the shared libraries (nothing in a static build)
#   dev      headers, static libraries or the .so links, CMake package, pkg-config file
#   tools    the headless programs qelstun-server and qelstun-client
#   desktop  the two windows, when built
# A file that belongs with the programs (a systemd unit, a manual page) joins them with one
# line in the programs' section below, and so lands in the tools package:
#   install(FILES ${PROJECT_SOURCE_DIR}/<path>/qelstun-server.service
#           DESTINATION lib/systemd/system COMPONENT tools)
#   qel_install_man_page(${PROJECT_SOURCE_DIR}/<path>/qelstun-server.1)
include(CMakePackageConfigHelpers)

# qel_install_man_page(<file.N> [COMPONENT <component>]): installs a manual page of section N
# (tools by default), compressed with gzip -9n as Debian policy asks.
function(qel_install_man_page page)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT tools)
  endif()
  get_filename_component(source "${page}" ABSOLUTE)
  get_filename_component(name "${page}" NAME)
  string(REGEX REPLACE ".*\\.([0-9])[^.]*$" "\\1" section "${name}")
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
                     COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip "${source}" "${compressed}"
                     DEPENDS "${source}" VERBATIM)
  add_custom_target(qel_man_${name} ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${ARG_COMPONENT}
          OPTIONAL)
endfunction()

set(QEL_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/VelotrixSTUN")

foreach(name IN LISTS QEL_LIBRARIES)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${name}/"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/velotrix/${name}"
          COMPONENT dev
          FILES_MATCHING PATTERN "*.h"
          PATTERN "*Private.h" EXCLUDE)
  list(APPEND _qel_library_targets qel_${name})
endforeach()
install(TARGETS ${_qel_library_targets}
        EXPORT VelotrixSTUNTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(EXPORT VelotrixSTUNTargets
        NAMESPACE Velotrix::
        DESTINATION "${QEL_CMAKE_PACKAGE_DIR}"
        COMPONENT dev)

configure_package_config_file(cmake/VelotrixSTUNConfig.cmake.in
  "${PROJECT_BINARY_DIR}/VelotrixSTUNConfig.cmake"
  INSTALL_DESTINATION "${QEL_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/VelotrixSTUNConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/VelotrixSTUNConfig.cmake"
              "${PROJECT_BINARY_DIR}/VelotrixSTUNConfigVersion.cmake"
        DESTINATION "${QEL_CMAKE_PACKAGE_DIR}"
        COMPONENT dev)

# pkg-config: paths relative to the .pc file, so a tree installed with --prefix or DESTDIR
# (or moved) still describes itself.
file(RELATIVE_PATH QEL_PC_PREFIX_FROM_PCFILEDIR
     "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QEL_PC_PREFIX_FROM_PCFILEDIR "${QEL_PC_PREFIX_FROM_PCFILEDIR}")
file(RELATIVE_PATH QEL_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH QEL_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(cmake/velotrix-stun.pc.in "${PROJECT_BINARY_DIR}/velotrix-stun.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velotrix-stun.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT dev)

# The programs (and what the tools package carries besides them): they find the libraries of
# a shared build through their RPATH, relative to where they are installed.
foreach(program qelstun-server qelstun-client)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${QEL_INSTALL_RPATH_PROGRAMS}")
    install(TARGETS ${program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
  endif()
endforeach()
# qelstun-server under systemd: the unit, the group that may read its users file, and the
# example settings, which the administrator copies to /etc/qelstun (docs/SERVICE.md); and
# both programs' manual pages, made from their --help at build time.
if(TARGET qelstun-server)
  # The unit names the program where this install puts it: its ExecStart is written at
  # install time, from the prefix of that install (cmake --install --prefix, or CPack's /usr).
  install(CODE "
    set(qel_bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${qel_bindir}\")
      set(qel_bindir \"\${CMAKE_INSTALL_PREFIX}/\${qel_bindir}\")
    endif()
    set(QEL_SERVER_PATH \"\${qel_bindir}/qelstun-server\")
    configure_file(\"${PROJECT_SOURCE_DIR}/apps/cli/qelstun-server.service.in\"
                   \"${PROJECT_BINARY_DIR}/apps/cli/unit/qelstun-server.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         FILES \"${PROJECT_BINARY_DIR}/apps/cli/unit/qelstun-server.service\")"
    COMPONENT tools)
  # The logrotate file: /etc/logrotate.d for a /usr install (the package), else etc/ under
  # the prefix; decided at install time too.
  install(CODE "
    set(qel_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(qel_etc /etc)
    endif()
    file(INSTALL DESTINATION \"\${qel_etc}/logrotate.d\" TYPE FILE RENAME qelstun-server
         FILES \"${PROJECT_SOURCE_DIR}/apps/cli/qelstun-server.logrotate\")"
    COMPONENT tools)
  install(FILES "${PROJECT_SOURCE_DIR}/apps/cli/qelstun-sysusers.conf"
          DESTINATION lib/sysusers.d RENAME qelstun.conf COMPONENT tools)
  install(FILES "${PROJECT_SOURCE_DIR}/apps/cli/qelstun-server.toml"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/qelstun" COMPONENT tools)
  # qelstun-tools builds what the tools component installs: the programs and their pages
  # (scripts/demo.sh builds it, so the install it suggests finds everything).
  add_custom_target(qelstun-tools)
  add_dependencies(qelstun-tools qelstun-server qelstun-client)
  foreach(page IN LISTS QEL_MAN_PAGES)
    qel_install_man_page("${page}")
    get_filename_component(name "${page}" NAME)
    add_dependencies(qel_man_${name} qelstun-man-pages)
    add_dependencies(qelstun-tools qel_man_${name})
  endforeach()
endif()
# The windows, with their menu entries, icon and manual pages, each only when its window was
# built (an install of a build that did not make it leaves no entry pointing at nothing).
foreach(program_and_name "qelSTUNServer|STUN server window: answer Binding requests and log them"
                         "qelSTUNClient|STUN client window: ask a STUN server for this host's reflexive address")
  string(REPLACE "|" ";" parts "${program_and_name}")
  list(GET parts 0 program)
  list(GET parts 1 name)
  if(TARGET ${program})
    # The page is made from the window's --help, which it answers without opening a window.
    if(QEL_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
      set(page "${PROJECT_BINARY_DIR}/${program}.1")
      add_custom_command(OUTPUT "${page}"
                         COMMAND ${QEL_HELP2MAN} --no-info --version-string ${PROJECT_VERSION} --name ${name}
                                 --output "${page}" $<TARGET_FILE:${program}>
                         DEPENDS ${program}
                         COMMENT "Man page ${program}.1"
                         VERBATIM)
      qel_install_man_page("${page}" COMPONENT desktop)
    endif()
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${QEL_INSTALL_RPATH_PROGRAMS}")
    install(TARGETS ${program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT desktop OPTIONAL)
    install(CODE "
      if(EXISTS \"$<TARGET_FILE:${program}>\")
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
             FILES \"${PROJECT_SOURCE_DIR}/apps/gui/desktop/${program}.desktop\")
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps\"
             TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/apps/gui/desktop/velotrix-stun.svg\")
      endif()"
      COMPONENT desktop)
  endif()
endforeach()

