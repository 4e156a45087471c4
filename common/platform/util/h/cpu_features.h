// The CPU feature word: which instruction-set extensions this machine (and
// its operating system) lets kernels use. Kernel families choose their vector
// forms from it at run time (docs/kernels.md).
//
// A mask narrows the word, so that tests and benchmarks can run the forms a
// weaker machine would get: the environment variable VANTOR_CPU_MASK (a
// number, e.g. 0x1f) applies from the start; set_cpu_feature_mask changes it
// later (then each family's reselect() must run before its kernels are used
// again). Reading the word is lock-free and may happen on any thread; the mask
// is set by the checker and benchmarks, not by the product.
#pragma once

#include <cstdint>

namespace kpl {

namespace cpu {
inline constexpr uint32_t sse2 = 1u << 0;
inline constexpr uint32_t ssse3 = 1u << 1;
inline constexpr uint32_t sse41 = 1u << 2;
inline constexpr uint32_t sse42 = 1u << 3;
inline constexpr uint32_t pclmul = 1u << 4;
inline constexpr uint32_t avx = 1u << 5;
inline constexpr uint32_t avx2 = 1u << 6;
inline constexpr uint32_t fma = 1u << 7;
inline constexpr uint32_t bmi2 = 1u << 8;
inline constexpr uint32_t avx512f = 1u << 9;
inline constexpr uint32_t avx512bw = 1u << 10;
inline constexpr uint32_t avx512dq = 1u << 11;
inline constexpr uint32_t avx512vl = 1u << 12;
inline constexpr uint32_t vpclmul = 1u << 13;  // VPCLMULQDQ on 256/512-bit registers
inline constexpr uint32_t fsrm = 1u << 14;     // fast short REP MOVSB (the string copy beats vector loops)
inline constexpr uint32_t all = (1u << 15) - 1;
}  // namespace cpu

// What the CPU and the OS offer, masked.
uint32_t cpu_features();
// What the CPU and the OS offer, unmasked.
uint32_t cpu_features_detected();
// Narrows cpu_features() to `mask` (cpu::all: no narrowing); answers the old mask.
uint32_t set_cpu_feature_mask(uint32_t mask);
// "sse4.1 pclmul ..." for a word (into a static buffer of the calling thread).
const char* cpu_feature_names(uint32_t word);

}  // namespace kpl
