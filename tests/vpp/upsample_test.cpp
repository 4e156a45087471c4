// The cubic resampler (algorithm 5): the weight function and tables by their
// known answers, identity at equal sizes, nearest-neighbour at strength 0,
// uniform pictures, refusals, and smooth pictures against libyuv's bilinear
// scaler (a different filter, so only within a few levels).
#include "codec/util/cpu_flags.h"
#include "vpp/upsample_scaler.h"

#include "vpp/upsample_kernels.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace ns_vpp;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
constexpr int32_t kGrey = 0xD00;

int bytes_per_pixel(int32_t f) {
    return (f == ns_util::VIDEOFMT_BGR888 || f == ns_util::VIDEOFMT_RGB888) ? 3
           : (f == ns_util::VIDEOFMT_BGRA || f == ns_util::VIDEOFMT_RGBA || f == ns_util::VIDEOFMT_ARGB ||
              f == ns_util::VIDEOFMT_ABGR)
               ? 4
               : 1;
}

// The descriptor points into the picture's own vectors, so mem must not be resized once built, and
// a copied picture would still point at the buffers of its source.
struct picture {
    rvcVppPicDesc d;
    std::vector<uint8_t> mem[3];
    picture(int32_t format, int w, int h) {
        d.format = format;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        const int bpp = bytes_per_pixel(format);
        const bool three = format == ns_util::VIDEOFMT_I420 || format == ns_util::VIDEOFMT_I444 ||
                           format == ns_util::VIDEOFMT_RGB_PLANAR;
        // Five spare bytes end each row, so the stride differs from the row's byte count and code
        // that mixes up the two gives wrong samples: 41 BGRA pixels take 164 bytes in a stride of
        // 169.
        const int64_t s0 = int64_t{w} * bpp + 5;
        // I420 chroma rounds odd sizes up: a 41 x 23 picture has chroma rows of 21 samples in a
        // stride of 24, and 12 such rows.
        const int64_t s1 = format == ns_util::VIDEOFMT_I420 ? (w + 1) / 2 + 3 : s0;
        const int64_t rows1 = format == ns_util::VIDEOFMT_I420 ? (h + 1) / 2 : h;
        d.stride[0] = s0;
        d.stride[1] = d.stride[2] = s1;
        for (int i = 0; i < (three ? 3 : 1); ++i) {
            mem[i].assign(static_cast<size_t>(i == 0 ? s0 * h : s1 * rows1), 0);
            d.plane[i] = mem[i].data();
        }
    }
    void fill(std::mt19937& rng) {
        for (auto& m : mem)
            for (auto& b : m) b = static_cast<uint8_t>(rng());
    }
    // Splits each index into column k % s and row k / s, and shifts the wave by 9 rows per plane.
    // The values stay between 48 and 208, inside a byte, and change by at most about 1.3 levels
    // per column (80 / 61) and 1.7 per row (80 / 47).
    void smooth() {
        for (int i = 0; i < 3; ++i) {
            if (mem[i].empty()) continue;
            const int64_t s = d.stride[i];
            for (int64_t k = 0; k < static_cast<int64_t>(mem[i].size()); ++k)
                mem[i][k] = static_cast<uint8_t>(128 + 80 * std::sin((k % s) / 61.0) * std::cos((k / s + 9 * i) / 47.0));
        }
    }
    // x counts bytes, not pixels, and no crop offset is added: callers multiply by the pixel size
    // and add the crop's origin themselves.
    uint8_t at(int plane, int x, int y) const { return mem[plane][y * d.stride[plane] + x]; }
};

}  // namespace

// The expected values are those of the cubic 1.5|x|^3 - 2.5|x|^2 + 1 up to distance 1, and
// -0.5|x|^3 + 2.5|x|^2 - 4|x| + 2 from there to 2. At 0.5 that is 0.1875 - 0.625 + 1 = 0.5625.
// These results are exact in binary, so plain equality holds.
TEST(VppUpsample, WeightFunction) {
    using ns_vpp::kernels::upsample::rvcCUpsample_weight_cubic;
    EXPECT_EQ(rvcCUpsample_weight_cubic(0), 1.0);
    EXPECT_EQ(rvcCUpsample_weight_cubic(1), 0.0);
    EXPECT_EQ(rvcCUpsample_weight_cubic(-1), 0.0);
    EXPECT_EQ(rvcCUpsample_weight_cubic(2), 0.0);
    EXPECT_EQ(rvcCUpsample_weight_cubic(3.5), 0.0);
    EXPECT_EQ(rvcCUpsample_weight_cubic(0.5), 0.5625);
    EXPECT_EQ(rvcCUpsample_weight_cubic(-1.5), -0.0625);
}

