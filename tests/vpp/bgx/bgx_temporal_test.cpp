// The temporal check of background extraction: the known answers of its
// kernels (frame difference, difference maps, window counts, match flags,
// history accumulation and the blend), the noise level, and the frame flow:
// the check first runs on the 33rd frame of a size.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_kernels.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace bk = ns_vpp::kernels::bgx;
using ns_vpp::rvcCBackgroundExtraction;

const bk::table& K() { return bk::plain(); }

TEST(BgxTemporal, FrameDifferenceKnownAnswers) {
    std::vector<uint8_t> a(3 * 20 * 16), b;
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
    b = a;
    const int64_t plane = 20 * 16;
    auto sad = [&] {
        return K().sad3(a.data(), a.data() + plane, a.data() + 2 * plane, b.data(), b.data() + plane,
                        b.data() + 2 * plane, 20);
    };
    EXPECT_EQ(sad(), 0u);
    for (auto& v : b) v = static_cast<uint8_t>(v ^ 1);  // every sample off by one
    EXPECT_EQ(sad(), 3u);                               // (768 + 128) >> 8
    std::fill(a.begin(), a.end(), 0);
    std::fill(b.begin(), b.end(), 255);
    EXPECT_EQ(sad(), (768u * 255 + 128) >> 8);
}

TEST(BgxTemporal, DifferenceMapsAndMatchFlags) {
    // Four diagonal differences spanning 7 pass a threshold of 8; 8 fails.
    uint8_t stored[64], current[64], abs_diff[64], darker[64], brighter[64], flat[16];
    std::fill(stored, stored + 64, 100);
    std::fill(current, current + 64, 100);
    current[0] = 107;  // sample (0, 0): corners (0,0) (0,4) (4,0) (4,4)
    current[1] = 92;   // sample (0, 1): span 8
    K().temporal_diff(abs_diff, darker, brighter, flat, stored, current, 8, 8);
    EXPECT_EQ(flat[0], 1);
    EXPECT_EQ(flat[1], 0);
    EXPECT_EQ(flat[2], 1);
    EXPECT_EQ(abs_diff[0], 7);
    EXPECT_EQ(abs_diff[1], 8);
    EXPECT_EQ(brighter[0], 1);
    EXPECT_EQ(darker[0], 0);
    EXPECT_EQ(darker[1], 1);
    EXPECT_EQ(brighter[2] + darker[2], 0);

    // Match flags: a count of 21 clears, 20 keeps.
    uint16_t first[16], second[16];
    std::fill(first, first + 16, 20);
    std::fill(second, second + 16, 0);
    first[3] = 21;
    second[4] = 21;
    uint8_t flags[16];
    std::fill(flags, flags + 16, 1);
    flags[5] = 0;
    int16_t out[16];
    K().match_flags(out, first, second, flags, 21);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(out[k], (k == 3 || k == 4 || k == 5) ? 0 : 1) << k;

    // A uniform brightness change of the whole window: flat (range 0), but
    // every window counts 25 brighter samples: no match.
    std::fill(current, current + 64, 110);
    K().temporal_diff(abs_diff, darker, brighter, flat, stored, current, 8, 8);
    uint16_t dark_count[16], bright_count[16];
    K().window_counts(dark_count, 4, darker + 18, 8);
    K().window_counts(bright_count, 4, brighter + 18, 8);
    K().match_flags(out, dark_count, bright_count, flat, 21);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(flat[k], 1);
        EXPECT_EQ(bright_count[k], 25);
        EXPECT_EQ(out[k], 0);
    }
}

