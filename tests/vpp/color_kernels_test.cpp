// The reference converters of the colour family: the known answers of the
// YUV-to-RGB arithmetic and the layouts, and agreement with libyuv.
#include "vpp/color_kernels.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp::kernels;

namespace {

const color::table& ref() { return *color::forms()[0].fn; }

// An I420 picture with strides wider than its rows (the gaps carry a guard
// value that no converter may change).
struct i420 {
    int w, h;
    int64_t ys, cs;
    std::vector<uint8_t> y, u, v;
    i420(int width, int height, int pad = 3)
        : w(width), h(height), ys(width + pad), cs(width / 2 + pad), y(ys * height, 0xEE), u(cs * (height / 2), 0xEE),
          v(cs * (height / 2), 0xEE) {}
    void fill(std::mt19937& rng, int lo = 0, int hi = 255) {
        std::uniform_int_distribution<int> d(lo, hi);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) y[r * ys + x] = static_cast<uint8_t>(d(rng));
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x) {
                u[r * cs + x] = static_cast<uint8_t>(d(rng));
                v[r * cs + x] = static_cast<uint8_t>(d(rng));
            }
    }
    bool same_planes(const i420& o) const {
        for (int r = 0; r < h; ++r)
            if (!std::equal(&y[r * ys], &y[r * ys] + w, &o.y[r * o.ys])) return false;
        for (int r = 0; r < h / 2; ++r)
            if (!std::equal(&u[r * cs], &u[r * cs] + w / 2, &o.u[r * o.cs]) ||
                !std::equal(&v[r * cs], &v[r * cs] + w / 2, &o.v[r * o.cs]))
                return false;
        return true;
    }
};

// Converts one 2x2 block of constant Y, U, V to `format` in `mode`; answers the first pixel's bytes.
std::vector<uint8_t> convert_block(int format, int mode, uint8_t yv, uint8_t uv, uint8_t vv) {
    uint8_t y[4] = {yv, yv, yv, yv}, u = uv, v = vv;
    std::vector<uint8_t> out(2 * 2 * 4, 0x55);
    const int idx = color::i420_to_rgb_index(format, mode);
    ref().i420_to_rgb[idx](out.data(), 8, y, &u, &v, 2, 2, 2, 1);
    return out;
}

}  // namespace

TEST(VppColorKernels, InverseArithmeticKnownAnswers) {
    struct kat {
        int mode, y, u, v, r, g, b;
    };
    const kat cases[] = {
        {1, 0, 128, 128, 0, 0, 0},     {1, 255, 128, 128, 255, 255, 255}, {1, 128, 128, 255, 255, 38, 128},
        {1, 0, 0, 128, 0, 44, 0},      {0, 16, 128, 128, 0, 0, 0},        {0, 235, 128, 128, 255, 255, 255},
        {0, 0, 128, 128, 0, 0, 0},
    };
    for (const kat& k : cases) {
        // BGRA output: B, G, R, 0.
        auto p = convert_block(5, k.mode, static_cast<uint8_t>(k.y), static_cast<uint8_t>(k.u),
                               static_cast<uint8_t>(k.v));
        SCOPED_TRACE(testing::Message() << "mode " << k.mode << " yuv " << k.y << "," << k.u << "," << k.v);
        EXPECT_EQ(p[2], k.r);
        EXPECT_EQ(p[1], k.g);
        EXPECT_EQ(p[0], k.b);
        EXPECT_EQ(p[3], 0);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], p[i % 4]) << "2x2 block not constant at byte " << i;
    }
}

