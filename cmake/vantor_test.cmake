# The areas whose code runs on more than one thread. Their tests also carry the
# CTest label "tsan", and a ThreadSanitizer build (VANTOR_TSAN) registers and
# builds only them (target "tsan_tests"), less the programs that never start a
# thread (below). A new threaded area adds its label here.
set(VANTOR_THREADED_LABELS base sockets host compat rpc graph vpp vpp-effects elements tls render installer codec-util syntax airplay asproxy audio packet backends analysis decoder codec-mgmt encoder encoder-front face-bg bg-effects)

# Test programs of those areas that never start a second thread, found by running
# every program once (scripts/thread-census): ThreadSanitizer has nothing to check
# in them, so its build leaves them out. The AddressSanitizer build still runs
# them, with VANTOR_SINGLE_THREADED=1, and such a program fails there as soon as it
# starts a thread (tests/support/thread_census.h): a listed program that becomes
# threaded cannot silently miss its ThreadSanitizer run.
set(single_threaded_list ${CMAKE_CURRENT_LIST_DIR}/../tests/single_threaded.txt)
file(STRINGS ${single_threaded_list} VANTOR_SINGLE_THREADED_TESTS REGEX "^[A-Za-z0-9_]+$")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${single_threaded_list})

# Tests of threaded programs that never start or meet a second thread, "<program>
# <Suite.Name>" a line, found by the same census (scripts/thread-census): the
# ThreadSanitizer build runs the program without them (a GoogleTest negative
# filter), while the AddressSanitizer build runs them all and fails a program one
# of whose listed tests met a thread (thread_census.h). A test not listed runs in
# both, so a new test is checked by ThreadSanitizer until a census finds it never
# meets a thread.
set(single_threaded_tests_list ${CMAKE_CURRENT_LIST_DIR}/../tests/single_threaded_tests.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${single_threaded_tests_list})
if(VANTOR_TSAN)
  file(STRINGS ${single_threaded_tests_list} single_threaded_test_lines REGEX "^[A-Za-z0-9_]+ [A-Za-z0-9_/.]+$")
  foreach(line ${single_threaded_test_lines})
    string(FIND "${line}" " " space)
    string(SUBSTRING "${line}" 0 ${space} program)
    math(EXPR space "${space} + 1")
    string(SUBSTRING "${line}" ${space} -1 test)
    list(APPEND VANTOR_TSAN_LEAVES_OUT_${program} ${test})
  endforeach()
  add_custom_target(tsan_tests)
endif()

# vantor_add_test(<name> LABEL <area> SOURCES <files...> [LIBS <libs...>] [SHARDS <n>])
# Builds one GoogleTest program and registers it with CTest under the area's label;
# every program links the shared test support (tests/support) and its main
# (test_main.cpp). A program whose tests passed but some skipped exits 77, which
# CTest reports as skipped (SKIP_RETURN_CODE): a program is reported failed when a
# test failed, skipped when none failed and some skipped, passed only when every
# test ran and passed. A partly skipped program is therefore listed as skipped
# (its output names the skipped tests), never as a plain pass. A test that skips
# for want of a tool or privilege does so through VANTOR_SKIP_OR_FAIL
# (tests/support/skip_or_fail.h), which fails instead under CI. With SHARDS, a
# program whose run alone would hold up the end of the suite is registered as n
# CTest entries <name>_shard<k> that run in parallel, each a GoogleTest shard
# (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX: GoogleTest itself deals every test to
# exactly one shard).
function(vantor_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  vantor_add_test_entries(${name} PROGRAM ${name} LABEL ${T_LABEL} TIMEOUT "${T_TIMEOUT}" SHARDS "${T_SHARDS}")
  if(${name}_registered)
    vantor_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  endif()
endfunction()

# Grouped test programs (VANTOR_TEST_GROUPS): instead of one program per test
# file, a folder's test files are linked into one program, <prefix>_tests, which
# saves most of the link steps (each test program links the large static product
# libraries). CTest still has one entry per file, under the name the file's own
# program would have had (the stored cost files and tests/single_threaded.txt are
# keyed by those names), with that file's labels, environment, time-out and
# shards; each entry runs only its file's tests, through a GoogleTest filter made
# from the suites the file declares. The files that cannot share a program are
# listed, with the reason, in tests/standalone_tests.txt and keep their own.
option(VANTOR_TEST_GROUPS "Link each test folder's files into one program (one CTest entry per file still)" OFF)
set(standalone_list ${CMAKE_CURRENT_LIST_DIR}/../tests/standalone_tests.txt)
file(STRINGS ${standalone_list} standalone_lines REGEX "^[A-Za-z0-9_/]+")
set(VANTOR_STANDALONE_TESTS)
foreach(line ${standalone_lines})
  string(REGEX MATCH "^[A-Za-z0-9_/]+" standalone_name "${line}")
  list(APPEND VANTOR_STANDALONE_TESTS ${standalone_name})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${standalone_list})

