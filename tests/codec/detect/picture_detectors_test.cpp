// The scrolling and scene-change detectors on pictures with a known truth:
// content shifted by numpy, two different pictures (a cut), a fade by x1.5,
// and the strip-size and texture rows.
#include "codec/avc/detect/content_detect.h"
#include "codec/avc/detect/picture_detectors.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCSceneChangeDetect;
using ns_codec::rvcCScrollingDetect;
using ns_util::rvcVppPicDesc;

struct Picture {
    Picture(int32_t w, int32_t h) : w(w), h(h) {
        y.assign(size_t(w) * h, 0);
        u.assign(size_t(w / 2) * (h / 2), 128);
        v.assign(size_t(w / 2) * (h / 2), 128);
        d.plane[0] = y.data();
        d.plane[1] = u.data();
        d.plane[2] = v.data();
        d.stride[0] = w;
        d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.format = ns_util::VIDEOFMT_I420;
    }
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
};

// numpy: a textured picture (seeded) and the same picture with its rows
// rolled up by `shift` (row r shows what row r + shift showed); luma then
// chroma, raw.
std::vector<uint8_t> Numpy(int32_t w, int32_t h, int32_t seed, int32_t shift, int32_t flat_chroma = 0) {
    const std::string script = R"(
import sys, numpy as np
w, h, seed, shift, flat = map(int, sys.argv[1:6])
rng = np.random.default_rng(seed)
y = rng.integers(0, 256, size=(h, w), dtype=np.uint8)
u = rng.integers(0, 256, size=(h // 2, w // 2), dtype=np.uint8)
v = rng.integers(0, 256, size=(h // 2, w // 2), dtype=np.uint8)
if flat:
    u[:] = 128
    v[:] = 128
# chroma rows follow luma rows two by two: shift chroma by shift / 2
sys.stdout.buffer.write(np.roll(y, -shift, axis=0).tobytes() + np.roll(u, -(shift // 2), axis=0).tobytes() +
                        np.roll(v, -(shift // 2), axis=0).tobytes())
)";
    test_support::run_options opts;
    opts.capture_err = true;
    const auto r = test_support::run_python(script, {std::to_string(w), std::to_string(h), std::to_string(seed),
                                                     std::to_string(shift), std::to_string(flat_chroma)},
                                            opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

void Load(Picture& p, const std::vector<uint8_t>& raw) {
    ASSERT_EQ(raw.size(), p.y.size() + p.u.size() + p.v.size());
    std::copy(raw.begin(), raw.begin() + long(p.y.size()), p.y.begin());
    std::copy(raw.begin() + long(p.y.size()), raw.begin() + long(p.y.size() + p.u.size()), p.u.begin());
    std::copy(raw.begin() + long(p.y.size() + p.u.size()), raw.end(), p.v.begin());
}

TEST(DetectorFactories, EveryDetectorIsMadeForAnyWord) {
    for (uint32_t word : {0u, ns_util::cpuflag::present | ns_util::cpuflag::sse2,
                          ns_util::cpuflag::present | ns_util::cpuflag::sse2 | ns_util::cpuflag::avx2}) {
        EXPECT_TRUE(std::unique_ptr<rvcCScrollingDetect>(ns_codec::rvcCreateScrollingDetect(word))) << word;
        EXPECT_TRUE(std::unique_ptr<rvcCSceneChangeDetect>(ns_codec::rvcCreateSceneChangeDetect(word))) << word;
        EXPECT_TRUE(std::unique_ptr<ns_codec::rvcCWeightedPredictDetect>(ns_codec::rvcCreateWeightedPredictDetect(word)))
            << word;
        ns_util::rvcResult made = -1;
        EXPECT_TRUE(std::unique_ptr<ns_codec::rvcCContentDetect>(ns_codec::rvcCreateContentDetect(word, &made)))
            << word;
        EXPECT_EQ(made, 0) << word;
    }
}

// The pre-processing holds its detectors as picture algorithms: each answers
// its id, runs through the common operations (the second picture unused),
// and the operations it does not have answer 0 without writing.
TEST(DetectorFactories, DetectorsWorkThroughTheirBase) {
    using ns_codec::rvcIVppAlgoBase;
    Picture prev(128, 96), cur(128, 96), other(128, 96);
    Load(prev, Numpy(128, 96, 3, 0));
    Load(cur, Numpy(128, 96, 3, 6));
    Load(other, Numpy(128, 96, 4, 0));
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    std::unique_ptr<rvcIVppAlgoBase> scroll(ns_codec::rvcCreateScrollingDetect(word));
    std::unique_ptr<rvcIVppAlgoBase> scene(ns_codec::rvcCreateSceneChangeDetect(word));
    std::unique_ptr<rvcIVppAlgoBase> content(ns_codec::rvcCreateContentDetect(word));
    ASSERT_TRUE(scroll && scene && content);
    const struct {
        rvcIVppAlgoBase* algo;
        int64_t id;
        bool has_get_param;
        bool has_result;
    } rows[] = {
        {scroll.get(), 6, false, false}, {scene.get(), 0x80005, true, false}, {content.get(), 0x80004, true, true}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.algo->algo_id(), row.id);
        int32_t untouched = 77;
        if (!row.has_get_param) {
            EXPECT_EQ(row.algo->GetParam(2, &untouched), 0) << row.id;
            EXPECT_EQ(untouched, 77) << row.id;
        }
        if (!row.has_result) {
            EXPECT_EQ(row.algo->GetResult(5, &untouched), 0) << row.id;
            EXPECT_EQ(untouched, 77) << row.id;
        }
    }

    // Scrolling: the shift of the rolled picture.
    ns_codec::rvcRegion region{16, 8, 96, 80};
    ns_codec::rvcMotionResult result;
    result.dy = 99;
    ns_codec::rvcRegionList list{&region, &result, 1};
    int32_t tolerance = 0;
    ASSERT_EQ(scroll->SetParam(0, &prev.d), 0);
    ASSERT_EQ(scroll->SetParam(1, &list), 0);
    ASSERT_EQ(scroll->SetParam(2, &tolerance), 0);
    ASSERT_EQ(scroll->Process(&cur.d, nullptr), 0);
    EXPECT_EQ(result.dy, 6);

    // Scene change: a cut between two unrelated pictures.
    int32_t off = 0, flag = -1;
    ASSERT_EQ(scene->SetParam(0, &prev.d), 0);
    ASSERT_EQ(scene->SetParam(1, &off), 0);
    ASSERT_EQ(scene->Process(&other.d, nullptr), 0);
    ASSERT_EQ(scene->GetParam(2, &flag), 0);
    EXPECT_EQ(flag, 1);

    // Content: the result block through the result operation.
    ns_codec::rvcRegion whole{0, 0, 128, 96};
    ns_codec::rvcRegionList changed{&whole, nullptr, 1};
    int32_t mode = 1;
    int64_t exact = 0;
    rvcVppPicDesc none;
    ASSERT_EQ(content->SetParam(0, &changed), 0);
    ASSERT_EQ(content->SetParam(2, &none), 0);
    ASSERT_EQ(content->SetParam(3, &exact), 0);
    ASSERT_EQ(content->SetParam(1, &mode), 0);
    ASSERT_EQ(content->Process(&cur.d, nullptr), 0);
    const ns_codec::rvcContentResult* block = nullptr;
    ASSERT_EQ(content->GetResult(5, &block), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->mb_columns, 8);
    EXPECT_EQ(block->mb_rows, 6);
    EXPECT_EQ(block->static_map, nullptr);
    EXPECT_EQ(content->GetResult(4, &block), int32_t(0xFF00FFBB));
}

TEST(ScrollingDetect, NumpyShiftsAreFound) {
    for (int32_t shift : {6, 4, 0}) {
        Picture prev(128, 96), cur(128, 96);
        Load(prev, Numpy(128, 96, 3, 0));
        Load(cur, Numpy(128, 96, 3, shift));
        rvcCScrollingDetect det(0);
        ns_codec::rvcRegion regions[2] = {{16, 8, 96, 80}, {0, 0, 30, 96}};
        ns_codec::rvcMotionResult results[2];
        results[0].dy = results[1].dy = 99;
        ns_codec::rvcRegionList list{regions, results, 2};
        ASSERT_EQ(det.SetParam(0, &prev.d), 0);
        ASSERT_EQ(det.SetParam(1, &list), 0);
        ASSERT_EQ(det.Process(&cur.d), 0);
        EXPECT_EQ(results[0].dy, shift) << shift;
        EXPECT_EQ(results[0].dx, 0);
        EXPECT_EQ(results[1].dy, 0) << "a region 30 wide gives a strip of 15 and is skipped";
    }
}

TEST(ScrollingDetect, OddShiftWithFlatChroma) {
    // Rows rolled up by 5 (an odd shift leaves the chroma as it was: flat here).
    Picture prev(128, 96), cur(128, 96);
    Load(prev, Numpy(128, 96, 9, 0, 1));
    Load(cur, Numpy(128, 96, 9, 5, 1));
    rvcCScrollingDetect det(0);
    ns_codec::rvcRegion region{0, 0, 128, 96};
    ns_codec::rvcMotionResult result;
    ns_codec::rvcRegionList list{&region, &result, 1};
    det.SetParam(0, &prev.d);
    det.SetParam(1, &list);
    ASSERT_EQ(det.Process(&cur.d), 0);
    EXPECT_EQ(result.dy, 5);
}

TEST(ScrollingDetect, StripRowsAndFlatRegions) {
    Picture prev(128, 96), cur(128, 96);
    Load(prev, Numpy(128, 96, 5, 0));
    Load(cur, Numpy(128, 96, 5, 2));
    struct Row {
        ns_codec::rvcRegion region;
        int16_t dy;
    };
    // Widths 40 (strip 20, searched), heights 30 (skipped) and 32 (searched).
    const Row rows[] = {{{8, 8, 40, 80}, 2}, {{8, 8, 40, 30}, 0}, {{8, 8, 40, 64}, 2}};
    for (const Row& row : rows) {
        rvcCScrollingDetect det(0);
        ns_codec::rvcMotionResult result;
        ns_codec::rvcRegionList list{&row.region, &result, 1};
        det.SetParam(0, &prev.d);
        det.SetParam(1, &list);
        ASSERT_EQ(det.Process(&cur.d), 0);
        EXPECT_EQ(result.dy, row.dy) << row.region.width << "x" << row.region.height;
    }
    // A uniformly grey region has no textured row.
    Picture grey(128, 96), grey2(128, 96);
    std::fill(grey.y.begin(), grey.y.end(), 90);
    std::fill(grey2.y.begin(), grey2.y.end(), 90);
    rvcCScrollingDetect det(0);
    ns_codec::rvcRegion g{0, 0, 128, 96};
    ns_codec::rvcMotionResult result{1, 1};
    ns_codec::rvcRegionList list{&g, &result, 1};
    det.SetParam(0, &grey.d);
    det.SetParam(1, &list);
    ASSERT_EQ(det.Process(&grey2.d), 0);
    EXPECT_EQ(result.dy, 0);
    EXPECT_EQ(det.SetParam(0, nullptr), int32_t(0xFFB7FFBF));
    EXPECT_EQ(det.SetParam(9, &g), int32_t(0xFFA0FFBB));
}

TEST(SceneChangeDetect, CutFadeAndUnity) {
    Picture a(160, 96), b(160, 96), fade(160, 96), same(160, 96);
    Load(a, Numpy(160, 96, 1, 0));
    Load(b, Numpy(160, 96, 2, 0));
    // a's luma scaled to 2/3, so that a is the scaled picture x 1.5 exactly
    // in the faded direction: previous = base, current = base x 1.5.
    Picture base(160, 96), bright(160, 96);
    for (size_t i = 0; i < base.y.size(); ++i) {
        base.y[i] = uint8_t((a.y[i] * 2 / 3) & ~1u);  // even, at most 170
        bright.y[i] = uint8_t(base.y[i] * 3 / 2);     // x 1.5 without clipping
    }
    rvcCSceneChangeDetect det(0);
    int32_t flag = -1, on = 1, off = 0;
    // A cut between two different pictures.
    ASSERT_EQ(det.SetParam(0, &a.d), 0);
    ASSERT_EQ(det.SetParam(1, &on), 0);
    ASSERT_EQ(det.Process(&b.d), 0);
    ASSERT_EQ(det.GetParam(2, &flag), 0);
    EXPECT_EQ(flag, 1);
    // A fade of x1.5: flagged without the fade test, withdrawn with it (w = 48).
    det.SetParam(0, &base.d);
    det.SetParam(1, &off);
    ASSERT_EQ(det.Process(&bright.d), 0);
    det.GetParam(2, &flag);
    EXPECT_EQ(flag, 1);
    det.SetParam(1, &on);
    ASSERT_EQ(det.Process(&bright.d), 0);
    det.GetParam(2, &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(det.last_weight(), 48);
    // The same picture: no change at all.
    det.SetParam(0, &a.d);
    ASSERT_EQ(det.Process(&a.d), 0);
    det.GetParam(2, &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(det.GetParam(2, nullptr), int32_t(0xFF88FFBF));
    EXPECT_EQ(det.GetParam(3, &flag), int32_t(0xFF7DFFBB));
    EXPECT_EQ(det.SetParam(5, &on), int32_t(0xFF91FFBB));
}

// The three row comparisons, plain and as the machine's word selects them:
// the exact one over every byte, the tolerance ones over whole 16-byte
// groups only.
TEST(ScrollingDetect, RowComparisonSlots) {
    namespace detk = ns_codec::detk;
    const struct {
        const char* what;
        int32_t length;
        int32_t at;  // where the rows differ (-1: nowhere)
        int32_t by;
        int32_t equal, tol1, tol2;
    } rows[] = {
        {"identical", 48, -1, 0, 1, 1, 1},
        {"one pair 1 apart", 48, 20, 1, 0, 1, 1},
        {"one pair 2 apart", 48, 5, 2, 0, 0, 1},
        {"one pair 3 apart", 48, 47, 3, 0, 0, 0},
        {"length 31: only the first 16 pairs", 31, 20, 9, 0, 1, 1},
        {"length 31: a difference in the first 16", 31, 15, 3, 0, 0, 0},
        {"length 15: nothing compared", 15, 0, 200, 0, 1, 1},
        {"length 0", 0, -1, 0, 1, 1, 1},
    };
    const detk::RowKernels plain{detk::rvc_rows_equal_c, detk::rvc_rows_match_tol1_c, detk::rvc_rows_match_tol2_c};
    for (const detk::RowKernels& k : {plain, detk::SelectRowKernels(ns_util::rvc_detect_cpu_flags())}) {
        for (const auto& row : rows) {
            std::vector<uint8_t> cur(64), prev(64);
            for (size_t i = 0; i < cur.size(); ++i) cur[i] = prev[i] = uint8_t(100 + (i * 37) % 50);
            if (row.at >= 0) prev[size_t(row.at)] = uint8_t(cur[size_t(row.at)] + row.by);
            EXPECT_EQ(k.RowsEqual(cur.data(), prev.data(), row.length), row.equal) << row.what;
            EXPECT_EQ(k.RowsMatchTol1(cur.data(), prev.data(), row.length), row.tol1) << row.what;
            EXPECT_EQ(k.RowsMatchTol2(cur.data(), prev.data(), row.length), row.tol2) << row.what;
        }
    }
}

TEST(SceneChangeDetect, KernelRows) {
    // 320 is the threshold: a block whose differences sum to 320 is unchanged, 321 changed.
    std::vector<uint8_t> a(64, 100), b(64, 100);
    for (int i = 0; i < 64; ++i) b[size_t(i)] = uint8_t(100 + 5);
    EXPECT_EQ(ns_codec::detk::CountChangedBlocksC(a.data(), 8, b.data(), 8, 8, 8), 0);
    b[0] = 106;
    EXPECT_EQ(ns_codec::detk::CountChangedBlocksC(a.data(), 8, b.data(), 8, 8, 8), 1);
    std::vector<uint8_t> s = {10, 100, 200, 255}, t(4);
    ns_codec::detk::rvc_weight_scale_c(t.data(), s.data(), 4, 4, 1, 48, 5);
    EXPECT_EQ(t, std::vector<uint8_t>({15, 150, 255, 255}));
    EXPECT_TRUE(ns_codec::rvcCWeightedPredictDetect::IsNotUnity(48));
    EXPECT_FALSE(ns_codec::rvcCWeightedPredictDetect::IsNotUnity(32));
}

// The weighted-prediction detector's two slots at every word the machine
// runs: a 16x16 block at stride 32 and a 24-wide one sum every sample of
// every row (and nothing beside them); weight 32 at shift 5 returns the input
// and weight 40 takes 255 to 255.
TEST(WeightedPredictDetect, SlotsAtEveryWord) {
    const uint32_t machine = ns_util::rvc_detect_cpu_flags();
    for (const uint32_t word : {0u, machine}) {
        const ns_base::rvcCWeightedPredictDetect d(word);
        for (const int32_t width : {16, 24}) {
            SCOPED_TRACE(std::to_string(word) + " width " + std::to_string(width));
            constexpr int64_t kStride = 32;
            constexpr int32_t kHeight = 16;
            alignas(32) uint8_t in[kStride * kHeight], out[kStride * kHeight];
            uint64_t want = 0;
            for (int32_t i = 0; i < kStride * kHeight; ++i) {
                in[i] = uint8_t((i * 151 + 7) % 256);
                if (i % kStride < width) want += in[i];
            }
            EXPECT_EQ(d.pixel_sum_slot()(in, kStride, width, kHeight), want);
            std::fill(std::begin(out), std::end(out), uint8_t{0x5A});
            d.weight_scale_slot()(out, in, kStride, width, kHeight, 32, 5);
            for (int32_t i = 0; i < kStride * kHeight; ++i) ASSERT_EQ(out[i], i % kStride < width ? in[i] : 0x5A) << i;
            std::fill(std::begin(in), std::end(in), uint8_t{255});
            d.weight_scale_slot()(out, in, kStride, width, kHeight, 40, 5);
            for (int32_t i = 0; i < kStride * kHeight; ++i)
                if (i % kStride < width) {
                    ASSERT_EQ(out[i], 255) << i;
                }
        }
    }
}

// The weighted-prediction detector's plain scaling, by its class name: weight
// 32 at shift 5 copies, 16 halves rounding .5 up, and the result clips at 255;
// both planes advance by the one stride, the samples beside the block stay.
TEST(WeightedPredictDetect, WeightScalePlainForm) {
    uint8_t src[3 * 5], dst[3 * 5];
    for (int i = 0; i < 15; ++i) src[i] = uint8_t(i * 17);
    std::fill(std::begin(dst), std::end(dst), uint8_t(0x5A));
    ns_codec::detk::rvc_weight_scale_c(dst, src, 5, 3, 3, 32, 5);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(dst[5 * y + x], x < 3 ? src[5 * y + x] : 0x5A) << x << " " << y;
    struct Case {
        uint8_t sample;
        int32_t weight, shift;
        uint8_t want;
    };
    for (const Case c :
         {Case{3, 16, 5, 2}, Case{255, 40, 5, 255}, Case{100, 48, 5, 150}, Case{5, 1, 1, 3}, Case{200, 0, 5, 0}}) {
        uint8_t s = c.sample, d = 0;
        ns_codec::detk::rvc_weight_scale_c(&d, &s, 1, 1, 1, c.weight, c.shift);
        EXPECT_EQ(d, c.want) << int(c.sample) << " x " << c.weight << " >> " << c.shift;
    }
}

}  // namespace