TEST(VppColorKernels, PackedLayoutsOfEveryFormat) {
    // Mode 1, Y=128 U=128 V=255: R 255, G 38, B 128.
    struct layout {
        int format;
        std::vector<uint8_t> bytes;
    };
    const layout layouts[] = {
        {9, {255, 38, 128}},
        {4, {128, 38, 255}},
        {10, {255, 38, 128, 0}},
        {5, {128, 38, 255, 0}},
        {6, {0, 255, 38, 128}},
        {11, {0, 128, 38, 255}},
    };
    const uint8_t r = 255, g = 38, b = 128;
    auto word = [](const std::vector<uint8_t>& p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); };
    // 16-bit words, little-endian, each field the top bits of its channel.
    struct w16 {
        int format;
        uint32_t expected;
    };
    const w16 words[] = {
        {12, (r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8)}, {7, (r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11)},
        {8, (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10)},  {1, (b >> 3) | ((g >> 2) << 5) | ((r >> 3) << 11)},
        {2, (b >> 3) | ((g >> 3) << 5) | ((r >> 3) << 10)},  {3, (b >> 4) | ((g >> 4) << 4) | ((r >> 4) << 8)},
    };
    for (const w16& w : words) EXPECT_EQ(word(convert_block(w.format, 1, 128, 128, 255)), w.expected) << w.format;
    for (const layout& l : layouts) {
        auto p = convert_block(l.format, 1, 128, 128, 255);
        for (size_t k = 0; k < l.bytes.size(); ++k) EXPECT_EQ(p[k], l.bytes[k]) << "format " << l.format;
    }
    // Mode 0 white to RGB565 is all ones; to RGBA4444 the alpha nibble stays 0.
    EXPECT_EQ(word(convert_block(7, 0, 235, 128, 128)), 0xFFFFu);
    EXPECT_EQ(word(convert_block(12, 0, 235, 128, 128)), 0x0FFFu);
    EXPECT_EQ(color::i420_to_rgb_index(13, 1), -1);
    EXPECT_EQ(color::i420_to_rgb_index(5, 2), -1);
}

TEST(VppColorKernels, RowsOutsideTheRegionStayUntouched) {
    std::mt19937 rng(1);
    for (int w : {2, 6, 18}) {
        i420 src(w, 4);
        src.fill(rng);
        const int64_t stride = w * 4 + 5;
        std::vector<uint8_t> dst(stride * 4, 0x77);
        ref().i420_to_rgb[color::i420_to_rgb_index(5, 1)](dst.data(), stride, src.y.data(), src.u.data(),
                                                           src.v.data(), w, 4, src.ys, src.cs);
        for (int row = 0; row < 4; ++row) {
            for (int x = 0; x < w; ++x) EXPECT_EQ(dst[row * stride + 4 * x + 3], 0);
            for (int64_t x = w * 4; x < stride; ++x) EXPECT_EQ(dst[row * stride + x], 0x77);
        }
    }
}

// libyuv's ARGB is B, G, R, A in memory (our BGRA), its ABGR our RGBA.
// I420ToARGB is BT.601 limited range (mode 0), J420ToARGB full range (mode 1).
// The inverse conversion stays within 1 of libyuv in full range and within 2 in
// limited range.
TEST(VppColorKernels, AgreesWithLibyuvOnI420ToRgb) {
    std::mt19937 rng(7);
    const int w = 64, h = 32;
    struct peer {
        int format, mode;
        decltype(&libyuv::I420ToARGB) fn;
    };
    const peer peers[] = {{5, 0, libyuv::I420ToARGB}, {5, 1, libyuv::J420ToARGB},
                          {10, 0, libyuv::I420ToABGR}, {10, 1, libyuv::J420ToABGR}};
    for (const peer& p : peers) {
        for (bool grey : {true, false}) {
            i420 src(w, h);
            src.fill(rng, p.mode == 0 ? 16 : 0, p.mode == 0 ? 235 : 255);
            if (grey) {
                std::fill(src.u.begin(), src.u.end(), 128);
                std::fill(src.v.begin(), src.v.end(), 128);
            }
            std::vector<uint8_t> ours(w * 4 * h), theirs(w * 4 * h);
            ref().i420_to_rgb[color::i420_to_rgb_index(p.format, p.mode)](
                ours.data(), w * 4, src.y.data(), src.u.data(), src.v.data(), w, h, src.ys, src.cs);
            p.fn(src.y.data(), static_cast<int>(src.ys), src.u.data(), static_cast<int>(src.cs), src.v.data(),
                 static_cast<int>(src.cs), theirs.data(), w * 4, w, h);
            int worst = 0;
            for (int i = 0; i < w * h * 4; ++i)
                if (i % 4 != 3) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
            SCOPED_TRACE(testing::Message() << "format " << p.format << " mode " << p.mode << " grey " << grey);
            // Full range: grey exact, colour within 1. Limited range: libyuv scales
            // luma by its own 6-bit fixed point, so results differ by up to 2.
            const int allowed = p.mode == 1 ? (grey ? 0 : 1) : 2;
            EXPECT_LE(worst, allowed);
        }
    }
}

