// Block denoise (algorithm 4) against a Python model written from the
// filter's definition (sigma weights (32 - d)^2 >> 5, the 5x5 sum >> 6, the
// binomial tail, copied borders and edge rows), under every CPU word and
// with one stripe and many; the width rules, edge rows, flat pictures and a
// bright pixel kept by the sigma mean; the refused descriptors, which leave
// the output untouched.
#include "vpp/block_denoise.h"
#include "vpp/vpp_algo_base.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Runs the block denoiser over I420 pictures and compares whole planes, padding included, with a
// Python script, with a run on another number of cores or with values worked out by hand. A test
// prefills the output with a known byte and sets the region through the output's descriptor. The
// script gets the same input and the same prefilled output, so pixels outside the region must come
// back as they went in. Refused calls must leave that prefill alone, and the last test measures
// how much noise goes away.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
const uint32_t kWords[] = {0, 0x1000000, 0x1000001, 0x1000101, 0xFFFFFFFFu};

struct picture {
    std::vector<uint8_t> p[3];
    rvcVppPicDesc d;
    rvcDenoiseRegion region;
    picture(int w, int h, uint8_t fill, int pad = 0) {
        for (int i = 0; i < 3; ++i) {
            // Chroma sizes round up and the padding is added after halving: w 96 with pad 5 gives
            // strides of 101 and 53. The fill covers the padding too, so a write past the end of a
            // row shows.
            const int64_t stride = (i ? (w + 1) / 2 : w) + pad;
            p[i].assign(static_cast<size_t>(stride * (i ? (h + 1) / 2 : h)), fill);
            d.plane[i] = p[i].data();
            d.stride[i] = stride;
        }
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
        region = {0, 0, w, h};
        d.ext = &region;
        d.extSize = 16;
    }
    // A default copy would leave d pointing at the planes and region of the source, and Process on
    // the copy would then write into the source. The pointers are set again to the copy's own
    // storage; sizes, strides and crop come over with d.
    picture(const picture& o) : d(o.d), region(o.region) {
        for (int i = 0; i < 3; ++i) {
            p[i] = o.p[i];
            d.plane[i] = p[i].data();
        }
        d.ext = &region;
    }
    std::string bytes() const { return std::string(p[0].begin(), p[0].end()) + std::string(p[1].begin(), p[1].end()) + std::string(p[2].begin(), p[2].end()); }
};

// stdin: input planes then output planes (I420, strides in argv); argv:
// width height stride0 stride1 cropY cropHeight rx ry rw rh. Prints the
// expected output planes as hex.
const char* kModel = R"PY(
import sys
W, H, S0, S1, CY, CH, RX, RY, RW, RH = map(int, sys.argv[1:])
data = sys.stdin.buffer.read()
h2 = (H + 1) // 2
sizes = [S0 * H, S1 * h2, S1 * h2]
planes, at = [], 0
for n in sizes * 2:
    planes.append(bytearray(data[at:at + n])); at += n
src, dst = planes[:3], planes[3:]
K5 = [[1,1,2,1,1],[1,2,4,2,1],[2,4,20,4,2],[1,2,4,2,1],[1,1,2,1,1]]
def binom(p, s, i):
    return (4*p[i] + 2*(p[i-s] + p[i+s] + p[i-1] + p[i+1]) + p[i-s-1] + p[i-s+1] + p[i+s-1] + p[i+s+1]) >> 4
def sigma(p, s, i):
    c = p[i]; W_ = 0; S = 0
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy == 0 and dx == 0: continue
            n = p[i + dy*s + dx]; d = abs(n - c)
            w = ((32 - d) ** 2) >> 5 if d < 32 else 0
            W_ += w; S += n * w
    return (c * (256 - W_) + S) >> 8
def smooth(p, s, i):
    return sum(K5[dy+2][dx+2] * p[i + dy*s + dx] for dy in range(-2, 3) for dx in range(-2, 3)) >> 6
