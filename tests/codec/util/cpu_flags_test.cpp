/*
 * Checks the codec's CPU feature word and the runtime's own word from several sides. Two fake
 * instruction readers, fed from file-scope globals, drive the detection code with made-up
 * processors, while other tests compare the real processor with the flags in /proc/cpuinfo.
 * Further tests cover the conversions between the two words, the runtime's feature mask and the
 * forced override. The mask and the override are process-wide, so the tests that change them put
 * them back before they end.
 */
#include "codec/util/cpu_flags.h"
#include "codec/util/cpu_instructions.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace ns_util;

namespace {
// A reader during static start-up of this file: the word must already be there.
const uint32_t g_word_at_start_up = rvc_cpu_flags();

// Returns the flag names of the first processor listed, or an empty set if the file cannot be read
// or has no flags line; callers must treat empty as "unknown", not as "no features".
std::set<std::string> proc_cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // With start position 0, rfind can match only at the beginning of the line, so this is a
        // prefix test.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        while (words >> w) flags.insert(w);
        // One processor's line is enough; the others are not read.
        break;
    }
    return flags;
}
}  // namespace

TEST(CodecCpuFlags, WordEqualsWhatTheKernelReports) {
    const auto flags = proc_cpuinfo_flags();
    // With an empty set each row below would expect its feature to be absent, and the test would
    // fail on a working processor.
    if (flags.empty()) VANTOR_SKIP_OR_FAIL() << "no /proc/cpuinfo flags";
    const uint32_t w = rvc_detect_cpu_flags();
    // The kernel lists SSE3 under the name pni; the other names resemble the constants.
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
    };
    for (const auto& e : expect) EXPECT_EQ((w & e.bit) != 0, e.present) << rvcCpuFlagNames(e.bit);
    // A word is either entirely 0 or carries the family field, so 0 can stand for "no usable
    // processor word".
    EXPECT_EQ((w & cpuflag::present) != 0, w != 0);
    // Only the named bits and the family field 1 ever appear.
    EXPECT_EQ(w & ~(0x17Fu | cpuflag::present), 0u);
}

namespace {
// A processor as CPUID and XGETBV describe it, for rvcCpuWordFrom.
struct FakeCpu {
    // maxLeaf is what leaf 0 returns in EAX, the next three are feature registers of leaves 1 and
    // 7, and xcr0 is the low half of what XGETBV returns for index 0.
    uint32_t maxLeaf, ecx1, edx1, ebx7, xcr0;
};
// The readers are plain functions without a context argument, so the processor they describe has
// to be global; set it before each call of the code under test.
FakeCpu g_cpu;
uint32_t g_ecx7 = 0, g_edx7 = 0;  // leaf 7's other registers (the runtime word's cases)
// The counters let a test prove that an instruction was not issued. XGETBV faults when the OS has
// not set OSXSAVE, so a correct word alone would not be enough.
int g_xgetbvCalls = 0;
int g_leaf7Calls = 0;

// Leaves other than 0, 1 and 7 read as zero. The fake answers leaf 7 even above maxLeaf, so only
// the call count and the word reveal a reader that ignores the limit.
void fake_cpuid(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    *a = *b = *c = *d = 0;
    if (leaf == 0) *a = g_cpu.maxLeaf;
    if (leaf == 1) *c = g_cpu.ecx1, *d = g_cpu.edx1;
    // The commas keep all the assignments and the count under the one condition.
    if (leaf == 7) *b = g_cpu.ebx7, *c = g_ecx7, *d = g_edx7, ++g_leaf7Calls;
}
void fake_xgetbv(uint32_t index, uint32_t* lo, uint32_t* hi) {
    ++g_xgetbvCalls;
    *lo = index == 0 ? g_cpu.xcr0 : 0;
    *hi = 0;
}

// Bits of leaf 1 EDX; the next two lines are leaf 1 ECX. MMX and POPCNT are both bit 23, but in
// different registers, so the masks must not be swapped.
constexpr uint32_t kMmx = 1u << 23, kSse2 = 1u << 26;
constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kSse41 = 1u << 19, kSse42 = 1u << 20, kPopcnt = 1u << 23;
constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28;
constexpr uint32_t kLeaf1All = kSse3 | kSsse3 | kSse41 | kSse42 | kPopcnt | kOsxsave | kAvx;
// Leaf 7 EBX, as is the AVX-512 group below.
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);  // F, DQ, BW, VL
// These belong to different registers: PCLMUL and FMA to leaf 1 ECX, BMI2 to leaf 7 EBX, VPCLMUL
// to leaf 7 ECX and FSRM to leaf 7 EDX.
constexpr uint32_t kPclmul = 1u << 1, kFma = 1u << 12, kBmi2 = 1u << 8, kVpclmul = 1u << 10, kFsrm = 1u << 4;
// Leaf 7 ECX: AVX-512 VBMI and VNNI.
constexpr uint32_t kVbmi = 1u << 1, kVnni = 1u << 11;
}  // namespace

