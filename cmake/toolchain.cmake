# Compiler settings shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Through a launcher that lets ccache cache the compiles that use the test programs'
  # precompiled header, and take them from the cache in another checkout (see the file).
  set(ccache_launch ${PROJECT_SOURCE_DIR}/cmake/ccache-launch ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launch})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launch})
endif()

add_compile_options(-Wall -Wextra -fno-strict-aliasing)
# The AddressSanitizer and fuzz trees are built by clang (scripts/test, scripts/fuzz), the
# optimised one by GCC, the ThreadSanitizer tree by clang or, with VANTOR_TSAN_GCC=1, GCC. Clang
# also reports private fields that nothing reads, which GCC has no warning for: the
# many stored-but-unread fields (kept for the interfaces' later calls) stay allowed
# there as in the GCC trees.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-unused-private-field)
endif()

# Warnings fail the build (scripts/test turns this on; the checked builds optimise,
# so the warnings that only the optimiser finds are seen too).
option(VANTOR_WERROR "Treat warnings as errors" OFF)
if(VANTOR_WERROR)
  add_compile_options(-Werror)
endif()

# GCC before 12.3 reports -Wrestrict falsely inside libstdc++'s string code once it
# is inlined at -O2 and above (GCC bug 105651: std::string::replace and insert, as in
# u" " + std::u16string&&, "may overlap up to 9223372036854775817 bytes"). The
# optimised builds of those compilers leave that one warning out; the checked builds
# (-O1, where it does not misfire) keep it for all code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12.3)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-restrict>)
endif()

if((VANTOR_SANITIZE OR VANTOR_FUZZ) AND VANTOR_TSAN)
  message(FATAL_ERROR "VANTOR_TSAN cannot be combined with VANTOR_SANITIZE or VANTOR_FUZZ: use one build for each")
endif()

# The sanitised builds optimise at -O1 (after the build type's -O0, so it wins):
# faster tests, and the optimiser's warnings (-Wrestrict, -Wstringop-*, -Wmaybe-uninitialized).
# They carry line tables only (-g1, after the build type's -g): enough for the
# sanitizers' symbolised reports, at a quarter less compile time and half the
# object size. A debugger wants a plain Debug build.
if(VANTOR_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's driver.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VANTOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()

# The checked builds link some six hundred test programs, each carrying the
# sanitizers' per-check records and its own copy of the libraries it uses. Their
# line tables are compressed and, linked by GNU ld, their relative relocations
# packed (DT_RELR), which takes over a third off every program and keeps a test
# run's build trees within a modest disk.
if(VANTOR_SANITIZE OR VANTOR_FUZZ OR VANTOR_TSAN)
  include(CheckLinkerFlag)
  # They link with mold where it is installed (scripts/setup installs it): linking
  # those programs is most of what a build with a warm ccache does, and mold takes
  # about 40 % of GNU ld's processor time for it (a sanitised test program of
  # 108 MB: 1.8 s against 4.6 s). Debian's mold (1.10) packs relative relocations
  # without the C library's GLIBC_ABI_DT_RELR version dependency, so the loader
  # refuses such programs: with mold they are not packed, which makes them some
  # 45 % larger. Without mold the compiler's default linker packs them.
  check_linker_flag(CXX -fuse-ld=mold linker_has_mold)
  set(link_flags -Wl,--compress-debug-sections=zlib)
  # mold links in the process the compiler starts (--no-fork): otherwise a process
  # of its own finishes the output after the compiler ends, and its processor time is
  # not counted as the build's.
  if(linker_has_mold)
    add_link_options(-fuse-ld=mold -Wl,--no-fork)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=mold)
  else()
    list(PREPEND link_flags -Wl,-z,pack-relative-relocs)
  endif()
  foreach(flag ${link_flags})
    string(MAKE_C_IDENTIFIER "linker_has${flag}" var)
    check_linker_flag(CXX "${flag}" ${var})
    if(${var})
      add_link_options(${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
