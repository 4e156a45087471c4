# vantor_add_test(<name> LABEL <area> SOURCES <files...> [LIBS <libs...>])
# Builds one GoogleTest program and registers it with CTest under the area's label;
# every program links the shared test support (tests/support).
function(vantor_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTOR_PYTHON=/usr/bin/python3")
endfunction()

# vantor_add_test_dir(LABEL <area> LIBS <libs...> [TIMEOUT <s>])
# One test program per "*_test.cpp" file of the calling folder, named after the
# folder's path and the file, so that each runs (and fails) on its own.
function(vantor_add_test_dir)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(args LABEL ${T_LABEL} SOURCES ${src} ${support} LIBS ${T_LIBS})
    if(T_TIMEOUT)
      list(APPEND args TIMEOUT ${T_TIMEOUT})
    endif()
    vantor_add_test(${prefix}_${stem} ${args})
  endforeach()
endfunction()
