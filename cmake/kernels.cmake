# Vector forms of kernels (docs/kernels.md) live in files named
# <family>_x86_<set>.cpp; vantor_kernel_flags(<target>) compiles each such
# source of the target with the flags of its instruction set, and only those
# files. Add a set here when a kernel needs a new one.
set(VANTOR_KERNEL_FLAGS_sse2 -msse2)
set(VANTOR_KERNEL_FLAGS_ssse3 -mssse3)
set(VANTOR_KERNEL_FLAGS_sse41 -msse4.1)
set(VANTOR_KERNEL_FLAGS_sse42 -msse4.2 -mpopcnt)
set(VANTOR_KERNEL_FLAGS_popcnt -mpopcnt)
set(VANTOR_KERNEL_FLAGS_pclmul -msse4.1 -mpclmul)
set(VANTOR_KERNEL_FLAGS_avx2 -mavx2 -mfma -mbmi2)
set(VANTOR_KERNEL_FLAGS_avx512 -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx2 -mfma -mbmi2)
# AVX-512 with the byte permutes (VBMI) and the multiply-add sums (VNNI).
set(VANTOR_KERNEL_FLAGS_avx512icl -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512vbmi -mavx512vnni -mavx2 -mfma -mbmi2)
set(VANTOR_KERNEL_FLAGS_vpclmul -mavx512f -mavx512bw -mavx512vl -mvpclmulqdq -mpclmul -msse4.1)

function(vantor_kernel_flags target)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    if(src MATCHES "_x86_([a-z0-9]+)\\.cpp$")
      set(set_name ${CMAKE_MATCH_1})
      if(NOT DEFINED VANTOR_KERNEL_FLAGS_${set_name})
        message(FATAL_ERROR "${src}: no flags for the instruction set '${set_name}' (cmake/kernels.cmake)")
      endif()
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${VANTOR_KERNEL_FLAGS_${set_name}})
    endif()
  endforeach()
endfunction()