TEST(VppUpsample, TablesByTheirKnownAnswers) {
    picture in(kGrey, 8, 8), out(kGrey, 16, 16);
    rvcCUpsample u(0);
    ASSERT_EQ(u.Process(&in.d, &out.d), 0);
    // Doubling: 4 taps; output 0 is centred at 0.25, output 1 at 0.75.
    const auto& x = u.x_axis();
    ASSERT_EQ(x.taps, 4);
    // Input sample centres lie at 0.5, 1.5 and so on. Output 0 is 0.25 from sample 0 and 1.25 from
    // sample 1, with cubic weights 0.8671875 and -0.0703125. Divided by their sum 0.796875 and
    // scaled to 16384 they round to 17830 and -1446. end is one past the last tap in use.
    EXPECT_EQ(x.first[0], 0);
    EXPECT_EQ(x.end[0], 2);
    EXPECT_EQ(x.weights[0], 17830);
    EXPECT_EQ(x.weights[1], -1446);
    // Output 1's set starts at index 4, one set of taps further on. Its distances 0.25, 0.75 and
    // 1.75 give 0.8671875, 0.2265625 and -0.0234375, which over their sum 1.0703125 become 13275,
    // 3468 and -359.
    EXPECT_EQ(x.end[1], 3);
    EXPECT_EQ(x.weights[4], 13275);
    EXPECT_EQ(x.weights[5], 3468);
    EXPECT_EQ(x.weights[6], -359);
    // Every weight set sums to 16384.
    for (int i = 0; i < x.out; ++i) {
        // 16384 stands for 1.0. An exact sum lets a flat area keep its level, which
        // UniformPicturesStayUniform relies on.
        int sum = 0;
        for (int k = 0; k < x.taps; ++k) sum += x.weights[i * x.taps + k];
        EXPECT_EQ(sum, 16384) << i;
    }
    // Tap counts grow with the shrinking ratio: 1:1 4, halving 8, a third 12, a quarter 16.
    for (auto [n, taps] : {std::pair{48, 4}, std::pair{24, 8}, std::pair{16, 12}, std::pair{12, 16}}) {
        // The cubic reaches two samples to each side, and when shrinking that reach is stretched
        // by the ratio: 48 to 16 is a third, so 2 x 2 x 3 = 12 taps.
        picture a(kGrey, 48, 48), b(kGrey, n, n);
        rvcCUpsample s(0);
        ASSERT_EQ(s.Process(&a.d, &b.d), 0);
        EXPECT_EQ(s.x_axis().taps, taps) << n;
    }
    // Equal sizes: each output sample takes its input sample whole.
    picture a(kGrey, 16, 4), b(kGrey, 16, 4);
    rvcCUpsample s(0);
    ASSERT_EQ(s.Process(&a.d, &b.d), 0);
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(s.x_axis().weights[i * 4 + k], s.x_axis().first[i] + k == i ? 16384 : 0) << i << " " << k;
}

TEST(VppUpsample, EqualSizesReproduceTheCrop) {
    std::mt19937 rng(5);
    for (int32_t format :
         {kGrey, ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_RGB888, ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_I420}) {
        // The pictures differ in size; only their 25 x 17 crops agree, so the scaler has to take
        // its ratio from the crops. The crop origins differ as well, which catches an offset taken
        // from the wrong picture.
        picture in(format, 41, 23), out(format, 30, 20);
        in.fill(rng);
        in.d.cropX = 3, in.d.cropY = 1, in.d.cropWidth = 25, in.d.cropHeight = 17;
        out.d.cropX = 1, out.d.cropY = 2, out.d.cropWidth = 25, out.d.cropHeight = 17;
        ASSERT_EQ(rvcCUpsample(0).Process(&in.d, &out.d), 0) << format;
        const int bpp = bytes_per_pixel(format);
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 25 * bpp; ++x)
                ASSERT_EQ(out.at(0, bpp + x, 2 + y), in.at(0, 3 * bpp + x, 1 + y)) << format;
        // Halving drops the remainder: the 25 x 17 crop becomes 12 x 8 in chroma, the input origin
        // (3, 1) becomes (1, 0) and the output origin (1, 2) becomes (0, 1).
        if (format == ns_util::VIDEOFMT_I420) {
            // Odd crops: the chroma planes take the crop shifted right by one.
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 12; ++x) ASSERT_EQ(out.at(1, x, 1 + y), in.at(1, 1 + x, y));
        }
    }
}

