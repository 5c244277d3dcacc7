# Helpers that keep every folder's CMakeLists short and alike.

# Unity builds: most of a translation unit's time goes into the standard and
# Boost headers, so sources are compiled in batches that parse them once.
# Names with internal linkage must therefore be unique within a library (or a
# test executable). -DKS_UNITY=OFF builds every source on its own, which is
# what a developer wants while editing one file.
#
# Test batches are twice as large: their sources share the assertion and
# printer templates of GoogleTest, which a batch instantiates once, so a
# batch of sixteen compiles in about 0.85 of the time of two batches of
# eight. Library sources share little beyond the headers, and larger batches
# gain them nothing.
option(KS_UNITY "Compile sources in unity batches" ON)
set(KS_UNITY_BATCH_SIZE 8 CACHE STRING "Library sources per unity batch")
set(KS_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Test sources per unity batch")

function(_ks_unity target batchSize)
  if(KS_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batchSize})
    # Inside a batch every source looks like a header to GCC, which then warns
    # about its own anonymous-namespace types in lambdas and members.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Precompiled headers: one for all libraries and one for all tests, each
# made by an object library of its own that the others reuse. Only headers of
# the toolchain and the distribution belong here: a project header would
# rebuild everything when it changes.
set(KS_COMMON_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <string_view> <unordered_map> <utility> <vector>
  <boost/system/error_code.hpp> <boost/tuple/tuple.hpp> <boost/uuid/uuid.hpp>)

