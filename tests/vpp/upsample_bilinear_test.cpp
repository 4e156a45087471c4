// The bilinear up-sampler (algorithm 25): every exact, integer and
// half-integer factor against a Python oracle written from the sampling rule
// (position x / factor from the top-left corner, 1/16 fractions cut, result
// truncated, last column and row repeated); the documented sample rows; the
// ratios it hands to the cubic resampler (same bytes as that resampler); the
// refusals in their order.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/picture_desc.h"
#include "tests/support/python.h"
#include "vpp/upsample_bilinear.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"

namespace {

using namespace ns_vpp;
using ns_util::rvcVppPicDesc;

// Random pictures go through the up-sampler's Process, and the resulting bytes are compared with
// values obtained independently: from a Python process, from interpolation formulas written out by
// hand, or from rvcCUpsample. Picture owns the sample memory and describes it in d, so Process
// reads and writes the vectors directly. Crop then strips margins and row padding, which lets
// planes be compared as packed strings. The tests read mode() after Process, since it reports the
// path that call took. Seeds are fixed, so a failure repeats with the same bytes.
constexpr int32_t kGrey = 0xD00;

// A picture of `format` with a margin around its crop, random content.
struct Picture {
    // The margin should stay even: I420 chroma halves the origin, so 4 becomes 2, while an odd
    // margin would lose half a sample. A 32-wide grey crop gives width 40 and stride 43.
    Picture(int32_t format, int32_t cropWidth, int32_t cropHeight, uint32_t seed, int32_t margin = 4) {
        const bool i420 = format == ns_util::VIDEOFMT_I420;
        const int32_t planes = format == kGrey ? 1 : 3;
        d.format = format;
        d.width = cropWidth + 2 * margin;
        d.height = cropHeight + 2 * margin;
        d.cropX = margin;
        d.cropY = margin;
        d.cropWidth = cropWidth;
        d.cropHeight = cropHeight;
        std::mt19937 rng(seed);
        for (int32_t p = 0; p < planes; ++p) {
            const int32_t s = p > 0 && i420 ? 1 : 0;
            // The three extra bytes make stride differ from width, so code that steps rows by
            // width produces visibly wrong output.
            const int64_t stride = (d.width >> s) + 3;
            bytes[p].resize(static_cast<size_t>(stride * (d.height >> s)));
            for (auto& b : bytes[p]) b = static_cast<uint8_t>(rng());
            d.plane[p] = bytes[p].data();
            d.stride[p] = stride;
        }
        // Planes 1 and 2 are addressed with stride 1.
        if (planes == 3) d.stride[2] = d.stride[1];
    }
    // The crop of plane p, row after row.
    std::string Crop(int32_t p) const {
        const int32_t s = p > 0 && d.format == ns_util::VIDEOFMT_I420 ? 1 : 0;
        std::string out;
        // Plane 2 is read with stride 1 as well, the same convention the constructor sets up.
        const int64_t stride = d.stride[p == 0 ? 0 : 1];
        for (int32_t y = 0; y < (d.cropHeight >> s); ++y)
            out.append(reinterpret_cast<const char*>(d.plane[p]) + ((d.cropY >> s) + y) * stride + (d.cropX >> s),
                       static_cast<size_t>(d.cropWidth >> s));
        return out;
    }
    // The plane pointers aim into the vectors of the object that was constructed. A copied Picture
    // gets its own bytes, but its d still refers to the source's buffers, so use only bytes on a
    // copy.
    rvcVppPicDesc d;
    // Each used vector is resized once, before its data() is stored in d; resizing it later could
    // leave that pointer dangling.
    std::vector<uint8_t> bytes[3];
};

// The rule, written from its description: one pass over the four samples
// around (x / rx, y / ry) of the input, edges repeated.
const char* kOracle = R"(
import sys
w, h, W, H = map(int, sys.argv[1:5])
src = sys.stdin.buffer.read()
rx, ry = W / w, H / h
def frac(i, r):
    p = i / r
    return int((p - int(p)) * 16)
def at(x, y):
    return src[min(y, h - 1) * w + min(x, w - 1)]
out = bytearray(W * H)
for y in range(H):
    iy, fy = int(y / ry), frac(y, ry)
    for x in range(W):
        ix, fx = int(x / rx), frac(x, rx)
        out[y * W + x] = (fx * (fy * at(ix + 1, iy + 1) + (16 - fy) * at(ix + 1, iy)) +
                          (16 - fx) * ((16 - fy) * at(ix, iy) + fy * at(ix, iy + 1))) >> 8
sys.stdout.buffer.write(out)
)";