TEST(VppUpsample, StrengthZeroIsNearestNeighbour) {
    std::mt19937 rng(6);
    picture in(kGrey, 37, 29), out(kGrey, 80, 13);
    in.fill(rng);
    rvcCUpsample u(0);
    int32_t zero = 0;
    ASSERT_EQ(u.SetParam(rvcCUpsample::kParamStrength, &zero), 0);
    ASSERT_EQ(u.Process(&in.d, &out.d), 0);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 80; ++x) {
            // Maps the output sample's centre into the input and cuts off the fraction. Column 79
            // gives 79.5 / (80 / 37) = 36.77, so 36, the last input column; row 0 gives 1.115, so
            // row 1.
            const int sx = static_cast<int>((x + 0.5) / (80.0 / 37)), sy = static_cast<int>((y + 0.5) / (13.0 / 29));
            ASSERT_EQ(out.at(0, x, y), in.at(0, sx, sy)) << x << "," << y;
        }
}

TEST(VppUpsample, UniformPicturesStayUniform) {
    for (int32_t format : {kGrey, ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_I420})
        for (uint8_t level : {uint8_t{0}, uint8_t{255}, uint8_t{77}})
            for (auto [w, h] : {std::pair{1920, 1080}, std::pair{333, 97}, std::pair{101, 57}, std::pair{17, 9}}) {
                // The outputs run from three times the input size down to 17 x 9, where some 38
                // input columns fall on each output column. Levels 0 and 255 sit on the byte's
                // limits, 77 between them.
                picture in(format, 640, 360), out(format, w, h);
                for (auto& m : in.mem) std::fill(m.begin(), m.end(), level);
                ASSERT_EQ(rvcCUpsample(0).Process(&in.d, &out.d), 0);
                const int bpp = bytes_per_pixel(format);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w * bpp; ++x) ASSERT_EQ(out.at(0, x, y), level) << w << "x" << h;
            }
}

TEST(VppUpsample, Refusals) {
    picture in(ns_util::VIDEOFMT_I420, 64, 64), out(ns_util::VIDEOFMT_I420, 32, 32),
        nv12(ns_util::VIDEOFMT_NV12, 64, 64), other(ns_util::VIDEOFMT_I444, 32, 32);
    // NV12 goes in as both source and destination, so the formats agree and the refusal is of the
    // format itself. The next call pairs two accepted formats that differ and gets another code.
    nv12.d.plane[0] = in.d.plane[0];
    rvcCUpsample u(0);
    EXPECT_EQ(u.Process(&nv12.d, &nv12.d), code(0xFE8CFFFF));
    EXPECT_EQ(u.Process(&in.d, &other.d), code(0xFEBAFFBB));
    out.d.width = 0;
    EXPECT_EQ(u.Process(&in.d, &out.d), code(0xFEBDFFBD));
    out.d.width = 32;
    out.d.cropWidth = 0;
    EXPECT_EQ(u.Process(&in.d, &out.d), code(0xFEBDFFBD));
    out.d.cropWidth = 32;
    in.d.cropX = 40;
    EXPECT_EQ(u.Process(&in.d, &out.d), code(0xFEBDFFBD));
    in.d.cropX = 0;
    // Rows shorter than the crop: the last would be read past its plane.
    const auto before = out.mem[0];
    for (int plane : {0, 1}) {
        picture short_rows(ns_util::VIDEOFMT_I420, 32, 32);
        // One byte short of a row: 31 for 32 luma samples, 15 for 16 chroma samples. The buffers
        // keep their full size, and the picture is refused as a source and as a destination.
        short_rows.d.stride[plane] = plane == 0 ? 31 : 15;
        EXPECT_EQ(u.Process(&short_rows.d, &in.d), code(0xFEBDFFBD)) << plane;
        EXPECT_EQ(u.Process(&out.d, &short_rows.d), code(0xFEBDFFBD)) << plane;
    }
    // The third plane is stepped by the second's stride: a narrower one would
    // be read past its end.
    picture narrow_third(ns_util::VIDEOFMT_I420, 32, 32);
    // 18 bytes would still hold a 16-sample row, so this refusal comes from the comparison with
    // the second plane's 19, not from the row length.
    narrow_third.d.stride[2] = narrow_third.d.stride[1] - 1;
    EXPECT_EQ(u.Process(&narrow_third.d, &in.d), code(0xFEBDFFBD));
    EXPECT_EQ(out.mem[0], before);
    EXPECT_EQ(u.SetParam(rvcCUpsample::kParamStrength, nullptr), code(0xFEDEFFBF));
    int32_t v = 0;
    EXPECT_EQ(u.SetParam(7, &v), code(0xFEC6FFBB));
}

