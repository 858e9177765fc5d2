# Helpers shared by the project's CMake files.

# Collect the sources of a folder (not recursive) so that new files need no
# edit of a list.
function(fenlow_sources out dir)
  file(GLOB _s CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

# Kernel code builds as a kernel driver must: no exceptions, no RTTI, and
# nothing visible outside the module but what it exports on purpose.
# CONTAINING_RECORD on kernel classes with virtual methods is how list links
# find their owner; GCC and Clang give such members a fixed offset.
function(fenlow_kernel_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden
                         -fvisibility-inlines-hidden -fno-threadsafe-statics -Wno-invalid-offsetof)
  # A kernel stack is a few pages, the machine's system threads have
  # megabytes: a frame that would not fit there is shown here. Sanitizers
  # enlarge every frame, so only the plain build checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT FENLOW_SANITIZE AND NOT FENLOW_TSAN)
    target_compile_options(${target} PRIVATE -Wstack-usage=1024)
  endif()
  target_link_libraries(${target} PUBLIC fenlow_platform)
endfunction()

# A user-mode COM server module built into ${CMAKE_BINARY_DIR}/modules: it
# binds its own symbols to itself, exports what the version script names and
# takes DllGetClassObject and DllCanUnloadNow from the in-process server
# library. GCC's unique symbols would be shared by every loaded copy of the
# module, so they are turned off: each copy keeps its own globals.
function(fenlow_com_server_module target version_script)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
                         $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${target} PRIVATE fenlow_inproc fenlow_platform)
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic
                      -Wl,--require-defined=DllGetClassObject -Wl,--require-defined=DllCanUnloadNow
                      -Wl,--version-script=${version_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
endfunction()

# A user-mode program module built into ${CMAKE_BINARY_DIR}/modules, which
# CreateProcessW loads into a new process and starts at its wWinMain. Like a
# COM server module it binds its own symbols to itself, keeps its globals
# per loaded copy and exports what the version script names (wWinMain and,
# when it has resources, FenlowResources).
function(fenlow_program_module target version_script)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
                         $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${target} PRIVATE fenlow_platform)
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic -Wl,--require-defined=wWinMain
                      -Wl,--version-script=${version_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
endfunction()
