// The pre-processing's stages beyond the picture-for-the-layer chain: the
// scale factor's scaling with the placement into the layer's picture (the
// regions scaled and shifted with it), the special method's step after the
// chain by the mask record's operation word, and the analysis-only chain of
// a dropped picture. Oracles: the margins and region positions worked out by
// hand, block maps of a half-covered mask, and the video-processing
// algorithms run on their own through an interface of their own.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/codec/enc_wrapper/preprocess_support.h"
#include "vpp/special_method.h"
#include "vpp/vpp_interface.h"

namespace {

namespace ps = ns_codec::pstage;
using ns_codec::rvcPreprocSwitches;
using ns_util::rvcResult;

std::vector<uint8_t> Smooth(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (uint8_t& b : f) b = uint8_t(rng() & 0xFF);
    for (size_t i = 1; i < f.size(); ++i) f[i] = uint8_t((f[i] + 3 * f[i - 1]) / 4);
    return f;
}

using preprocess_test::Make;
using preprocess_test::OwnVpp;
using preprocess_test::Packed;

TEST(EncoderPreprocessStages, ScaleFactorBuildsScalingThenPlacement) {
    struct Row {
        const char* what;
        int32_t in_w, in_h, out_w, out_h, factor;
        std::vector<int32_t> stages;
    };
    const Row rows[] = {
        {"factor 0: scaled to the layer", 64, 48, 48, 32, 0, {ps::bilinear}},
        {"half, placed into the layer", 64, 48, 48, 32, 0x8000, {ps::bilinear, ps::place_shift}},
        {"half, the layer's size exactly", 64, 48, 32, 24, 0x8000, {ps::bilinear}},
        {"no scaling, placed", 32, 24, 48, 32, 0x10000, {ps::place_shift}},
        {"no scaling, same size", 32, 24, 32, 24, 0x10000, {ps::copy}},
        {"doubled, placed", 16, 12, 48, 32, 0x20000, {ps::upsample, ps::place_shift}},
    };
    auto pre = Make();
    ASSERT_TRUE(pre);
    for (const Row& row : rows) {
        std::vector<uint8_t> frame = Smooth(row.in_w, row.in_h, 5);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), row.in_w, row.in_h, ns_util::VIDEOFMT_I420);
        rvcPreprocSwitches sw;
        sw.scale_factor = row.factor;
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, row.out_w, row.out_h, row.out_w, row.out_h, &out, &sw), 0) << row.what;
        EXPECT_EQ(pre->last_stages(), row.stages) << row.what;
    }
    // Sides scale as ((f x s + 0x8000) >> 16) + 1, rounded down to even.
    EXPECT_EQ(ns_codec::rvcCEncPreprocess::ScaledSide(0x8000, 64), 32);
    EXPECT_EQ(ns_codec::rvcCEncPreprocess::ScaledSide(0x8000, 66), 34);
    EXPECT_EQ(ns_codec::rvcCEncPreprocess::ScaledSide(0x5555, 48), 16);
    EXPECT_EQ(ns_codec::rvcCEncPreprocess::ScaledSide(0x10000, 31), 32);
}

