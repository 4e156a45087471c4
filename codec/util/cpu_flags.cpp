#include "codec/util/cpu_flags.h"

#include "codec/util/cpu_instructions.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <string>
#include <thread>

#include <sched.h>

namespace ns_util {

namespace {

// The override: ~0u means none.
std::atomic<uint32_t>& override_word() {
    static std::atomic<uint32_t> word{~0u};
    return word;
}

const uint32_t& detected_word() {
    static const uint32_t word = rvc_detect_cpu_flags();
    return word;
}

}  // namespace

uint32_t rvcCpuWordFrom(rvcCpuidFn cpuid, rvcXgetbvFn xgetbv) {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    cpuid(0, &a, &b, &c, &d);
    const uint32_t maxLeaf = a;
    if (maxLeaf == 0) return 0;
    cpuid(1, &a, &b, &c, &d);
    const uint32_t ecx1 = c, edx1 = d;
    if (!(edx1 & (1u << 23))) return 0;  // no MMX
    uint32_t w = cpuflag::present;
    if (edx1 & (1u << 26)) w |= cpuflag::sse2;
    if (ecx1 & (1u << 0)) w |= cpuflag::sse3;
    if (ecx1 & (1u << 9)) w |= cpuflag::ssse3;
    if (ecx1 & (1u << 19)) w |= cpuflag::sse41;
    if (ecx1 & (1u << 20)) w |= cpuflag::sse42;
    if (ecx1 & (1u << 23)) w |= cpuflag::popcnt;
    constexpr uint32_t osxsaveAvx = (1u << 27) | (1u << 28);
    if ((ecx1 & osxsaveAvx) == osxsaveAvx) {
        uint32_t lo = 0, hi = 0;
        xgetbv(0, &lo, &hi);
        if ((lo & 0x6u) == 0x6u) w |= cpuflag::avx;
    }
    if (maxLeaf >= 7) {
        cpuid(7, &a, &b, &c, &d);
        if ((w & cpuflag::avx) && (b & (1u << 5))) w |= cpuflag::avx2;
    }
    return w;
}

uint32_t rvc_detect_cpu_flags() {
    uint32_t w = rvcCpuWordFrom(rvc_cpuid, rvc_xgetbv);
    // The runtime's mask narrows the codec's word alike: a feature it takes
    // away is cleared here too (and AVX2 goes with AVX).
    const uint32_t removed = kpl::cpu_features_detected() & ~kpl::cpu_features();
    const struct {
        uint32_t runtime;
        uint32_t codec;
    } pairs[] = {{kpl::cpu::sse2, cpuflag::sse2},   {kpl::cpu::ssse3, cpuflag::ssse3},
                 {kpl::cpu::sse41, cpuflag::sse41}, {kpl::cpu::sse42, cpuflag::sse42},
                 {kpl::cpu::avx, cpuflag::avx},     {kpl::cpu::avx2, cpuflag::avx2}};
    for (const auto& p : pairs)
        if (removed & p.runtime) w &= ~p.codec;
    if (!(w & cpuflag::avx)) w &= ~cpuflag::avx2;
    return w;
}

uint32_t rvc_cpu_flags() {
    const uint32_t forced = override_word().load(std::memory_order_relaxed);
    return forced != ~0u ? forced : detected_word();
}

void rvcInitCpuFlags() { (void)detected_word(); }

uint32_t rvcSetCpuFlagsOverride(uint32_t word) {
    return override_word().exchange(word, std::memory_order_relaxed);
}

void rvcClearCpuFlagsOverride() { override_word().store(~0u, std::memory_order_relaxed); }

uint32_t rvcCpuLevel(uint32_t word) {
    uint32_t level = 0;
    if (word & cpuflag::sse2) ++level;
    if (word & cpuflag::ssse3) ++level;
    if (word & cpuflag::sse41) ++level;
    if (word & cpuflag::avx2) ++level;
    return level;
}

const char* rvcCpuFlagNames(uint32_t word) {
    static const struct {
        uint32_t bit;
        const char* name;
    } names[] = {{cpuflag::sse2, "sse2"},     {cpuflag::sse3, "sse3"}, {cpuflag::ssse3, "ssse3"},
                 {cpuflag::sse41, "sse4.1"},  {cpuflag::sse42, "sse4.2"}, {cpuflag::popcnt, "popcnt"},
                 {cpuflag::avx, "avx"},       {cpuflag::avx2, "avx2"}};
    thread_local std::string text;
    text.clear();
    for (const auto& n : names) {
        if (word & n.bit) {
            if (!text.empty()) text += ' ';
            text += n.name;
        }
    }
    if (text.empty()) text = "none";
    return text.c_str();
}

int32_t rvcGetCoreCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    return n > 0 ? n : 1;
}

}  // namespace ns_util
