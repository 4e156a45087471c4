# vantor_add_test(<name> LABEL <area> SOURCES <files...> [LIBS <libs...>])
# Builds one GoogleTest program and registers it with CTest under the area's label.
function(vantor_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTOR_PYTHON=/usr/bin/python3")
endfunction()
