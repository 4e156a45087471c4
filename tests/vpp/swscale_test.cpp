// The converter and the bilinear scaler against libswscale with accurate
// rounding: I420 to BGRA on legal-range input and BGRA to I420, in both
// ranges, and 1080p shrunk on a smooth picture. Chroma (for BGRA input the
// colour) is flat over 16x16 tiles and only tile interiors are compared, so
// that the peer's chroma filters (which interpolate or pick where ours
// replicate or average a 2x2 block) see the same values.
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace ns_vpp;

namespace {

// Lets unique_ptr release the context on each exit, including the early return that a failing
// ASSERT makes.
struct sws_deleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using sws_ptr = std::unique_ptr<SwsContext, sws_deleter>;

// Builds a context whose source and destination share one range flag and one set of coefficients.
// The result is empty when sws_getContext fails, so each caller asserts it before scaling.
sws_ptr make_sws(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags, int full_range) {
    // The two full-chroma flags keep swscale from taking horizontal chroma shortcuts on the RGB
    // side, one when writing RGB and one when reading it; accurate rounding keeps its own error
    // small enough for a tolerance of 1.
    sws_ptr c(sws_getContext(sw, sh, sf, dw, dh, df, flags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                             nullptr, nullptr, nullptr));
    if (c) {
        const int* coef = sws_getCoefficients(SWS_CS_ITU601);
        // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
        // leaves the picture unadjusted, so only the matrix and the range take effect.
        sws_setColorspaceDetails(c.get(), coef, full_range, coef, full_range, 0, 1 << 16, 1 << 16);
    }
    return c;
}

// Both are multiples of 16, so whole tiles cover the picture: 20 across and 12 down.
constexpr int W = 320, H = 192;

struct i420_frame {
    std::vector<uint8_t> y, u, v;
    // Needs even dimensions, since each chroma plane is a quarter of the luma; 1366x768 gives
    // 683x384 chroma samples.
    i420_frame(int w, int h) : y(w * h), u(w * h / 4), v(w * h / 4) {}
};

// Legal-range I420: random luma, chroma flat over 16x16 picture tiles.
i420_frame legal_i420(std::mt19937& rng) {
    i420_frame f(W, H);
    // The distributions draw int because the standard does not allow uint8_t as their result type;
    // the draws fit a byte, so the casts lose nothing.
    std::uniform_int_distribution<int> luma(16, 235), chroma(16, 240);
    for (auto& b : f.y) b = static_cast<uint8_t>(luma(rng));
    std::vector<uint8_t> tu((W / 16) * (H / 16)), tv(tu.size());
    for (auto& b : tu) b = static_cast<uint8_t>(chroma(rng));
    for (auto& b : tv) b = static_cast<uint8_t>(chroma(rng));
    for (int r = 0; r < H / 2; ++r)
        for (int x = 0; x < W / 2; ++x) {
            // A 16-pixel tile spans 8 chroma samples, hence the divisions by 8: r = 9, x = 17
            // reads tile 1 * 20 + 2 = 22.
            f.u[r * W / 2 + x] = tu[(r / 8) * (W / 16) + x / 8];
            f.v[r * W / 2 + x] = tv[(r / 8) * (W / 16) + x / 8];
        }
    return f;
}

// Away from the tile edges (in picture pixels).
bool interior(int x, int y) { return x % 16 >= 3 && x % 16 <= 12 && y % 16 >= 3 && y % 16 <= 12; }

// The descriptor points into the frame's vectors and owns nothing, so the frame must outlive it
// and its vectors must not be resized meanwhile.
rvcVppPicDesc describe_i420(i420_frame& f, int w, int h) {
    rvcVppPicDesc d;
    d.plane[0] = f.y.data(), d.plane[1] = f.u.data(), d.plane[2] = f.v.data();
    d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
    d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    return d;
}

// Packed pixels need plane 0 alone, with the stride in bytes, four per pixel. As above, the buffer
// is borrowed.
rvcVppPicDesc describe_bgra(std::vector<uint8_t>& p, int w, int h) {
    rvcVppPicDesc d;
    d.plane[0] = p.data();
    d.stride[0] = 4 * w;
    d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_BGRA;
    return d;
}

}  // namespace

TEST(VppAgainstSwscale, I420ToBgraBothRanges) {
    std::mt19937 rng(31);
    i420_frame f = legal_i420(rng);
    // The same number selects the converter's colour mode and swscale's range flag, so the two
    // must agree that 0 is limited and 1 is full range.
    for (int mode : {0, 1}) {
        rvcCColorSpaceCvt c(0xFFFFFFFFu);
        ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
        std::vector<uint8_t> ours(W * H * 4), theirs(W * H * 4);
        rvcVppPicDesc in = describe_i420(f, W, H), out = describe_bgra(ours, W, H);
        ASSERT_EQ(c.Process(&in, &out), 0);
        sws_ptr s = make_sws(W, H, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_BGRA, SWS_POINT, mode);
        ASSERT_TRUE(s);
        const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
        const int src_stride[3] = {W, W / 2, W / 2};
        uint8_t* dst[1] = {theirs.data()};
        const int dst_stride[1] = {W * 4};
        sws_scale(s.get(), src, src_stride, 0, H, dst, dst_stride);
        int worst = 0;
        // Bytes promote to int before the subtraction, so differences keep their sign for abs.
        // Only the three colour bytes count; alpha is not compared.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (interior(x, y))
                    for (int k = 0; k < 3; ++k)
                        worst = std::max(worst, std::abs(ours[(y * W + x) * 4 + k] - theirs[(y * W + x) * 4 + k]));
        EXPECT_LE(worst, 1) << "colour mode " << mode;
    }
}