TEST(VppUpsample, SmoothPicturesNearLibyuvBilinear) {
    for (auto [iw, ih, ow, oh] : {std::array{640, 360, 1920, 1080}, std::array{1920, 1080, 1366, 768},
                                  std::array{1280, 720, 1920, 1080}, std::array{720, 480, 1280, 720}}) {
        picture in(ns_util::VIDEOFMT_I420, iw, ih), ours(ns_util::VIDEOFMT_I420, ow, oh),
            theirs(ns_util::VIDEOFMT_I420, ow, oh);
        in.smooth();
        ASSERT_EQ(rvcCUpsample(0xFFFFFFFFu).Process(&in.d, &ours.d), 0);
        // Plane 2 is passed with stride[1], which is right because picture gives both chroma
        // planes one stride.
        libyuv::I420Scale(in.d.plane[0], static_cast<int>(in.d.stride[0]), in.d.plane[1], static_cast<int>(in.d.stride[1]),
                          in.d.plane[2], static_cast<int>(in.d.stride[1]), iw, ih, theirs.d.plane[0],
                          static_cast<int>(theirs.d.stride[0]), theirs.d.plane[1], static_cast<int>(theirs.d.stride[1]),
                          theirs.d.plane[2], static_cast<int>(theirs.d.stride[1]), ow, oh, libyuv::kFilterBilinear);
        for (int p = 0; p < 3; ++p) {
            const int w = p ? ow / 2 : ow, h = p ? oh / 2 : oh;
            int worst = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) worst = std::max(worst, std::abs(ours.at(p, x, y) - theirs.at(p, x, y)));
            EXPECT_LE(worst, 2) << iw << "x" << ih << " to " << ow << "x" << oh << " plane " << p;
        }
    }
}

TEST(VppUpsample, FactoryBuildsIt) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(5));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 5);
}

// Every form against the plain one; the SSE4.1 form has no row kernel, so it
// also holds the row-by-row horizontal pass (plain and AVX2) to the
// position-by-position one.
TEST(VppUpsample, VectorFormsGiveThePlainBytes) {
    std::mt19937 rng(8);
    namespace cf = ns_util::cpuflag;
    const uint32_t sse41_word = cf::sse2 | cf::sse3 | cf::ssse3 | cf::sse41;
    for (int32_t format : {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_RGB888})
        for (auto [iw, ih, ow, oh] :
             {std::array{320, 180, 481, 271}, std::array{640, 360, 213, 120}, std::array{99, 77, 100, 300},
              std::array{1280, 720, 1920, 1080}, std::array{37, 20, 300, 41}})
            for (uint32_t word : {0xFFFFFFFFu, sse41_word}) {
                picture in(format, iw, ih), plain(format, ow, oh), vector(format, ow, oh);
                in.fill(rng);
                rvcCUpsample p(0), v(word);
                ASSERT_EQ(p.Process(&in.d, &plain.d), 0);
                ASSERT_EQ(v.Process(&in.d, &vector.d), 0);
                // Whole buffers are compared, padding included. Both outputs start as zeros, so a
                // store past a row's end by just one form shows up as a difference.
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(plain.mem[i], vector.mem[i])
                        << format << " " << iw << " -> " << ow << " " << v.kernel_form();
            }
}