TEST(VppColorKernels, LayoutRepacksMatchLibyuvExactly) {
    std::mt19937 rng(3);
    for (int w : {2, 6, 34, 130}) {
        const int h = 6;
        SCOPED_TRACE(w);
        i420 src(w, h);
        src.fill(rng);
        const int ps = 2 * w + 2;
        // I420 -> YUY2 / UYVY.
        struct to422 {
            int entry;
            decltype(&libyuv::I420ToYUY2) peer;
        };
        for (const to422& t : {to422{0, libyuv::I420ToYUY2}, to422{2, libyuv::I420ToUYVY}}) {
            std::vector<uint8_t> ours(ps * h, 0), theirs(ps * h, 0);
            ref().i420_to_yuv422[t.entry](ours.data(), ps, src.y.data(), src.u.data(), src.v.data(), w, h, src.ys,
                                          src.cs);
            t.peer(src.y.data(), int(src.ys), src.u.data(), int(src.cs), src.v.data(), int(src.cs), theirs.data(), ps,
                   w, h);
            EXPECT_EQ(ours, theirs) << "entry " << 45 + t.entry;
            // ... and back: YUY2 / UYVY -> I420 against libyuv and against the start.
            i420 back(w, h), peer(w, h);
            ref().yuv422_to_i420[t.entry](ours.data(), ps, back.y.data(), back.u.data(), back.v.data(), w, h, back.ys,
                                          back.cs);
            (t.entry == 0 ? libyuv::YUY2ToI420 : libyuv::UYVYToI420)(ours.data(), ps, peer.y.data(), int(peer.ys),
                                                                     peer.u.data(), int(peer.cs), peer.v.data(),
                                                                     int(peer.cs), w, h);
            EXPECT_TRUE(back.same_planes(peer));
            EXPECT_TRUE(back.same_planes(src));
            EXPECT_EQ(back.y, peer.y);  // gaps untouched (guard bytes equal)
        }
        // Random packed 4:2:2 (rows differ): chroma means against libyuv.
        std::vector<uint8_t> packed(ps * h);
        for (auto& b : packed) b = static_cast<uint8_t>(rng());
        for (int entry : {0, 2}) {
            i420 ours(w, h), theirs(w, h);
            ref().yuv422_to_i420[entry](packed.data(), ps, ours.y.data(), ours.u.data(), ours.v.data(), w, h, ours.ys,
                                        ours.cs);
            (entry == 0 ? libyuv::YUY2ToI420 : libyuv::UYVYToI420)(packed.data(), ps, theirs.y.data(),
                                                                   int(theirs.ys), theirs.u.data(), int(theirs.cs),
                                                                   theirs.v.data(), int(theirs.cs), w, h);
            EXPECT_TRUE(ours.same_planes(theirs)) << "entry " << 42 + entry;
        }
        // NV12 / NV21 chroma, both ways (the luma plane is the caller's copy).
        const int64_t ns = w + 1;
        for (int nv21 : {0, 1}) {
            std::vector<uint8_t> uv(ns * (h / 2), 0x33), peer_uv(ns * (h / 2), 0x33), peer_y(w * h);
            ref().semiplanar[2 + nv21](uv.data() + nv21, uv.data() + 1 - nv21, src.u.data(), src.v.data(), w / 2,
                                       h / 2, ns, src.cs, 1);
            (nv21 ? libyuv::I420ToNV21 : libyuv::I420ToNV12)(src.y.data(), int(src.ys), src.u.data(), int(src.cs),
                                                              src.v.data(), int(src.cs), peer_y.data(), w,
                                                              peer_uv.data(), int(ns), w, h);
            EXPECT_EQ(uv, peer_uv) << "interleave nv21=" << nv21;
            i420 back(w, h), peer(w, h);
            ref().semiplanar[nv21](back.u.data(), back.v.data(), uv.data() + nv21, uv.data() + 1 - nv21, w / 2,
                                   h / 2, back.cs, ns, 0);
            (nv21 ? libyuv::NV21ToI420 : libyuv::NV12ToI420)(peer_y.data(), w, uv.data(), int(ns), peer.y.data(),
                                                             int(peer.ys), peer.u.data(), int(peer.cs), peer.v.data(),
                                                             int(peer.cs), w, h);
            EXPECT_EQ(back.u, peer.u);
            EXPECT_EQ(back.v, peer.v);
            EXPECT_EQ(back.u, src.u);
            EXPECT_EQ(back.v, src.v);
        }
        // I444 -> I420 chroma: the 2x2 box mean.
        std::vector<uint8_t> y444(w * h), u444(w * h), v444(w * h);
        for (auto* p : {&y444, &u444, &v444})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
        i420 ours(w, h), theirs(w, h);
        ref().average2x2(u444.data(), w, ours.u.data(), ours.cs, w / 2, h / 2);
        ref().average2x2(v444.data(), w, ours.v.data(), ours.cs, w / 2, h / 2);
        for (int r = 0; r < h; ++r) std::copy_n(&y444[r * w], w, &ours.y[r * ours.ys]);
        libyuv::I444ToI420(y444.data(), w, u444.data(), w, v444.data(), w, theirs.y.data(), int(theirs.ys),
                           theirs.u.data(), int(theirs.cs), theirs.v.data(), int(theirs.cs), w, h);
        EXPECT_TRUE(ours.same_planes(theirs)) << "I444 to I420";
    }
}

