# What keeps the sanitized Debug build short.

# No precompiled headers: with g++ and the sanitizers, a file's time goes to instantiating templates and
# generating instrumented code, and what a precompiled header saves in parsing it costs again in loading it.
# A unity build saves both: files compiled together instantiate the templates of their shared headers (JSON,
# GoogleTest, the fakes' HTTP server) and generate the sanitized code of their inline functions once.

set(VELMOR_UNITY_FILES 6 CACHE STRING "Files of one folder compiled together (0: each file alone)")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Compiles the target's files in groups of up to VELMOR_UNITY_FILES files of one folder, of even sizes.
# Names private to one file (an anonymous namespace, `static`) must therefore differ within its folder: the
# build checks it first (scripts/check-unity-names), since two functions of one name would become overloads.
function(velmor_unity target)
  if(NOT VELMOR_UNITY_FILES GREATER 1)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(SORT sources)
  set(folders "")
  foreach(source ${sources})
    get_filename_component(folder ${source} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    list(APPEND files_${id} ${source})
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    string(MAKE_C_IDENTIFIER "${folder}" id)
    get_filename_component(name ${folder} NAME)
    list(LENGTH files_${id} count)
    math(EXPR groups "(${count} + ${VELMOR_UNITY_FILES} - 1) / ${VELMOR_UNITY_FILES}")
    set(i 0)
    foreach(source ${files_${id}})
      math(EXPR group "${i} * ${groups} / ${count}")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${name}_${group})
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)

  set(check ${CMAKE_SOURCE_DIR}/scripts/check-unity-names)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_names.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${check} ${folders}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${check}
    COMMENT "Checking that names private to one file of ${target} differ within its folder"
    VERBATIM)
  add_custom_target(${target}_unity_names DEPENDS ${stamp})
  add_dependencies(${target} ${target}_unity_names)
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