// One resampler kept across size and strength changes (its row windows and
// blocks are made once per geometry and must follow each change) gives the
// bytes of a new plain one each time, the picture pairs in an order that
// comes back to sizes it has seen.
TEST(VppUpsample, KeptResamplerFollowsEachChange) {
    std::mt19937 rng(9);
    struct step {
        int32_t iw, ih, ow, oh, percent;
    };
    // From step to step: the input size changes, it comes back, the strength alone drops to 60,
    // the output size alone changes, then output size and strength both return.
    const step steps[] = {{1280, 720, 1920, 1080, 100}, {640, 360, 1920, 1080, 100}, {1280, 720, 1920, 1080, 100},
                          {1280, 720, 1920, 1080, 60},  {1280, 720, 1600, 900, 60},  {1280, 720, 1920, 1080, 100}};
    rvcCUpsample kept(0xFFFFFFFFu);
    for (const step& s : steps) {
        picture in(ns_util::VIDEOFMT_I420, s.iw, s.ih), plain(ns_util::VIDEOFMT_I420, s.ow, s.oh),
            ours(ns_util::VIDEOFMT_I420, s.ow, s.oh);
        in.fill(rng);
        int32_t percent = s.percent;
        rvcCUpsample p(0);
        ASSERT_EQ(p.SetParam(rvcCUpsample::kParamStrength, &percent), 0);
        ASSERT_EQ(kept.SetParam(rvcCUpsample::kParamStrength, &percent), 0);
        ASSERT_EQ(p.Process(&in.d, &plain.d), 0);
        ASSERT_EQ(kept.Process(&in.d, &ours.d), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(plain.mem[i], ours.mem[i]) << s.iw << " -> " << s.ow << " at " << s.percent << " % plane " << i;
    }
}

// The row kernels of every form on one-tap filters (a single 16384 tap, the
// rest of the slot's taps 0): a pixel goes into the intermediate as 64 times
// itself and comes back unchanged; intermediates below 0 or above 255 x 64
// (a sharp edge's ringing) clamp to 0 and 255.
TEST(VppUpsample, OneTapFiltersThroughEveryPosition) {
    namespace up = ns_vpp::kernels::upsample;
    for (const auto& f : up::forms()) {
        SCOPED_TRACE(f.name);
        for (int32_t taps : {4, 8, 12}) {
            std::vector<int16_t> t(static_cast<size_t>(taps), 0);
            t[0] = 16384;
            for (int32_t channels : {1, 3, 4}) {
                // Two rows of one window; its first pixel's channels hold 0, 1, 200, 255.
                const int64_t ss = taps * channels;
                std::vector<uint8_t> src(static_cast<size_t>(2 * ss), 9);
                const uint8_t first[4] = {0, 1, 200, 255};
                for (int32_t c = 0; c < channels; ++c)
                    src[static_cast<size_t>(c)] = first[c], src[static_cast<size_t>(ss + c)] = first[3 - c];
                // Each row gets four slots whatever the channel count; a -7 still found in an
                // unused one shows that nothing was stored there.
                std::vector<int16_t> mid(2 * 4, -7);
                f.fn->horizontal[up::horizontal_slot(taps, channels)](src.data(), t.data(), mid.data(), 2, ss, 4,
                                                                      channels, taps);
                // The tap's 16384 is taken down by 256, leaving 64: 200 becomes 12800, and 255
                // becomes 16320, which fits in 16 bits.
                for (int32_t c = 0; c < channels; ++c) {
                    EXPECT_EQ(mid[static_cast<size_t>(c)], 64 * first[c])
                        << taps << " taps, " << channels << " channels";
                    EXPECT_EQ(mid[static_cast<size_t>(4 + c)], 64 * first[3 - c]) << taps << " taps, " << channels;
                }
                for (int32_t c = channels; c < 4; ++c)
                    EXPECT_EQ(mid[static_cast<size_t>(c)], -7) << "written past the pixel";
            }
            // Vertical: 16 samples of the first tap's row (the other rows hold anything).
            const int64_t stride = 16;
            std::vector<int16_t> rows(static_cast<size_t>(stride * taps), 12345);
            const int16_t values[16] = {
                0,     64, 128 * 64, 255 * 64, -1, -64,      -32768,       255 * 64 + 31, 255 * 64 + 32,
                32767, 31, 32,       95,       96, 100 * 64, 64 * 254 + 63};
            // Dividing by 64 rounds halves up, (v + 32) >> 6: 31 gives 0, 32 gives 1, 95 gives 1
            // and 96 gives 2. 255 x 64 + 32 would round to 256 and is held at 255, while -64 and
            // -32768 are held at 0.
            const uint8_t want[16] = {0, 1, 128, 255, 0, 0, 0, 255, 255, 255, 0, 1, 1, 2, 100, 255};
            std::copy(values, values + 16, rows.begin());
            uint8_t out[16];
            // Vertical kernels are indexed by tap count in fours: 4, 8 and 12 taps take entries 0,
            // 1 and 2.
            f.fn->vertical[taps / 4 - 1](rows.data(), t.data(), out, 16, stride, taps);
            EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(want, want + 16)) << taps << " taps";
        }
    }
}
