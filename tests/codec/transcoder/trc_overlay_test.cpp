// Overlays: the three kinds composited into the output (against a numpy
// composite of ffmpeg's decode of the input and the overlay pictures with the
// blend (F a + G (256 - a) + 128) >> 8), the composition-map words, and the
// refusals of SetOverlays.
#include <gtest/gtest.h>

#include <cmath>

#include "codec/avc/transcoder/trc_overlay.h"
#include "tests/support/python.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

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
        desc.cropX = mbX;
        desc.cropY = mbY;
        desc.cropWidth = (w + 15) / 16;
        desc.cropHeight = (h + 15) / 16;
    }
};

// numpy composes the reference: the decoded picture at (sx, sy) in a black
// W x H output (luma 0, chroma 128), then each overlay at its sample
// position in order, opaque or blended with its alpha (chroma with the
// alpha of the top-left sample of each 2 x 2 block).
struct Placed {
    const OverlayPicture* o;
    int x, y;  // samples
};

const char* const kComposite = R"(
import sys, numpy as np
W, H, sw, sh, sx, sy = map(int, sys.argv[1:7])
spec = list(map(int, sys.argv[7:]))
data = sys.stdin.buffer.read()
pos = 0
def take(w, h):
    global pos
    a = np.frombuffer(data, np.uint8, w * h, pos).reshape(h, w).astype(np.int32)
    pos += w * h
    return a