# vantor_test_suites(<out> <file>): the GoogleTest suites <file> declares (TEST,
# TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P and the suites the INSTANTIATE_*
# macros name), read from the source when the tree is configured. A file that
# declares none is a configuration error: its entry would run nothing.
function(vantor_test_suites out file)
  file(READ ${file} text)
  # Comments out, so that a suite named in one is not taken for a declaration.
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  # The suite is the first argument of the declaring macros, the second of INSTANTIATE_*.
  set(declare "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P|TYPED_TEST_CASE|TYPED_TEST_CASE_P)[ \t\n]*\\([ \t\n]*[A-Za-z_][A-Za-z0-9_]*")
  set(instantiate "INSTANTIATE_(TEST_SUITE_P|TEST_CASE_P|TYPED_TEST_SUITE_P|TYPED_TEST_CASE_P)[ \t\n]*\\([ \t\n]*[A-Za-z_0-9]*[ \t\n]*,[ \t\n]*[A-Za-z_][A-Za-z0-9_]*")
  set(suites)
  foreach(kind declare instantiate)
    string(REGEX MATCHALL "${${kind}}" found "${text}")
    foreach(match ${found})
      string(REGEX REPLACE ".*[(,][ \t\n]*" "" suite "${match}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  # Names that are the macros' own parameters (a file that wraps TEST in a macro).
  list(REMOVE_ITEM suites suite test_suite test_suite_name test_fixture fixture name)
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(SEND_ERROR "${file} declares no GoogleTest suite: it cannot join its folder's program "
                        "(list it in tests/standalone_tests.txt with the reason)")
  endif()
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# vantor_add_test_entries(<name> PROGRAM <target> LABEL <area> [TIMEOUT <s>] [SHARDS <n>] [ARGS <args...>])
# Registers the CTest entries of the test file <name> (or of the program <name>)
# run by <target> with ARGS: the labels, environment, time-out, skip code and
# shards of vantor_add_test. Returns (sets <name>_registered in the caller) OFF
# when the tree leaves the file out (ThreadSanitizer: not threaded).
function(vantor_add_test_entries name)
  cmake_parse_arguments(T "" "PROGRAM;LABEL;TIMEOUT;SHARDS" "ARGS" ${ARGN})
  set(labels ${T_LABEL})
  set(single_threaded OFF)
  if(name IN_LIST VANTOR_SINGLE_THREADED_TESTS)
    set(single_threaded ON)
  endif()
  if(T_LABEL IN_LIST VANTOR_THREADED_LABELS AND NOT single_threaded)
    list(APPEND labels tsan)
  elseif(VANTOR_TSAN)
    set(${name}_registered OFF PARENT_SCOPE)
    return()
  endif()
  set(${name}_registered ON PARENT_SCOPE)
  set_property(GLOBAL PROPERTY VANTOR_TEST_PROGRAM_${name} ${T_PROGRAM})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # VANTOR_CENSUS_NAME: the name the thread census records (thread_census.h).
  set(env "VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTOR_PYTHON=/usr/bin/python3;VANTOR_CENSUS_NAME=${name}")
  if(single_threaded)
    list(APPEND env "VANTOR_SINGLE_THREADED=1")
  elseif(NOT T_LABEL IN_LIST VANTOR_THREADED_LABELS)
    # Outside the threaded areas the ThreadSanitizer build never runs the program:
    # it fails here as soon as it starts a thread (tests/support/thread_census.h).
    list(APPEND env "VANTOR_UNTHREADED_AREA=${T_LABEL}")
  endif()
  if(VANTOR_TSAN)
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    # The program's single-threaded tests (tests/single_threaded_tests.txt) are left out.
    if(VANTOR_TSAN_LEAVES_OUT_${name})
      string(JOIN ":" negative ${VANTOR_TSAN_LEAVES_OUT_${name}})
      set(args)
      set(filtered OFF)
      foreach(arg ${T_ARGS})
        if(arg MATCHES "^--gtest_filter=")
          set(arg "${arg}-${negative}")
          set(filtered ON)
        endif()
        list(APPEND args "${arg}")
      endforeach()
      if(NOT filtered)
        list(APPEND args "--gtest_filter=*-${negative}")
      endif()
      set(T_ARGS ${args})
    endif()
  endif()
  if(T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR k "${index} + 1")
      add_test(NAME ${name}_shard${k} COMMAND ${T_PROGRAM} ${T_ARGS})
      set_tests_properties(${name}_shard${k} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
                           ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${T_PROGRAM} ${T_ARGS})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}"
                         SKIP_RETURN_CODE 77)
  endif()