// 64 x 48 halved to 32 x 24 and placed into 48 x 32: a left margin of
// ((16 / 2) + 1) rounded down to even = 8 columns and a top margin of 4 rows
// of black, the scaler's own picture inside; the region follows the picture.
TEST(EncoderPreprocessStages, PlacementCentresTheScaledPictureAndShiftsTheRegions) {
    const int32_t w = 64, h = 48, lw = 48, lh = 32, sw_ = 32, sh = 24, left = 8, top = 4;
    std::vector<uint8_t> frame = Smooth(w, h, 9);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncRect whole{0, 0, w, h};
    ns_codec::rvcEncLayerRegion region{ns_util::rvcEncRect{8, 8, 16, 16}, 0};
    rvcPreprocSwitches sw;
    sw.scale_factor = 0x8000;
    sw.regions.whole = &whole;
    sw.regions.regions = &region;
    sw.regions.count = 1;
    auto pre = Make();
    ASSERT_TRUE(pre);
    std::vector<uint8_t> out;
    ASSERT_EQ(pre->Process(in.desc, lw, lh, lw, lh, &out, &sw), 0);
    ASSERT_EQ(pre->last_stages(), (std::vector<int32_t>{ps::bilinear, ps::place_shift}));
    EXPECT_EQ(pre->tool_mask(), 1 << ps::bilinear);

    // The scaler alone into 32 x 24.
    auto vpp = OwnVpp();
    ASSERT_TRUE(vpp);
    std::vector<uint8_t> alone;
    ns_util::rvcVppPicDesc src = in.desc;
    src.ext = nullptr;
    ns_util::rvcVppPicDesc dst = Packed(&alone, sw_, sh);
    ns_util::rvcEncRect valid{0, 0, sw_, sh};
    dst.ext = &valid;
    dst.extSize = sizeof valid;
    ASSERT_EQ(vpp->Process(ps::bilinear, &src, &dst), 0);

    for (int p = 0; p < 3; ++p) {
        const int s = p ? 1 : 0;
        const size_t out_base = p == 0 ? 0 : size_t(lw) * lh + (p - 1) * size_t(lw / 2) * (lh / 2);
        const size_t in_base = p == 0 ? 0 : size_t(sw_) * sh + (p - 1) * size_t(sw_ / 2) * (sh / 2);
        const uint8_t black = p ? 128 : 0;
        for (int32_t y = 0; y < (lh >> s); ++y)
            for (int32_t x = 0; x < (lw >> s); ++x) {
                const int32_t ix = x - (left >> s), iy = y - (top >> s);
                const bool inside = ix >= 0 && iy >= 0 && ix < (sw_ >> s) && iy < (sh >> s);
                const uint8_t want = inside ? alone[in_base + size_t(iy) * (sw_ >> s) + ix] : black;
                ASSERT_EQ(out[out_base + size_t(y) * (lw >> s) + x], want) << "plane " << p << " at " << x << ", " << y;
            }
    }
    // Scaled: (8, 8, 16, 16) to (4, 4, 8, 8), the whole region to 32 x 24 (at
    // most the scaled picture); shifted by (8, 4).
    EXPECT_EQ(region.rect.x, 12);
    EXPECT_EQ(region.rect.y, 8);
    EXPECT_EQ(region.rect.width, 8);
    EXPECT_EQ(region.rect.height, 8);
    EXPECT_EQ(whole.x, left);
    EXPECT_EQ(whole.y, top);
}

TEST(EncoderPreprocessStages, PlacementIntoASmallerLayerFails) {
    std::vector<uint8_t> frame = Smooth(64, 48, 1);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 48, ns_util::VIDEOFMT_I420);
    rvcPreprocSwitches sw;
    sw.scale_factor = 0x10000;
    auto pre = Make();
    ASSERT_TRUE(pre);
    std::vector<uint8_t> out;
    EXPECT_EQ(pre->Process(in.desc, 32, 24, 32, 24, &out, &sw), static_cast<rvcResult>(0xFE35FFBDu));
}

// A 64 x 48 mask, its left half set: blocks of 16 x 16 give a map of four
// columns (each column's rows in turn), the left two set.
struct HalfMask {
    std::vector<uint8_t> mask = std::vector<uint8_t>(64 * 48, 0);
    ns_vpp::rvcVppMaskRecord record{};
    std::vector<uint8_t> map_bytes = std::vector<uint8_t>(12, 0xEE);
    ns_vpp::rvcVppBlockMap map{4, 3, 16, 16, nullptr};
    HalfMask() {
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 32; ++x) mask[size_t(y) * 64 + x] = 255;
        record.rect[0] = record.rect[1] = 0;
        record.rect[2] = 64;
        record.rect[3] = 48;
        record.mask_width = 64;
        record.mask_height = 48;
        record.mask_stride = 64;
        record.mask = mask.data();
        record.fill_y = 16;
        record.fill_u = record.fill_v = 128;
        map.data = map_bytes.data();
    }
    std::vector<uint8_t> expected_map() const { return {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}; }
};

