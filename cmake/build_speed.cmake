# What keeps the sanitized Debug build short.

# No precompiled headers: with g++ and the sanitizers, a file's time goes to instantiating templates and
# generating instrumented code, and what a precompiled header saves in parsing it costs again in loading it.

# Builds with tests link several large sanitized programs: lld links them several times faster than ld.bfd.
# Release builds keep the system's linker.
if(BUILD_TESTING)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VELMOR_HAS_LLD)
  if(VELMOR_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