endfunction()

# vantor_test_program_of(<out> <name>): the program target that runs the test
# file <name> (its CTest name): its own program, or its folder's grouped one;
# empty when the tree leaves the file out. A folder's list gives a program its
# dependencies through this (VANTOR_TEST_GROUPS: shared by the folder's files).
function(vantor_test_program_of out name)
  get_property(program GLOBAL PROPERTY VANTOR_TEST_PROGRAM_${name})
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# vantor_test_program(<name> SOURCES <files...> LIBS <libs...>): the executable
# of a test program (test_main, the shared support, the precompiled header).
function(vantor_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_main test_support GTest::gtest Threads::Threads)
  if(TARGET test_pch)
    target_precompile_headers(${name} REUSE_FROM test_pch)
  endif()
  # The checked builds' test programs are position-dependent executables: the
  # sanitizers' records are full of addresses, which a position-independent program
  # carries as run-time relocations (a third of its size unless they are packed,
  # which mold cannot do here: cmake/toolchain.cmake). The libraries keep -fPIC.
  if(VANTOR_SANITIZE OR VANTOR_TSAN)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(VANTOR_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
  # A program that replaces the global operator new to count allocations
  # (tests/support/allocation_counter.h) is linked by the C driver under clang's
  # ThreadSanitizer: clang++ links the sanitizer's own operator new/delete into the
  # program (GCC's are in its shared runtime, which the program's replace), and two
  # definitions in one program do not link. Without them the program's replacement is
  # its only operator new, as in the GCC tree, and its blocks still reach the
  # sanitizer through the malloc and free it calls.
  if(VANTOR_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(src ${T_SOURCES})
      get_filename_component(src ${src} ABSOLUTE)
      file(STRINGS ${src} counts REGEX "^#include \"tests/support/allocation_counter.h\"")
      if(counts)
        set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
        target_link_libraries(${name} PRIVATE stdc++ m)
        break()
      endif()
    endforeach()
  endif()
endfunction()

# vantor_add_test_dir(LABEL <area> LIBS <libs...> [TIMEOUT <s>] [SHARDS <stem> <n> ...])
# One test program per "*_test.cpp" file of the calling folder, named after the
# folder's path and the file, so that each runs (and fails) on its own. The
# folder's "*_support.cpp" files are compiled once, into the library
# <prefix>_support that every program of the folder links. SHARDS names files
# (without ".cpp") whose programs run as n shards (vantor_add_test). With
# VANTOR_TEST_GROUPS the files share one program <prefix>_tests (above), less
# those in tests/standalone_tests.txt; a folder's list that gives a file's
# program more (dependencies) finds it with vantor_test_program_of.
function(vantor_add_test_dir)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "LIBS;SHARDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  set(libs ${T_LIBS})
  # A ThreadSanitizer build leaves out the tests of areas that are not threaded, but
  # keeps their folder's support library (built only when a threaded area links it).
  set(skip_tests OFF)
  if(VANTOR_TSAN AND NOT T_LABEL IN_LIST VANTOR_THREADED_LABELS)
    set(skip_tests ON)
  endif()
  if(support)
    if(skip_tests)
      add_library(${prefix}_support STATIC EXCLUDE_FROM_ALL ${support})
    else()
      add_library(${prefix}_support STATIC ${support})
    endif()
    target_link_libraries(${prefix}_support PUBLIC ${T_LIBS} test_support GTest::gtest Threads::Threads)
    list(PREPEND libs ${prefix}_support)
  endif()
  if(skip_tests)
    return()
  endif()
  set(group_sources)
  set(group_suites)
  set(grouped ${VANTOR_TEST_GROUPS})
  if("${rel}/" IN_LIST VANTOR_STANDALONE_TESTS)
    set(grouped OFF)
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(shards)
    list(FIND T_SHARDS ${stem} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET T_SHARDS ${at} shards)
    endif()
    set(name ${prefix}_${stem})
    if(grouped AND NOT name IN_LIST VANTOR_STANDALONE_TESTS)
      vantor_test_suites(suites ${src})
      set(filter)
      foreach(suite ${suites})
        if(suite IN_LIST group_suites)
          message(SEND_ERROR "${src}: suite ${suite} is also declared by another test file of ${rel}: the "
                              "folder's program cannot tell their tests apart (rename one)")
        endif()
        list(APPEND group_suites ${suite})
        # Plain, typed (Suite/0), parametrised (Prefix/Suite) and typed-parametrised suites.
        list(APPEND filter "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
      endforeach()
      string(JOIN ":" filter ${filter})
      vantor_add_test_entries(${name} PROGRAM ${prefix}_tests LABEL ${T_LABEL} TIMEOUT "${T_TIMEOUT}"
                              SHARDS "${shards}" ARGS "--gtest_filter=${filter}")
      if(${name}_registered)
        list(APPEND group_sources ${src})
      endif()
      continue()
    endif()
    set(args LABEL ${T_LABEL} SOURCES ${src} LIBS ${libs})
    if(T_TIMEOUT)
      list(APPEND args TIMEOUT ${T_TIMEOUT})
    endif()
    if(shards)
      list(APPEND args SHARDS ${shards})
    endif()
    vantor_add_test(${prefix}_${stem} ${args})
  endforeach()
  if(group_sources)
    vantor_test_program(${prefix}_tests SOURCES ${group_sources} LIBS ${libs})
  endif()
endfunction()

# vantor_add_missing_tool_test(<name> <tool> LABEL <labels...>)
# Stands for tests that could not be registered because <tool> was not found when
# the tree was configured: it skips (exit 77) with a message, or fails where every
# test must run (CI=true or VANTOR_REQUIRE_ALL_TESTS=1), so the missing tests are
# never silently absent.
function(vantor_add_missing_tool_test name tool)
  cmake_parse_arguments(T "" "" "LABEL" ${ARGN})
  set(why "${tool} was not found when the build was configured (scripts/setup installs it)")
  add_test(NAME ${name} COMMAND /bin/sh -c
           "echo '${why}'; case \"\${VANTOR_REQUIRE_ALL_TESTS:-}:\${CI:-}\" in 1:*|*:true) exit 1;; esac; exit 77")
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" SKIP_RETURN_CODE 77)
endfunction()
