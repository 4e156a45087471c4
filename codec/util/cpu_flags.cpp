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

const uint32_t& detected_word() {
    static const uint32_t word = rvc_detect_cpu_flags();
    return word;
}

}  // namespace

uint32_t rvc_detect_cpu_flags() {
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t k = kpl::cpu_features();
    if (!(k & kpl::cpu::sse2)) return 0;
    uint32_t w = cpuflag::present | cpuflag::sse2;
    // SSE3 and POPCNT have no bit in the runtime's word; the compiler's own
    // reading of CPUID leaf 1 answers for them.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse3")) w |= cpuflag::sse3;
    if (k & kpl::cpu::ssse3) w |= cpuflag::ssse3;
    if (k & kpl::cpu::sse41) w |= cpuflag::sse41;
    if (k & kpl::cpu::sse42) w |= cpuflag::sse42;
    if (__builtin_cpu_supports("popcnt")) w |= cpuflag::popcnt;
    if (k & kpl::cpu::avx) w |= cpuflag::avx;
    if ((w & cpuflag::avx) && (k & kpl::cpu::avx2)) w |= cpuflag::avx2;
    constexpr uint32_t z = kpl::cpu::avx512f | kpl::cpu::avx512bw | kpl::cpu::avx512dq | kpl::cpu::avx512vl;
    if ((w & cpuflag::avx2) && (k & z) == z) w |= cpuflag::avx512;
    return w;
#else
    return 0;
#endif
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
                 {cpuflag::avx, "avx"},       {cpuflag::avx2, "avx2"}, {cpuflag::avx512, "avx512"}};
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