TEST(VppColorKernels, ChromaMeansAndByteOrders) {
    // YUY2 2x2: U = (U0 + U1 + 1) >> 1, rounded half up.
    struct mean {
        uint8_t a, b, want;
    };
    for (const mean& m : {mean{0, 1, 1}, mean{254, 255, 255}, mean{0, 255, 128}}) {
        uint8_t packed[8] = {10, m.a, 11, m.b, 12, m.b, 13, m.a};
        uint8_t y[4], u, v;
        ref().yuv422_to_i420[0](packed, 4, y, &u, &v, 2, 2, 2, 1);
        EXPECT_EQ(u, m.want);
        EXPECT_EQ(v, m.want);
        EXPECT_EQ(y[0], 10);
        EXPECT_EQ(y[3], 13);
    }
    // YVYU carries V first; NV21 carries V first.
    uint8_t yvyu[8] = {1, 200, 2, 50, 3, 200, 4, 50}, y[4], u, v;
    ref().yuv422_to_i420[1](yvyu, 4, y, &u, &v, 2, 2, 2, 1);
    EXPECT_EQ(u, 50);
    EXPECT_EQ(v, 200);
    uint8_t nv21[2] = {9, 7};
    ref().semiplanar[1](&u, &v, nv21 + 1, nv21, 1, 1, 1, 2, 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(u, 7);
    // The 2x2 box: 1, 2, 3, 4 gives 3; 1, 0, 0, 0 gives 0; 255, 255, 255, 254 gives 255.
    struct box {
        uint8_t s[4], want;
    };
    for (const box& b : {box{{1, 2, 3, 4}, 3}, box{{1, 0, 0, 0}, 0}, box{{255, 255, 255, 254}, 255}}) {
        uint8_t out = 0;
        ref().average2x2(b.s, 2, &out, 1, 1, 1);
        EXPECT_EQ(out, b.want);
    }
}

// The forward arithmetic on the blocks whose answers the converter's
// conventions fix, in every source layout that can carry them.
TEST(VppColorKernels, ForwardKnownAnswers) {
    struct block {
        int mode;
        uint8_t r, g, b;
        uint8_t y, u, v;
    };
    const block blocks[] = {
        {1, 0, 0, 255, 29, 255, 107},   {1, 255, 0, 0, 77, 85, 255},    {1, 0, 255, 0, 149, 43, 21},
        {1, 255, 255, 255, 255, 128, 128}, {1, 0, 0, 0, 0, 128, 128},   {1, 128, 128, 128, 128, 128, 128},
        {0, 255, 255, 255, 235, 128, 128}, {0, 0, 0, 0, 16, 128, 128},  {0, 0, 0, 255, 41, 240, 110},
        {0, 255, 0, 0, 82, 90, 240},    {0, 0, 255, 0, 144, 54, 34},
    };
    // 32-bit layouts with an alpha byte that must not matter.
    struct layout {
        int32_t code;
        int r, g, b, bpp;
    };
    const layout layouts[] = {{9, 0, 1, 2, 3}, {4, 2, 1, 0, 3}, {10, 0, 1, 2, 4}, {5, 2, 1, 0, 4}, {6, 1, 2, 3, 4}, {11, 3, 2, 1, 4}};
    for (const auto& f : color::forms())
        for (const block& k : blocks)
            for (const layout& l : layouts) {
                // A 16x2 picture so that the vector steps run too.
                std::vector<uint8_t> src(16 * 2 * l.bpp, 0x5A), y(32), u(8), v(8);
                for (int p = 0; p < 32; ++p) {
                    src[p * l.bpp + l.r] = k.r;
                    src[p * l.bpp + l.g] = k.g;
                    src[p * l.bpp + l.b] = k.b;
                }
                f.fn->rgb_to_i420[color::rgb_to_i420_index(l.code, k.mode)](src.data(), 16 * l.bpp, y.data(), u.data(),
                                                                            v.data(), 16, 2, 16, 8);
                for (uint8_t s : y) ASSERT_EQ(s, k.y) << f.name << " format " << l.code << " mode " << k.mode;
                for (uint8_t s : u) ASSERT_EQ(s, k.u) << f.name << " format " << l.code << " mode " << k.mode;
                for (uint8_t s : v) ASSERT_EQ(s, k.v) << f.name << " format " << l.code << " mode " << k.mode;
            }
    // Narrow fields widen by shifting: every bit set in RGB565 is not white.
    struct narrow {
        int32_t code;
        uint16_t word;
        int mode;
        uint8_t y, u, v;
    };
    for (const narrow n : {narrow{7, 0xFFFF, 1, 250, 127, 126}, narrow{7, 0xFFFF, 0, 231, 127, 127},
                           narrow{3, 0x0FFF, 1, 240, 128, 128}, narrow{3, 0xFFFF, 0, 222, 128, 128},
                           narrow{12, 0x0FFF, 1, 240, 128, 128}, narrow{12, 0xFFFF, 0, 222, 128, 128}}) {
        const uint8_t px[8] = {static_cast<uint8_t>(n.word), static_cast<uint8_t>(n.word >> 8),
                               static_cast<uint8_t>(n.word), static_cast<uint8_t>(n.word >> 8),
                               static_cast<uint8_t>(n.word), static_cast<uint8_t>(n.word >> 8),
                               static_cast<uint8_t>(n.word), static_cast<uint8_t>(n.word >> 8)};
        uint8_t y[4], u, v;
        ref().rgb_to_i420[color::rgb_to_i420_index(n.code, n.mode)](const_cast<uint8_t*>(px), 4, y, &u, &v, 2, 2, 2, 1);
        EXPECT_EQ(y[0], n.y) << n.code << " mode " << n.mode;
        EXPECT_EQ(y[3], n.y);
        EXPECT_EQ(u, n.u) << n.code << " mode " << n.mode;
        EXPECT_EQ(v, n.v) << n.code << " mode " << n.mode;
    }
}

// BGRA (libyuv's ARGB) into I420: limited range against ARGBToI420 (luma
// exact, chroma within 1: libyuv rounds the block mean first), full range
// against ARGBToJ420 (its coefficients are halved, so within 1).
TEST(VppColorKernels, RgbToI420AgreesWithLibyuv) {
    constexpr int w = 66, h = 34;
    std::mt19937 rng(9);
    std::vector<uint8_t> bgra(w * h * 4);
    for (auto& b : bgra) b = static_cast<uint8_t>(rng());
    for (const auto& f : color::forms())
        for (int mode : {0, 1}) {
            std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4), py(w * h), pu(w * h / 4), pv(w * h / 4);
            f.fn->rgb_to_i420[color::rgb_to_i420_index(5, mode)](bgra.data(), w * 4, y.data(), u.data(), v.data(), w,
                                                                 h, w, w / 2);
            (mode == 0 ? libyuv::ARGBToI420 : libyuv::ARGBToJ420)(bgra.data(), w * 4, py.data(), w, pu.data(), w / 2,
                                                                  pv.data(), w / 2, w, h);
            auto worst = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
                int m = 0;
                for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
                return m;
            };
            EXPECT_LE(worst(y, py), mode == 0 ? 0 : 1) << f.name << " mode " << mode;
            EXPECT_LE(worst(u, pu), 1) << f.name << " mode " << mode;
            EXPECT_LE(worst(v, pv), 1) << f.name << " mode " << mode;
        }
}