TEST(EncoderPreprocessStages, SpecialMethodStepFollowsTheOperationWordAndTheMode) {
    struct Row {
        const char* what;
        int32_t mode, operation, disable;
        std::vector<int32_t> ops;
    };
    const Row rows[] = {
        {"disabled", ns_codec::pmode::single, 1, 1, {}},
        {"operation 1: block map", ns_codec::pmode::single, 1, 0, {0}},
        {"operation 1 on the shared picture: nothing", ns_codec::pmode::master, 1, 0, {}},
        {"operation 2 in a single session: map, then the fill", ns_codec::pmode::single, 2, 0, {0, 16}},
        {"operation 2 on a layer: map only", ns_codec::pmode::child, 2, 0, {0}},
        {"operation 2 on the shared picture: fill only", ns_codec::pmode::master, 2, 0, {16}},
        {"operation 0: erase outside the mask", ns_codec::pmode::single, 0, 0, {7}},
        {"unknown operation", ns_codec::pmode::single, 5, 0, {}},
    };
    for (const Row& row : rows) {
        const int32_t w = 64, h = 48;
        std::vector<uint8_t> frame = Smooth(w, h, 13);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        HalfMask half;
        if (row.operation == 2) {
            // Operation 2 maps the whole region whatever the record's
            // rectangle says (this one would not fit the map's grid) and
            // fills outside the mask with the record's colour (mode 2).
            half.record.rect[0] = half.record.rect[1] = 8;
            half.record.rect[2] = half.record.rect[3] = 16;
            half.record.mode = 2;
        }
        ns_codec::rvcPreprocSpecialStep step;
        step.disable = row.disable;
        step.operation = row.operation;
        step.block = &half.record;
        step.map = &half.map;
        ns_util::rvcEncRect whole{0, 0, w, h};
        rvcPreprocSwitches sw;
        sw.special = &step;
        sw.regions.whole = &whole;
        auto pre = Make();
        ASSERT_TRUE(pre);
        pre->set_mode(row.mode);
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, w, h, w, h, &out, &sw), 0) << row.what;
        EXPECT_EQ(pre->last_special_ops(), row.ops) << row.what;
        const bool mapped = !row.ops.empty() && row.ops[0] == 0;
        if (mapped) {
            // Mode 2's map tells full blocks (2) from mixed ones.
            std::vector<uint8_t> want = half.expected_map();
            if (half.record.mode == 2)
                for (uint8_t& b : want) b = b ? 2 : 0;
            EXPECT_EQ(half.map_bytes, want) << row.what;
        } else {
            EXPECT_EQ(half.map_bytes, std::vector<uint8_t>(12, 0xEE)) << row.what;
        }
        if (row.ops.empty() || (mapped && row.ops.size() == 1)) {
            EXPECT_EQ(out, frame) << row.what << ": the picture as the chain left it";
            continue;
        }
        // The picture the step changed equals the special method's own
        // answer on the chain's picture with the same record.
        auto vpp = OwnVpp();
        ASSERT_TRUE(vpp);
        std::vector<uint8_t> expected = frame;
        ns_util::rvcVppPicDesc pic = Packed(&expected, w, h);
        ns_vpp::rvcVppMaskRecord record = half.record;
        ASSERT_EQ(vpp->SetParam(26, 6, &record), 0);
        void* second = &pic;
        const int32_t op = row.ops.back();
        ASSERT_EQ(vpp->Control(static_cast<int32_t>(static_cast<uint32_t>(op) << 24) | 26, &pic, &second), 0);
        EXPECT_EQ(out, expected) << row.what;
        EXPECT_NE(out, frame) << row.what << ": the step changes the picture";
    }
    // Operations 1 and 2 need the layer's map.
    std::vector<uint8_t> frame = Smooth(64, 48, 2);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 48, ns_util::VIDEOFMT_I420);
    HalfMask half;
    ns_codec::rvcPreprocSpecialStep step;
    step.operation = 1;
    step.block = &half.record;
    rvcPreprocSwitches sw;
    sw.special = &step;
    auto pre = Make();
    ASSERT_TRUE(pre);
    std::vector<uint8_t> out;
    EXPECT_EQ(pre->Process(in.desc, 64, 48, 64, 48, &out, &sw), static_cast<rvcResult>(0xF8FBFFBFu));
}

