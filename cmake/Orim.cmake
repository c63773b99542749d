# Helpers shared by every module, test and benchmark folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# orim_module(NAME SOURCES a.cc b.cc DEPS other_module ... LIBS extra_target ...)
# Defines the library orim_<NAME>; headers are included as "<NAME>/x.h".
# Modules are static, except in a sanitizer build: instrumented code is
# several times larger, and linking each module once as a shared library keeps
# it out of every one of the test programs.
if(ORIM_SANITIZE)
  set(ORIM_MODULE_KIND SHARED)
else()
  set(ORIM_MODULE_KIND STATIC)
endif()
function(orim_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(orim_${name} ${ORIM_MODULE_KIND} ${M_SOURCES})
  target_include_directories(orim_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(deps)
  foreach(d ${M_DEPS})
    list(APPEND deps orim_${d})
  endforeach()
  target_link_libraries(orim_${name} PUBLIC ${deps} ${M_LIBS} fmt::fmt Threads::Threads)
endfunction()

# orim_test(NAME SOURCES ... DEPS module ... LIBS ...)
# One GoogleTest program per call, registered with ctest test by test.
function(orim_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set(deps)
  foreach(d ${T_DEPS})
    list(APPEND deps orim_${d})
  endforeach()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${deps} ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ORIM_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
    ORIM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORIM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# orim_bench(NAME SOURCES ... DEPS module ... LIBS ... [SMOKE regex])
# SMOKE registers a ctest test that runs the benchmarks matching regex once
# each, so that a program which no longer starts is found by the suite.
function(orim_bench name)
  cmake_parse_arguments(B "" "SMOKE" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set(deps)
  foreach(d ${B_DEPS})
    list(APPEND deps orim_${d})
  endforeach()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${deps} ${B_LIBS} benchmark::benchmark)
  if(B_SMOKE AND ORIM_TESTS)
    add_test(NAME ${name}_starts COMMAND ${name} --benchmark_filter=${B_SMOKE} --benchmark_min_time=0)
  endif()
endfunction()