// The 32-bit formats to xYUV and to I444 in every form: a uniform colour
// gives the block answers of its colour mode in Y, U and V (I444's
// per-pixel chroma rounds to the same values for a uniform block), whatever
// the alpha bytes hold, and the x plane repeats each pixel's alpha byte
// (byte 3 of RGBA and BGRA, byte 0 of ARGB and ABGR). Width 18 runs the
// vector steps and the two-pixel tail.
TEST(VppColorKernels, XyuvAndI444InEveryForm) {
    struct colour {
        int mode;
        uint8_t r, g, b;
        uint8_t y, u, v;
    };
    const colour colours[] = {
        {1, 0, 0, 255, 29, 255, 107}, {0, 0, 0, 255, 41, 240, 110},      {1, 255, 0, 0, 77, 85, 255},
        {0, 0, 255, 0, 144, 54, 34},  {1, 255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 16, 128, 128},
    };
    struct layout {
        int32_t code;
        int r, g, b, a;
    };
    const layout layouts[] = {{10, 0, 1, 2, 3}, {5, 2, 1, 0, 3}, {6, 1, 2, 3, 0}, {11, 3, 2, 1, 0}};
    constexpr int w = 18, h = 2, ys = 20, cs = 11;
    for (const auto& f : color::forms())
        for (const colour& k : colours)
            for (const layout& l : layouts) {
                std::vector<uint8_t> src(w * h * 4);
                for (int p = 0; p < w * h; ++p) {
                    src[4 * p + l.r] = k.r;
                    src[4 * p + l.g] = k.g;
                    src[4 * p + l.b] = k.b;
                    src[4 * p + l.a] = static_cast<uint8_t>(p == 1 ? 255 : p * 37);
                }
                std::vector<uint8_t> x(ys * h, 0xEE), y(ys * h, 0xEE), u(cs, 0xEE), v(cs, 0xEE);
                f.fn->rgb_to_xyuv[color::rgb_to_xyuv_index(l.code, k.mode)](src.data(), 4 * w, x.data(), y.data(),
                                                                            u.data(), v.data(), w, h, ys, cs);
                const std::string at =
                    std::string(f.name) + " format " + std::to_string(l.code) + " mode " + std::to_string(k.mode);
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < ys; ++c) {
                        const bool inside = c < w;
                        ASSERT_EQ(x[r * ys + c], inside ? src[4 * (r * w + c) + l.a] : 0xEE) << at << " x plane";
                        ASSERT_EQ(y[r * ys + c], inside ? k.y : 0xEE) << at << " xYUV luma";
                    }
                for (int c = 0; c < cs; ++c) {
                    ASSERT_EQ(u[c], c < w / 2 ? k.u : 0xEE) << at << " xYUV U";
                    ASSERT_EQ(v[c], c < w / 2 ? k.v : 0xEE) << at << " xYUV V";
                }
                std::vector<uint8_t> fy(ys * h, 0xEE), fu(ys * h, 0xEE), fv(ys * h, 0xEE);
                f.fn->rgb_to_i444[color::rgb_to_i444_index(l.code, k.mode)](src.data(), 4 * w, fy.data(), fu.data(),
                                                                            fv.data(), w, h, ys, ys);
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < ys; ++c) {
                        const bool inside = c < w;
                        ASSERT_EQ(fy[r * ys + c], inside ? k.y : 0xEE) << at << " I444 luma";
                        ASSERT_EQ(fu[r * ys + c], inside ? k.u : 0xEE) << at << " I444 U";
                        ASSERT_EQ(fv[r * ys + c], inside ? k.v : 0xEE) << at << " I444 V";
                    }
            }
}