TEST(BgxTemporal, BlendKnownAnswers) {
    // Without history the alpha stays; whole blocks give their words.
    uint8_t alpha[16];
    for (int k = 0; k < 16; ++k) alpha[k] = static_cast<uint8_t>(k * 17);
    const int16_t none[16] = {};
    uint8_t copy[16];
    std::memcpy(copy, alpha, 16);
    K().temporal_blend(none, none, alpha, 4, 4);
    EXPECT_EQ(std::memcmp(copy, alpha, 16), 0);
    std::fill(alpha, alpha + 16, 255);
    EXPECT_EQ(K().temporal_blend(none, none, alpha, 4, 4), 0x155u);
    std::fill(alpha, alpha + 16, 0);
    EXPECT_EQ(K().temporal_blend(none, none, alpha, 4, 4), 0x100000u);

    // A sample steady in all four earlier frames: (4 a1 + 3 a2 + 2 a3 + a4
    // + 4 a0) / 14, truncated; sample 1 changed every time and keeps a0;
    // sample 2's differences add up to the limit and do not count.
    const uint8_t a[5] = {200, 10, 90, 251, 33};  // a0 (current) .. a4
    int16_t weights[16] = {}, sums[16] = {};
    for (int k = 1; k <= 4; ++k) {
        uint8_t stored[16];
        std::fill(stored, stored + 16, a[k]);
        int16_t match[48];
        uint16_t diff[48] = {};
        std::fill(match, match + 48, 1);
        match[1] = 0;       // R of sample 1
        diff[2] = 100;      // R, G and B of sample 2 add up to the limit 225
        diff[16 + 2] = 100;
        diff[32 + 2] = 25;
        K().accumulate(weights, sums, stored, 4, match, diff, 5 - k, 225);
    }
    std::fill(alpha, alpha + 16, a[0]);
    K().temporal_blend(sums, weights, alpha, 4, 4);
    EXPECT_EQ(alpha[0], (4 * a[1] + 3 * a[2] + 2 * a[3] + a[4] + 4 * a[0]) / 14);
    EXPECT_EQ(alpha[1], a[0]);
    EXPECT_EQ(alpha[2], a[0]);
}

TEST(BgxTemporal, NoiseLevelTable) {
    struct Case {
        int32_t m, light, level;
    };
    for (const Case c : {Case{0, 100, 10}, Case{4, 100, 10}, Case{5, 100, 16}, Case{15, 150, 16}, Case{16, 200, 16},
                         Case{23, 200, 23}, Case{30, 250, 24}, Case{4, 20, 3}, Case{2, 10, 1}, Case{40, 5, 0}})
        EXPECT_EQ(rvcCBackgroundExtraction::NoiseLevel(c.m, c.light), c.level) << c.m << "/" << c.light;
}

// The noise level reads one background lightness for both pipelines: a
// reference colour seeds it with (R + G + B + 1) / 3, so that the key
// pipeline's first frames do not take a level from a lightness of 0 (which
// would give level 0: every sample counted as changed), and each key frame
// then replaces it by its key colour's lightness.
TEST(BgxTemporal, NoiseLightnessFollowsTheLastWrittenBackgroundColour) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    EXPECT_EQ(bgx->key_light(), (30 + 190 + 60 + 1) / 3);
    EXPECT_EQ(rvcCBackgroundExtraction::NoiseLevel(4, bgx->key_light()), 10);
    constexpr int32_t w = 320, h = 240;
    auto out = bgx_test::OutputI420(w, h);
    std::vector<uint8_t> truth;
    auto in = bgx_test::NoisyKeyFrame(w, h, 0, truth, 1);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    ASSERT_TRUE(bgx->key_model_ready());
    const uint8_t* k = bgx->avr_pure_bg_rgb();
    EXPECT_EQ(bgx->key_light(), ((k[0] + k[1] + k[2]) * 341 + 512) >> 10);
}

TEST(BgxTemporal, PartialBlockCopy) {
    uint8_t src[16 * 16 + 2 * 64], dst[16 * 16 + 2 * 64] = {};
    for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i + 1);
    K().copy_rows(dst, src, 16, 16, dst + 256, src + 256, dst + 320, src + 320, 6);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(dst[y * 16 + x], y < 6 ? src[y * 16 + x] : 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(dst[256 + y * 8 + x], y < 3 ? src[256 + y * 8 + x] : 0);
            EXPECT_EQ(dst[320 + y * 8 + x], y < 3 ? src[320 + y * 8 + x] : 0);
        }
}

