// The CPU feature word: which instruction-set extensions this machine (and
// its operating system) lets kernels use. Kernel families choose their vector
// forms from it at run time (docs/kernels.md). This is the process's one
// reading of CPUID and XGETBV: the codec's capability word
// (codec/util/cpu_flags.h) is a view of this word, converted in one place.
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
// Reported for the codec's word (no kernel of this word's families needs them).
inline constexpr uint32_t sse3 = 1u << 15;
inline constexpr uint32_t popcnt = 1u << 16;
inline constexpr uint32_t mmx = 1u << 17;
inline constexpr uint32_t avx512vbmi = 1u << 18;  // byte permutes across a register and two of them
inline constexpr uint32_t avx512vnni = 1u << 19;  // multiply-adds of bytes and words into 32-bit sums
inline constexpr uint32_t all = (1u << 20) - 1;
}  // namespace cpu

// The two instructions the word is read from: CPUID of `leaf` with sub-leaf 0
// (EAX, EBX, ECX, EDX in that order; a null pointer skips its register) and
// XGETBV of extended control register `index` (low and high halves). On other
// processors they answer zeros. Any thread may call them.
void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
void xgetbv(uint32_t index, uint32_t* low, uint32_t* high);

// The word that readers of those two instructions describe (tests give their
// own). CPUID leaf 0 gives the highest standard leaf: 0 there, or no MMX in
// leaf 1, is the empty word; leaf 7 is read only when the highest leaf is at
// least 7. XGETBV runs only when leaf 1 reports OSXSAVE and AVX; the AVX-wide
// features count only when XCR0 enables the SSE and AVX state, the AVX-512 ones
// only when it also enables the opmask and upper ZMM state.
// The processor's brand text (CPUID leaves 0x80000002..4, 48 bytes and a
// terminator; all zeros when the processor has no such leaves).
void cpu_brand_text(char (&text)[49]);

using cpuid_reader = void (*)(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
using xgetbv_reader = void (*)(uint32_t index, uint32_t* low, uint32_t* high);
uint32_t cpu_features_from(cpuid_reader read_cpuid, xgetbv_reader read_xgetbv);
// The brand text that a reader of CPUID describes (cpu_brand_text reads the
// processor's own).
void cpu_brand_text_from(cpuid_reader read_cpuid, char (&text)[49]);

// What the CPU and the OS offer, masked.
uint32_t cpu_features();
// What the CPU and the OS offer, unmasked.
uint32_t cpu_features_detected();
// Narrows cpu_features() to `mask` (cpu::all: no narrowing); answers the old mask.
uint32_t set_cpu_feature_mask(uint32_t mask);
// "sse4.1 pclmul ..." for a word (into a static buffer of the calling thread).
const char* cpu_feature_names(uint32_t word);

}  // namespace kpl
