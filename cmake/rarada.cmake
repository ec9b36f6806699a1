# One static library per source folder: every .cpp that is not a test goes
# into the library, every *_test.cpp into one test binary for the folder.
# Globbing keeps folder CMakeLists small; CONFIGURE_DEPENDS re-globs on build.

set(RARADA_WARNINGS -Wall -Wextra -Wpedantic)

# Registers the tests of a gtest binary. HEAVY, a gtest filter, names the
# tests that run the host's package tools for minutes of CPU: they never run
# beside each other and get a bound that holds on a saturated machine.
# SERIAL, a gtest filter, names the tests that start real browsers in real
# sandboxes, or that need seconds of a sanitized core within a bound the
# agent itself sets (a poll's), or that hold a phase a few milliseconds long
# to a bound: they run alone, with nothing else taking the machine's cores,
# and get the same generous bound.
function(rarada_discover_tests target)
  cmake_parse_arguments(ARG "" "HEAVY;SERIAL" "" ${ARGN})
  set(others "")
  foreach(filter IN ITEMS ${ARG_HEAVY} ${ARG_SERIAL})
    string(APPEND others ":${filter}")
  endforeach()
  if(others)
    string(SUBSTRING "${others}" 1 -1 others)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${others}"
                         PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  if(ARG_HEAVY)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_HEAVY}"
                         PROPERTIES TIMEOUT 900 RESOURCE_LOCK host_package_tools)
  endif()
  if(ARG_SERIAL)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL}"
                         PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
  endif()
endfunction()

# rarada_library(<target> [DEPS <targets...>] [TEST_DEPS <targets...>] [HEAVY_TESTS <gtest filter>]
#                [SERIAL_TESTS <gtest filter>])
function(rarada_library target)
  cmake_parse_arguments(ARG "" "HEAVY_TESTS;SERIAL_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${RARADA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(RARADA_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_compile_options(${target}_test PRIVATE ${RARADA_WARNINGS})
    # Every test may use the header-only helpers of tests/support.
    target_include_directories(${target}_test PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    rarada_discover_tests(${target}_test HEAVY "${ARG_HEAVY_TESTS}" SERIAL "${ARG_SERIAL_TESTS}")
  endif()
endfunction()
