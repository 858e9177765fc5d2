# Helpers shared by the project's CMake files.

# Collect the sources of a folder (not recursive) so that new files need no
# edit of a list.
function(fenlow_sources out dir)
  file(GLOB _s CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

# Kernel code builds as a kernel driver must: no exceptions, no RTTI, and
# nothing visible outside the module but what it exports on purpose.
function(fenlow_kernel_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden
                         -fvisibility-inlines-hidden -fno-threadsafe-statics)
  target_link_libraries(${target} PUBLIC fenlow_platform)
endfunction()