TEST(VppAgainstSwscale, BgraToI420BothRanges) {
    std::mt19937 rng(32);
    // Random colours, flat over 16x16 tiles.
    std::vector<uint8_t> bgra(W * H * 4);
    std::vector<uint8_t> tiles((W / 16) * (H / 16) * 3);
    for (auto& b : tiles) b = static_cast<uint8_t>(rng());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Three bytes per tile: x = 40, y = 20 lies in tile 1 * 20 + 2 = 22, which starts at
            // byte 66.
            const uint8_t* t = &tiles[((y / 16) * (W / 16) + x / 16) * 3];
            uint8_t* p = &bgra[(y * W + x) * 4];
            // Alpha changes from pixel to pixel while the colour stays flat, so a conversion that
            // let alpha leak into luma or chroma would show up as differences.
            p[0] = t[0], p[1] = t[1], p[2] = t[2], p[3] = static_cast<uint8_t>(rng());
        }
    for (int mode : {0, 1}) {
        rvcCColorSpaceCvt c(0xFFFFFFFFu);
        ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
        i420_frame ours(W, H), theirs(W, H);
        rvcVppPicDesc in = describe_bgra(bgra, W, H), out = describe_i420(ours, W, H);
        ASSERT_EQ(c.Process(&in, &out), 0);
        sws_ptr s = make_sws(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_YUV420P, SWS_POINT, mode);
        ASSERT_TRUE(s);
        const uint8_t* src[1] = {bgra.data()};
        const int src_stride[1] = {W * 4};
        uint8_t* dst[3] = {theirs.y.data(), theirs.u.data(), theirs.v.data()};
        const int dst_stride[3] = {W, W / 2, W / 2};
        sws_scale(s.get(), src, src_stride, 0, H, dst, dst_stride);
        int worst_y = 0, worst_c = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Luma depends on its own pixel alone, so it is compared everywhere, tile edges
                // included.
                worst_y = std::max(worst_y, std::abs(ours.y[y * W + x] - theirs.y[y * W + x]));
                // Even coordinates visit each chroma sample once, at the top-left pixel of its 2x2
                // block: x = 20, y = 6 gives i = 3 * 160 + 10 = 490.
                if (y % 2 == 0 && x % 2 == 0 && interior(x, y)) {
                    const int i = (y / 2) * (W / 2) + x / 2;
                    worst_c = std::max({worst_c, std::abs(ours.u[i] - theirs.u[i]), std::abs(ours.v[i] - theirs.v[i])});
                }
            }
        EXPECT_LE(worst_y, 1) << "colour mode " << mode;
        EXPECT_LE(worst_c, 1) << "colour mode " << mode;
    }
}

TEST(VppAgainstSwscale, ShrinkSmoothPictures) {
    constexpr int sw = 1920, sh = 1080;
    i420_frame in(sw, sh);
    // Stays within 38 .. 218, so the cast never wraps, and one wave takes roughly 358 columns or
    // 270 rows, so small differences in filter position or weight barely change a sample.
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) in.y[y * sw + x] = static_cast<uint8_t>(128 + 90 * std::sin(x / 57.0) * std::cos(y / 43.0));
    for (int y = 0; y < sh / 2; ++y)
        for (int x = 0; x < sw / 2; ++x) {
            in.u[y * sw / 2 + x] = static_cast<uint8_t>(128 + 60 * std::sin(x / 31.0 + y / 45.0));
            in.v[y * sw / 2 + x] = static_cast<uint8_t>(128 + 60 * std::cos(x / 39.0 - y / 33.0));
        }
    // The first size shrinks by exactly 1.5 both ways; the second has ratios of about 1.4056 and
    // 1.4063 and an odd chroma width of 683.
    for (auto [dw, dh] : {std::pair{1280, 720}, std::pair{1366, 768}}) {
        i420_frame ours(dw, dh), theirs(dw, dh);
        rvcCBilinear b(0xFFFFFFFFu);
        rvcVppPicDesc src = describe_i420(in, sw, sh), dst = describe_i420(ours, dw, dh);
        ASSERT_EQ(b.Process(&src, &dst), 0);
        // No colour conversion happens here, so make_sws with its range setup and RGB chroma flags
        // is not needed.
        sws_ptr s(sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND,
                                 nullptr, nullptr, nullptr));
        ASSERT_TRUE(s);
        const uint8_t* sp[3] = {in.y.data(), in.u.data(), in.v.data()};
        const int ss[3] = {sw, sw / 2, sw / 2};
        uint8_t* dp[3] = {theirs.y.data(), theirs.u.data(), theirs.v.data()};
        const int ds[3] = {dw, dw / 2, dw / 2};
        sws_scale(s.get(), sp, ss, 0, sh, dp, ds);
        // Walks the first plane's length, so both planes must be equally long, as two frames built
        // with the same dw and dh are.
        auto worst = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
            int m = 0;
            for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
            return m;
        };
        // Planes are compared whole, borders included, since this picture has no tile edges to
        // avoid.
        EXPECT_LE(worst(ours.y, theirs.y), 1) << dw << "x" << dh;
        EXPECT_LE(worst(ours.u, theirs.u), 1) << dw << "x" << dh;
        EXPECT_LE(worst(ours.v, theirs.v), 1) << dw << "x" << dh;
    }
}