def plane(sp, dp, s, x, y, w, rows, bottom, B, luma):
    for r in range(y, y + rows):
        base = r * s + x
        if r < B or r >= bottom - B:
            dp[base:base + w] = sp[base:base + w]; continue
        left = 1 if luma else 2
        m = max(0, (w - (2 if luma else 4)) >> 3)
        for c in range(w):
            i = base + c
            if c < left or c >= w - left: dp[i] = sp[i]
            elif c < left + 8 * m: dp[i] = sigma(sp, s, i) if luma else smooth(sp, s, i)
            else: dp[i] = binom(sp, s, i)
plane(src[0], dst[0], S0, RX, RY, RW, RH, CY + CH, 1, True)
for k in (1, 2):
    plane(src[k], dst[k], S1, RX >> 1, RY >> 1, RW >> 1, RH >> 1, (CY >> 1) + (CH >> 1), 2, False)
sys.stdout.write(b"".join(bytes(p) for p in dst).hex())
)PY";

// Gives the bytes the output should hold after Process. Strides, crop and region are read from the
// output alone, so the input must have the same strides. The script rewrites just the region
// inside the output planes it was sent.
std::string model(const picture& in, const picture& out) {
    test_support::run_options opt;
    opt.input = in.bytes() + out.bytes();
    const auto& d = out.d;
    const auto& r = out.region;
    const auto res = test_support::run_python(
        kModel,
        {std::to_string(d.width), std::to_string(d.height), std::to_string(d.stride[0]), std::to_string(d.stride[1]),
         std::to_string(d.cropY), std::to_string(d.cropHeight), std::to_string(r.x), std::to_string(r.y),
         std::to_string(r.width), std::to_string(r.height)},
        opt);
    EXPECT_EQ(res.status, 0);
    std::string bytes;
    for (size_t i = 0; i + 1 < res.out.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(res.out.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Seven samples in eight on average lie from 105 (120 + 0 + 0 - 15) to 171 (120 + 36 + 30 - 15),
// near enough for many sigma weights to be above zero. The others are arbitrary bytes, which often
// differ by 32 or more and get weight 0.
void noisy(picture& pic, std::mt19937& rng) {
    for (auto& plane : pic.p)
        for (size_t i = 0; i < plane.size(); ++i) {
            const int v = 120 + static_cast<int>(i % 37) + static_cast<int>(rng() % 31) - 15;
            plane[i] = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : v);
        }
}

}  // namespace

TEST(VppBlockDenoise, MatchesTheModelUnderEveryWordAndStripeCount) {
    std::mt19937 rng(4);
    struct shape {
        int w, h, pad, cropY, cropHeight;
        rvcDenoiseRegion region;
    };
    // The width picks the filter per column. Luma copies one column at either side and gives (w -
    // 2) >> 3 blocks of eight to sigma: width 25 has two blocks, columns 1 to 16, then binomial
    // for 17 to 23 and a copy of 24. Chroma copies two columns: width 13 has one 5x5 block,
    // columns 2 to 9, binomial for 10 and copies of 11 and 12.
    const shape shapes[] = {
        {64, 48, 0, 0, 48, {0, 0, 64, 48}},        // whole picture: top and bottom rows copied
        {96, 40, 5, 0, 40, {10, 4, 25, 30}},       // odd width 25 (AVX2 row: one 16-step, no block)
        {96, 40, 0, 0, 40, {2, 2, 26, 31}},        // width 26 (one 16-step, one 8-block), odd height
        {80, 60, 3, 6, 50, {8, 6, 40, 50}},        // crop starting below row 0, region ending at its bottom
        {40, 24, 0, 0, 24, {4, 2, 9, 20}},         // width 9: no sigma block
        {40, 24, 0, 0, 24, {4, 2, 10, 20}},        // width 10: one block
        {40, 24, 0, 0, 24, {0, 0, 24, 24}},        // chroma width 12: one 5x5 block
        {40, 24, 0, 0, 24, {0, 0, 22, 24}},        // chroma width 11: no block
        {40, 24, 0, 0, 24, {0, 0, 26, 24}},        // chroma width 13
        {40, 24, 0, 0, 24, {6, 6, 2, 8}},          // luma width 2, chroma width 1: copies
    };
    for (const auto& s : shapes) {
        picture in(s.w, s.h, 0, s.pad), out(s.w, s.h, 0x5A, s.pad);
        noisy(in, rng);
        // Both descriptors need the same crop or Process refuses them. The copied edge rows count
        // from row 0 of the picture at the top but from the end of the crop at the bottom. With
        // crop rows 6 to 55, luma row 6 is filtered and reads row 5, while row 55 is copied.
        for (picture* p : {&in, &out}) p->d.cropY = s.cropY, p->d.cropHeight = s.cropHeight;
        out.region = s.region;
        const std::string want = model(in, out);
        ASSERT_EQ(want.size(), out.bytes().size());
        for (uint32_t word : kWords) {
            SCOPED_TRACE("region x " + std::to_string(s.region.x) + " w " + std::to_string(s.region.width) + " word " +
                         std::to_string(word));
            std::unique_ptr<rvcCDenoise> dn(rvcCDenoise::Create(word));
            // A fresh copy per word brings back the 0x5A prefill, so a word that writes nothing
            // cannot pass on the result of the one before.
            picture got = out;
            ASSERT_EQ(dn->Process(&in.d, &got.d), 0);
            EXPECT_EQ(got.bytes(), want);
        }
    }
}

// A row at a stripe border reads neighbours that belong to the next stripe. They must come from
// the input and not from filtered output, or the two results differ.
TEST(VppBlockDenoise, StripesGiveTheOneThreadResult) {
    std::mt19937 rng(12);
    picture in(1280, 720, 0), out(1280, 720, 0x5A);
    noisy(in, rng);
    std::unique_ptr<rvcCDenoise> one(rvcCDenoise::Create(0x1000101)), many(rvcCDenoise::Create(0x1000101));
    one->SetCoresForTest(1);
    many->SetCoresForTest(8);
    picture a = out, b = out;
    ASSERT_EQ(one->Process(&in.d, &a.d), 0);
    ASSERT_EQ(many->Process(&in.d, &b.d), 0);
    EXPECT_EQ(one->thread_count(), 1);
    EXPECT_GT(many->thread_count(), 1);
    EXPECT_EQ(a.bytes(), b.bytes());
}

TEST(VppBlockDenoise, FlatStaysFlatAndSigmaKeepsABrightPixel) {
    for (uint32_t word : kWords) {
        std::unique_ptr<rvcCDenoise> dn(rvcCDenoise::Create(word));
        picture in(64, 32, 77), out(64, 32, 0);
        // Flat input survives all three filters because their weights sum to 256, 16 and 64. In
        // sigma, d = 0 gives eight neighbours a weight of 32, which takes the full 256: 77 * 256
        // >> 8 = 77.
        ASSERT_EQ(dn->Process(&in.d, &out.d), 0);
        EXPECT_EQ(out.bytes(), in.bytes()) << word;
        // 40 above a flat surround: every neighbour is 27 or more away, so the
        // pixel and its neighbours keep their values; chroma smooths it.
        in.p[0][10 * 64 + 20] = 117;
        in.p[1][8 * 32 + 10] = 117;
        ASSERT_EQ(dn->Process(&in.d, &out.d), 0);
        // The gap of 40 is not below 32, so the neighbours weigh nothing and the bright pixel
        // stays 117; a neighbour likewise ignores it and stays 77. Column 20 has to lie in the
        // sigma columns 1 to 56, as the binomial tail would lower the pixel.
        EXPECT_EQ(out.p[0], in.p[0]) << word;
        // The centre weighs 20 of 64: 3388 + 2340 = 5728, and 5728 >> 6 = 89, rounded down.
        EXPECT_EQ(out.p[1][8 * 32 + 10], (77 * 44 + 117 * 20) >> 6) << word;
    }
}

TEST(VppBlockDenoise, FactoryAndParameters) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(4));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 4);
    EXPECT_EQ(dynamic_cast<rvcCDenoiseASM*>(std::unique_ptr<rvcCDenoise>(rvcCDenoise::Create(0)).get()), nullptr);
    // This word contains the 0x2000000 bit, which yields the other class below when it stands
    // alone, so that bit does not decide by itself.
    EXPECT_EQ(dynamic_cast<rvcCDenoiseASM*>(std::unique_ptr<rvcCDenoise>(rvcCDenoise::Create(0x3000101)).get()), nullptr);
    EXPECT_NE(dynamic_cast<rvcCDenoiseASM*>(std::unique_ptr<rvcCDenoise>(rvcCDenoise::Create(0x2000000)).get()), nullptr);
    rvcCDenoise dn;
    int32_t v = 0;
    EXPECT_EQ(dn.SetParam(vppparam::share_threads, nullptr), code(0xffa7ffbf));
    EXPECT_EQ(dn.SetParam(vppparam::stored_value, &v), 0);
    EXPECT_EQ(dn.SetParam(vppparam::err_help, &v), code(0xff8effbb));
    EXPECT_EQ(dn.SetParam(5, &v), code(0xff8effbb));
}