Y = np.zeros((H, W), np.int32)
U = np.full((H // 2, W // 2), 128, np.int32)
V = np.full((H // 2, W // 2), 128, np.int32)
Y[sy:sy + sh, sx:sx + sw] = take(sw, sh)
U[sy // 2:(sy + sh) // 2, sx // 2:(sx + sw) // 2] = take(sw // 2, sh // 2)
V[sy // 2:(sy + sh) // 2, sx // 2:(sx + sw) // 2] = take(sw // 2, sh // 2)
def blend(f, g, a):
    return (f * a + g * (256 - a) + 128) >> 8
for i in range(0, len(spec), 5):
    w, h, x, y, has_alpha = spec[i:i + 5]
    cw, ch = (w + 1) // 2, (h + 1) // 2
    oy, ou, ov = take(w, h), take(cw, ch), take(cw, ch)
    ly, lc = (slice(y, y + h), slice(x, x + w)), (slice(y // 2, y // 2 + ch), slice(x // 2, x // 2 + cw))
    if has_alpha:
        a = take(w, h)
        ac = a[0::2, 0::2]
        Y[ly] = blend(oy, Y[ly], a)
        U[lc] = blend(ou, U[lc], ac)
        V[lc] = blend(ov, V[lc], ac)
    else:
        Y[ly], U[lc], V[lc] = oy, ou, ov
sys.stdout.buffer.write(Y.astype(np.uint8).tobytes() + U.astype(np.uint8).tobytes() + V.astype(np.uint8).tobytes())
)";

trc_test::Picture NumpyComposite(int W, int H, const trc_test::Picture& sub, int sx, int sy,
                                 const std::vector<Placed>& overlays) {
    std::vector<std::string> args = {std::to_string(W),     std::to_string(H),  std::to_string(sub.width),
                                     std::to_string(sub.height), std::to_string(sx), std::to_string(sy)};
    test_support::run_options opts;
    opts.capture_err = true;
    opts.input.assign(sub.data.begin(), sub.data.end());
    for (const Placed& p : overlays) {
        const OverlayPicture& o = *p.o;
        for (int v : {o.pic.width, o.pic.height, p.x, p.y, o.alpha.empty() ? 0 : 1}) args.push_back(std::to_string(v));
        opts.input.append(o.pic.data.begin(), o.pic.data.end());
        opts.input.append(o.alpha.begin(), o.alpha.end());
    }
    const auto r = test_support::run_python(kComposite, args, opts);
    trc_test::Picture out = trc_test::Picture::Make(W, H);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), out.data.size()) << r.err;
    if (r.out.size() == out.data.size()) std::copy(r.out.begin(), r.out.end(), out.data.begin());
    return out;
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
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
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
    const trc_test::Picture ref = NumpyComposite(
        W, H, source[0], left * 16, top * 16,
        {{&k2, 16, 16}, {&k1, (left + 1) * 16, (top + 1) * 16}, {&p0, 8 * 16, 22 * 16}, {&p1, 8 * 16, 22 * 16}});
    ASSERT_EQ(h.copies().size(), 1u);
    EXPECT_GE(Psnr(h.copies()[0], ref, 1, 1, 7, 4), 38.0);
    EXPECT_GE(Psnr(h.copies()[0], ref, left + 1, top + 1, 3, 3), 38.0);
    EXPECT_GE(Psnr(h.copies()[0], ref, 8, 22, 4, 4), 38.0);

    // Overlays last one picture: the next update takes the covered places back.
    ASSERT_EQ(h.Request(false), 0);
    ASSERT_EQ(h.copies().size(), 2u);
    EXPECT_LT(Psnr(h.copies()[1], ref, 1, 1, 7, 4), 30.0);
    EXPECT_EQ(h.copies()[1].y()[size_t(20) * W + 20], 0);

    // Kind 2 in sub-picture coordinates over a P picture: one entry inside
    // the decoded picture, one placed past the output's right edge, which
    // is moved back inside it (column 10 + 28 = 38 becomes 36).
    OverlayPicture q0(50, 30, 5, false, 2, 3);
    OverlayPicture q1(60, 44, 6, false, 28, 0);
    ASSERT_EQ(h.Decode(units[1]), 0);
    ns_util::rvcVppPicDesc subs[2] = {q0.desc, q1.desc};
    rvcTrcOverlayParams d{subs, 2, 1 | 0x100};
    ASSERT_EQ(h.core()->Control(trcctl::overlays, &d, nullptr), 0);
    ASSERT_EQ(h.Request(false), 0);
    ASSERT_EQ(h.copies().size(), 3u);
    EXPECT_EQ(h.last().info->pictureClass, 0);
    const std::vector<uint32_t>& map2 = h.core()->compositionMap();
    EXPECT_EQ(map2[(top + 3) * 40 + left + 2], 2u | (1u << 8));  // entry 0 over the decoded picture
    EXPECT_EQ(map2[top * 40 + 36], 2u | (1u << 4));              // entry 1 over black
    EXPECT_EQ(map2[top * 40 + 35], 0u);
    const trc_test::Picture ref2 = NumpyComposite(W, H, source[1], left * 16, top * 16,
                                                  {{&q0, (left + 2) * 16, (top + 3) * 16}, {&q1, 36 * 16, top * 16}});
    EXPECT_GE(Psnr(h.copies()[2], ref2, left + 2, top + 3, 4, 2), 38.0);
    EXPECT_GE(Psnr(h.copies()[2], ref2, 36, top, 4, 3), 38.0);
    EXPECT_GE(Psnr(h.copies()[2], ref2, left, top, 20, 15), 38.0);

    std::string decodeErr;
    const auto decoded = trc_test::FfmpegPictures(h.stream(), W, H, &decodeErr);
    EXPECT_TRUE(decodeErr.empty()) << decodeErr;
    ASSERT_EQ(decoded.size(), 3u);
    for (size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << i;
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
        {"kind 2 w 0", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->cropWidth = 0; }, false, 0xf9b5ffbdu},
        {"kind 2 x < 0", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->cropX = -1; }, false, 0xf9b5ffbdu},
        {"kind 2 wider than the output", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->cropWidth = 41; }, false,
         0xf9b5ffbdu},
        {"pair of 1", 1, 4, nullptr, false, 0xf9a6ffbau},
        {"pair h 0", 2, 4, [](ns_util::rvcVppPicDesc* d) { d->cropHeight = 0; }, false, 0xf998ffbdu},
        {"kind 1 twice", 2, 2, nullptr, true, 0xf98affbau},
        {"kind 1 y < 0", 1, 2, [](ns_util::rvcVppPicDesc* d) { d->cropY = -2; }, true, 0xf97effbdu},
        {"kind 1 without alpha", 1, 2, nullptr, false, 0xf978ffbfu},
        {"null plane", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->plane[1] = nullptr; }, false, 0xf9b4ffbfu},
        {"negative stride", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->stride[0] = -32; }, false, 0xf9b3ffbdu},
        // 32 samples cannot fill a third macroblock column: it would be read outside the planes.
        {"pixels short of the last column", 1, 1, [](ns_util::rvcVppPicDesc* d) { d->cropWidth = 3; }, false,
         0xf9b3ffbdu},
        {"pixels short of the last row", 1, 2, [](ns_util::rvcVppPicDesc* d) { d->cropHeight = 3; }, true, 0xf9b3ffbdu},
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

namespace {

// One overlay macroblock drawn over a flat background: the blend's known
// answers and the part of a partial edge macroblock beyond the overlay.
TEST(TranscoderOverlays, BlendMbKnownAnswersAndPartialEdges) {
    constexpr uint8_t kF = 200, kG = 10, kFu = 100, kFv = 50, kGu = 120, kGv = 130;
    enum Alpha { kNone, kZero, kFull, kOddColumns };
    struct Case {
        const char* what;
        int width, height, col, row;
        Alpha alpha;
        int lumaCols, lumaRows;  // overlay samples in the macroblock (the rest keeps G)
        int odd, even;           // luma inside: at odd columns, at even columns
        int chroma;              // U inside (V follows the same rule): the overlay's, or G's
    };
    // (F 255 + G 1 + 128) >> 8 = 199: full alpha is not quite F.
    const Case cases[] = {
        {"opaque: F replaces G", 32, 32, 0, 0, kNone, 16, 16, kF, kF, kFu},
        {"alpha 0 gives G exactly", 32, 32, 0, 0, kZero, 16, 16, kG, kG, kGu},
        {"alpha 255 gives (F 255 + G + 128) >> 8", 32, 32, 0, 0, kFull, 16, 16, 199, 199, (kFu * 255 + kGu + 128) >> 8},
        {"chroma takes the alpha at twice its position", 32, 32, 1, 1, kOddColumns, 16, 16, 199, kG, kGu},
        {"20 wide: columns 4 .. 15 of its second column keep G", 20, 32, 1, 0, kNone, 4, 16, kF, kF, kFu},
        {"20 high: rows 4 .. 15 of its second row keep G", 32, 20, 0, 1, kFull, 16, 4, 199, 199,
         (kFu * 255 + kGu + 128) >> 8},
        {"a macroblock left of the overlay is not drawn", 32, 32, -1, 0, kNone, 0, 0, kG, kG, kGu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int w = c.width, h = c.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<uint8_t> y(size_t(w) * h, kF), u(size_t(cw) * ch, kFu), v(size_t(cw) * ch, kFv);
        std::vector<uint8_t> a(size_t(w) * h, 0);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                a[size_t(r) * w + x] = c.alpha == kFull ? 255 : c.alpha == kOddColumns ? uint8_t((x & 1) * 255) : 0;
        rvcTrcOverlay e;
        e.y = y.data();
        e.u = u.data();
        e.v = v.data();
        e.alpha = c.alpha == kNone ? nullptr : a.data();
        e.width = w;
        e.height = h;
        e.lumaStride = w;
        e.chromaStride = cw;
        e.w = (w + 15) / 16;
        e.h = (h + 15) / 16;
        e.kind = 2;
        e.placed = 1;
        rvcTrcMbSamples mb;
        std::fill(mb.luma(), mb.luma() + 256, kG);
        std::fill(mb.cb(), mb.cb() + 64, kGu);
        std::fill(mb.cr(), mb.cr() + 64, kGv);
        rvcTrcBlendMb(e, c.col, c.row, &mb);
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 16; ++x) {
                const bool inside = x < c.lumaCols && r < c.lumaRows;
                const int want = inside ? ((x & 1) ? c.odd : c.even) : kG;
                ASSERT_EQ(int(mb.luma()[r * 16 + x]), want) << "luma " << x << "," << r;
            }
        const int ccols = (c.lumaCols + 1) / 2, crows = (c.lumaRows + 1) / 2;
        for (int r = 0; r < 8; ++r)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x < ccols && r < crows;
                ASSERT_EQ(int(mb.cb()[r * 8 + x]), inside ? c.chroma : kGu) << "cb " << x << "," << r;
                const int wantV = !inside            ? kGv
                                  : c.chroma == kGu  ? kGv
                                  : c.alpha == kFull ? (kFv * 255 + kGv + 128) >> 8
                                                     : kFv;
                ASSERT_EQ(int(mb.cr()[r * 8 + x]), wantV) << "cr " << x << "," << r;
            }
    }
}

}  // namespace