// An analysis-only run stops after the picture-wide stages and ends with
// the content stage on their picture: the same classification as the
// content analysis of that picture on its own, and no output written.
TEST(EncoderPreprocessStages, AnalysisOnlyChainEndsWithTheContentStage) {
    struct Row {
        const char* what;
        int32_t rotation, content, screen_profile;
        std::vector<int32_t> stages;
    };
    const Row rows[] = {
        {"content stage alone, on the input", 0, 1, 0, {ps::content}},
        {"turned first", 1, 1, 0, {ps::rotate, ps::content}},
        {"no content detection: no stage", 0, 0, 0, {}},
        {"no content detection in a screen profile", 0, 0, 1, {}},
    };
    const int32_t w = 64, h = 48;
    // Flat areas with sharp text-like strokes, and camera-like noise.
    std::vector<uint8_t> screen(size_t(w) * h * 3 / 2, 128);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) screen[size_t(y) * w + x] = (x % 8 == 3 && y % 12 < 9) ? 20 : 235;
    const std::vector<uint8_t> camera = Smooth(w, h, 17);
    const std::vector<uint8_t>* pictures[] = {&screen, &camera};
    std::vector<int32_t> results;  // of the rows with the content stage, screen then camera
    for (const Row& row : rows)
        for (const std::vector<uint8_t>* picture : pictures) {
            std::vector<uint8_t> frame = *picture;
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
            const int32_t lw = row.rotation == 1 ? h : w, lh = row.rotation == 1 ? w : h;
            // The content detector judges the changed regions: the whole (turned) picture.
            ns_codec::rvcEncLayerRegion changed{ns_util::rvcEncRect{0, 0, lw, lh}, 0};
            ns_codec::rvcEncAnalysisInput analysis;
            analysis.content_stage = row.content;
            analysis.screen_profile = row.screen_profile;
            analysis.regions = &changed;
            analysis.region_count = 1;
            rvcPreprocSwitches sw;
            sw.rotation = row.rotation;
            sw.analysis_only = &analysis;
            auto pre = Make();
            ASSERT_TRUE(pre);
            std::vector<uint8_t> out;
            ASSERT_EQ(pre->Process(in.desc, lw, lh, lw, lh, &out, &sw), 0) << row.what;
            EXPECT_EQ(pre->last_stages(), row.stages) << row.what;
            EXPECT_TRUE(out.empty()) << row.what << ": nothing written";
            EXPECT_EQ(frame, *picture) << row.what << ": the input untouched";
            if (!row.content) {
                EXPECT_EQ(pre->content_result(), row.screen_profile) << row.what;
                continue;
            }
            // The picture the content stage saw: the input, or the turned
            // picture a picture run makes; analysed on its own.
            auto alone = Make();
            ASSERT_TRUE(alone);
            ns_util::rvcVppPicDesc seen = in.desc;
            seen.ext = nullptr;
            std::vector<uint8_t> turned;
            if (row.rotation) {
                rvcPreprocSwitches turn;
                turn.rotation = row.rotation;
                ASSERT_EQ(alone->Process(in.desc, lw, lh, lw, lh, &turned, &turn), 0);
                seen = Packed(&turned, lw, lh);
            }
            ASSERT_EQ(alone->Analyse(seen, analysis), 0) << row.what;
            EXPECT_EQ(pre->content_result(), alone->content_result()) << row.what;
            results.push_back(pre->content_result());
        }
    // The two pictures are told apart (the stage judged the picture it was given).
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], 1) << "screen";
    EXPECT_EQ(results[1], 0) << "camera";
    EXPECT_EQ(results[2], 1) << "screen, turned";
    EXPECT_EQ(results[3], 0) << "camera, turned";
}

}  // namespace