TEST(CodecCpuFlags, WordFollowsCpuidAndXcr0) {
    const uint32_t p = cpuflag::present;
    // In XCR0, bit 1 is SSE state, bit 2 is AVX state and bits 5 to 7 are AVX-512 state. So 0x7
    // allows AVX, 0x3 and 0x5 each lack one half of what it needs, and 0xE7 adds AVX-512. In the
    // words, 0x3F holds SSE2 to SSE4.2 and POPCNT, AVX adds 0x40 and AVX2 adds 0x100, giving
    // 0x17F.
    const struct {
        const char* what;
        FakeCpu cpu;
        uint32_t word;
        int xgetbvCalls, leaf7Calls;
    } cases[] = {
        {"highest leaf 0", {0, kLeaf1All, kMmx | kSse2, kAvx2, 0xE7}, 0, 0, 0},
        {"no MMX", {7, kLeaf1All, kSse2, kAvx2, 0xE7}, 0, 0, 0},
        {"MMX only", {1, 0, kMmx, 0, 0}, p, 0, 0},
        {"leaf 1 features", {1, kSse3 | kSsse3 | kSse41 | kSse42 | kPopcnt, kMmx | kSse2, 0, 0},
         p | 0x3F, 0, 0},
        {"AVX2 machine", {0xD, kLeaf1All, kMmx | kSse2, kAvx2, 0x7}, p | 0x17F, 1, 1},
        {"AVX-512 adds nothing", {0xD, kLeaf1All, kMmx | kSse2, kAvx2 | kAvx512, 0xE7}, p | 0x17F, 1, 1},
        {"OS does not save AVX state", {0xD, kLeaf1All, kMmx | kSse2, kAvx2, 0x3}, p | 0x3F, 1, 1},
        {"OS does not save SSE state", {0xD, kLeaf1All, kMmx | kSse2, kAvx2, 0x5}, p | 0x3F, 1, 1},
        {"no OSXSAVE: no XGETBV", {0xD, kLeaf1All & ~kOsxsave, kMmx | kSse2, kAvx2, 0x7}, p | 0x3F, 0, 1},
        {"AVX2 without AVX", {0xD, kLeaf1All & ~kAvx, kMmx | kSse2, kAvx2, 0x7}, p | 0x3F, 0, 1},
        {"highest leaf 6: no leaf 7", {6, kLeaf1All, kMmx | kSse2, kAvx2, 0x7}, p | 0x7F, 1, 0},
        {"leaf 7 read without AVX", {7, 0, kMmx | kSse2, kAvx2, 0x7}, p | 0x1, 0, 1},
    };
    for (const auto& c : cases) {
        g_cpu = c.cpu;
        // The counts are compared exactly, so they restart for each case.
        g_xgetbvCalls = g_leaf7Calls = 0;
        EXPECT_EQ(rvcCpuWordFrom(fake_cpuid, fake_xgetbv), c.word) << c.what;
        EXPECT_EQ(g_xgetbvCalls, c.xgetbvCalls) << c.what;
        EXPECT_EQ(g_leaf7Calls, c.leaf7Calls) << c.what;
    }
}

