# The six libraries as a user sees them, in-tree (add_subdirectory) and installed alike:
# target Velotrix::<name>, file libvelotrix_<name>.{a,so.MAJOR}, headers <velotrix/<name>/...>.
set(QEL_LIBRARIES platform net runtime udp tcp stun)

# Where the libraries sit relative to the programs once installed; empty when the loader
# finds them anyway (a system folder such as /usr/lib/x86_64-linux-gnu).
set(QEL_INSTALL_RPATH_PROGRAMS "")
set(QEL_INSTALL_RPATH_LIBRARIES "")
if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES
   AND NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH _qel_lib_from_bin "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QEL_INSTALL_RPATH_PROGRAMS "$ORIGIN/${_qel_lib_from_bin}")
  set(QEL_INSTALL_RPATH_LIBRARIES "$ORIGIN")
endif()

foreach(name IN LISTS QEL_LIBRARIES)
  add_library(Velotrix::${name} ALIAS qel_${name})
  set_target_properties(qel_${name} PROPERTIES
    EXPORT_NAME ${name}
    OUTPUT_NAME velotrix_${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "${QEL_INSTALL_RPATH_LIBRARIES}")
  target_include_directories(qel_${name} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
# Every public header needs C++20; a user's target gets it through any of the six.
target_compile_features(qel_platform PUBLIC cxx_std_20)
