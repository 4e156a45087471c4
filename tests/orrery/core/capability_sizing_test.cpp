/*
 * Checks how the H.264 level in a capability block turns into encode sizes for camera and share,
 * and into the macroblock summaries of those sizes. The level table is checked first, since the
 * later expectations are worked out from it. Camera sizes are then held against the verdict of the
 * x264 program, which must be installed, and fixed cases pin down list handling, clamping and
 * rounding. A block gives its level either as level_idc in the upper 16 bits or as a small H.241
 * value, and the cases mix both forms. The last test repeats known answers through the helper
 * object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orrery/orrery/source/core/capability_sizing.h"
#include "orrery/orrery/source/core/wiring.h"
#include "tests/support/child_process.h"

namespace {

using namespace Orrery;

// H.264 Table A-1: MaxMBPS, MaxFS, MaxDpbMbs, MaxBR for levels 1, 1b, 1.1 ... 5.1.
TEST(CapabilitySizing, LevelLimitsArePublishedTableA1) {
    struct Row {
        const char* name;
        uint16_t idc;
        uint32_t mbps, fs, dpb, br;
    };
    // Row order is the index order of kH264Levels, with 1b second although its idc of 9 is below
    // the 10 of level 1. Other tests lean on these positions, such as 9 for level 3.1 and 15 for
    // 5.1.
    const Row table[kH264LevelCount] = {
        {"1", 10, 1485, 99, 396, 64},           {"1b", 9, 1485, 99, 396, 128},
        {"1.1", 11, 3000, 396, 900, 192},       {"1.2", 12, 6000, 396, 2376, 384},
        {"1.3", 13, 11880, 396, 2376, 768},     {"2", 20, 11880, 396, 2376, 2000},
        {"2.1", 21, 19800, 792, 4752, 4000},    {"2.2", 22, 20250, 1620, 8100, 4000},
        {"3", 30, 40500, 1620, 8100, 10000},    {"3.1", 31, 108000, 3600, 18000, 14000},
        {"3.2", 32, 216000, 5120, 20480, 20000}, {"4", 40, 245760, 8192, 32768, 20000},
        {"4.1", 41, 245760, 8192, 32768, 50000}, {"4.2", 42, 522240, 8704, 34816, 50000},
        {"5", 50, 589824, 22080, 110400, 135000}, {"5.1", 51, 983040, 36864, 184320, 240000},
    };
    for (int i = 0; i < kH264LevelCount; ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(kH264Levels[i].levelIdc, table[i].idc);
        EXPECT_EQ(kH264Levels[i].maxMbps, table[i].mbps);
        EXPECT_EQ(kH264Levels[i].maxFs, table[i].fs);
        EXPECT_EQ(kH264Levels[i].maxDpbMbs, table[i].dpb);
        EXPECT_EQ(kH264Levels[i].maxBr, table[i].br);
        // H.241 level values step by 7 from 15 (1b: 19).
        EXPECT_EQ(CapabilityLevelIndex(kH241LevelValues[i], -1), i);
        // The same level must be found from either form: 3.1 arrives as 31 << 16 here and as 71 in
        // the H.241 check, and both give index 9.
        EXPECT_EQ(CapabilityLevelIndex(uint32_t{table[i].idc} << 16, -1), i);
    }
}

// x264's own level check: no "level limit" warning for the size and rate.
bool X264AcceptsLevel(const char* level, int32_t w, int32_t h, int32_t fps) {
    // One raw frame of zeros is enough, because x264 judges a level from its parameters and not
    // from the picture. A single reference frame keeps the picture buffer small, so that size and
    // rate decide the outcome.
    const std::vector<std::string> argv = {"x264", "--level", level, "--fps", std::to_string(fps), "--ref", "1", "--preset", "ultrafast",
                                           "--frames", "1", "--demuxer", "raw", "--input-res",
                                           std::to_string(w) + "x" + std::to_string(h), "-o", "/dev/null",
                                           "/dev/zero"};
    test_support::run_options options;
    // x264 writes its warnings to stderr. Unless that is joined to the output, the search below
    // finds nothing and any level seems accepted.
    options.err_to_out = true;
    const auto r = test_support::run_program(argv, options);
    // Going over a level only draws a warning and the exit status stays 0, so another status means
    // that the run itself failed.
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.find("level limit") == std::string::npos;
}

// The chosen size must pass and the next larger candidate must not, which shows that the choice is
// the largest that fits and not merely one that does.
TEST(CapabilitySizing, CameraSizesPassX264LevelCheck) {
    struct Candidate {
        int32_t w, h, fps;
    };
    // Ascending order matters: index 0 is the fallback when nothing fits, and index + 1 is the
    // next size to be refused. The smallest needs 396 x 15 = 5,940 macroblocks/s, just inside the
    // 6,000 of level 1.2.
    const Candidate candidates[] = {{352, 288, 15}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}};
    const char* names[kH264LevelCount] = {"1",   "1b",  "1.1", "1.2", "1.3", "2",   "2.1", "2.2",
                                          "3",   "3.1", "3.2", "4",   "4.1", "4.2", "5",   "5.1"};
    int checked = 0;
    for (int level = 0; level < kH264LevelCount; ++level) {
        if (level == 1) continue;  // 1b has no level_idc of its own in x264's option
        SCOPED_TRACE(names[level]);
        CapabilityBlock block{};
        block.level = uint32_t{kH264Levels[level].levelIdc} << 16;
        int32_t w = 0, h = 0;
        GetCameraEncodeSize(&block, nullptr, 0, 0, 0, 1, 0, 0, &w, &h, nullptr, nullptr);
        int chosen = -1;
        for (int i = 0; i < 4; ++i) {
            if (candidates[i].w == w && candidates[i].h == h) chosen = i;
        }
        // The index is used on the candidates below, so a size that is not among them has to end
        // the test here.
        ASSERT_GE(chosen, 0);
        // The sizing returns 352x288 even for a level that cannot carry it. By Table A-1 those are
        // 1 and 1.1 among the levels tried, so x264 is asked about the smallest size first.
        const bool fits_smallest = X264AcceptsLevel(names[level], 352, 288, 15);
        if (fits_smallest) {
            EXPECT_TRUE(X264AcceptsLevel(names[level], w, h, candidates[chosen].fps));
            ++checked;
        } else {
            EXPECT_EQ(chosen, 0) << "nothing fits: the smallest";
        }
        // The largest candidate has no successor, and a level that fits nothing has no boundary to
        // test.
        if (chosen + 1 < 4 && fits_smallest) {
            const Candidate& next = candidates[chosen + 1];
            EXPECT_FALSE(X264AcceptsLevel(names[level], next.w, next.h, next.fps));
        }
    }
    // Keeps the test from passing emptily if x264 were to refuse nearly everything. By the table,
    // 13 of the 15 levels tried can carry the smallest size.
    EXPECT_GE(checked, 8);
}

TEST(CapabilitySizing, CameraCases) {
    struct Case {
        const char* what;
        uint32_t level;
        std::vector<SizeEntry> list;
        uint8_t allow_1080p;
        int32_t w, h, cw, ch;
    };
    // The second pair of sizes is 640x360 when there is no list and equals the encode size when
    // there is one. Level 3.1 allows 720p with nothing to spare: 80 x 45 = 3,600 macroblocks, and
    // 108,000 a second at 30 fps, so reaching a limit still counts as fitting. An entry of
    // 1920x1200 is cut to 1920x1080, but 1920x1000 lacks the lines for that and drops to 1280x720.
    // Entries of equal area, 640x480 and 480x640, go to the later one.
    const Case cases[] = {
        {"3.1 no list", 31u << 16, {}, 1, 1280, 720, 640, 360},
        {"5.1 no list", 51u << 16, {}, 1, 1920, 1080, 640, 360},
        {"5.1 no 1080p", 51u << 16, {}, 0, 1280, 720, 640, 360},
        {"unknown H.241 value as 5.1", 114, {}, 1, 1920, 1080, 640, 360},
        {"unknown level_idc as 5.1", 52u << 16, {}, 1, 1920, 1080, 640, 360},
        {"1920x1200 with 1080p", 51u << 16, {{640, 360}, {1920, 1200}}, 1, 1920, 1080, 1920, 1080},
        {"1920x1200 without", 51u << 16, {{640, 360}, {1920, 1200}}, 0, 1280, 720, 1280, 720},
        {"1920x1000 with 1080p", 51u << 16, {{1920, 1000}}, 1, 1280, 720, 1280, 720},
        {"tie: the later", 51u << 16, {{640, 480}, {480, 640}}, 0, 480, 640, 480, 640},
        {"too large for 3", 30u << 16, {{1280, 720}, {640, 360}}, 0, 640, 360, 640, 360},
        {"bad entries", 51u << 16, {{0, 720}, {-1280, 720}, {1280, -1}, {1, 1}}, 0, 1, 1, 1, 1},
        {"no entry fits", 10u << 16, {{1280, 720}, {0, 0}}, 0, 352, 288, 352, 288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapabilityBlock block{};
        block.level = c.level;
        int32_t w = 0, h = 0, cw = 0, ch = 0;
        // An empty vector may return any pointer from data(), so null is passed outright to make
        // the call without a list definite.
        EXPECT_EQ(GetCameraEncodeSize(&block, c.list.empty() ? nullptr : c.list.data(),
                                      static_cast<uint32_t>(c.list.size()), 0, 0, c.allow_1080p, 0, 0, &w, &h, &cw,
                                      &ch),
                  0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(cw, c.cw);
        EXPECT_EQ(ch, c.ch);
    }
    // Custom limits raise the level's: level 3 with 108,000 macroblocks/s and
    // 3,600 per frame allows 720p at 30.
    CapabilityBlock custom{};
    // By itself level 3 stops at 1,620 macroblocks a frame, too few for the 3,600 of 720p, so the
    // expected size depends on the custom fields.
    custom.level = 30u << 16;
    // One unit is 500 macroblocks/s: 216 x 500 = 108,000, exactly 3,600 x 30.
    custom.maxMbps = 216;
    custom.maxFs = 15;
    custom.maxDpb = 212;  // 212 x 256 / 3 = 18,090 macroblocks
    int32_t w = 0, h = 0;
    GetCameraEncodeSize(&custom, nullptr, 0, 0, 0, 0, 0, 0, &w, &h, nullptr, nullptr);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
}

// The floor of 40x23 is 640x360 in macroblocks, with 360 / 16 = 22.5 rounded up. Level 1 picks
// 352x288, which is 22x18, and is lifted to the floor. In the same way 1080 lines become 68 rows.
TEST(CapabilitySizing, SummariesNeverBelow40x23) {
    struct Case {
        uint32_t profile, level;
        uint8_t profile_idc, level_index;
        uint16_t w_mbs, h_mbs;
    };
    // The profile comes as flag bits or as profile_idc in the upper half. Bit 6 gives 66 and wins
    // over bit 3, which gives 100, while 77 << 16 is taken as 77 itself.
    const Case cases[] = {
        {1u << 6, 10u << 16, 66, 0, 40, 23},    // level 1: 352x288
        {1u << 3, 71, 100, 9, 80, 45},          // 3.1: 1280x720
        {0x40u | 0x08u, 113, 66, 15, 120, 68},  // bit 6 first; 5.1: 1920x1080
        {0x80u, 113, 100, 15, 120, 68},         // no known bit: 100
        {77u << 16, 64, 77, 8, 40, 23},         // 3: 640x360
    };
    for (const auto& c : cases) {
        CapabilityBlock block{};
        block.profile = c.profile;
        block.level = c.level;
        // The summary keeps the low 16 bits, hence 0x5678 below.
        block.extra = 0x12345678;
        CapabilitySummary s{};
        EXPECT_EQ(GetCameraCapabilitySummary(&block, nullptr, 0, 0, 0, 1, &s), 0);
        SCOPED_TRACE(c.level);
        EXPECT_EQ(s.profileIdc, c.profile_idc);
        EXPECT_EQ(s.levelIndex, c.level_index);
        EXPECT_EQ(s.widthMbs, c.w_mbs);
        EXPECT_EQ(s.heightMbs, c.h_mbs);
        EXPECT_EQ(s.flagA, 1);
        EXPECT_EQ(s.flagB, 1);
        EXPECT_EQ(s.extra, 0x5678);
    }
}

TEST(CapabilitySizing, ShareSizes) {
    struct Case {
        const char* what;
        uint32_t level;
        uint8_t thirty;
        uint8_t limit_to_capture;
        int32_t cap_w, cap_h;
        int32_t w, h, cw, ch;
    };
    // At level 1 the frame limit is tighter than the rate: 1,485 macroblocks/s at 10 fps would
    // allow 148 a frame, but maxFs is 99. The result of 192x128 is 12 x 8 = 96.
    const Case cases[] = {
        // 3.1 at 30: a budget of 3,600 fits 16:9 capture as 1280x720.
        {"16:9 capture at 3.1", 31u << 16, 1, 0, 1600, 900, 1280, 720, 1280, 720},
        // 5.1 at 30 without capture: 1920x1088 directly, clamped to 1280x720.
        {"no capture at 5.1", 51u << 16, 1, 0, 0, 0, 1280, 720, 1280, 720},
        // Full HD at 5.1: the capture is large enough and the rate allows it.
        {"1920x1080 capture at 5.1", 51u << 16, 1, 0, 1920, 1080, 1920, 1080, 1920, 1080},
        {"limited to a small capture", 51u << 16, 1, 1, 800, 600, 800, 600, 800, 600},
        {"level 1 at 10 fps", 10u << 16, 0, 0, 0, 0, 192, 128, 192, 128},  // 352x288 shrunk to 99 macroblocks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapabilityBlock block{};
        block.level = c.level;
        int32_t w = 0, h = 0, cw = 0, ch = 0;
        EXPECT_EQ(GetShareEncodeSize(&block, nullptr, 0, 0, 0, 0, c.limit_to_capture, c.thirty, c.cap_w, c.cap_h, &w,
                                     &h, &cw, &ch),
                  0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(cw, c.cw);
        EXPECT_EQ(ch, c.ch);
    }
    // Without capture, the budget of 5.1 at 30 gives 1920x1088 (summary 120x68).
    CapabilityBlock block{};
    block.level = 51u << 16;
    CapabilitySummary s{};
    // The summary is not held to the 1280x720 that the encode size is clamped to when there is no
    // capture.
    GetShareCapabilitySummary(&block, nullptr, 0, 0, 0, 1, 0, &s);
    EXPECT_EQ(s.widthMbs, 120);
    EXPECT_EQ(s.heightMbs, 68);

    // Every share size keeps within the budget, whatever the capture shape.
    const EffectiveLimits limits = EffectiveLimitsFor(CapabilityBlock{}, 9);
    for (int32_t cw2 = 16; cw2 <= 4096; cw2 += 200) {
        for (int32_t ch2 = 16; ch2 <= 4096; ch2 += 300) {
            int32_t w2 = 0, h2 = 0;
            uint64_t budget = 0;
            ShareEncodeSize(10, 9, cw2, ch2, limits, 0, nullptr, 0, &w2, &h2, &budget);
            // The budget counts macroblocks of 16 x 16 pixels, hence the factor of 256. The sweep
            // includes extreme shapes such as 16x3916, where neither side may shrink below one
            // macroblock.
            EXPECT_LE(uint64_t(w2) * uint64_t(h2), budget * 256) << cw2 << "x" << ch2;
            EXPECT_GE(w2, 16);
            EXPECT_GE(h2, 16);
        }
    }
    // Lists with zero, negative and tiny entries; a null block.
    const SizeEntry odd[] = {{0, 0}, {-16, 64}, {2, 2}, {99999, 99999}};
    int32_t w = 0, h = 0, cw = 0, ch = 0;
    // Even with a null block and unusable entries the call succeeds and yields a size of one
    // macroblock.
    EXPECT_EQ(GetShareEncodeSize(nullptr, odd, 4, 1, 0, 0, 0, 0, 0, 0, &w, &h, &cw, &ch), 0);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 16);
}

// Goes through the helper's members and expects the answers the direct calls gave above, so a
// member bound to the wrong function or with its arguments out of order would show.
TEST(CapabilitySizing, HelperSlots) {
    GHelper& helper = WiringHelper();
    CapabilityBlock block{};
    block.level = 71;  // 3.1
    int32_t w = 0, h = 0, cw = 0, ch = 0;
    EXPECT_EQ(helper.GetCameraEncodeSize(&block, nullptr, 0, 0, 0, 1, 0, 0, &w, &h, &cw, &ch), 0);
    EXPECT_EQ(w, 1280);
    CapabilitySummary s{};
    EXPECT_EQ(helper.GetCameraCapabilitySummary(&block, nullptr, 0, 0, 0, 1, &s), 0);
    EXPECT_EQ(s.widthMbs, 80);
    EXPECT_EQ(helper.GetShareCapabilitySummary(&block, nullptr, 0, 0, 0, 1, 0, &s), 0);
    EXPECT_EQ(helper.GetShareEncodeSize(&block, nullptr, 0, 0, 0, 0, 0, 1, 1600, 900, &w, &h, &cw, &ch), 0);
    EXPECT_EQ(w, 1280);
}

}  // namespace