// The runtime's word from the same readers: the features the codec's word
// leaves out, and the register state each needs.
TEST(CodecCpuFlags, RuntimeWordFollowsCpuidAndXcr0) {
    namespace cpu = kpl::cpu;
    constexpr uint32_t base = cpu::mmx | cpu::sse2 | cpu::sse3 | cpu::ssse3 | cpu::sse41 | cpu::sse42 | cpu::popcnt;
    // Features expected only when XCR0 has both the SSE and AVX bits; the zmm group also needs
    // bits 5 to 7.
    constexpr uint32_t ymm = cpu::avx | cpu::avx2 | cpu::fma | cpu::vpclmul;
    constexpr uint32_t zmm = cpu::avx512f | cpu::avx512bw | cpu::avx512dq | cpu::avx512vl;
    // With XCR0 at 0x7 the VBMI and VNNI bits vanish together with the zmm group, though CPUID
    // still reports them. BMI2 and FSRM do not depend on the saved state.
    const struct {
        const char* what;
        FakeCpu cpu;
        uint32_t ecx7, edx7, word;
    } cases[] = {
        {"no MMX", {7, kLeaf1All, kSse2, kAvx2, 0xE7}, 0, 0, 0},
        {"leaf 1 with PCLMULQDQ",
         {1, kLeaf1All | kPclmul | kFma, kMmx | kSse2, 0, 0x7},
         0,
         0,
         base | cpu::pclmul | cpu::avx | cpu::fma},
        {"AVX-512 machine",
         {0xD, kLeaf1All | kFma, kMmx | kSse2, kAvx2 | kBmi2 | kAvx512, 0xE7},
         kVpclmul,
         kFsrm,
         base | ymm | cpu::bmi2 | cpu::fsrm | zmm},
        {"AVX-512 machine with VBMI and VNNI",
         {0xD, kLeaf1All | kFma, kMmx | kSse2, kAvx2 | kBmi2 | kAvx512, 0xE7},
         kVpclmul | kVbmi | kVnni,
         kFsrm,
         base | ymm | cpu::bmi2 | cpu::fsrm | zmm | cpu::avx512vbmi | cpu::avx512vnni},
        {"OS saves no ZMM state",
         {0xD, kLeaf1All | kFma, kMmx | kSse2, kAvx2 | kBmi2 | kAvx512, 0x7},
         kVpclmul | kVbmi | kVnni,
         kFsrm,
         base | ymm | cpu::bmi2 | cpu::fsrm},
        {"OS saves no AVX state: BMI2 and FSRM stay",
         {0xD, kLeaf1All | kFma, kMmx | kSse2, kAvx2 | kBmi2 | kAvx512, 0x3},
         kVpclmul,
         kFsrm,
         base | cpu::bmi2 | cpu::fsrm},
    };
    for (const auto& c : cases) {
        g_cpu = c.cpu;
        g_ecx7 = c.ecx7, g_edx7 = c.edx7;
        // The streamed text, including its second detection call, is evaluated only when the
        // comparison fails.
        EXPECT_EQ(kpl::cpu_features_from(fake_cpuid, fake_xgetbv), c.word)
            << c.what << ": " << kpl::cpu_feature_names(kpl::cpu_features_from(fake_cpuid, fake_xgetbv));
    }
    // Puts back the zeros that the other users of fake_cpuid start from, whatever the test order.
    g_ecx7 = g_edx7 = 0;
}

// The two conversions, both ways, and the processor's words through them.
TEST(CodecCpuFlags, ConversionsBetweenTheTwoWords) {
    namespace cpu = kpl::cpu;
    const uint32_t p = cpuflag::present;
    // PCLMUL and FSRM have no bit in the codec's word: in the fourth row only SSE2, SSE3 and
    // POPCNT remain, which make 0x23.
    const struct {
        uint32_t features, word;
    } to_word[] = {
        {0, 0},
        {cpu::sse2 | cpu::avx2, 0},  // no MMX: no word
        {cpu::mmx, p},
        {cpu::mmx | cpu::sse2 | cpu::sse3 | cpu::popcnt | cpu::pclmul | cpu::fsrm, p | 0x23},
        {cpu::mmx | cpu::avx2, p},  // AVX2 stands on AVX
        {cpu::all, p | 0x17F},
    };
    for (const auto& c : to_word) EXPECT_EQ(rvcCpuWordFromFeatures(c.features), c.word) << std::hex << c.features;
    // The codec's AVX2 level stands for four runtime features, but only when the word has AVX as
    // well.
    const uint32_t avx2_files = cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2;
    // This direction is not the inverse of the first: SSE3, POPCNT and the family field yield no
    // feature, AVX alone yields none, and SSE4.1 with SSE4.2 also brings PCLMUL.
    const struct {
        uint32_t word, features;
    } to_features[] = {
        {0, 0},
        {p | cpuflag::sse3 | cpuflag::popcnt | cpuflag::avx, 0},
        {p | cpuflag::avx2, 0},
        {p | cpuflag::sse2 | cpuflag::ssse3, cpu::sse2 | cpu::ssse3},
        {p | cpuflag::sse41 | cpuflag::sse42, cpu::sse41 | cpu::sse42 | cpu::pclmul},
        {p | 0x17F, cpu::sse2 | cpu::ssse3 | cpu::sse41 | cpu::sse42 | cpu::pclmul | avx2_files},
    };
    for (const auto& c : to_features) EXPECT_EQ(rvcFeaturesFromCpuWord(c.word), c.features) << std::hex << c.word;
}

