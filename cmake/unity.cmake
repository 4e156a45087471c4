# Unity build of the product libraries (option VANTOR_UNITY, turned on by
# scripts/test): each library compiles its sources in batches, one compiler run
# a batch, so the headers they share are parsed and their inline code generated
# once a batch instead of once a file. The files that kernels.cmake gives flags of
# their own stay alone (CMake never batches a file with flags of its own).
#
# The files listed in cmake/unity_alone.txt also compile alone: each defines file-local
# names (in an anonymous namespace or static) that another file of its library
# defines differently, which one batch cannot hold. A file that breaks a batch
# goes on the list (or its local names get names of their own).
option(VANTOR_UNITY "Compile the product libraries' sources in batches (unity build)" OFF)
set(VANTOR_UNITY_BATCH_SIZE 16 CACHE STRING "Files per batch of the unity build")

if(VANTOR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VANTOR_UNITY_BATCH_SIZE})
endif()

function(vantor_unity_alone_apply dir alone)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      if(rel IN_LIST alone)
        set_property(SOURCE ${src} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vantor_unity_alone_apply(${sub} "${alone}")
  endforeach()
endfunction()

function(vantor_unity_alone)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/unity_alone.txt)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity_alone.txt lines)
  set(alone "")
  foreach(line ${lines})
    if(NOT line MATCHES "^#" AND NOT line STREQUAL "")
      list(APPEND alone ${line})
    endif()
  endforeach()
  vantor_unity_alone_apply(${PROJECT_SOURCE_DIR} "${alone}")
endfunction()

if(VANTOR_UNITY)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vantor_unity_alone)
endif()
