# Shared helpers for the per-folder CMake files.

# The state machines and data model must stay free of I/O libraries and Python:
# any mention of Asio, Beast or the Python C API in their sources fails the build.
set(LORVIK_PURITY_HEADER "${CMAKE_SOURCE_DIR}/src/core/purity.h")
function(lorvik_pure_target target)
  target_compile_options(${target} PRIVATE -include "${LORVIK_PURITY_HEADER}")
endfunction()

# Collects the sources of one folder (not its sub-folders that are libraries of their own).
function(lorvik_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cc")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# One GoogleTest binary per tests/<folder>, labelled with the folder's name (or
# LABEL, for a folder that belongs to another layer's label) so
# `ctest -L <label>` runs one layer's tests.
function(lorvik_test_folder folder)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${folder})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc")
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# Stricter warnings for the project's own libraries (tests keep -Wall -Wextra;
# Boost, nanobind and Python headers come in as system includes and stay
# quiet). LORVIK_WERROR makes them errors; a target named in
# LORVIK_WERROR_EXEMPT keeps the warnings without failing the build.
set(LORVIK_WARNING_FLAGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Woverloaded-virtual)
add_library(lorvik_warnings INTERFACE)
target_compile_options(lorvik_warnings INTERFACE ${LORVIK_WARNING_FLAGS})

# Gives every library defined in `dir` and its sub-folders the warnings above
# (and -Werror when asked). Third-party targets made there (nanobind's) are
# left alone: only targets named lorvik_* or _lorvik count.
function(lorvik_apply_warnings dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(NOT target MATCHES "^(lorvik_|_lorvik$)")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE lorvik_warnings)
    if(LORVIK_WERROR AND NOT target IN_LIST LORVIK_WERROR_EXEMPT)
      target_compile_options(${target} PRIVATE -Werror)
      # GCC's flow analysis reports moves out of std::variant alternatives as
      # "maybe uninitialized" once -O2 inlines them: still shown, never fatal.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    lorvik_apply_warnings("${sub}")
  endforeach()
endfunction()