// The runtime's mask narrows the codec's levels; the family field, SSE3 and
// POPCNT stay as the processor has them.
TEST(CodecCpuFlags, RuntimeMaskNarrowsTheLevels) {
    // The setter returns the previous mask, which is restored at the end. Opening the mask fully
    // makes the word read next the unrestricted baseline.
    const uint32_t saved = kpl::set_cpu_feature_mask(kpl::cpu::all);
    const uint32_t full = rvc_detect_cpu_flags();
    EXPECT_EQ(full, rvcCpuWordFromFeatures(kpl::cpu_features_detected()));
    const uint32_t kept = full & (cpuflag::present | cpuflag::sse3 | cpuflag::popcnt);
    // 0x15D is 0x17F without 0x22, the SSE3 and POPCNT bits, which the comparison takes from kept
    // instead.
    const struct {
        uint32_t mask, levels;
    } cases[] = {
        {0, 0},
        {kpl::cpu::sse2, cpuflag::sse2},
        {kpl::cpu::sse2 | kpl::cpu::sse41, cpuflag::sse2 | cpuflag::sse41},
        {kpl::cpu::avx2, 0},  // AVX2 goes with AVX
        {kpl::cpu::avx | kpl::cpu::avx2, cpuflag::avx | cpuflag::avx2},
        {kpl::cpu::all, 0x15D},
    };
    for (const auto& c : cases) {
        kpl::set_cpu_feature_mask(c.mask);
        // Intersecting with full lets the table hold on processors that lack some of the levels.
        EXPECT_EQ(rvc_detect_cpu_flags(), kept | (full & c.levels)) << std::hex << c.mask;
    }
    kpl::set_cpu_feature_mask(saved);
}

TEST(CodecCpuFlags, InstructionWrappersReadTheProcessor) {
    const auto flags = proc_cpuinfo_flags();
    if (flags.empty()) VANTOR_SKIP_OR_FAIL() << "no /proc/cpuinfo flags";
    uint32_t a = 0, b = 0, c = 0, d = 0;
    rvc_cpuid(0, &a, &b, &c, &d);
    EXPECT_GE(a, 1u);
    // The vendor text is spread over EBX, EDX and ECX in that order, 12 characters; the zeroed
    // 13th byte ends the string.
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    EXPECT_TRUE(std::string(vendor) == "GenuineIntel" || std::string(vendor) == "AuthenticAMD") << vendor;
    rvc_cpuid(1, &a, &b, &c, &d);
    EXPECT_EQ((d >> 26) & 1u, flags.count("sse2") ? 1u : 0u);
    // The kernel lists AVX only when the OS saves its state, which needs OSXSAVE.
    if (flags.count("avx")) {
        EXPECT_EQ((c >> 27) & 1u, 1u);
    }
    // The null outputs leave c as leaf 1 filled it, and the OSXSAVE test below still reads it.
    rvc_cpuid(0x80000000u, &a, nullptr, nullptr, nullptr);
    EXPECT_GE(a, 0x80000000u);
    // XGETBV is an invalid instruction unless OSXSAVE is set.
    if ((c >> 27) & 1u) {
        uint32_t lo = 0, hi = 0;
        rvc_xgetbv(0, &lo, &hi);
        EXPECT_EQ(lo & 1u, 1u);  // the x87 state is always enabled
        // Bits 1 and 2 are the SSE and AVX state; the kernel's avx flag must agree with both being
        // on.
        EXPECT_EQ((lo & 0x6u) == 0x6u, flags.count("avx") > 0);
    }
    // EMMS leaves floating point usable.
    volatile double x = 1.5;
    rvc_emms();
    EXPECT_EQ(x * 2.0, 3.0);
}

TEST(CodecCpuFlags, ExistsBeforeStaticReadersAndMatchesLaterReads) {
    EXPECT_NE(g_word_at_start_up, 0u);
    EXPECT_EQ(g_word_at_start_up, rvc_cpu_flags());
}

TEST(CodecCpuFlags, ForcedWordsSelectLowerLevels) {
    // Read before any override, to be compared once the override is cleared.
    const uint32_t detected = rvc_cpu_flags();
    // The level is set by the highest step reached: SSE2 is 1, SSSE3 is 2, SSE4.1 with SSE4.2 is 3
    // and the full word 4. The third step needs neither SSE3 nor POPCNT.
    const struct {
        uint32_t word;
        uint32_t level;
    } cases[] = {
        {0, 0},
        {cpuflag::present | cpuflag::sse2, 1},
        {cpuflag::present | cpuflag::sse2 | cpuflag::sse3 | cpuflag::ssse3, 2},
        {cpuflag::present | cpuflag::sse2 | cpuflag::ssse3 | cpuflag::sse41 | cpuflag::sse42, 3},
        {cpuflag::present | 0x17F, 4},
    };
    for (const auto& c : cases) {
        rvcSetCpuFlagsOverride(c.word);
        EXPECT_EQ(rvc_cpu_flags(), c.word);
        EXPECT_EQ(rvcCpuLevel(rvc_cpu_flags()), c.level);
    }
    // Without this the last forced word would stay in effect for later tests in the process.
    rvcClearCpuFlagsOverride();
    EXPECT_EQ(rvc_cpu_flags(), detected);
}

TEST(CodecCpuFlags, CoreCountIsAtLeastOne) { EXPECT_GE(rvcGetCoreCount(), 1); }
