/*
 * Feeds hardware description texts to the parser and checks the fields, the yes or no answers and
 * the capability values that Evaluate fills in for an id. The first three tests parse into objects
 * of their own; the last uses the process-wide description, which keeps the first text it is
 * given.
 */
#include "codec/util/hw_description.h"

#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

using namespace ns_util;

namespace {
const char* kIntel = "cpu:Intel(R) Core(TM) i7-8550U CPU;4;8;1.8||os:10;0;19041;1||";
}

TEST(CodecHwDescription, ACpuAndOsDescriptionOpensTheGateAndEnablesId19) {
    rvcHwDescription d;
    ASSERT_EQ(d.Parse(kIntel), 0);
    ASSERT_EQ(d.cpus().size(), 1u);
    EXPECT_EQ(d.cpus()[0].cores, 4);
    EXPECT_EQ(d.cpus()[0].threads, 8);
    EXPECT_FLOAT_EQ(d.cpus()[0].ghz, 1.8f);
    EXPECT_EQ(d.cpus()[0].info.core_i7, 1);
    EXPECT_EQ(d.cpus()[0].info.model_number, 8550);
    EXPECT_EQ(d.cpus()[0].info.suffix_u, 1);
    EXPECT_EQ(d.OsAllows(), 1);
    EXPECT_EQ(d.Evaluate(19), 0x101);
    EXPECT_EQ(d.caps().values[3], 1);

    // Without the closing || the text still parses with 0, but its os segment does not count: the
    // gate stays shut and Evaluate leaves values[3] at 0.
    rvcHwDescription unended;
    ASSERT_EQ(unended.Parse("cpu:Intel(R) Core(TM) i7-8550U CPU;4;8;1.8||os:10;0;19041;1"), 0);
    EXPECT_EQ(unended.OsAllows(), 0);
    unended.Evaluate(19);
    EXPECT_EQ(unended.caps().values[3], 0);
}

TEST(CodecHwDescription, IntelGraphicsDriversAndAmdRules) {
    rvcHwDescription d;
    ASSERT_EQ(d.Parse("cpu:Intel(R) Core(TM) i5-8250U CPU;4;8;1.6||gpu:Intel(R) HD Graphics 620;26.20.100.7323||"
                      "os:10;0;19041;1||"),
              0);
    ASSERT_EQ(d.gpus().size(), 1u);
    EXPECT_EQ(d.gpus()[0].is_intel, 1);
    EXPECT_EQ(d.gpus()[0].hd620, 1);
    EXPECT_EQ(d.gpus()[0].driver_major, 26);
    // The build is the last of the four dotted parts, the major the first.
    EXPECT_EQ(d.gpus()[0].driver_build, 7323);
    EXPECT_EQ(d.IntelGpuQualifies(), 1);

    rvcHwDescription amd;
    ASSERT_EQ(amd.Parse("cpu:AMD Ryzen 7 3700X 8-Core Processor;8;8;3.6||os:10;0;19041;1||"), 0);
    EXPECT_EQ(amd.Evaluate(19), 0x104);
    EXPECT_EQ(amd.caps().values[3], 1);
    EXPECT_EQ(amd.caps().values[4], 1);
}

TEST(CodecHwDescription, Id29FollowsTheCpuWordAndBadSegmentsNameTheirSite) {
    rvcHwDescription d;
    // Setting the word by hand keeps the result independent of the processor running the test.
    d.SetCpuFlagsForTest(cpuflag::present | cpuflag::sse2 | cpuflag::avx | cpuflag::avx2);
    d.Evaluate(29);
    EXPECT_EQ(d.caps().values[0], 1);
    // Evaluating again on the same object has to take back the 1 from before.
    d.SetCpuFlagsForTest(cpuflag::present | cpuflag::sse2);
    d.Evaluate(29);
    EXPECT_EQ(d.caps().values[0], 0);
    EXPECT_EQ(d.Evaluate(77), 0x101);  // unknown ids: the flag byte with 0x100

    // The site tells how far parsing got: "cpu:x;4||" ends after the cores and gives 208, while
    // "cpu:x;4;||" has one more separator and gives 212. The kind is 64 throughout.
    const struct {
        const char* text;
        uint32_t site;
    } bad[] = {
        {"cpu:||", 198},         {"cpu:;4;8;1||", 103},   {"cpu:x;||", 204},       {"cpu:x;4||", 208},
        {"cpu:x;4;||", 212},     {"cpu:x;4;8||", 216},    {"cpu:x;4;8;||", 220},   {"gpu:name||", 314},
        {"gpu:name;||", 319},    {"gpu:;1.2||", 265},     {"os:||", 413},          {"os:10;||", 417},
        {"os:10;0||", 421},      {"os:10;0;||", 425},     {"os:10;0;1||", 429},    {"os:10;0;1;||", 433},
    };
    for (const auto& b : bad) {
        rvcHwDescription x;
        const rvcResult r = x.Parse(b.text);
        EXPECT_EQ(rvcSiteOf(r), b.site) << b.text;
        EXPECT_EQ(rvcKindOf(r), 64u) << b.text;
    }
    EXPECT_EQ(rvcHasD3D11Gpu(), 0);
}

TEST(CodecHwDescription, TheProcessDescriptionIsParsedOnce) {
    const rvcAccelCaps* caps = nullptr;
    // This has to be the first parse in the process, since later texts are ignored.
    rvcProbeHardware(kIntel, &caps);
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->values[3], 1);
    EXPECT_EQ(rvcParseHwDescription("cpu:;bad||"), 0);  // a second text changes nothing
    const rvcAccelCaps* again = nullptr;
    rvcProbeHardware("os:5;1;2600;1||", &again);
    EXPECT_EQ(again, caps);
    EXPECT_EQ(again->values[3], 1);
}
