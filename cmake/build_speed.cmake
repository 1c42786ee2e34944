# What keeps the sanitized Debug build short.

# Standard and library headers that most files include, precompiled once per target: parsing them and
# nlohmann-json's templates took much of each file's compile time.
set(VELMOR_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)

# velmor_precompile_headers(target [header ...]): the common headers and those given.
function(velmor_precompile_headers target)
  target_precompile_headers(${target} PRIVATE ${VELMOR_PRECOMPILED_HEADERS} ${ARGN})
endfunction()

# Builds with tests link several large sanitized programs: lld links them several times faster than ld.bfd.
# Release builds keep the system's linker.
if(BUILD_TESTING)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VELMOR_HAS_LLD)
  if(VELMOR_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