// RGB to I444: chroma per pixel with the rounding term of 128 before the
// shift by 8; mode 1 saturates only where the sum reaches 32768.
TEST(VppColorKernels, I444ChromaPerPixel) {
    // BGRA: blue, red, green, white.
    uint8_t px[16] = {255, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0};
    uint8_t y[4], u[4], v[4];
    ref().rgb_to_i444[color::rgb_to_i444_index(5, 1)](px, 16, y, u, v, 4, 1, 4, 4);
    EXPECT_EQ(u[0], 255);  // 128 + 128.5 saturates
    EXPECT_EQ(v[1], 255);
    EXPECT_EQ(y[2], 149);
    EXPECT_EQ(u[3], 128);
    EXPECT_EQ(v[3], 128);
    ref().rgb_to_i444[color::rgb_to_i444_index(5, 0)](px, 16, y, u, v, 4, 1, 4, 4);
    EXPECT_EQ(u[0], 240);
    EXPECT_EQ(v[1], 240);
    EXPECT_EQ(y[3], 235);
    EXPECT_EQ(color::rgb_to_i444_index(9, 0), -1);  // 24-bit sources have no I444 entry
}

// Entry 52 exchanges every byte pair as libyuv's SwapUVPlane does; twice
// restores the plane.
TEST(VppColorKernels, PairSwapMatchesLibyuvAndRestores) {
    std::mt19937 rng(52);
    for (int32_t w : {2, 14, 16, 38}) {
        const int32_t rows = 5, stride = w + 6;
        std::vector<uint8_t> src(static_cast<size_t>(stride * rows)), dst(src.size(), 0xAA), back(src.size(), 0xAA),
            oracle(src.size(), 0xAA);
        for (auto& v : src) v = static_cast<uint8_t>(rng());
        ref().swap_pairs(dst.data(), stride, w, rows, src.data(), stride);
        libyuv::SwapUVPlane(src.data(), stride, oracle.data(), stride, w / 2, rows);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t x = 0; x < stride; ++x)
                ASSERT_EQ(dst[r * stride + x], x < w ? oracle[r * stride + x] : 0xAA) << w << " " << r << " " << x;
        ref().swap_pairs(back.data(), stride, w, rows, dst.data(), stride);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t x = 0; x < w; ++x) ASSERT_EQ(back[r * stride + x], src[r * stride + x]);
    }
}

