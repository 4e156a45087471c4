/*
 * Builds one word of CPU features from CPUID and XGETBV and answers it narrowed by a mask.
 * cpu_features_from() decodes the registers through reader functions passed to it, so it also runs
 * on made-up values; detect() hands it the real instructions. The detected word is computed once
 * and kept, while the mask starts from the environment and can be swapped at run time.
 * cpu_features() joins the two on each call.
 */
#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kpl {

namespace {

// The CPUID bits the word is made of (leaf 1 ECX and EDX, leaf 7 EBX, ECX and EDX).
namespace leaf1_ecx {
constexpr uint32_t sse3 = 1u << 0, pclmul = 1u << 1, ssse3 = 1u << 9, fma = 1u << 12, sse41 = 1u << 19,
                   sse42 = 1u << 20, popcnt = 1u << 23, osxsave = 1u << 27, avx = 1u << 28;
}
namespace leaf1_edx {
// Positions in the CPUID register, not in the feature word: sse2 is bit 26 here but bit 0 in cpu.
constexpr uint32_t mmx = 1u << 23, sse2 = 1u << 26;
}
namespace leaf7_ebx {
constexpr uint32_t avx2 = 1u << 5, bmi2 = 1u << 8, avx512f = 1u << 16, avx512dq = 1u << 17, avx512bw = 1u << 30,
                   avx512vl = 1u << 31;
}
namespace leaf7_ecx {
constexpr uint32_t avx512vbmi = 1u << 1, vpclmul = 1u << 10, avx512vnni = 1u << 11;
}
namespace leaf7_edx {
constexpr uint32_t fsrm = 1u << 4;
}

// Maps each set bit of `reg` named in `bits` to its feature.
struct bit_feature {
    uint32_t bit, feature;
};
// N comes from the braced list at the call. A leaf 1 ECX of 0x201 has bits 0 and 9 set and gives
// cpu::sse3 | cpu::ssse3.
template <size_t N>
uint32_t features_of(uint32_t reg, const bit_feature (&bits)[N]) {
    uint32_t w = 0;
    for (const bit_feature& b : bits)
        if (reg & b.bit) w |= b.feature;
    return w;
}

uint32_t detect() { return cpu_features_from(cpuid, xgetbv); }

uint32_t initial_mask() {
    const char* text = std::getenv("VANTOR_CPU_MASK");
    if (!text || !*text) return cpu::all;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    // Anything left after the number voids the whole text: "0x1f" keeps bits 0 to 4, sse2 to
    // pclmul, while "0x1f," gives cpu::all.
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

void cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, 0, a, b, c, d);
#else
    (void)leaf;
#endif
    if (eax) *eax = a;
    if (ebx) *ebx = b;
    if (ecx) *ecx = c;
    if (edx) *edx = d;
}

void xgetbv(uint32_t index, uint32_t* low, uint32_t* high) {
    uint32_t lo = 0, hi = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Raises an invalid-opcode fault unless the OS has enabled OSXSAVE, so check CPUID leaf 1
    // first, as cpu_features_from() does.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
#else
    (void)index;
#endif
    if (low) *low = lo;
    if (high) *high = hi;
}

void cpu_brand_text(char (&text)[49]) { cpu_brand_text_from(&cpuid, text); }

void cpu_brand_text_from(cpuid_reader read_cpuid, char (&text)[49]) {
    std::memset(text, 0, sizeof text);
    uint32_t max_extended = 0;
    read_cpuid(0x80000000u, &max_extended, nullptr, nullptr, nullptr);
    if (max_extended < 0x80000004u) return;
    for (uint32_t leaf = 0; leaf < 3; ++leaf) {
        uint32_t r[4];
        read_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
        // Three leaves of 16 bytes fill bytes 0 to 47; byte 48 keeps its zero from the memset and
        // ends the string.
        std::memcpy(text + 16 * leaf, r, 16);
    }
}

