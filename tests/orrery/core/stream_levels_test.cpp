/*
 * Checks the bitrate model, the step-and-range rule, the level table built from encode anchors,
 * and the encode configuration filled in from a scenario number. The table tests share one path:
 * Single() makes an anchor, Build() runs BuildLevelTable() into oversized buffers and trims them,
 * TopSizes() reduces the levels to their run of picture sizes, and ExpectWellFormed() tests the
 * general rules before a test looks at its own details. Expected values come from fixed numbers,
 * from a Python script that is fed the same inputs, or from ModelBitrate() itself once it has been
 * pinned. The last test repeats a few calls through the helper object.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orrery/orrery/source/core/stream_levels.h"
#include "orrery/orrery/source/core/wiring.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;

// Bitrate grows more slowly than area: 640x360 has a quarter of the pixels of 1280x720 but gets
// 636,396 of its 1,800,000, a factor of about 0.354, which is 0.25 to the power 0.75. Results are
// compared exactly, so a change in rounding shows up here too.
TEST(StreamLevels, ModelBitrateKnownAnswers) {
    struct Case {
        uint32_t w, h;
        float rate, q;
        uint32_t expected;
    };
    const Case cases[] = {
        {1280, 720, 30, 1, 1800000}, {640, 360, 30, 1, 636396}, {1920, 1080, 30, 1, 3526299},
        {320, 180, 15, 1, 182756},
        // An empty picture (a minimised window) needs nothing.
        {0, 0, 30, 1, 0},            {1280, 0, 30, 1, 0},       {0, 720, 15, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelBitrate(c.w, c.h, c.rate, c.q), c.expected) << c.w << "x" << c.h << "@" << c.rate;
    }
}

// The model over a grid of sizes, rates and quality factors agrees exactly
// with a Python recomputation of its single-precision steps.
TEST(StreamLevels, ModelBitrateAgreesWithPythonOverAGrid) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{16, 16},     {160, 90},   {176, 144},  {320, 180},
                                                   {320, 240},   {352, 288},  {480, 270},  {640, 360},
                                                   {640, 480},   {800, 450},  {960, 540},  {1120, 630},
                                                   {1280, 720},  {1280, 768}, {1440, 900}, {1920, 1080},
                                                   {1920, 1200}, {2560, 1440}, {3840, 2160}, {1366, 766}};
    // 29.97 has no exact single-precision form, so it also exercises the rounding of the inputs
    // themselves.
    const float rates[] = {1.0f, 5.0f, 7.5f, 10.0f, 15.0f, 24.0f, 29.97f, 30.0f, 60.0f};
    const float qs[] = {0.5f, 0.8f, 0.85f, 1.0f, 1.2f, 1.5f};
    std::ostringstream input;
    std::vector<uint32_t> ours;
    char line[96];
    for (const auto& [w, h] : sizes)
        for (float r : rates)
            for (float q : qs) {
                // Nine significant digits are enough to bring a float back unchanged from text, so
                // the script starts from the same single-precision inputs as ModelBitrate(). Fewer
                // digits could give differences that are not the model's.
                std::snprintf(line, sizeof line, "%u %u %.9g %.9g\n", w, h, r, q);
                input << line;
                // Results are stored in the order the lines are written, because the script's
                // answers are matched to them by position alone. The grid gives 20 x 9 x 6 = 1,080
                // entries.
                ours.push_back(ModelBitrate(w, h, r, q));
            }
    test_support::run_options options;
    options.input = input.str();
    const auto result = test_support::run_python_file(
        test_support::source_path("tests/orrery/core/model_bitrate_oracle.py"), {}, options);
    ASSERT_EQ(result.status, 0);
    std::istringstream out(result.out);
    size_t i = 0;
    uint64_t theirs = 0;
    while (out >> theirs) {
        // Stops before reading past the end of ours if the script prints more numbers than it was
        // given lines.
        ASSERT_LT(i, ours.size());
        EXPECT_EQ(ours[i], theirs) << "entry " << i;
        ++i;
    }
    // Catches output that is too short or turns unreadable part way: the loop would then end early
    // with no mismatch reported.
    EXPECT_EQ(i, ours.size());
}

TEST(StreamLevels, StepsBetweenLevels) {
    struct Case {
        uint32_t w, h;
        float q;
        bool fixed;
        uint32_t step;
    };
    // The fine step of 5,000 needs a small picture and a low quality factor together: 320x240 at
    // 0.8 gets it, but 320x240 at 1.0 and 321x240 at 0.5 both get 20,000. It also wins over the
    // fixed flag, as 160x90 at 0.5 shows. Otherwise the flag pins the step to 20,000, where
    // 1280x720 would get 40,000 without it.
    const Case cases[] = {
        {320, 240, 0.8f, false, 5000},   {160, 90, 0.5f, true, 5000},     {320, 240, 1.0f, false, 20000},
        {640, 360, 1.0f, true, 20000},   {1920, 1080, 1.0f, true, 20000}, {2560, 1440, 1.0f, true, 20000},
        {1280, 720, 1.0f, false, 40000}, {640, 360, 1.0f, false, 25000},  {3840, 2160, 1.0f, false, 60000},
        {321, 240, 0.5f, false, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " q " << c.q << " fixed " << c.fixed);
        // The factors 0.5 and 1.5 and the frame rates 10 and 30 set the ends of the range. For
        // 1280x720 at quality 1 the base is 1,800,000, so low is near 519,615 and high near
        // 2,700,000.
        const StepRange s = StepAndRange(c.w, c.h, 30, c.q, 0.5f, 1.5f, 10, 30, c.fixed);
        EXPECT_EQ(s.step, c.step);
        EXPECT_EQ(s.base, ModelBitrate(c.w, c.h, 30, c.q));
        // sqrt(10 / 30) x base x 0.5, sqrt(30 / 30) x base x 1.5.
        EXPECT_NEAR(s.low, 0.5773502691896257 * s.base * 0.5, 1.0);
        EXPECT_NEAR(s.high, 1.5 * s.base, 1.0);
    }
    // Every step is 20,000 or more, except those of small low-quality pictures.
    for (uint32_t w = 16; w <= 4096; w += 48) {
        const uint32_t h = w * 9 / 16;
        const StepRange s = StepAndRange(w, h, 30, 1.0f, 1, 1, 30, 30, false);
        EXPECT_GE(s.step, 20000u) << w;
        EXPECT_EQ(s.step % 5000, 0u) << w;
        EXPECT_LE(s.step, (w > 1920 || h > 1080) ? 60000u : 40000u) << w;
    }
}

// Makes an anchor with one layer, in slot 0, and leaves the other slots zero. Quality is fixed at
// 1 and the bitrate factors at 0.7 and 1.3, so tests differ just in size and frame rates unless
// they edit the result.
EncodeAnchor Single(uint32_t w, uint32_t h, float rate, float min_rate, float max_rate) {
    EncodeAnchor a{};
    a.layerCount = 1;
    a.width[0] = w;
    a.height[0] = h;
    a.frameRate[0] = rate;
    a.qualityFactor[0] = 1.0f;
    a.lowFactor[0] = 0.7f;
    a.highFactor[0] = 1.3f;
    a.minFrameRate[0] = min_rate;
    a.maxFrameRate[0] = max_rate;
    return a;
}

// Holds what one BuildLevelTable() call gives back: its result code, a level index per anchor, and
// the levels cut to the reported count.
struct Table {
    ErrorCode result = -1;
    std::vector<int32_t> anchorLevel;
    std::vector<EncodeLevel> levels;
};

// Runs BuildLevelTable() with room for the largest table, since the call is given no buffer size.
// The anchor count is passed as a uint8_t, so a list must stay at 255 anchors or fewer.
Table Build(const std::vector<EncodeAnchor>& anchors, bool variant, bool fixed) {
    Table t;
    // 12345 lies beyond any table of up to 255 levels, so an entry that was not written fails the
    // index check in ExpectWellFormed(). The 999 in count does the same for the count check below.
    t.anchorLevel.assign(anchors.size(), 12345);
    t.levels.resize(kMaxLevelTableSize);
    uint32_t count = 999;
    t.result = BuildLevelTable(anchors.data(), static_cast<uint8_t>(anchors.size()), variant, fixed,
                               t.anchorLevel.data(), t.levels.data(), &count);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_LE(count, 255u);
    t.levels.resize(count);
    return t;
}

// Lists the top-layer sizes in table order and merges neighbours that are equal. A size that came
// back later would be listed again, so the result also shows whether the levels of one size stay
// together. Levels must have at least one layer, as the index is layerCount - 1.
std::vector<std::pair<uint32_t, uint32_t>> TopSizes(const Table& t) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const auto& l : t.levels) {
        const auto s = std::make_pair(l.width[l.layerCount - 1], l.height[l.layerCount - 1]);
        if (sizes.empty() || sizes.back() != s) sizes.push_back(s);
    }
    return sizes;
}

// Properties every table has: ordered by summed bitrate within a size, top
// frame rates within their anchors' bounds, three equal bitrate columns, and
// anchor levels that show the anchor's size.
void ExpectWellFormed(const Table& t, const std::vector<EncodeAnchor>& anchors) {
    ASSERT_EQ(t.result, err::ok);
    ASSERT_FALSE(t.levels.empty());
    for (size_t i = 0; i < t.levels.size(); ++i) {
        const EncodeLevel& l = t.levels[i];
        // Checked before layerCount - 1 is used as an index; a zero would wrap round to a huge
        // number.
        ASSERT_GE(l.layerCount, 1u);
        ASSERT_LE(l.layerCount, 5u);
        const uint32_t top = l.layerCount - 1;
        for (uint32_t k = 0; k < l.layerCount; ++k) {
            EXPECT_EQ(l.bitrate[k], l.bitrateB[k]);
            EXPECT_EQ(l.bitrate[k], l.bitrateC[k]);
            // Lower layers by their own rate; the top layer by its entry's
            // nominal rate, which the level's rate may differ from.
            if (k < top) {
                EXPECT_EQ(l.temporalHint[k], l.frameRate[k] < 18 ? 2 : 3) << i;
            } else {
                EXPECT_TRUE(l.temporalHint[k] == 2 || l.temporalHint[k] == 3) << i;
            }
        }
        if (i > 0) {
            const EncodeLevel& p = t.levels[i - 1];
            // Neighbours are compared within one size only. Where the size changes, the bitrate
            // may start again lower, so no order is demanded there.
            if (p.width[p.layerCount - 1] == l.width[top] && p.height[p.layerCount - 1] == l.height[top]) {
                EXPECT_GT(l.bitrate[top], p.bitrate[top]) << i;
                EXPECT_GE(l.frameRate[top], p.frameRate[top]) << i;
            }
        }
    }
    // The anchor's own size must survive in the table even when intermediate sizes were inserted
    // around it, and the chosen level must respect that anchor's frame-rate bounds.
    for (size_t a = 0; a < anchors.size(); ++a) {
        const int32_t index = t.anchorLevel[a];
        ASSERT_GE(index, 0) << a;
        ASSERT_LT(index, static_cast<int32_t>(t.levels.size()));
        const EncodeLevel& l = t.levels[index];
        const uint32_t top = l.layerCount - 1;
        EXPECT_EQ(l.width[top], anchors[a].width[anchors[a].layerCount - 1]) << a;
        EXPECT_EQ(l.height[top], anchors[a].height[anchors[a].layerCount - 1]) << a;
        EXPECT_GE(l.frameRate[top], anchors[a].minFrameRate[anchors[a].layerCount - 1]);
        EXPECT_LE(l.frameRate[top], anchors[a].maxFrameRate[anchors[a].layerCount - 1]);
    }
}

TEST(StreamLevels, AnchorsExpandIntoIntermediateSizes) {
    const std::vector<EncodeAnchor> anchors = {Single(320, 180, 15, 7, 15), Single(640, 360, 24, 10, 30),
                                               Single(1280, 720, 30, 15, 30)};
    const Table t = Build(anchors, false, false);
    ExpectWellFormed(t, anchors);
    // 640x360 (230,400) lies in the halfway band: one entry between 320x180
    // and it; 1280x720 above 518,400 after a small one: three quarter steps.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {320, 180}, {480, 270}, {640, 360}, {800, 450}, {960, 540}, {1120, 630}, {1280, 720}};
    EXPECT_EQ(TopSizes(t), expected);
    // The last anchor's level is the last of its run.
    EXPECT_EQ(t.anchorLevel[2], static_cast<int32_t>(t.levels.size()) - 1);

    // With a fixed step nothing is inserted and the step is 20,000.
    const Table f = Build(anchors, false, true);
    ExpectWellFormed(f, anchors);
    const std::vector<std::pair<uint32_t, uint32_t>> plain = {{320, 180}, {640, 360}, {1280, 720}};
    EXPECT_EQ(TopSizes(f), plain);
    for (size_t i = 1; i < f.levels.size(); ++i) {
        // Equal widths keep the comparison inside one size, as the jump from one size to the next
        // is not a step. The 320-wide run is left out of this check.
        if (f.levels[i].width[0] == f.levels[i - 1].width[0] && f.levels[i].width[0] > 320) {
            EXPECT_EQ(f.levels[i].bitrate[0] - f.levels[i - 1].bitrate[0], 20000u) << i;
        }
    }
}

TEST(StreamLevels, HalfwayBandEdgeDependsOnTheVariant) {
    // 480x270 is exactly 129,600: a halfway entry only with the variant.
    const std::vector<EncodeAnchor> anchors = {Single(320, 180, 15, 7, 15), Single(480, 270, 20, 10, 30)};
    EXPECT_EQ(TopSizes(Build(anchors, false, false)).size(), 2u);
    const auto with_variant = TopSizes(Build(anchors, true, false));
    ASSERT_EQ(with_variant.size(), 3u);
    // Halfway between 320x180 and 480x270 is 400x225, and the odd height comes out as 224.
    EXPECT_EQ(with_variant[1], std::make_pair(400u, 224u));
}

TEST(StreamLevels, LayeredAnchorsKeepTheirLowerLayers) {
    EncodeAnchor a = Single(320, 180, 15, 7, 15);
    EncodeAnchor b{};
    b.layerCount = 2;
    const uint32_t w[2] = {320, 1280}, h[2] = {180, 720};
    for (int i = 0; i < 2; ++i) {
        b.width[i] = w[i];
        b.height[i] = h[i];
        // At 15 the lower layer falls under the limit of 18 frames, which is why its temporal hint
        // is expected to be 2 below.
        b.frameRate[i] = i == 0 ? 15 : 30;
        b.qualityFactor[i] = 1;
        b.lowFactor[i] = 0.7f;
        b.highFactor[i] = 1.3f;
        b.minFrameRate[i] = 10;
        b.maxFrameRate[i] = 30;
    }
    const std::vector<EncodeAnchor> anchors = {a, b};
    const Table t = Build(anchors, false, false);
    ExpectWellFormed(t, anchors);
    // The lower layer's bitrate is the model's value rounded to the nearest 5,000: 182,756 + 2,500
    // = 185,256, which gives 37 whole steps, or 185,000. It stays the same on each two-layer level
    // while the top layer's bitrate climbs.
    const uint32_t lower = (ModelBitrate(320, 180, 15, 1) + 2500) / 5000 * 5000;
    for (const auto& l : t.levels) {
        if (l.layerCount != 2) continue;
        EXPECT_EQ(l.width[0], 320u);
        EXPECT_EQ(l.bitrate[0], lower);
        EXPECT_EQ(l.temporalHint[0], 2);
    }
}

TEST(StreamLevels, BadInputsGiveCleanResults) {
    const std::vector<EncodeAnchor> one = {Single(640, 360, 24, 10, 30)};
    int32_t map[1] = {7};
    EncodeLevel levels[kMaxLevelTableSize];
    uint32_t count = 77;
    EXPECT_EQ(BuildLevelTable(nullptr, 1, 0, 0, map, levels, &count), err::failed);
    EXPECT_EQ(BuildLevelTable(one.data(), 1, 0, 0, nullptr, levels, &count), err::failed);
    EXPECT_EQ(BuildLevelTable(one.data(), 1, 0, 0, map, nullptr, &count), err::failed);
    // A rejected call must leave the caller's count and map as they were, while an empty anchor
    // list is a success that does write a count of 0.
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(map[0], 7);
    EXPECT_EQ(BuildLevelTable(one.data(), 0, 0, 0, map, levels, &count), err::ok);
    EXPECT_EQ(count, 0u);

    // Anchors with no layer or six are skipped.
    std::vector<EncodeAnchor> odd = {Single(640, 360, 24, 10, 30), Single(1280, 720, 30, 10, 30)};
    odd[0].layerCount = 0;
    odd[1].layerCount = 6;
    Table t = Build(odd, false, false);
    EXPECT_EQ(t.result, err::ok);
    EXPECT_TRUE(t.levels.empty());
    // Skipped anchors are marked with -1, so callers have to test the index before using it.
    EXPECT_EQ(t.anchorLevel[0], -1);

    // Many growing anchors: the work list stops at eight entries.
    std::vector<EncodeAnchor> many;
    // Widths and heights both grow with i: 320x180, 800x270, 960x360 and so on. Twelve distinct
    // sizes exceed the limit of eight even before any intermediate size is added.
    for (uint32_t i = 0; i < 12; ++i) many.push_back(Single(320 + 160 * (i % 2) + 320 * i, 180 + 90 * i, 30, 5, 30));
    t = Build(many, false, false);
    EXPECT_EQ(t.result, err::ok);
    EXPECT_LE(TopSizes(t).size(), 8u);

    // A wide range at a fine step: generation stops at 255 levels.
    std::vector<EncodeAnchor> wide = {Single(3840, 2160, 60, 1, 60)};
    // Twenty times even the 3,526,299 of 1920x1080 is about 70 million, or over 1,100 steps of
    // 60,000, so this range can't fit in 255 levels. The anchor must still get a level when the
    // table is cut off.
    wide[0].lowFactor[0] = 0.01f;
    wide[0].highFactor[0] = 20.0f;
    t = Build(wide, false, false);
    EXPECT_EQ(t.levels.size(), 255u);
    EXPECT_GE(t.anchorLevel[0], 0);

    // Zero-area anchors build without dividing by zero.
    t = Build({Single(0, 0, 30, 5, 30), Single(640, 360, 30, 5, 30)}, false, false);
    EXPECT_EQ(t.result, err::ok);
}

TEST(StreamLevels, EncodeConfigFromScenario) {
    for (uint32_t scenario = 0; scenario <= 5; ++scenario) {
        EncodeConfig c{};
        // 9 marks a field that MakeEncodeConfig() has to leave alone, like the width set next;
        // both are checked again after the call.
        c.peerRuleOff = 9;
        c.width = 640;
        c.height = 360;
        const ErrorCode r = MakeEncodeConfig(scenario, 1, 0, 0x5, &c);
        SCOPED_TRACE(scenario);
        if (scenario == 5) {
            EXPECT_EQ(r, err::failed);
            // Scenario 5 is just past the accepted range of 0 to 4. The field still holds the zero
            // it was initialised with, so the failed call didn't store the bad number.
            EXPECT_EQ(c.scenario, 0);
            continue;
        }
        EXPECT_EQ(r, err::ok);
        EXPECT_EQ(c.scenario, static_cast<int32_t>(scenario));
        EXPECT_EQ(c.lowLatency, scenario != 0 ? 1u : 0u);
        EXPECT_EQ(c.dualChannel, scenario == 1 ? 1u : 0u);
        EXPECT_EQ(c.auxFlag, 1u);
        EXPECT_EQ(c.auxValues[0], -1);
        EXPECT_EQ(c.auxValues[2], -1);
        EXPECT_EQ(c.isContent, 1);
        EXPECT_EQ(c.peerLimited, 0);
        EXPECT_EQ(c.options, 0x5u);
        EXPECT_EQ(c.peerRuleOff, 9u);
        EXPECT_EQ(c.width, 640);
    }
}

}  // namespace

namespace {

// The entry object's helper answers the two encode-control operations.
TEST(StreamLevels, HelperSlots) {
    Orrery::GHelper& helper = Orrery::WiringHelper();
    Orrery::EncodeConfig c{};
    EXPECT_EQ(helper.MakeEncodeConfig(1, 0, 1, 0, &c), Orrery::err::ok);
    EXPECT_EQ(c.dualChannel, 1u);
    EXPECT_EQ(helper.MakeEncodeConfig(5, 0, 1, 0, &c), Orrery::err::failed);
    Orrery::EncodeAnchor a{};
    a.layerCount = 1;
    a.width[0] = 640;
    a.height[0] = 360;
    a.frameRate[0] = a.maxFrameRate[0] = 30;
    a.minFrameRate[0] = 10;
    a.qualityFactor[0] = a.lowFactor[0] = a.highFactor[0] = 1;
    // -7 is neither a usable index nor the -1 of a skipped anchor, so a map left unwritten can't
    // pass for a result.
    int32_t map = -7;
    Orrery::EncodeLevel levels[Orrery::kMaxLevelTableSize];
    uint32_t count = 0;
    EXPECT_EQ(helper.BuildLevelTable(&a, 1, 0, 0, &map, levels, &count), Orrery::err::ok);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(map, static_cast<int32_t>(count) - 1);
    EXPECT_EQ(helper.BuildLevelTable(&a, 1, 0, 0, &map, nullptr, &count), Orrery::err::failed);
}

}  // namespace