// Runs one Python process per plane; the input must be packed to exactly w * h bytes, as Crop
// returns it. The status check is EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::string Oracle(const std::string& plane, int32_t w, int32_t h, int32_t W, int32_t H) {
    test_support::run_options options;
    options.input = plane;
    const auto r = test_support::run_python(kOracle, {std::to_string(w), std::to_string(h), std::to_string(W),
                                                      std::to_string(H)},
                                            options);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

struct Case {
    int32_t format, w, h, W, H;
    // The mode expected from mode() once Process has returned.
    uint32_t mode;
};

TEST(UpSampleBilinear, FactorsMatchTheSamplingRule) {
    using B = rvcCUpSampleBilinear;
    // The 2x, 3x and 4x modes need the same factor on both axes: 32x18 to 160x36 is 5 by 2 and
    // counts as integer. One half-integer axis is enough for the half mode, as in 32x18 to 48x54,
    // which is 1.5 by 3.
    const Case cases[] = {
        {kGrey, 32, 18, 64, 36, B::kMode2x},
        {kGrey, 32, 18, 96, 54, B::kMode3x},
        {kGrey, 32, 18, 128, 72, B::kMode4x},
        {kGrey, 32, 18, 160, 90, B::kModeInteger},
        {kGrey, 32, 18, 48, 54, B::kModeHalf},
        {kGrey, 32, 18, 160, 36, B::kModeInteger},
        {kGrey, 20, 12, 50, 30, B::kModeHalf},
        {ns_util::VIDEOFMT_I420, 32, 20, 64, 40, B::kMode2x},
        {ns_util::VIDEOFMT_I420, 32, 20, 48, 30, B::kModeHalf},
        {ns_util::VIDEOFMT_I420, 16, 12, 80, 36, B::kModeInteger},
        {ns_util::VIDEOFMT_I444, 16, 10, 48, 30, B::kMode3x},
        {ns_util::VIDEOFMT_RGB_PLANAR, 16, 10, 40, 25 * 2, B::kModeHalf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                     std::to_string(c.W) + "x" + std::to_string(c.H));
        Picture in(c.format, c.w, c.h, 7u + static_cast<uint32_t>(c.W));
        Picture out(c.format, c.W, c.H, 99u);
        // Taken before Process so that its bytes keep the output's initial random content.
        const Picture untouched = out;
        std::unique_ptr<rvcIVppAlgoBase> algo(rvcCreateVppAlgorithm(25));
        ASSERT_NE(algo, nullptr);
        ASSERT_EQ(algo->Process(&in.d, &out.d), 0);
        // The cast is unchecked and relies on the factory returning this class for 25.
        EXPECT_EQ(static_cast<rvcCUpSampleBilinear*>(algo.get())->mode(), c.mode);
        const int32_t planes = c.format == kGrey ? 1 : 3;
        for (int32_t p = 0; p < planes; ++p) {
            const int32_t s = p > 0 && c.format == ns_util::VIDEOFMT_I420 ? 1 : 0;
            EXPECT_EQ(out.Crop(p), Oracle(in.Crop(p), c.w >> s, c.h >> s, c.W >> s, c.H >> s)) << "plane " << p;
            // Nothing outside the output crop changes.
            std::vector<uint8_t> outside = out.bytes[p], before = untouched.bytes[p];
            const int64_t stride = out.d.stride[p == 0 ? 0 : 1];
            for (int32_t y = 0; y < (c.H >> s); ++y)
                for (int32_t x = 0; x < (c.W >> s); ++x) {
                    const size_t i = static_cast<size_t>(((out.d.cropY >> s) + y) * stride + (out.d.cropX >> s) + x);
                    // Clearing the crop in both copies leaves just the margins and row padding to
                    // differ in the comparison below.
                    outside[i] = before[i] = 0;
                }
            EXPECT_EQ(outside, before) << "plane " << p;
        }
    }
}

