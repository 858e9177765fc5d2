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
  target_link_libraries(${target} PUBLIC fenlow_platform)
endfunction()