// The key scene of the composition tests: a person moving over the noisy
// screen. The temporal check runs from the 33rd frame on, on the blocks
// along the person's edge.
TEST(BgxTemporal, CheckFirstRunsOnFrameThirtyThree) {
    constexpr int32_t w = 320, h = 240;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto out = bgx_test::OutputI420(w, h);
    std::vector<uint8_t> truth;
    for (int32_t frame = 1; frame <= 34; ++frame) {
        // Slowly, so that the person stays in the picture.
        auto in = bgx_test::NoisyKeyFrame(w, h, frame / 4, truth, frame);
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0) << frame;
        ASSERT_EQ(bgx->hist_count(), frame);
        if (frame <= 32) {
            ASSERT_EQ(bgx->temporal_checks(), 0) << frame;
        } else {
            EXPECT_GT(bgx->temporal_checks(), 0) << frame;
        }
    }
    // Sigma-2 noise on a mid-bright screen: a few levels per pixel, under
    // the lowest step of the noise level.
    EXPECT_EQ(bgx->noise_level(), 10);
}

// With the temporal check running, the mask of frames 40 to 47 still
// matches the person (the goal for key scenes is an IoU of 0.95).
TEST(BgxTemporal, KeySceneMaskFromFrameFortyAgainstTheTruth) {
    constexpr int32_t w = 320, h = 240;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(w, h, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto out = bgx_test::OutputI420(w, h);
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h), truth;
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, w, h, w, h, w, 0, mask.data()};
    uint8_t ext[48] = {};
    auto* at = &rec;
    std::memcpy(ext + 40, &at, sizeof(void*));
    double worst = 1.0;
    for (int32_t frame = 1; frame <= 47; ++frame) {
        // The person moves one pixel a frame on average, in steps of four.
        auto in = bgx_test::NoisyKeyFrame(w, h, frame / 4, truth, frame);
        in.desc.ext = ext;
        in.desc.extSize = 48;
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0) << frame;
        if (frame < 40) continue;
        EXPECT_GT(bgx->temporal_checks(), 0);
        int64_t inter = 0, uni = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            const bool t = truth[i] >= 128, o = mask[i] >= 128;
            inter += t && o;
            uni += t || o;
        }
        worst = std::min(worst, static_cast<double>(inter) / static_cast<double>(uni));
    }
    std::printf("noisy key scene, temporal check on: worst mask IoU %.4f over frames 40..47\n", worst);
    EXPECT_GE(worst, 0.95);
}

// Small and odd frames reach every step of the mask stage (guided alphas,
// spill, the temporal check) with blocks on every border: the planes'
// borders must hold every read (the sanitizers watch).
TEST(BgxTemporal, SmallAndOddFramesRunTheWholeMaskStage) {
    struct Size {
        int32_t w, h;
    };
    for (const Size z : {Size{16, 16}, Size{17, 9}, Size{34, 18}, Size{50, 34}, Size{130, 66}}) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
        rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        auto out = bgx_test::OutputI420(z.w, z.h);
        std::vector<uint8_t> truth;
        int32_t checked = 0;
        for (int32_t frame = 0; frame < 36; ++frame) {
            auto in = bgx_test::NoisyKeyFrame(z.w, z.h, frame % 3, truth, frame);
            ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0) << z.w << "x" << z.h << " frame " << frame;
            checked += bgx->temporal_checks();
        }
        if (bgx->key_model_ready()) {
            EXPECT_GT(bgx->hist_count(), 31) << z.w << "x" << z.h;
        }
        std::printf("%dx%d: key model %d, %d temporal checks\n", z.w, z.h, bgx->key_model_ready() ? 1 : 0, checked);
    }
}

}  // namespace
