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

# Every test program runs in an empty folder of its own under the build tree
# (never the checkout): scripts/test empties these folders before the suite
# and fails when a test left anything in one.
set(ORIM_TEST_CWD_ROOT ${CMAKE_BINARY_DIR}/test-cwd)
function(orim_test_cwd name out)
  set(dir ${ORIM_TEST_CWD_ROOT}/${name})
  file(MAKE_DIRECTORY ${dir})
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# ORIM_TEST_TIME_SCALE, the factor tests/fakes/poll.h multiplies every wait
# by, multiplies ctest's time-outs too, as the environment holds it when the
# build is configured (a number; below 1 or unreadable: 1).
function(orim_scaled_timeout out seconds)
  set(v ${seconds})
  if("$ENV{ORIM_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 frac)
    math(EXPR milli "${CMAKE_MATCH_1} * 1000 + 1${frac} - 1000")
    if(milli GREATER 1000)
      math(EXPR v "(${seconds} * ${milli} + 999) / 1000")
    endif()
  endif()
  set(${out} ${v} PARENT_SCOPE)
endfunction()

# orim_scale_timeouts(): the TIMEOUT of every test this folder added with
# add_test, scaled as above; called once at the end of the folder.
function(orim_scale_timeouts)
  get_directory_property(tests TESTS)
  foreach(t ${tests})
    get_test_property(${t} TIMEOUT tmo)
    if(tmo)
      orim_scaled_timeout(scaled ${tmo})
      set_tests_properties(${t} PROPERTIES TIMEOUT ${scaled})
    endif()
  endforeach()
endfunction()

# orim_test(NAME SOURCES ... DEPS module ... LIBS ... [TIMEOUT s (default 300, scaled)] [PROCESSORS n]
#           [RESOURCE_LOCK name ...] [HEAVY gtest-filter])
# One GoogleTest program per call, registered with ctest test by test.
# PROCESSORS counts a heavy test (a browser, a daemon, a database server) as
# that many of ctest's -j slots; RESOURCE_LOCK lets only one test holding the
# named resource run at a time. With HEAVY, those two apply only to the tests
# the filter matches (say "RealChrome.*:Pebble.*"), and the program's other
# tests stay light.
function(orim_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PROCESSORS;HEAVY" "SOURCES;DEPS;LIBS;RESOURCE_LOCK" ${ARGN})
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
  orim_scaled_timeout(T_TIMEOUT ${T_TIMEOUT})
  set(light TIMEOUT ${T_TIMEOUT})
  set(heavy ${light})
  if(T_PROCESSORS)
    list(APPEND heavy PROCESSORS ${T_PROCESSORS})
  endif()
  if(T_RESOURCE_LOCK)
    string(REPLACE ";" "\\;" locks "${T_RESOURCE_LOCK}")
    list(APPEND heavy RESOURCE_LOCK "${locks}")
  endif()
  orim_test_cwd(${name} cwd)
  if(T_HEAVY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${cwd}
                         TEST_FILTER "${T_HEAVY}" PROPERTIES ${heavy})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${cwd}
                         TEST_FILTER "-${T_HEAVY}" PROPERTIES ${light})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${cwd} PROPERTIES ${heavy})
  endif()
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
    orim_test_cwd(${name}_starts cwd)
    add_test(NAME ${name}_starts COMMAND ${name} --benchmark_filter=${B_SMOKE} --benchmark_min_time=0
             WORKING_DIRECTORY ${cwd})
  endif()
endfunction()

# The server's start-up code placed together. A start runs a little of
# everything, and the kernel maps the 64 KiB of the program's file around
# each code page first touched, so with the linker's usual order an idle
# server holds most of its code. Every function is compiled into a section
# of its own, and the server program is linked by lld with the functions an
# idle start runs (cmake/startup-order.txt, written by
# cmake/startup-order.sh from a profile of two starts) first, in a few MiB
# of their own. Names the list holds that the code no longer has are passed
# over; a function missing from the list only costs its own pages.
option(ORIM_STARTUP_LAYOUT "Link orim-agent with its start-up functions placed together (needs lld)" ON)
set(ORIM_STARTUP_ORDER ${CMAKE_SOURCE_DIR}/cmake/startup-order.txt)
if(ORIM_STARTUP_LAYOUT AND NOT ORIM_SANITIZE)
  find_program(ORIM_LLD NAMES ld.lld)
  if(ORIM_LLD)
    add_compile_options(-ffunction-sections)
  else()
    message(STATUS "ld.lld not found: orim-agent is linked in the linker's usual order")
  endif()
endif()
function(orim_startup_layout target)
  if(ORIM_STARTUP_LAYOUT AND NOT ORIM_SANITIZE AND ORIM_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${ORIM_STARTUP_ORDER}"
                        "LINKER:--no-warn-symbol-ordering" "LINKER:-z,keep-text-section-prefix")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ORIM_STARTUP_ORDER})
  endif()
endfunction()
