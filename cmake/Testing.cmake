# ctl_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABEL <label>] [TIMEOUT <seconds>]
#               [PROCESS_PER_TEST])
#
# Builds one GoogleTest program and registers each of its tests with CTest.
# Tests under tests/integration get the label "integration", all others "unit"; tests in
# the monitor core folders get "unit_core" instead (`ctest -L core` picks them for the
# sanitizer runs, `ctest -L unit` still does). Discovered tests take one label only:
# gtest_discover_tests cannot pass a list through to them.
#
# The targets unit_tests and core_tests build only the test programs of those labels (with
# what they link), for the trees that run no other test: the sanitizer and board builds.
#
# TESTS_PER_PROGRAM (on by default in a cross build, whose programs run under an emulator)
# registers each program as one CTest test instead of each of its tests, except the programs
# marked PROCESS_PER_TEST: their tests rely on state a process keeps for its whole life (the
# tunnel's logger counts fatal lines once per process), so each still runs in a process of
# its own.
option(TESTS_PER_PROGRAM "one CTest test per test program" ${CMAKE_CROSSCOMPILING})
set(TESTS_PER_PROGRAM_TIMEOUT 1500)
add_custom_target(unit_tests)
add_custom_target(core_tests)
function(ctl_add_test name)
  cmake_parse_arguments(T "PROCESS_PER_TEST" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # The tests' own files are mostly GoogleTest's and gmock's macros, which cost an optimized
  # build twice the compile time of an unoptimized one; they are built without optimization,
  # and the code they test keeps the tree's (in its libraries and in the other sources here).
  set(test_sources ${T_SOURCES})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set_property(SOURCE ${test_sources} APPEND PROPERTY COMPILE_OPTIONS -O0)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests find the programs they start and the source tree's fixtures through testsupport's
  # build_path and source_path, not through the clone's paths on their own compile lines:
  # those would keep a second clone of the same commit from its compiler cache entries.
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(T_LABEL)
    set(label ${T_LABEL})
  elseif(rel MATCHES "^tests/integration")
    set(label integration)
  else()
    set(label unit)
    foreach(core ${CORE_DIRS})
      if(rel STREQUAL core OR rel MATCHES "^${core}/")
        set(label unit_core)
      endif()
    endforeach()
  endif()
  if(label MATCHES "^unit")
    add_dependencies(unit_tests ${name})
  endif()
  if(label STREQUAL "unit_core")
    add_dependencies(core_tests ${name})
  endif()
  if(TESTS_PER_PROGRAM AND NOT T_PROCESS_PER_TEST)
    # The whole program is one CTest test: one start of the emulator instead of one per
    # test, and no discovery run at build time. GTEST_FILTER in the environment leaves out
    # what cannot run there (the Makefile's ARM_TEST_EXCLUDE); --gtest_brief=1 prints only
    # the tests that fail, by name, with their messages.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${TESTS_PER_PROGRAM_TIMEOUT})
    return()
  endif()
  # NO_PRETTY_VALUES: a parameterized test keeps GoogleTest's own name (".../OmegaSilent",
  # ".../0"); the printed value CMake would append has spaces, and CTest cannot keep the
  # duration of a name with spaces, so it could never start such a test early.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
)
endfunction()