uint32_t cpu_features_from(cpuid_reader read_cpuid, xgetbv_reader read_xgetbv) {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    read_cpuid(0, &a, &b, &c, &d);
    // Kept apart because the next read overwrites a.
    const uint32_t max_leaf = a;
    if (max_leaf == 0) return 0;
    read_cpuid(1, &a, &b, &c, &d);
    if (!(d & leaf1_edx::mmx)) return 0;
    uint32_t w = cpu::mmx;
    w |= features_of(d, {{leaf1_edx::sse2, cpu::sse2}});
    w |= features_of(c, {{leaf1_ecx::sse3, cpu::sse3},
                         {leaf1_ecx::ssse3, cpu::ssse3},
                         {leaf1_ecx::sse41, cpu::sse41},
                         {leaf1_ecx::sse42, cpu::sse42},
                         {leaf1_ecx::popcnt, cpu::popcnt},
                         {leaf1_ecx::pclmul, cpu::pclmul}});
    // The wider registers count only when the OS saves them.
    uint32_t xcr0 = 0;
    const uint32_t osxsave_avx = leaf1_ecx::osxsave | leaf1_ecx::avx;
    if ((c & osxsave_avx) == osxsave_avx) {
        uint32_t high = 0;
        read_xgetbv(0, &xcr0, &high);
    }
    // xcr0 stays 0 when XGETBV was not run, which turns both flags off. A value of 0x07 gives ymm
    // only; 0xE7 gives zmm as well.
    const bool ymm = (xcr0 & 0x6) == 0x6;
    const bool zmm = ymm && (xcr0 & 0xE0) == 0xE0;
    // Must come before the leaf 7 read, which replaces the leaf 1 value in c.
    if (ymm) w |= features_of(c, {{leaf1_ecx::avx, cpu::avx}, {leaf1_ecx::fma, cpu::fma}});
    if (max_leaf >= 7) {
        read_cpuid(7, &a, &b, &c, &d);
        // These work on general registers, so they do not depend on XCR0.
        w |= features_of(b, {{leaf7_ebx::bmi2, cpu::bmi2}}) | features_of(d, {{leaf7_edx::fsrm, cpu::fsrm}});
        if (ymm)
            w |= features_of(b, {{leaf7_ebx::avx2, cpu::avx2}}) | features_of(c, {{leaf7_ecx::vpclmul, cpu::vpclmul}});
        if (zmm)
            w |= features_of(b, {{leaf7_ebx::avx512f, cpu::avx512f},
                                 {leaf7_ebx::avx512bw, cpu::avx512bw},
                                 {leaf7_ebx::avx512dq, cpu::avx512dq},
                                 {leaf7_ebx::avx512vl, cpu::avx512vl}}) |
                 features_of(c, {{leaf7_ecx::avx512vbmi, cpu::avx512vbmi}, {leaf7_ecx::avx512vnni, cpu::avx512vnni}});
    }
    return w;
}

// Relaxed order is enough: the mask is a single word and publishes no other data.
uint32_t cpu_features() { return detected() & mask().load(std::memory_order_relaxed); }
uint32_t cpu_features_detected() { return detected(); }
uint32_t set_cpu_feature_mask(uint32_t word) { return mask().exchange(word & cpu::all, std::memory_order_relaxed); }

const char* cpu_feature_names(uint32_t word) {
    // names[i] must describe bit i of the word, so a new bit in cpu needs its name at the same
    // index.
    static const char* const names[] = {"sse2", "ssse3", "sse4.1",  "sse4.2",   "pclmul",     "avx",       "avx2",
                                        "fma",  "bmi2",  "avx512f", "avx512bw", "avx512dq",   "avx512vl",  "vpclmulqdq",
                                        "fsrm", "sse3",  "popcnt",  "mmx",      "avx512vbmi", "avx512vnni"};
    // The answer points into this string, so it holds only until the same thread calls again.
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
