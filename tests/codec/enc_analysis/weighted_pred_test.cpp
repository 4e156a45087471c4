// The weighted-prediction decision on fades made by scaling a picture: the
// weight from the two luma sums, the limits (black pictures, weights of 128
// and more, 6 % background), the table entries, the weighted plane with its
// borders, forcing by the control record, and switching the analysis off.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "codec/enc_analysis/weighted_pred.h"
#include "codec/util/cpu_flags.h"

namespace {

using namespace ns_avc;

constexpr int W = 64, H = 48;

struct Pic {
    int64_t stride = (W + 95) & ~31;  // the encoder's layout: 32 samples of border
    std::vector<uint8_t> block;
    rvcWpPicture pic;
    explicit Pic(int value) : block(size_t(stride * ((H + 95) & ~31)), 0) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) block[size_t((32 + y) * stride + 32 + x)] = uint8_t(value + (x % 3));
        pic.luma = block.data() + 32 * stride + 32;
        pic.stride = stride;
        pic.width = W;
        pic.height = H;
    }
};

struct Rig {
    rvcCEncWeightedPred wp;
    rvcEncWpSettings settings;
    rvcPredWeightTable table;
    explicit Rig(uint32_t word = 0) : wp(1, word) {
        settings.wp_detect = 1;
        settings.wp_mode = 1;
        int32_t w = W, h = H;
        EXPECT_EQ(wp.Alloc(settings, w, h), 0);
    }
    void Detect(Pic& cur, Pic& prev, int percent = 0) {
        ASSERT_EQ(wp.Detect(settings, &table, &cur.pic, &prev.pic, prev.pic.luma, 0, percent), 0);
    }
};

TEST(WeightedPred, ThreeTimesBrighterGivesWeight96) {
    // The plain kernel slots, and the SSE2 ones.
    for (uint32_t word : {0u, ns_util::cpuflag::present | ns_util::cpuflag::sse2}) {
    SCOPED_TRACE(word);
    Pic prev(20), cur(0);
    prev.pic.luma_sum = 1000;
    cur.pic.luma_sum = 0;
    // The current picture's sum is measured; make it exactly three times the previous.
    Rig rig(word);
    prev.pic.luma_sum = rvcCEncWeightedPred::PlaneSum(cur.pic.luma, cur.stride, W, H) / 3;
    // The sums: 0 + (x % 3) over 64 x 48 = 3024, previous 1008.
    EXPECT_EQ(prev.pic.luma_sum, 1008u);
    rig.Detect(cur, prev);
    EXPECT_EQ(cur.pic.luma_sum, 3024u);
    EXPECT_EQ(rig.wp.decision(), 1);
    const int32_t* t = rig.table.w;
    EXPECT_EQ(t[rvcPredWeightTable::kLumaDenom], 5);
    EXPECT_EQ(t[rvcPredWeightTable::kChromaDenom], 5);
    EXPECT_EQ(t[rvcPredWeightTable::kLumaWeight], 96);  // (64 x 3024 + 1008) / 2016 = 96.5 down
    EXPECT_EQ(t[rvcPredWeightTable::kLumaFlag], 1);
    EXPECT_EQ(t[rvcPredWeightTable::kCbWeight], 32);
    EXPECT_EQ(t[rvcPredWeightTable::kChromaFlag], 0);
    // The weighted plane: clamp((96 x s + 16) >> 5) of the reference, borders extended.
    const uint8_t* out = rig.wp.weighted_luma();
    const int64_t s = rig.wp.weighted_stride();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(out[y * s + x], std::min(255, (96 * prev.pic.luma[y * prev.stride + x] + 16) >> 5));
    EXPECT_EQ(out[-32 * s - 32], out[0]);
    EXPECT_EQ(out[(H + 31) * s + W + 31], out[(H - 1) * s + W - 1]);
    }
}