// 320x180 -> 640x360: even samples are the input, odd ones the truncated
// mean of their neighbours, the last two columns and rows repeat the last
// input ones; 480x270 puts fraction 10 at column 1.
TEST(UpSampleBilinear, DocumentedRows) {
    Picture in(kGrey, 320, 180, 5), out(kGrey, 640, 360, 6);
    rvcCUpSampleBilinear algo(0);
    ASSERT_EQ(algo.Process(&in.d, &out.d), 0);
    const std::string src = in.Crop(0), dst = out.Crop(0);
    // std::string holds char, which may be signed; without the cast a sample of 200 could read as
    // -56.
    auto P = [&](int x, int y) { return static_cast<uint8_t>(src[static_cast<size_t>(y * 320 + x)]); };
    auto O = [&](int x, int y) { return static_cast<uint8_t>(dst[static_cast<size_t>(y * 640 + x)]); };
    for (int j = 0; j < 180; j += 7)
        for (int i = 0; i < 319; ++i) {
            ASSERT_EQ(O(2 * i, 2 * j), P(i, j));
            // Position (2i + 1) / 2 has fraction 8 of 16, so the weights are equal: samples 10 and
            // 13 give 23 >> 1 = 11.
            ASSERT_EQ(O(2 * i + 1, 2 * j), (P(i, j) + P(i + 1, j)) >> 1);
        }
    // Column 639 maps to 319.5; its right neighbour is the repeated column 319, so blending
    // changes nothing.
    for (int j = 0; j < 180; ++j) ASSERT_TRUE(O(638, 2 * j) == P(319, j) && O(639, 2 * j) == P(319, j));
    for (int i = 0; i < 320; ++i) ASSERT_TRUE(O(2 * i, 358) == P(i, 179) && O(2 * i, 359) == P(i, 179));

    // 1 / 1.5 is 0.667, and 0.667 * 16 = 10.67 is cut to 10.
    EXPECT_EQ(kernels::upsample_bilinear::fraction16(1, 1.5), 10);
    Picture wide(kGrey, 480, 270, 8);
    // The same object is reused with another output size, so the mode has to be chosen anew on
    // each call.
    ASSERT_EQ(algo.Process(&in.d, &wide.d), 0);
    EXPECT_EQ(algo.mode(), rvcCUpSampleBilinear::kModeHalf);
    const std::string w = wide.Crop(0);
    // Column weights 6 and 10 sum to 16, and row 0 contributes the other factor of 16. Samples 100
    // and 200 give 2600 * 16 >> 8 = 162.
    EXPECT_EQ(static_cast<uint8_t>(w[1]), (6 * P(0, 0) + 10 * P(1, 0)) * 16 >> 8);
}

