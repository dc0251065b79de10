# Compiler and linker flags for this project's own targets: warnings, -Werror on request, the
# sanitizers, the fuzzing instrumentation. They live on an interface target that every target
# defined under this project's folders links privately (qel_apply_build_flags, called last),
# so nothing reaches a host project's targets or the installed package, and a target added
# anywhere in the tree gets them without having to ask.
add_library(qel_build_flags INTERFACE)
target_compile_options(qel_build_flags INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${QEL_WERROR}>:-Werror>)
if(QEL_SANITIZE_ADDRESS)
  target_compile_options(qel_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qel_build_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(QEL_SANITIZE_THREAD)
  target_compile_options(qel_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qel_build_flags INTERFACE -fsanitize=thread)
endif()
if(QEL_BUILD_FUZZ)
  target_compile_options(qel_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qel_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# The targets defined in <dir> and every folder below it.
function(_qel_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qel_targets_below("${sub}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Links qel_build_flags into every compiled target under <dir>. Only through BUILD_INTERFACE,
# so an exported static library does not name it.
function(qel_apply_build_flags dir)
  _qel_targets_below("${dir}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:qel_build_flags>)
    endif()
  endforeach()
endfunction()
