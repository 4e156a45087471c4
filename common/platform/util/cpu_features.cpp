#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstdlib>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kpl {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// CPUID leaf 7, EDX bit 4 (cpuid.h names no macro for it).
constexpr unsigned leaf7_edx_fsrm = 1u << 4;

uint64_t xgetbv0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

uint32_t detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    uint32_t w = 0;
    if (d & bit_SSE2) w |= cpu::sse2;
    if (c & bit_SSSE3) w |= cpu::ssse3;
    if (c & bit_SSE4_1) w |= cpu::sse41;
    if (c & bit_SSE4_2) w |= cpu::sse42;
    if (c & bit_PCLMUL) w |= cpu::pclmul;
    // The wider registers count only when the OS saves them.
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const uint64_t xcr0 = osxsave ? xgetbv0() : 0;
    const bool ymm = (xcr0 & 0x6) == 0x6;
    const bool zmm = ymm && (xcr0 & 0xE0) == 0xE0;
    if (ymm && (c & bit_AVX)) w |= cpu::avx;
    if (ymm && (c & bit_FMA)) w |= cpu::fma;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) {
        if (ymm && (b7 & bit_AVX2)) w |= cpu::avx2;
        if (b7 & bit_BMI2) w |= cpu::bmi2;
        if (zmm && (b7 & bit_AVX512F)) w |= cpu::avx512f;
        if (zmm && (b7 & bit_AVX512BW)) w |= cpu::avx512bw;
        if (zmm && (b7 & bit_AVX512DQ)) w |= cpu::avx512dq;
        if (zmm && (b7 & bit_AVX512VL)) w |= cpu::avx512vl;
        if (ymm && (c7 & bit_VPCLMULQDQ)) w |= cpu::vpclmul;
        if (d7 & leaf7_edx_fsrm) w |= cpu::fsrm;
    }
    return w;
}
#else
uint32_t detect() { return 0; }
#endif

uint32_t initial_mask() {
    const char* text = std::getenv("VANTOR_CPU_MASK");
    if (!text || !*text) return cpu::all;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    return end && *end == '\0' ? static_cast<uint32_t>(v) & cpu::all : cpu::all;
}

// Function statics: kernels may be chosen during other objects' static start-up.
uint32_t detected() {
    static const uint32_t word = detect();
    return word;
}
std::atomic<uint32_t>& mask() {
    static std::atomic<uint32_t> m{initial_mask()};
    return m;
}

}  // namespace

uint32_t cpu_features() { return detected() & mask().load(std::memory_order_relaxed); }
uint32_t cpu_features_detected() { return detected(); }
uint32_t set_cpu_feature_mask(uint32_t word) { return mask().exchange(word & cpu::all, std::memory_order_relaxed); }

const char* cpu_feature_names(uint32_t word) {
    static const char* const names[] = {"sse2",     "ssse3",    "sse4.1",   "sse4.2",     "pclmul",
                                        "avx",      "avx2",     "fma",      "bmi2",       "avx512f",
                                        "avx512bw", "avx512dq", "avx512vl", "vpclmulqdq", "fsrm"};
    thread_local std::string text;
    text.clear();
    for (uint32_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (word & (1u << i)) {
            if (!text.empty()) text += ' ';
            text += names[i];
        }
    }
    if (text.empty()) text = "none";
    return text.c_str();
}

}  // namespace kpl