TEST(VppBlockDenoise, RefusedDescriptorsLeaveTheOutputUntouched) {
    struct bad_case {
        const char* what;
        void (*spoil)(picture& in, picture& out);
        uint32_t code;
    };
    // The codes go by kind: extension, region, format, null plane and geometry. A new case should
    // break one kind of rule and keep the others, or a different check may answer with its own
    // code.
    const bad_case cases[] = {
        {"no extension", [](picture&, picture& o) { o.d.ext = nullptr; }, 0xff80ffba},
        {"extension of 24", [](picture&, picture& o) { o.d.extSize = 24; }, 0xff80ffba},
        {"odd x",
         [](picture&, picture& o) {
             o.region = {1, 0, 8, 8};
         },
         0xff76ffbd},
        {"odd y",
         [](picture&, picture& o) {
             o.region = {0, 3, 8, 8};
         },
         0xff76ffbd},
        {"past the right",
         [](picture&, picture& o) {
             o.region = {2, 0, 64, 8};
         },
         0xff76ffbd},
        {"past the bottom",
         [](picture&, picture& o) {
             o.region = {0, 2, 8, 32};
         },
         0xff76ffbd},
        {"left of the crop",
         [](picture& i, picture& o) {
             i.d.cropX = o.d.cropX = 4, i.d.cropWidth = o.d.cropWidth = 60;
             o.region = {2, 0, 8, 8};
         },
         0xff76ffbd},
        {"negative width",
         [](picture&, picture& o) {
             o.region = {0, 0, -8, 8};
         },
         0xff76ffbd},
        {"NV12", [](picture& i, picture&) { i.d.format = ns_util::VIDEOFMT_NV12; }, 0xff74ffbb},
        {"output I444", [](picture&, picture& o) { o.d.format = ns_util::VIDEOFMT_I444; }, 0xff74ffbb},
        {"null chroma", [](picture& i, picture&) { i.d.plane[2] = nullptr; }, 0xff72ffbf},
        {"input smaller", [](picture& i, picture&) { i.d.height = 16; }, 0xff70ffbd},
        {"crops differ", [](picture& i, picture&) { i.d.cropHeight = 30; }, 0xff70ffbd},
        {"short stride", [](picture& i, picture& o) { i.d.stride[0] = o.d.stride[0] = 32; }, 0xff70ffbd},
        {"crop outside",
         [](picture& i, picture& o) {
             // Crop rows 2 to 33 leave the 32-row picture. The region moves to row 2 with height
             // 30, so it stays inside both and the crop alone is wrong.
             i.d.cropY = o.d.cropY = 2;
             o.region = {0, 2, 64, 30};
         },
         0xff70ffbd},
    };
    for (const auto& c : cases) {
        picture in(64, 32, 50), out(64, 32, 0x5A);
        c.spoil(in, out);
        std::unique_ptr<rvcCDenoise> dn(rvcCDenoise::Create(0xFFFFFFFFu));
        EXPECT_EQ(dn->Process(&in.d, &out.d), code(c.code)) << c.what;
        for (int i = 0; i < 3; ++i)
            for (uint8_t b : out.p[i]) ASSERT_EQ(b, 0x5A) << c.what;
    }
}

