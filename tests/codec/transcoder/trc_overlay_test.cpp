// Overlays: the three kinds composited into the output (against a
// composite made here from ffmpeg's decode of the input with the blend
// (F a + G (256 - a) + 128) >> 8), the composition-map words, and the
// refusals of SetOverlays.
#include <gtest/gtest.h>

#include <cmath>

#include "codec/avc/transcoder/trc_overlay.h"
#include "tests/codec/transcoder/trc_support.h"

namespace {

using namespace ns_avc;

// An overlay picture of w x h samples with a pattern and an alpha ramp.
struct OverlayPicture {
    trc_test::Picture pic;
    std::vector<uint8_t> alpha;
    ns_util::rvcVppPicDesc desc;
    OverlayPicture(int w, int h, int seed, bool withAlpha, int mbX, int mbY) {
        pic = trc_test::Picture::Make(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pic.y()[size_t(y) * w + x] = uint8_t(40 + ((x * 3 + y * 5 + seed * 37) % 180));
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                pic.u()[size_t(y) * cw + x] = uint8_t(60 + ((x * 7 + seed * 11) % 120));
                pic.v()[size_t(y) * cw + x] = uint8_t(200 - ((y * 5 + seed * 13) % 120));
            }
        if (withAlpha) {
            alpha.resize(size_t(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) alpha[size_t(y) * w + x] = uint8_t((x * 255) / std::max(1, w - 1));
        }
        desc = pic.Desc();
        desc.ext = withAlpha ? alpha.data() : nullptr;
        desc.crop_x = mbX;
        desc.crop_y = mbY;
        desc.crop_w = (w + 15) / 16;
        desc.crop_h = (h + 15) / 16;
    }
};

uint8_t Blend(uint8_t f, uint8_t g, uint8_t a) { return uint8_t((f * a + g * (256 - a) + 128) >> 8); }

// Draws an overlay placed at output macroblock (mx, my) into the reference.
void Draw(trc_test::Picture* out, const OverlayPicture& o, int mx, int my) {
    const int w = o.pic.width, h = o.pic.height, x0 = mx * 16, y0 = my * 16;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t& g = out->y()[size_t(y0 + y) * out->width + x0 + x];
            const uint8_t f = o.pic.y()[size_t(y) * w + x];
            g = o.alpha.empty() ? f : Blend(f, g, o.alpha[size_t(y) * w + x]);
        }
    const int cw = (w + 1) / 2, ow = out->width / 2;
    for (int y = 0; y < (h + 1) / 2; ++y)
        for (int x = 0; x < cw; ++x) {
            const size_t at = size_t(y0 / 2 + y) * ow + x0 / 2 + x;
            const uint8_t a = o.alpha.empty() ? 255 : o.alpha[size_t(2 * y) * w + 2 * x];
            const uint8_t fu = o.pic.u()[size_t(y) * cw + x], fv = o.pic.v()[size_t(y) * cw + x];
            out->u()[at] = o.alpha.empty() ? fu : Blend(fu, out->u()[at], a);
            out->v()[at] = o.alpha.empty() ? fv : Blend(fv, out->v()[at], a);
        }
}

double Psnr(const trc_test::Picture& a, const trc_test::Picture& b, int mx, int my, int mw, int mh) {
    double sse = 0;
    long n = 0;
    for (int y = my * 16; y < (my + mh) * 16; ++y)
        for (int x = mx * 16; x < (mx + mw) * 16; ++x, ++n) {
            const double d = double(a.y()[size_t(y) * a.width + x]) - double(b.y()[size_t(y) * b.width + x]);
            sse += d * d;
        }
    for (int y = my * 8; y < (my + mh) * 8; ++y)
        for (int x = mx * 8; x < (mx + mw) * 8; ++x, n += 2) {
            const size_t at = size_t(y) * (a.width / 2) + x;
            const double du = double(a.u()[at]) - double(b.u()[at]), dv = double(a.v()[at]) - double(b.v()[at]);
            sse += du * du + dv * dv;
        }
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sse);
}