// Equal crops copy; other ratios go to the cubic resampler, byte for byte.
TEST(UpSampleBilinear, OtherRatiosGoToTheCubicResampler) {
    using B = rvcCUpSampleBilinear;
    // The 2x2 input stays on the 3x path, whereas 2x4 to 6x6 has factors 3 and 1.5 and is
    // resampled.
    const Case cases[] = {{kGrey, 320, 180, 400, 300, B::kModeResample},
                          {kGrey, 640, 360, 320, 180, B::kModeResample},
                          {kGrey, 2, 2, 3 * 2, 3 * 2, B::kMode3x},
                          {kGrey, 2, 4, 6, 6, B::kModeResample},
                          {ns_util::VIDEOFMT_I420, 64, 36, 64, 36, B::kModeCopy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.W) + "x" +
                     std::to_string(c.H));
        // Both outputs start from seed 12, so their margins match and whole buffers can be
        // compared, not just crops.
        Picture in(c.format, c.w, c.h, 11), ours(c.format, c.W, c.H, 12), cubic(c.format, c.W, c.H, 12);
        rvcCUpSampleBilinear algo(0);
        ASSERT_EQ(algo.Process(&in.d, &ours.d), 0);
        EXPECT_EQ(algo.mode(), c.mode);
        if (c.mode == B::kModeResample) {
            rvcCUpsample reference(0);
            ASSERT_EQ(reference.Process(&in.d, &cubic.d), 0);
            EXPECT_EQ(ours.bytes[0], cubic.bytes[0]);
        } else if (c.mode == B::kModeCopy) {
            // Three planes are valid here because the copy case is I420; a grey copy case would
            // need a different bound.
            for (int32_t p = 0; p < 3; ++p) EXPECT_EQ(ours.Crop(p), in.Crop(p));
        }
    }
    // A two-sample-wide input at a half-integer factor is resampled.
    EXPECT_EQ(B::ModeFor(2, 4, 3, 6), B::kModeResample);
    // The same 1.5 factor on a four-sample-wide input stays bilinear.
    EXPECT_EQ(B::ModeFor(4, 4, 6, 6), B::kModeHalf);
}

TEST(UpSampleBilinear, RefusalsInTheirOrder) {
    auto code = [](uint32_t c) { return static_cast<ns_util::rvcResult>(c); };
    Picture in(kGrey, 32, 18, 1), out(kGrey, 64, 36, 2);
    rvcCUpSampleBilinear algo(0);
    struct Refusal {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t code;
    };
    // Each entry spoils an otherwise acceptable pair. For the crop outside, cropX becomes 40 - 8 =
    // 32, and a 32-wide crop then ends at 64, past the width of 40. The packed case changes both
    // formats so that they still agree.
    const Refusal refusals[] = {
        {"null plane", [](rvcVppPicDesc& i, rvcVppPicDesc&) { i.plane[0] = nullptr; }, 0xF9A6FFBF},
        {"empty crop", [](rvcVppPicDesc&, rvcVppPicDesc& o) { o.cropWidth = 0; }, 0xF9A3FFBD},
        {"formats differ", [](rvcVppPicDesc&, rvcVppPicDesc& o) { o.format = ns_util::VIDEOFMT_I444; }, 0xF9A0FFBB},
        {"odd crop", [](rvcVppPicDesc& i, rvcVppPicDesc&) { i.cropWidth = 31; }, 0xF99DFFBD},
        {"odd equal crops",
         [](rvcVppPicDesc& i, rvcVppPicDesc& o) {
             // Equal crops would otherwise qualify for a plain copy; the expected code shows that
             // odd sizes are refused even then.
             i.cropWidth = o.cropWidth = 31;
             o.cropHeight = i.cropHeight;
         },
         0xF99DFFBD},
        {"packed format", [](rvcVppPicDesc& i, rvcVppPicDesc& o) { i.format = o.format = ns_util::VIDEOFMT_BGRA; },
         0xF973FFFF},
        {"crop outside", [](rvcVppPicDesc& i, rvcVppPicDesc&) { i.cropX = i.width - 8; }, 0xF9A3FFBD},
        {"negative origin", [](rvcVppPicDesc&, rvcVppPicDesc& o) { o.cropY = -2; }, 0xF9A3FFBD},
    };
    for (const Refusal& r : refusals) {
        // Fresh descriptor copies keep one entry's damage from reaching the next; the sample
        // buffers stay shared.
        rvcVppPicDesc i = in.d, o = out.d;
        r.spoil(i, o);
        EXPECT_EQ(algo.Process(&i, &o), code(r.code)) << r.what;
    }
    // A null descriptor yields the same code as a null plane.
    EXPECT_EQ(algo.Process(nullptr, &out.d), code(0xF9A6FFBF));
}

}  // namespace
