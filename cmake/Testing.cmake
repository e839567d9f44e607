# ctl_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#
# Builds one GoogleTest program and registers each of its tests with CTest.
# Tests under tests/integration get the label "integration", all others "unit";
# tests in the monitor core folders also get "core" (the sanitizer runs pick those).
function(ctl_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${T_LABELS})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^tests/integration")
    list(APPEND labels integration)
  else()
    list(APPEND labels unit)
  endif()
  foreach(core ${CORE_DIRS})
    if(rel STREQUAL core OR rel MATCHES "^${core}/")
      list(APPEND labels core)
    endif()
  endforeach()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # List-valued properties are set by a file of our own that CTest reads after the
  # discovered tests: gtest_discover_tests flattens lists given in PROPERTIES, so
  # "LABELS unit;core" would reach set_tests_properties as LABELS unit plus a property
  # named "core" (and ENVIRONMENT would keep only its first variable).
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
       "if(DEFINED ${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
       "    LABELS \"${labels}\"\n"
       "    ENVIRONMENT \"CTL_SOURCE_DIR=${CMAKE_SOURCE_DIR};CTL_BINARY_DIR=${CMAKE_BINARY_DIR}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()