TEST(TranscoderOverlays, KindsCompositeAsTheBlendSays) {
    if (!trc_test::ToolsPresent()) GTEST_SKIP() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=320x240:rate=25", 2, {"--qp", "18"}, &input);
    ASSERT_EQ(units.size(), 2u);
    std::string err;
    const auto source = trc_test::FfmpegPictures(input, 320, 240, &err);
    ASSERT_EQ(source.size(), 2u) << err;
    const int W = 640, H = 480, left = 10, top = 7;

    // Kind 2 opaque in the margin (100 x 50: partial last column and row),
    // kind 1 with alpha at decoded macroblock (1, 1), a kind-3 pair over the
    // margin and the sub-picture's corner (the second with alpha).
    OverlayPicture k2(100, 50, 1, false, 1, 1);
    OverlayPicture k1(40, 40, 2, true, 1, 1);
    OverlayPicture p0(60, 60, 3, false, 8, 22);
    OverlayPicture p1(60, 60, 4, true, 8, 22);

    trc_test::Harness h;
    ASSERT_EQ(h.SetSize(W, H, 3), 0);
    ASSERT_EQ(h.Decode(units[0]), 0);
    rvcTrcOverlayParams a{&k2.desc, 1, 1};
    ASSERT_EQ(h.core()->Control(trcctl::overlays, &a, nullptr), 0);
    rvcTrcOverlayParams b{&k1.desc, 1, 2};
    ASSERT_EQ(h.core()->Control(trcctl::overlays, &b, nullptr), 0);
    ns_util::rvcVppPicDesc pair[2] = {p0.desc, p1.desc};
    rvcTrcOverlayParams c{pair, 2, 4};
    ASSERT_EQ(h.core()->Control(trcctl::overlays, &c, nullptr), 0);
    ASSERT_EQ(h.Request(false), 0);

    // The map words.
    const std::vector<uint32_t>& map = h.core()->compositionMap();
    ASSERT_EQ(map.size(), size_t(40 * 30));
    EXPECT_EQ(map[1 * 40 + 1], 2u);                                         // kind 2 over black, entry 0
    EXPECT_EQ(map[(top + 1) * 40 + left + 1], 3u | (1u << 4) | (1u << 8));   // kind 1 over the decoded picture
    EXPECT_EQ(map[22 * 40 + 8], 4u | (2u << 4));                             // the pair over black
    EXPECT_EQ(map[(top + 5) * 40 + left + 5], 1u);
    EXPECT_EQ(map[0], 0u);

    // The reference composite.
    trc_test::Picture ref = trc_test::Picture::Make(W, H);
    std::fill(ref.u(), ref.u() + size_t(W / 2) * (H / 2) * 2, uint8_t(128));
    for (int y = 0; y < 240; ++y)
        std::copy(source[0].y() + size_t(y) * 320, source[0].y() + size_t(y + 1) * 320,
                  ref.y() + size_t(top * 16 + y) * W + left * 16);
    for (int y = 0; y < 120; ++y) {
        std::copy(source[0].u() + size_t(y) * 160, source[0].u() + size_t(y + 1) * 160,
                  ref.u() + size_t(top * 8 + y) * (W / 2) + left * 8);
        std::copy(source[0].v() + size_t(y) * 160, source[0].v() + size_t(y + 1) * 160,
                  ref.v() + size_t(top * 8 + y) * (W / 2) + left * 8);
    }
    Draw(&ref, k2, 1, 1);
    Draw(&ref, k1, left + 1, top + 1);
    Draw(&ref, p0, 8, 22);
    Draw(&ref, p1, 8, 22);
    ASSERT_EQ(h.copies().size(), 1u);
    EXPECT_GE(Psnr(h.copies()[0], ref, 1, 1, 7, 4), 38.0);
    EXPECT_GE(Psnr(h.copies()[0], ref, left + 1, top + 1, 3, 3), 38.0);
    EXPECT_GE(Psnr(h.copies()[0], ref, 8, 22, 4, 4), 38.0);

    // Overlays last one picture: the next update takes the covered places back.
    ASSERT_EQ(h.Request(false), 0);
    ASSERT_EQ(h.copies().size(), 2u);
    EXPECT_LT(Psnr(h.copies()[1], ref, 1, 1, 7, 4), 30.0);
    EXPECT_EQ(h.copies()[1].y()[size_t(20) * W + 20], 0);

    std::string decodeErr;
    const auto decoded = trc_test::FfmpegPictures(h.stream(), W, H, &decodeErr);
    EXPECT_TRUE(decodeErr.empty()) << decodeErr;
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_TRUE(decoded[0].data == h.copies()[0].data);
    EXPECT_TRUE(decoded[1].data == h.copies()[1].data);
}