// I420 to the 24- and 32-bit packed formats in every form (the SSE2 forms
// serve colour mode 1): known answers of both colour modes on a uniform
// picture, every pixel in its format's byte order, the A byte 0, and nothing
// written past a row's width x bytes per pixel. Widths 2..6 take only
// two-pixel steps, 8..18 a vector step and a tail.
TEST(VppColorKernels, I420ToPackedRgbKnownAnswersInEveryForm) {
    struct answer {
        int mode;
        uint8_t y, u, v, r, g, b;
    };
    const answer answers[] = {
        {1, 0, 128, 128, 0, 0, 0}, {1, 255, 128, 128, 255, 255, 255}, {1, 128, 128, 255, 255, 38, 128},
        {1, 0, 0, 128, 0, 44, 0},  {0, 16, 128, 128, 0, 0, 0},        {0, 235, 128, 128, 255, 255, 255},
        {0, 0, 128, 128, 0, 0, 0}, {1, 100, 60, 200, 201, 72, 0},
    };
    struct layout {
        int format, bpp, r, g, b, zero;  // byte positions; zero -1 for 24-bit
    };
    const layout layouts[] = {{9, 3, 0, 1, 2, -1}, {4, 3, 2, 1, 0, -1}, {10, 4, 0, 1, 2, 3},
                              {5, 4, 2, 1, 0, 3},  {6, 4, 1, 2, 3, 0},  {11, 4, 3, 2, 1, 0}};
    for (const auto& form : color::forms())
        for (const answer& a : answers)
            for (const layout& l : layouts)
                for (int w : {2, 4, 6, 8, 10, 14, 16, 18}) {
                    SCOPED_TRACE(std::string(form.name) + " format " + std::to_string(l.format) + " mode " +
                                 std::to_string(a.mode) + " Y " + std::to_string(a.y) + " width " + std::to_string(w));
                    const int h = 4;
                    i420 src(w, h);
                    std::fill(src.y.begin(), src.y.end(), a.y);
                    std::fill(src.u.begin(), src.u.end(), a.u);
                    std::fill(src.v.begin(), src.v.end(), a.v);
                    const int64_t stride = int64_t{w} * l.bpp + 5;
                    std::vector<uint8_t> out(stride * h, 0x5A);
                    form.fn->i420_to_rgb[color::i420_to_rgb_index(l.format, a.mode)](
                        out.data(), stride, src.y.data(), src.u.data(), src.v.data(), w, h, src.ys, src.cs);
                    for (int r = 0; r < h; ++r) {
                        const uint8_t* row = &out[r * stride];
                        for (int x = 0; x < w; ++x) {
                            const uint8_t* px = row + x * l.bpp;
                            ASSERT_EQ(px[l.r], a.r) << "row " << r << " pixel " << x;
                            ASSERT_EQ(px[l.g], a.g) << "row " << r << " pixel " << x;
                            ASSERT_EQ(px[l.b], a.b) << "row " << r << " pixel " << x;
                            if (l.zero >= 0) {
                                ASSERT_EQ(px[l.zero], 0) << "row " << r << " pixel " << x;
                            }
                        }
                        for (int64_t k = int64_t{w} * l.bpp; k < stride; ++k)
                            ASSERT_EQ(row[k], 0x5A) << "row " << r << " byte " << k;
                    }
                }
}

