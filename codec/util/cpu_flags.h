// The codec's CPU feature word: which vector kernels the codec may use.
//
// The word is a view of the runtime's CPU feature word
// (common/platform/util/h/cpu_features.h, the process's one reading of CPUID
// and XGETBV), converted by rvcCpuWordFromFeatures; a kernel level that the
// runtime's mask (VANTOR_CPU_MASK) takes away is taken out of it too. It is computed on first use (a function-local
// static, so it exists before any reader, whatever the order of static
// start-up) or explicitly with rvcInitCpuFlags(). Tests force another word with
// rvcSetCpuFlagsOverride to run the paths of a weaker machine.
//
// Threads: reads are lock-free from any thread; the override is set by tests
// and benchmarks, not by the product.
#pragma once

#include "common/platform/util/h/cpu_features.h"

#include <cstdint>

namespace ns_util {

namespace cpuflag {
inline constexpr uint32_t sse2 = 0x1;
inline constexpr uint32_t sse3 = 0x2;
inline constexpr uint32_t ssse3 = 0x4;
inline constexpr uint32_t sse41 = 0x8;
inline constexpr uint32_t sse42 = 0x10;
inline constexpr uint32_t popcnt = 0x20;
inline constexpr uint32_t avx = 0x40;
inline constexpr uint32_t avx2 = 0x100;
// The processor-family field (1): set in every non-zero word. Every other bit
// (0x80, 0x200 .. 0x800000, 0xF0000000) stays 0; no kernel selects on wider
// registers than AVX2.
inline constexpr uint32_t present = 0x1000000;
}  // namespace cpuflag

// The instruction readers a word is computed from (tests give their own).
using rvcCpuidFn = kpl::cpuid_reader;
using rvcXgetbvFn = kpl::xgetbv_reader;

// The two conversions between this word and the runtime's feature word, the
// only place where the two bit layouts meet. From features: 0 without MMX,
// else the family field and the bits of the features present (AVX2 only with
// AVX). To features: the features a word's levels allow (SSE2, SSSE3, SSE4.1,
// SSE4.2 with PCLMULQDQ, AVX2 with AVX, FMA and BMI2 as the AVX2 files are
// built), not narrowed to this machine; SSE3, POPCNT and AVX alone allow none.
uint32_t rvcCpuWordFromFeatures(uint32_t features);
uint32_t rvcFeaturesFromCpuWord(uint32_t word);

// The word from CPUID leaves 0, 1 and 7 and XCR0: 0 when the highest standard
// leaf is 0 or leaf 1 reports no MMX; otherwise the family field, SSE2 .. POPCNT
// from leaf 1, AVX when OSXSAVE and AVX are reported and XCR0 enables the SSE and
// AVX state (XGETBV runs only then), and AVX2 when AVX is set, the highest leaf
// is at least 7 and leaf 7 reports it.
uint32_t rvcCpuWordFrom(rvcCpuidFn cpuid, rvcXgetbvFn xgetbv);

// Detects the word from the processor (ignores any override; honours the
// runtime's feature mask).
uint32_t rvc_detect_cpu_flags();

// The process-wide word: the override when one is set, else the detected word.
uint32_t rvc_cpu_flags();

// Computes the word now (idempotent); start-up code calls it before anything
// that chooses kernels.
void rvcInitCpuFlags();

// Forces the word for the whole process (`word` used as given); answers the
// previous override or ~0u when none was set. rvcClearCpuFlagsOverride
// returns to the detected word.
uint32_t rvcSetCpuFlagsOverride(uint32_t word);
void rvcClearCpuFlagsOverride();

// The highest level a word allows, for kernel tables chosen by level:
// 0 plain, 1 SSE2, 2 SSSE3, 3 SSE4.1, 4 AVX2 (levels count the features present in that order).
uint32_t rvcCpuLevel(uint32_t word);

// "sse2 sse3 ..." for a word.
const char* rvcCpuFlagNames(uint32_t word);

// Physical processor cores available to this process (the processors it may
// run on when the topology cannot be read), at least 1.
int32_t rvcGetCoreCount();

}  // namespace ns_util
