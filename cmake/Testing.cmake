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
    PROPERTIES LABELS "${labels}" TIMEOUT 300
               ENVIRONMENT "CTL_SOURCE_DIR=${CMAKE_SOURCE_DIR};CTL_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
