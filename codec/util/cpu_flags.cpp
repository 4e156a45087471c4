#include "codec/util/cpu_flags.h"

#include "codec/util/cpu_topology.h"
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

// Which runtime feature gives which bit of the codec's word.
constexpr struct {
    uint32_t runtime;
    uint32_t codec;
} kFeaturePairs[] = {{kpl::cpu::sse2, cpuflag::sse2},   {kpl::cpu::sse3, cpuflag::sse3},
                     {kpl::cpu::ssse3, cpuflag::ssse3}, {kpl::cpu::sse41, cpuflag::sse41},
                     {kpl::cpu::sse42, cpuflag::sse42}, {kpl::cpu::popcnt, cpuflag::popcnt},
                     {kpl::cpu::avx, cpuflag::avx},     {kpl::cpu::avx2, cpuflag::avx2}};

const uint32_t& detected_word() {
    static const uint32_t word = rvc_detect_cpu_flags();
    return word;
}

}  // namespace

uint32_t rvcCpuWordFromFeatures(uint32_t features) {
    if (!(features & kpl::cpu::mmx)) return 0;
    uint32_t w = cpuflag::present;
    for (const auto& p : kFeaturePairs)
        if (features & p.runtime) w |= p.codec;
    // The codec's AVX2 level stands on its AVX level.
    if (!(w & cpuflag::avx)) w &= ~cpuflag::avx2;
    return w;
}

uint32_t rvcFeaturesFromCpuWord(uint32_t word) {
    namespace cpu = kpl::cpu;
    uint32_t allowed = 0;
    if (word & cpuflag::sse2) allowed |= cpu::sse2;
    if (word & cpuflag::ssse3) allowed |= cpu::ssse3;
    if (word & cpuflag::sse41) allowed |= cpu::sse41;
    if (word & cpuflag::sse42) allowed |= cpu::sse42 | cpu::pclmul;
    // The AVX2 level brings the features the AVX2 files are built with.
    if ((word & cpuflag::avx2) && (word & cpuflag::avx)) allowed |= cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2;
    return allowed;
}

uint32_t rvcCpuWordFrom(rvcCpuidFn cpuid, rvcXgetbvFn xgetbv) {
    return rvcCpuWordFromFeatures(kpl::cpu_features_from(cpuid, xgetbv));
}

uint32_t rvc_detect_cpu_flags() {
    // The runtime's mask narrows the codec's kernel levels (SSE2 .. AVX2); the
    // family field, SSE3 and POPCNT follow the processor whatever the mask.
    constexpr uint32_t unmasked = kpl::cpu::mmx | kpl::cpu::sse3 | kpl::cpu::popcnt;
    return rvcCpuWordFromFeatures(kpl::cpu_features() | (kpl::cpu_features_detected() & unmasked));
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
    // Physical cores first; when the topology cannot be read, the processors
    // this process may run on.
    if (const int32_t cores = rvcGetCoreCountRaw(); cores >= 1) return cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    return n > 0 ? n : 1;
}

}  // namespace ns_util
