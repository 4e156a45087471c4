#include "codec/util/cpu_flags.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace ns_util;

namespace {
// A reader during static start-up of this file: the word must already be there.
const uint32_t g_word_at_start_up = rvc_cpu_flags();

std::set<std::string> proc_cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        while (words >> w) flags.insert(w);
        break;
    }
    return flags;
}
}  // namespace

TEST(CodecCpuFlags, WordEqualsWhatTheKernelReports) {
    const auto flags = proc_cpuinfo_flags();
    if (flags.empty()) VANTOR_SKIP_OR_FAIL() << "no /proc/cpuinfo flags";
    const uint32_t w = rvc_detect_cpu_flags();
    const struct {
        uint32_t bit;
        bool present;
    } expect[] = {
        {cpuflag::sse2, flags.count("sse2") > 0},
        {cpuflag::sse3, flags.count("pni") > 0},
        {cpuflag::ssse3, flags.count("ssse3") > 0},
        {cpuflag::sse41, flags.count("sse4_1") > 0},
        {cpuflag::sse42, flags.count("sse4_2") > 0},
        {cpuflag::popcnt, flags.count("popcnt") > 0},
        {cpuflag::avx, flags.count("avx") > 0},
        {cpuflag::avx2, flags.count("avx2") > 0},
        {cpuflag::avx512, flags.count("avx512f") && flags.count("avx512bw") && flags.count("avx512dq") &&
                              flags.count("avx512vl")},
    };
    for (const auto& e : expect) EXPECT_EQ((w & e.bit) != 0, e.present) << rvcCpuFlagNames(e.bit);
    EXPECT_EQ((w & cpuflag::present) != 0, w != 0);
}

TEST(CodecCpuFlags, ExistsBeforeStaticReadersAndMatchesLaterReads) {
    EXPECT_NE(g_word_at_start_up, 0u);
    EXPECT_EQ(g_word_at_start_up, rvc_cpu_flags());
}

TEST(CodecCpuFlags, ForcedWordsSelectLowerLevels) {
    const uint32_t detected = rvc_cpu_flags();
    const struct {
        uint32_t word;
        uint32_t level;
    } cases[] = {
        {0, 0},
        {cpuflag::present | cpuflag::sse2, 1},
        {cpuflag::present | cpuflag::sse2 | cpuflag::sse3 | cpuflag::ssse3, 2},
        {cpuflag::present | cpuflag::sse2 | cpuflag::ssse3 | cpuflag::sse41 | cpuflag::sse42, 3},
        {cpuflag::present | 0x1FF, 4},
    };
    for (const auto& c : cases) {
        rvcSetCpuFlagsOverride(c.word);
        EXPECT_EQ(rvc_cpu_flags(), c.word);
        EXPECT_EQ(rvcCpuLevel(rvc_cpu_flags()), c.level);
    }
    rvcClearCpuFlagsOverride();
    EXPECT_EQ(rvc_cpu_flags(), detected);
}

TEST(CodecCpuFlags, CoreCountIsAtLeastOne) { EXPECT_GE(rvcGetCoreCount(), 1); }