TEST(TranscoderOverlays, Refusals) {
    OverlayPicture plain(32, 32, 1, false, 0, 0);
    OverlayPicture alpha(32, 32, 1, true, 0, 0);
    struct Row {
        const char* what;
        int count, flags;
        void (*edit)(ns_util::rvcVppPicDesc*);
        bool withAlpha;
        uint32_t code;
    } rows[] = {
        {"no kind", 1, 0, nullptr, false, 0xf96dffbau},
        {"kind 2 above 7", 8, 1, nullptr, false, 0xf9c7ffbau},
        {"kind 2 w 0", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->crop_w = 0; }, false, 0xf9b5ffbdu},
        {"kind 2 x < 0", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->crop_x = -1; }, false, 0xf9b5ffbdu},
        {"kind 2 wider than the output", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->crop_w = 41; }, false, 0xf9b5ffbdu},
        {"pair of 1", 1, 4, nullptr, false, 0xf9a6ffbau},
        {"pair h 0", 2, 4, [](ns_util::rvcVppPicDesc* d) { d->crop_h = 0; }, false, 0xf998ffbdu},
        {"kind 1 twice", 2, 2, nullptr, true, 0xf98affbau},
        {"kind 1 y < 0", 1, 2, [](ns_util::rvcVppPicDesc* d) { d->crop_y = -2; }, true, 0xf97effbdu},
        {"kind 1 without alpha", 1, 2, nullptr, false, 0xf978ffbfu},
        {"null plane", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->plane[1] = nullptr; }, false, 0xf9b4ffbfu},
        {"negative stride", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->stride[0] = -32; }, false, 0xf9b3ffbdu},
        // 32 samples cannot fill a third macroblock column: it would be read outside the planes.
        {"pixels short of the last column", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->crop_w = 3; }, false,
         0xf9b3ffbdu},
        {"pixels short of the last row", 1, 2, [](ns_util::rvcVppPicDesc* d) { d->crop_h = 3; }, true, 0xf9b3ffbdu},
    };
    for (const Row& row : rows) {
        std::vector<ns_util::rvcVppPicDesc> descs(size_t(row.count), row.withAlpha ? alpha.desc : plain.desc);
        if (row.edit)
            for (auto& d : descs) row.edit(&d);
        rvcCTrcOverlayList list;
        rvcTrcOverlayParams p{descs.data(), row.count, row.flags};
        EXPECT_EQ(uint32_t(list.Set(p, 40, 30)), row.code) << row.what;
        EXPECT_EQ(list.count(), 0) << row.what;
    }
    rvcCTrcOverlayList list;
    rvcTrcOverlayParams none{nullptr, 1, 1};
    EXPECT_EQ(uint32_t(list.Set(none, 40, 30)), 0xf9d4ffbfu);
    // Kind 2 twice without an output picture: the second call fails and clears the list.
    rvcTrcOverlayParams k2{&plain.desc, 1, 1};
    ASSERT_EQ(list.Set(k2, 40, 30), 0);
    EXPECT_EQ(uint32_t(list.Set(k2, 40, 30)), 0xf9cdfff5u);
    EXPECT_EQ(list.count(), 0);
    // Ten entries at most: five pairs, then a kind-1 entry is refused.
    ns_util::rvcVppPicDesc pair[2] = {plain.desc, plain.desc};
    rvcTrcOverlayParams pp{pair, 2, 4};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(list.Set(pp, 40, 30), 0);
    rvcTrcOverlayParams k1{&alpha.desc, 1, 2};
    EXPECT_EQ(uint32_t(list.Set(k1, 40, 30)), 0xf9b2fff5u);
    EXPECT_EQ(list.count(), 10);
}

TEST(TranscoderOverlays, Kind1OutsideTheDecodedPictureIsSkippedAlone) {
    OverlayPicture a(32, 32, 1, true, 18, 0);  // past a 20-column decoded picture
    OverlayPicture b(32, 32, 2, true, 0, 0);
    rvcCTrcOverlayList list;
    rvcTrcOverlayParams pa{&a.desc, 1, 2}, pb{&b.desc, 1, 2};
    ASSERT_EQ(list.Set(pa, 40, 30), 0);
    ASSERT_EQ(list.Set(pb, 40, 30), 0);
    std::vector<uint32_t> map;
    ASSERT_EQ(list.BuildMap(&map, 40, 30, 10, 7, 19, 15), 0);
    EXPECT_EQ(list.count(), 2);
    // The second entry is drawn where it belongs.
    EXPECT_EQ(map[7 * 40 + 10], 3u | (1u << 4) | (1u << 8));
    EXPECT_EQ(map[7 * 40 + 28], 1u);
}

}  // namespace