TEST(WeightedPred, KernelSlotsFollowTheCpuWord) {
    for (uint32_t word : {0u, ns_util::cpuflag::present, ns_util::cpuflag::present | ns_util::cpuflag::sse2}) {
        std::unique_ptr<rvcCEncWeightedPred> wp(rvcCreateEncWeightedPred(2, word));
        ASSERT_NE(wp, nullptr);
        EXPECT_EQ(wp->pixel_sum_slot(), ns_codec::detk::SelectPixelSum(word)) << word;
        EXPECT_EQ(wp->weight_scale_slot(), ns_codec::detk::SelectWeightScale(word)) << word;
    }
    EXPECT_NE(ns_codec::detk::SelectPixelSum(0), ns_codec::detk::SelectPixelSum(ns_util::cpuflag::sse2));
    // ApplyWeight: clamp((w x s + 16) >> 5) for every sample, on every slot.
    std::vector<uint8_t> in(37 * 5), a(in.size()), b(in.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
    const rvcCEncWeightedPred plain(3, 0), vector(3, ns_util::cpuflag::present | ns_util::cpuflag::sse2);
    for (int32_t w : {0, 1, 31, 32, 33, 96, 127}) {
        plain.ApplyWeight(a.data(), in.data(), 37, 35, 5, w);
        vector.ApplyWeight(b.data(), in.data(), 37, 35, 5, w);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 35; ++x) {
                const size_t i = size_t(y * 37 + x);
                ASSERT_EQ(a[i], std::min(255, (w * in[i] + 16) >> 5)) << w;
                ASSERT_EQ(b[i], a[i]) << w;
            }
    }
}

TEST(WeightedPred, LimitsAndSwitches) {
    Rig rig;
    Pic cur(100), prev(100);
    prev.pic.luma_sum = rvcCEncWeightedPred::PlaneSum(cur.pic.luma, cur.stride, W, H);
    rig.Detect(cur, prev);  // same mean: w = 32
    EXPECT_EQ(rig.wp.decision(), 0);
    EXPECT_EQ(rig.table.w[rvcPredWeightTable::kLumaDenom], 0);
    // Forced by the control record.
    rvcRcExternalQp decision;
    decision.forced_wp_decision = 1;
    rvcEncControlRecord control{&decision, 0};
    rig.wp.SetControlRecord(&control);
    rig.Detect(cur, prev);
    EXPECT_EQ(rig.wp.decision(), 1);
    control.disable = 1;
    rig.Detect(cur, prev);
    EXPECT_EQ(rig.wp.decision(), 0);
    rig.wp.SetControlRecord(nullptr);
    // A weight of 128 or more, a black picture on either side, 6 % background.
    Pic bright(200);
    prev.pic.luma_sum = rvcCEncWeightedPred::PlaneSum(bright.pic.luma, bright.stride, W, H) * 64 / 255;
    rig.Detect(bright, prev);
    EXPECT_EQ(rig.wp.decision(), 0);
    Pic black(0);
    for (auto& v : black.block) v = 0;
    prev.pic.luma_sum = 5000;
    rig.Detect(black, prev);
    EXPECT_EQ(rig.wp.decision(), 0);
    prev.pic.luma_sum = 0;
    rig.Detect(cur, prev);
    EXPECT_EQ(rig.wp.decision(), 0);
    prev.pic.luma_sum = rvcCEncWeightedPred::PlaneSum(cur.pic.luma, cur.stride, W, H) * 3 / 4;
    rig.Detect(cur, prev, 6);
    EXPECT_EQ(rig.wp.decision(), 0);
    rig.Detect(cur, prev, 5);
    EXPECT_EQ(rig.wp.decision(), 1);
    // wp_mode 0: the table is built without the luma flag.
    rig.settings.wp_mode = 0;
    rig.Detect(cur, prev);
    EXPECT_EQ(rig.wp.decision(), 1);
    EXPECT_EQ(rig.table.w[rvcPredWeightTable::kLumaFlag], 0);
    // Reset clears the denominators and flags.
    rig.wp.Reset();
    EXPECT_EQ(rig.table.w[rvcPredWeightTable::kLumaDenom], 0);
    EXPECT_EQ(rig.wp.decision(), 0);
    // Switching the analysis off frees the weighted plane and leaves a cleared table.
    rig.settings.wp_detect = 0;
    rig.Detect(cur, prev);
    EXPECT_EQ(rig.wp.weighted_luma(), nullptr);
    EXPECT_EQ(rig.wp.decision(), 0);
    // A size that gives no plane: the failure leaves nothing allocated and
    // the mode stored, so the next Detect with the same settings does not
    // allocate again behind the caller's back.
    rig.settings.wp_detect = 1;
    int32_t zero = 0, h = H;
    EXPECT_EQ(static_cast<uint32_t>(rig.wp.Alloc(rig.settings, zero, h)), 0xFFAAFFEFu);
    EXPECT_EQ(rig.wp.weighted_luma(), nullptr);
    rig.Detect(cur, prev);
    EXPECT_EQ(rig.wp.weighted_luma(), nullptr);
}

}  // namespace
