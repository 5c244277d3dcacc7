# Helpers that keep every folder's CMakeLists short and alike.

# ks_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder; headers are included as "folder/header.h".
function(ks_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# Test sources dominate the sanitizer build's compile time. They are built
# without optimisation (half the compile time of -O1; the code under test keeps
# -O1) and share one precompiled header with GoogleTest and GoogleMock.
function(ks_use_test_pch target)
  if(KS_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(NOT TARGET ks_test_pch)
    if(NOT EXISTS ${PROJECT_BINARY_DIR}/ks_test_pch.cc)
      file(WRITE ${PROJECT_BINARY_DIR}/ks_test_pch.cc "")
    endif()
    add_library(ks_test_pch OBJECT ${PROJECT_BINARY_DIR}/ks_test_pch.cc)
    target_link_libraries(ks_test_pch PRIVATE ks_base GTest::gmock GTest::gtest)
    if(KS_SANITIZE)
      target_compile_options(ks_test_pch PRIVATE -O0)
    endif()
    target_precompile_headers(ks_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h>
      <cstdint> <cstring> <functional> <map> <memory> <mutex> <string> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ks_test_pch)
endfunction()

# ks_add_test(<name> SOURCES ... LIBS ... [SERIAL])
# One GoogleTest executable; each test case is registered with CTest on its own
# so that ctest -j spreads them over the cores. SERIAL marks executables whose
# tests must not overlap with other tests (timing-sensitive or global state).
function(ks_add_test name)
  if(NOT KS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/base/testing/stop_shared_pool_at_exit.cc)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ks_base GTest::gmock GTest::gtest_main)
  ks_use_test_pch(${name})
  set(_props TIMEOUT 300)
  if(ARG_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${_props})
endfunction()

# ks_add_bench(<name> SOURCES ... LIBS ...): built with the project, never run by ctest.
function(ks_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