# _ks_pch_target(<name> LIBS ... HEADERS ...): the libraries give the compile
# definitions, which must be those of every target that reuses the header.
function(_ks_pch_target name)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  set(_source ${PROJECT_BINARY_DIR}/${name}.cc)
  if(NOT EXISTS ${_source})
    file(WRITE ${_source} "")
  endif()
  add_library(${name} OBJECT ${_source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

option(KS_LIBRARY_PCH "Precompile the common headers of the libraries" ON)
function(_ks_library_pch target)
  if(NOT KS_LIBRARY_PCH)
    return()
  endif()
  if(NOT TARGET ks_library_pch)
    # What every library gets from ks_base, without depending on it.
    _ks_pch_target(ks_library_pch LIBS Boost::headers Boost::thread HEADERS ${KS_COMMON_PCH_HEADERS})
    target_compile_definitions(ks_library_pch PRIVATE BOOST_ASIO_SEPARATE_COMPILATION)
  endif()
  target_precompile_headers(${target} REUSE_FROM ks_library_pch)
endfunction()

# ks_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder; headers are included as "folder/header.h".
function(ks_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  _ks_unity(${name} ${KS_UNITY_BATCH_SIZE})
  _ks_library_pch(${name})
endfunction()

# Test sources share one precompiled header, with GoogleTest and GoogleMock.
#
# In the sanitizer build the code under test (every library) carries both
# sanitizers, and every test executable links both runtimes. The test sources
# themselves, mostly assertion templates, are compiled with AddressSanitizer
# only: instrumenting them for undefined behaviour made them take 1.4 times
# as long to compile while checking no product code.
function(ks_use_test_pch target)
  if(KS_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(NOT TARGET ks_test_pch)
    _ks_pch_target(ks_test_pch LIBS ks_base GTest::gmock GTest::gtest
      HEADERS <gmock/gmock.h> <gtest/gtest.h> ${KS_COMMON_PCH_HEADERS})
    if(KS_SANITIZE)
      target_compile_options(ks_test_pch PRIVATE -fno-sanitize=undefined)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ks_test_pch)
endfunction()

# ks_add_test(<executable> SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS ...] [SHARDS n])
#
# Test sources are gathered into a few large executables, about one per
# library group: several folders may add sources to the same executable, and
# the executable is created once the whole tree is configured. CTest runs
# each executable as one test (or as n GoogleTest shards when SHARDS is given,
# so that a long executable does not hold up the others). GoogleTest prints
# only failures and its summary (GTEST_BRIEF), so a failing case stands out
# in that test's output. Tests that change process-wide state for good
# (signal handlers, reaped children, stopping the shared pool) get an
# executable of their own.
#   SOURCES      test sources, relative to the calling folder
#   LIBS         libraries the tests link
#   DEFINITIONS  compile definitions for the whole executable
#   DEPENDS      targets to build before the tests run (plug-ins, helpers)
function(ks_add_test name)
  if(NOT KS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  set(_sources)
  foreach(_s IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND _sources ${_s})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KS_TEST_${name}_SOURCES ${_sources})
  set_property(GLOBAL APPEND PROPERTY KS_TEST_${name}_LIBS ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KS_TEST_${name}_DEFINITIONS ${ARG_DEFINITIONS})
  set_property(GLOBAL APPEND PROPERTY KS_TEST_${name}_DEPENDS ${ARG_DEPENDS})
  if(ARG_SHARDS)
    set_property(GLOBAL PROPERTY KS_TEST_${name}_SHARDS ${ARG_SHARDS})
  endif()
  get_property(_known GLOBAL PROPERTY KS_TESTS)
  if(NOT name IN_LIST _known)
    set_property(GLOBAL APPEND PROPERTY KS_TESTS ${name})
    # Deferred arguments are expanded when the call runs, so the name is
    # spliced in now.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _ks_create_test [[${name}]])")
  endif()
endfunction()

# main() of every test executable, compiled once.
function(_ks_test_main)
  if(TARGET ks_test_main)
    return()
  endif()
  # Tests get their paths relative to the build or the source folder (see
  # base/testing/test_paths.h), so that no absolute path of this checkout ends
  # up in a compile command and the compiler cache hits across clones. The
  # source folder is read at run time from this file.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tests/source_root.txt CONTENT "${PROJECT_SOURCE_DIR}\n")
  add_library(ks_test_main STATIC ${PROJECT_SOURCE_DIR}/base/testing/test_main.cc)
  target_link_libraries(ks_test_main PUBLIC ks_base GTest::gmock GTest::gtest)
  ks_use_test_pch(ks_test_main)
endfunction()

function(_ks_create_test name)
  _ks_test_main()
  get_property(_sources GLOBAL PROPERTY KS_TEST_${name}_SOURCES)
  get_property(_libs GLOBAL PROPERTY KS_TEST_${name}_LIBS)
  get_property(_definitions GLOBAL PROPERTY KS_TEST_${name}_DEFINITIONS)
  get_property(_depends GLOBAL PROPERTY KS_TEST_${name}_DEPENDS)
  get_property(_shards GLOBAL PROPERTY KS_TEST_${name}_SHARDS)
  list(REMOVE_DUPLICATES _libs)
  add_executable(${name} ${_sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${_libs} ks_test_main)
  target_compile_definitions(${name} PRIVATE ${_definitions})
  if(_depends)
    add_dependencies(${name} ${_depends})
  endif()
  ks_use_test_pch(${name})
  _ks_unity(${name} ${KS_TEST_UNITY_BATCH_SIZE})

  set(_workdir ${PROJECT_BINARY_DIR}/tests)
  if(NOT _shards OR _shards LESS 2)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${_workdir})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "GTEST_BRIEF=1")
  else()
    math(EXPR _last "${_shards} - 1")
    foreach(_i RANGE ${_last})
      add_test(NAME ${name}/${_i} COMMAND ${name} WORKING_DIRECTORY ${_workdir})
      set_tests_properties(${name}/${_i} PROPERTIES TIMEOUT 300
        ENVIRONMENT "GTEST_BRIEF=1;GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_i}")
    endforeach()
  endif()
endfunction()

# ks_add_bench(<name> SOURCES ... LIBS ...): built with the project, never run by ctest.
function(ks_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