// The semi-planar chroma slots in every form: NV12 (U first in each pair)
// and NV21 (V first) split and interleave with the pointers the converter
// passes, against the pairs written out here. The vector forms serve their
// own slot whatever the direction flag says, so they are called with the
// flag reversed; the plain routine takes it as given. Bytes between rows stay.
TEST(VppColorKernels, SemiplanarSlotsKeepTheirPairOrderInEveryForm) {
    std::mt19937 rng(48);
    for (const auto& form : color::forms()) {
        const bool plain = std::string(form.name) == "ref";
        for (int slot = 0; slot < 4; ++slot) {
            const bool split = slot < 2, v_first = slot % 2 == 1;
            for (int count : {1, 3, 5, 9, 15, 16, 17, 31, 33, 63, 65, 130}) {
                SCOPED_TRACE(std::string(form.name) + " slot " + std::to_string(48 + slot) + " pairs " +
                             std::to_string(count));
                const int rows = 3;
                const int64_t ns = 2 * int64_t{count} + 5, ps = count + 3;
                std::vector<uint8_t> inter(ns * rows), u(ps * rows), v(ps * rows);
                for (auto* p : {&inter, &u, &v})
                    for (auto& b : *p) b = static_cast<uint8_t>(rng());
                const std::vector<uint8_t> inter0 = inter, u0 = u, v0 = v;
                uint8_t* first = inter.data() + (v_first ? 1 : 0);   // the U side
                uint8_t* second = inter.data() + (v_first ? 0 : 1);  // the V side
                const int32_t flag = split ? 0 : 1;
                const int32_t passed = plain ? flag : 1 - flag;
                if (split)
                    form.fn->semiplanar[slot](u.data(), v.data(), first, second, count, rows, ps, ns, passed);
                else
                    form.fn->semiplanar[slot](first, second, u.data(), v.data(), count, rows, ns, ps, passed);
                for (int r = 0; r < rows; ++r) {
                    for (int m = 0; m < count; ++m) {
                        const uint8_t even = (split ? inter0 : inter)[r * ns + 2 * m];
                        const uint8_t odd = (split ? inter0 : inter)[r * ns + 2 * m + 1];
                        const uint8_t want_u = (split ? u : u0)[r * ps + m], want_v = (split ? v : v0)[r * ps + m];
                        ASSERT_EQ(v_first ? odd : even, want_u) << "row " << r << " pair " << m;
                        ASSERT_EQ(v_first ? even : odd, want_v) << "row " << r << " pair " << m;
                    }
                    for (int64_t k = 2 * int64_t{count}; k < ns; ++k) ASSERT_EQ(inter[r * ns + k], inter0[r * ns + k]);
                    for (int64_t k = count; k < ps; ++k) {
                        ASSERT_EQ(u[r * ps + k], u0[r * ps + k]);
                        ASSERT_EQ(v[r * ps + k], v0[r * ps + k]);
                    }
                }
                if (split) {
                    EXPECT_EQ(inter, inter0) << "the interleaved source is read only";
                }
            }
        }
    }
}