// Noise of sigma 5 on a smooth picture: the luma comes out measurably
// cleaner. OpenCV's bilateral filter (d = 3) on the same luma is recorded
// beside it as the peer.
TEST(VppBlockDenoise, CleansNoiseBesideOpenCvBilateral) {
    const int w = 320, h = 180;
    std::mt19937 rng(55);
    std::normal_distribution<double> noise(0.0, 5.0);
    picture clean(w, h, 128), in(w, h, 128), out(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A ramp from 30 to 235 with a step of 40 after column 160. The step is more than the
            // sigma filter's reach of 32, so averaging across it is largely cut off even under
            // noise.
            const int v = 30 + x / 3 + y / 3 + (x > 160 ? 40 : 0);
            clean.p[0][y * w + x] = static_cast<uint8_t>(v);
            in.p[0][y * w + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v + noise(rng))), 0, 255));
        }
    std::unique_ptr<rvcCDenoise> dn(rvcCDenoise::Create(0xFFFFFFFFu));
    ASSERT_EQ(dn->Process(&in.d, &out.d), 0);
    // Error against the clean luma. Noise of sigma 5 alone gives about 20 * log10(255 / 5) = 34.15
    // dB; equal planes would divide by zero.
    auto psnr = [&](const std::vector<uint8_t>& a) {
        double se = 0;
        for (size_t i = 0; i < a.size(); ++i) se += (a[i] - clean.p[0][i]) * double(a[i] - clean.p[0][i]);
        return 10 * std::log10(255.0 * 255.0 * a.size() / se);
    };
    const double before = psnr(in.p[0]), ours = psnr(out.p[0]);
    test_support::run_options opt;
    opt.input.assign(in.p[0].begin(), in.p[0].end());
    opt.input.append(clean.p[0].begin(), clean.p[0].end());
    const auto r = test_support::run_python(R"PY(
import sys, cv2, numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
data = sys.stdin.buffer.read()
noisy = np.frombuffer(data[:w * h], dtype=np.uint8).reshape(h, w)
clean = np.frombuffer(data[w * h:], dtype=np.uint8).reshape(h, w)
out = cv2.bilateralFilter(noisy, 3, 30, 3)
print(cv2.PSNR(out, clean))
)PY",
                                            {std::to_string(w), std::to_string(h)}, opt);
    ASSERT_EQ(r.status, 0);
    const double peer = std::stod(r.out);
    RecordProperty("psnr_input", std::to_string(before));
    RecordProperty("psnr_block_denoise", std::to_string(ours));
    RecordProperty("psnr_opencv_bilateral_d3", std::to_string(peer));
    std::printf("luma PSNR: input %.2f dB, block denoise %.2f dB, OpenCV bilateral d=3 %.2f dB\n", before, ours, peer);
    // The denoiser must gain more than 1 dB, the peer any amount. The two are not compared, so a
    // change in their ranking does not fail.
    EXPECT_GT(ours, before + 1.0);
    EXPECT_GT(peer, before);
}
