// Planar RGB in the colour converter: splitting packed RGB into three planes
// and merging them back, I420 / NV12 / NV21 to planar RGB and planar RGB to
// I420 and I444, the brightness map, and the I420-to-RGB routines with
// interpolated chroma. Oracles: libyuv, the Python rule, and the converter's
// own packed paths where both must give the same bytes.
#include "codec/util/cpu_flags.h"
#include "tests/support/python.h"
#include "vpp/color_kernels.h"
#include "vpp/color_space_cvt.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;
namespace color = ns_vpp::kernels::color;

namespace {

// Result codes are written as unsigned 32-bit hex with the top bit set, so the cast is needed
// before EXPECT_EQ can compare them with what Process returns.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// The first entry of forms() stands for all of them where one run of the known answers is enough.
// Tests that must cover every implementation loop over forms() instead.
const color::table& ref() { return *color::forms()[0].fn; }

// Counts the bytes one pixel takes in plane 0. Planar and semi-planar formats fall to the default,
// as plane 0 holds one byte per pixel there. RGB565 falls there too, so its rows come out right
// only through the padding the picture adds.
int bytes_per_pixel(int32_t f) {
    switch (f) {
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888: return 3;
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_ABGR: return 4;
        default: return 1;
    }
}

// A picture with its own storage and rows wider than needed. Planar RGB
// keeps its three planes at the first stride; the strides of planes 1 and 2
// are set to something else, which the converter must not use.
struct picture {
    // The constructor sets only the planes the format uses. Loops that stop at a null plane count
    // on the descriptor starting with null pointers.
    rvcVppPicDesc d;
    // Owns the bytes that d.plane points into. A copied picture would still point at the storage
    // of the first one, so pictures are built in place and handed on by their descriptor.
    std::vector<uint8_t> mem[3];
    picture(int32_t format, int w, int h) {
        d.format = format;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        // Each row gets 8 bytes more than its pixels need, so code that takes the width for the
        // stride gives wrong bytes. A BGRA picture 66 wide has a stride of 66 * 4 + 8 = 272. The
        // chroma values here are those of I420, and the switch changes them for other layouts.
        int64_t s0 = int64_t{w} * bytes_per_pixel(format) + 8, s1 = w / 2 + 8, rows1 = h / 2;
        int planes = 3;
        switch (format) {
            case ns_util::VIDEOFMT_BGR888:
            case ns_util::VIDEOFMT_RGB888:
            case ns_util::VIDEOFMT_BGRA:
            case ns_util::VIDEOFMT_RGBA:
            case ns_util::VIDEOFMT_ARGB:
            case ns_util::VIDEOFMT_ABGR: planes = 1; break;
            case ns_util::VIDEOFMT_NV12:
            case ns_util::VIDEOFMT_NV21:
                // A row of interleaved chroma holds w / 2 pairs of two bytes, which is w bytes
                // again, at half the rows.
                s1 = w + 8;
                planes = 2;
                break;
            case ns_util::VIDEOFMT_I444:
                s1 = w + 8;
                rows1 = h;
                break;
            // A stride of 3 is far below the real one of w + 8. A converter that stepped planes 1
            // and 2 by it would write rows over each other, and the comparisons would fail.
            case ns_util::VIDEOFMT_RGB_PLANAR:
                s1 = 3;
                rows1 = h;
                break;
            default: break;
        }
        d.stride[0] = s0;
        d.stride[1] = d.stride[2] = s1;
        for (int i = 0; i < planes; ++i) {
            // Planar RGB planes are all sized by the first stride, since s1 is a decoy for that
            // format. The 0xEE filler lets a test see which bytes were never written.
            const int64_t bytes = format == ns_util::VIDEOFMT_RGB_PLANAR ? s0 * h : (i == 0 ? s0 * h : s1 * rows1);
            mem[i].assign(static_cast<size_t>(bytes), 0xEE);
            d.plane[i] = mem[i].data();
        }
    }
    // Fills row padding along with the pixels, and passes over unused planes because their vectors
    // are empty. Both bounds are included. The distribution works on int because the standard does
    // not allow it on a byte type.
    void fill(std::mt19937& rng, int lo = 0, int hi = 255) {
        std::uniform_int_distribution<int> dist(lo, hi);
        for (auto& m : mem)
            for (auto& b : m) b = static_cast<uint8_t>(dist(rng));
    }
    // Reads one byte the way the layout is meant to be stepped: planar RGB by the first stride in
    // every plane, other formats by stride 1 for planes 1 and 2, which the constructor made equal.
    uint8_t at(int p, int x, int y) const {
        const int64_t s = d.format == ns_util::VIDEOFMT_RGB_PLANAR ? d.stride[0] : d.stride[p == 0 ? 0 : 1];
        return mem[p][static_cast<size_t>(y * s + x)];
    }
    // libyuv takes its strides as int, while the descriptor's are wider.
    int s(int p) const { return static_cast<int>(d.stride[p]); }
};

// Builds a fresh converter for the given thread count and colour mode, where mode 1 is full range
// and mode 0 limited range. The checks are EXPECT and not ASSERT because a fatal assertion needs a
// function that returns void.
std::unique_ptr<rvcCColorSpaceCvt> converter(int threads, int32_t mode = 1) {
    auto c = std::make_unique<rvcCColorSpaceCvt>(ns_util::rvc_cpu_flags());
    c->SetCoresForTest(8);
    int32_t n = threads;
    EXPECT_EQ(c->SetParam(rvcCColorSpaceCvt::kParamThreads, &n), 0);
    EXPECT_EQ(c->SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
    return c;
}

// The largest difference between two planes of w x h (strides given).
int worst(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int w, int h) {
    int m = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m = std::max(m, std::abs(a[y * as + x] - b[y * bs + x]));
    return m;
}

}  // namespace

TEST(VppPlanarRgb, KnownAnswersOfTheForwardAndMaximumEntries) {
    struct block {
        int mode;
        uint8_t r, g, b, y, u, v;
    };
    // The same colours show the two ranges apart: white gives luma 255 in mode 1 and 235 in mode
    // 0, and black gives 16 in mode 0. Full-range blue would reach 255.5 in U and is held at 255.
    for (const block& k : {block{1, 0, 0, 255, 29, 255, 107}, block{1, 255, 0, 0, 77, 85, 255},
                           block{1, 255, 255, 255, 255, 128, 128}, block{0, 0, 0, 255, 41, 240, 110},
                           block{0, 255, 255, 255, 235, 128, 128}, block{0, 0, 0, 0, 16, 128, 128}}) {
        uint8_t r[4], g[4], b[4], y[4], u = 0, v = 0;
        std::fill_n(r, 4, k.r), std::fill_n(g, 4, k.g), std::fill_n(b, 4, k.b);
        // The arguments run: RGB planes and their shared stride, the three outputs, width and
        // height, luma stride, chroma stride. A 2x2 block makes four luma samples and a single U
        // and V, so plain bytes serve as the chroma planes.
        ref().planar_to_i420[k.mode](r, g, b, 2, y, &u, &v, 2, 2, 2, 1);
        SCOPED_TRACE(testing::Message() << "mode " << k.mode << " rgb " << int(k.r) << "," << int(k.g) << ","
                                        << int(k.b));
        EXPECT_EQ(y[0], k.y);
        EXPECT_EQ(y[3], k.y);
        EXPECT_EQ(u, k.u);
        EXPECT_EQ(v, k.v);
    }
    // The brightness map reads luma at row 0, column 1 of each 2x2 block only.
    struct sample {
        int mode;
        uint8_t y, u, v, max;
    };
    // The third sample can be followed with the rule in the Python oracle below. For Y 0, U 0, V
    // 128, red gives 0, blue is clamped up to 0, and green is (44 * 128 + 64) >> 7 = 44, so the
    // largest component is 44.
    for (const sample& k : {sample{1, 255, 128, 128, 255}, sample{1, 128, 128, 255, 255}, sample{1, 0, 0, 128, 44},
                            sample{0, 16, 128, 128, 0}, sample{0, 235, 128, 128, 255}}) {
        for (const auto& f : color::forms()) {
            // Luma: row 0 is (junk, Y), row 1 junk; the answer must not depend on the junk.
            uint8_t y[4] = {static_cast<uint8_t>(255 - k.y), k.y, 77, 200}, out = 0x11;
            // The junk is chosen to change the answer if it is read. For Y 0 the neighbour is 255,
            // which would turn the expected 44 into 255.
            f.fn->max_component[k.mode](&out, 1, y, &k.u, &k.v, 1, 1, 2, 1);
            EXPECT_EQ(out, k.max) << f.name << " mode " << k.mode << " Y " << int(k.y) << " U " << int(k.u) << " V "
                                  << int(k.v);
        }
    }
}

TEST(VppPlanarRgb, SplitMatchesLibyuvAndMergeWritesOpaqueAlpha) {
    std::mt19937 rng(11);
    // The widths sit just below, on and just above 16 and 32, so a loop that works in blocks of
    // those sizes has to handle full blocks, leftovers and rows shorter than one block.
    for (int w : {2, 14, 16, 18, 30, 32, 34, 66}) {
        const int h = 6;
        SCOPED_TRACE(testing::Message() << "width " << w);
        // Oracle planes from libyuv: SplitRGBPlane reads R, G, B bytes; SplitARGBPlane reads B, G, R, A.
        for (int32_t f :
             {ns_util::VIDEOFMT_RGB888, ns_util::VIDEOFMT_BGR888, ns_util::VIDEOFMT_RGBA, ns_util::VIDEOFMT_BGRA}) {
            picture src(f, w, h), dst(ns_util::VIDEOFMT_RGB_PLANAR, w, h);
            src.fill(rng);
            // The oracle planes are packed tightly with a stride of w, unlike the padded rows of
            // the pictures they are compared with.
            std::vector<uint8_t> pr(w * h), pg(w * h), pb(w * h);
            switch (f) {
                case ns_util::VIDEOFMT_RGB888:
                    libyuv::SplitRGBPlane(src.d.plane[0], src.s(0), pr.data(), w, pg.data(), w, pb.data(), w, w, h);
                    break;
                // SplitRGBPlane sends byte 0 of each pixel to its first output. Here byte 0 is
                // blue, so the blue and red planes change places in the call.
                case ns_util::VIDEOFMT_BGR888:
                    libyuv::SplitRGBPlane(src.d.plane[0], src.s(0), pb.data(), w, pg.data(), w, pr.data(), w, w, h);
                    break;
                // BGRA has the byte order libyuv calls ARGB, so the planes go in under their own
                // names. The null alpha output makes libyuv drop the alpha bytes.
                case ns_util::VIDEOFMT_BGRA:
                    libyuv::SplitARGBPlane(src.d.plane[0], src.s(0), pr.data(), w, pg.data(), w, pb.data(), w,
                                           nullptr, 0, w, h);
                    break;
                default:
                    // RGBA has red in byte 0, where libyuv expects blue. Its blue output therefore
                    // receives our red, and the two planes are passed exchanged.
                    libyuv::SplitARGBPlane(src.d.plane[0], src.s(0), pb.data(), w, pg.data(), w, pr.data(), w,
                                           nullptr, 0, w, h);
                    break;
            }
            // Every form's split entry on its own: 110 for BGR888, 111 for RGB888,
            // 113 for RGBA (planes R, G, B) and for BGRA (planes B, G, R).
            for (const auto& form : color::forms()) {
                const color::table& t = *form.fn;
                std::vector<uint8_t> q[3];
                // One byte is added after the last pixel of each plane. With a stride of w it is
                // the first byte an overlong write would hit.
                for (auto& plane : q) plane.assign(static_cast<size_t>(w * h + 1), 0xEE);
                uint8_t* const r = q[0].data();
                uint8_t* const g = q[1].data();
                uint8_t* const b = q[2].data();
                const uint8_t* packed = src.d.plane[0];
                if (f == ns_util::VIDEOFMT_BGR888) t.split_bgr888(r, g, b, w, packed, src.s(0), w, h);
                if (f == ns_util::VIDEOFMT_RGB888) t.split_rgb888(r, g, b, w, packed, src.s(0), w, h);
                if (f == ns_util::VIDEOFMT_RGBA) t.split_32bit(r, g, b, w, packed, src.s(0), w, h);
                if (f == ns_util::VIDEOFMT_BGRA) t.split_32bit(b, g, r, w, packed, src.s(0), w, h);
                EXPECT_EQ(worst(r, w, pr.data(), w, w, h), 0) << form.name << " R of format " << f;
                EXPECT_EQ(worst(g, w, pg.data(), w, w, h), 0) << form.name << " G of format " << f;
                EXPECT_EQ(worst(b, w, pb.data(), w, w, h), 0) << form.name << " B of format " << f;
                for (const auto& plane : q) EXPECT_EQ(plane.back(), 0xEE) << form.name << " wrote past the plane";
            }
            // The same picture now goes through the whole converter, which must pick the right
            // split entry and plane order from the two formats. Its output is read with the first
            // stride in all three planes.
            ASSERT_EQ(converter(1)->Process(&src.d, &dst.d), 0) << "format " << f;
            EXPECT_EQ(worst(dst.d.plane[0], dst.d.stride[0], pr.data(), w, w, h), 0) << "R of format " << f;
            EXPECT_EQ(worst(dst.d.plane[1], dst.d.stride[0], pg.data(), w, w, h), 0) << "G of format " << f;
            EXPECT_EQ(worst(dst.d.plane[2], dst.d.stride[0], pb.data(), w, w, h), 0) << "B of format " << f;
            // Nothing beyond each row is written.
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < h - 1; ++y)
                    for (int64_t x = w; x < dst.d.stride[0]; ++x) ASSERT_EQ(dst.at(p, x, y), 0xEE);
        }
        // Merge: libyuv's ARGB is B, G, R, A in memory, so RGBA comes out with R and B exchanged.
        std::vector<uint8_t> r(w * h), g(w * h), b(w * h), theirs(4 * w * h);
        for (auto* p : {&r, &g, &b})
            for (auto& x : *p) x = static_cast<uint8_t>(rng());
        // With blue passed as libyuv's red and red as its blue, the bytes land as R, G, B, A. The
        // null alpha source makes libyuv write 255, which is the opaque alpha merge_rgba is held
        // to.
        libyuv::MergeARGBPlane(b.data(), w, g.data(), w, r.data(), w, nullptr, 0, theirs.data(), 4 * w, w, h);
        for (const auto& form : color::forms()) {
            // The four extra bytes lie past the last pixel. The comparison runs over the length of
            // theirs, and the first extra byte is then checked on its own.
            std::vector<uint8_t> ours(4 * w * h + 4, 0x5A);
            form.fn->merge_rgba(r.data(), g.data(), b.data(), w, ours.data(), 4 * w, w, h);
            EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin())) << form.name;
            EXPECT_EQ(ours[4 * w * h], 0x5A) << form.name;
        }
    }
}

TEST(VppPlanarRgb, YuvToPlanarAgainstLibyuv) {
    std::mt19937 rng(5);
    // Both sizes are even, as 4:2:0 chroma needs. The width is 6 * 16 + 2, so a loop in steps of
    // 16 is left with two columns.
    const int w = 98, h = 34;
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        picture src(ns_util::VIDEOFMT_I420, w, h), dst(ns_util::VIDEOFMT_RGB_PLANAR, w, h);
        // In mode 0 the samples stay within 16 to 235, so the comparison is not made on luma
        // outside the limited range.
        src.fill(rng, mode == 0 ? 16 : 0, mode == 0 ? 235 : 255);
        ASSERT_EQ(converter(1, mode)->Process(&src.d, &dst.d), 0);
        // libyuv's RGB24 is B, G, R in memory.
        std::vector<uint8_t> rgb24(3 * w * h), r(w * h), g(w * h), b(w * h);
        // The J420 functions of libyuv use full-range coefficients and the I420 ones
        // limited-range, so the peer has to follow the mode.
        auto peer = mode == 1 ? libyuv::J420ToRGB24 : libyuv::I420ToRGB24;
        peer(src.d.plane[0], src.s(0), src.d.plane[1], src.s(1), src.d.plane[2], src.s(1), rgb24.data(), 3 * w, w, h);
        // Byte 0 of each RGB24 pixel is blue, so the blue plane is given as the first output.
        libyuv::SplitRGBPlane(rgb24.data(), 3 * w, b.data(), w, g.data(), w, r.data(), w, w, h);
        // Full range within 1; libyuv's limited-range luma scale differs by up to 2.
        const int allowed = mode == 1 ? 1 : 2;
        EXPECT_LE(worst(dst.d.plane[0], dst.d.stride[0], r.data(), w, w, h), allowed);
        EXPECT_LE(worst(dst.d.plane[1], dst.d.stride[0], g.data(), w, w, h), allowed);
        EXPECT_LE(worst(dst.d.plane[2], dst.d.stride[0], b.data(), w, w, h), allowed);

        // NV12 with the same chroma gives the same planes; NV21 with every pair exchanged too.
        for (int32_t nv : {ns_util::VIDEOFMT_NV12, ns_util::VIDEOFMT_NV21}) {
            picture semi(nv, w, h), out(ns_util::VIDEOFMT_RGB_PLANAR, w, h);
            for (int y = 0; y < h; ++y) std::copy_n(&src.mem[0][y * src.d.stride[0]], w, &semi.mem[0][y * semi.d.stride[0]]);
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x) {
                    // The comparison adds 0 or 1 as the byte offset. For NV12, U goes to the even
                    // byte and V to the odd one, and for NV21 it is the other way round.
                    semi.mem[1][y * semi.d.stride[1] + 2 * x + (nv == ns_util::VIDEOFMT_NV21)] = src.at(1, x, y);
                    semi.mem[1][y * semi.d.stride[1] + 2 * x + (nv == ns_util::VIDEOFMT_NV12)] = src.at(2, x, y);
                }
            ASSERT_EQ(converter(1, mode)->Process(&semi.d, &out.d), 0);
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(worst(out.d.plane[p], out.d.stride[0], dst.d.plane[p], dst.d.stride[0], w, h), 0)
                    << "format " << nv << " plane " << p;
        }
    }
    // Grey pictures in full range are exact.
    picture grey(ns_util::VIDEOFMT_I420, w, h), out(ns_util::VIDEOFMT_RGB_PLANAR, w, h);
    grey.fill(rng);
    // At 128 both chroma terms are zero, so red, green and blue must each equal luma. That is why
    // every output plane is compared with plane 0 of the input.
    std::fill(grey.mem[1].begin(), grey.mem[1].end(), 128);
    std::fill(grey.mem[2].begin(), grey.mem[2].end(), 128);
    ASSERT_EQ(converter(1)->Process(&grey.d, &out.d), 0);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(worst(out.d.plane[p], out.d.stride[0], grey.d.plane[0], grey.s(0), w, h), 0);
}

TEST(VppPlanarRgb, PlanarToYuvEqualsThePackedPathAndLibyuv) {
    std::mt19937 rng(9);
    const int w = 66, h = 18;
    picture planar(ns_util::VIDEOFMT_RGB_PLANAR, w, h), bgra(ns_util::VIDEOFMT_BGRA, w, h);
    planar.fill(rng);
    // Interleaves the planes into the packed twin. Component c goes to byte 2 - c, so red (0)
    // lands in byte 2 and blue (2) in byte 0. Byte 3, the alpha, keeps the 0xEE filler.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) bgra.mem[0][y * bgra.d.stride[0] + 4 * x + 2 - c] = planar.at(c, x, y);
    for (int32_t mode : {0, 1}) {
        for (int32_t target : {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_NV12}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " target " << target);
            picture a(target, w, h), b(target, w, h);
            ASSERT_EQ(converter(1, mode)->Process(&planar.d, &a.d), 0);
            ASSERT_EQ(converter(1, mode)->Process(&bgra.d, &b.d), 0);
            // The loop ends at the null third plane of NV12. Whole buffers are compared, so the
            // row padding has to match between the two paths as well.
            for (int p = 0; p < 3 && a.d.plane[p]; ++p) EXPECT_EQ(a.mem[p], b.mem[p]) << "plane " << p;
        }
    }
    // Full range against libyuv: luma exact, chroma within 1.
    picture i420(ns_util::VIDEOFMT_I420, w, h);
    ASSERT_EQ(converter(1)->Process(&planar.d, &i420.d), 0);
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    // The BGRA picture can go in as it is, because it has the memory order of libyuv's ARGB. The
    // chroma planes are 33 x 9 samples, which is the w * h / 4 reserved above.
    libyuv::ARGBToJ420(bgra.d.plane[0], bgra.s(0), y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
    EXPECT_EQ(worst(i420.d.plane[0], i420.d.stride[0], y.data(), w, w, h), 0);
    EXPECT_LE(worst(i420.d.plane[1], i420.d.stride[1], u.data(), w / 2, w / 2, h / 2), 1);
    EXPECT_LE(worst(i420.d.plane[2], i420.d.stride[1], v.data(), w / 2, w / 2, h / 2), 1);
    // I444 to planar goes through RGBA: the planes of the packed picture.
    picture i444(ns_util::VIDEOFMT_I444, w, h), out(ns_util::VIDEOFMT_RGB_PLANAR, w, h),
        rgba(ns_util::VIDEOFMT_RGBA, w, h);
    i444.fill(rng);
    ASSERT_EQ(converter(1)->Process(&i444.d, &out.d), 0);
    ASSERT_EQ(converter(1)->Process(&i444.d, &rgba.d), 0);
    // Bytes 0 to 2 of an RGBA pixel are red, green and blue, the same order as planes 0 to 2, so c
    // indexes both sides. Alpha has no planar counterpart and is left out.
    for (int yy = 0; yy < h; ++yy)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out.at(c, x, yy), rgba.mem[0][yy * rgba.d.stride[0] + 4 * x + c]) << x << "," << yy;
}

TEST(VppPlanarRgb, StripesCropsAndPlanarCopies) {
    std::mt19937 rng(21);
    const int w = 1920, h = 1080;
    picture planar(ns_util::VIDEOFMT_RGB_PLANAR, w, h);
    planar.fill(rng);
    // Both converters get the same input, so any difference between the two outputs comes from the
    // way the work was divided.
    picture one(ns_util::VIDEOFMT_I420, w, h), many(ns_util::VIDEOFMT_I420, w, h);
    auto single = converter(1);
    auto striped = converter(8);
    ASSERT_EQ(single->Process(&planar.d, &one.d), 0);
    ASSERT_EQ(striped->Process(&planar.d, &many.d), 0);
    // Asked for 8 threads, the converter uses 4 stripes at this size. Without this check the byte
    // comparisons would also pass if nothing had been split.
    EXPECT_EQ(striped->stripe_count(), 4);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(one.mem[p], many.mem[p]);
    // The way back starts from the same I420 picture in both cases, so an error in one direction
    // cannot hide in the other.
    picture back1(ns_util::VIDEOFMT_RGB_PLANAR, w, h), back8(ns_util::VIDEOFMT_RGB_PLANAR, w, h);
    ASSERT_EQ(single->Process(&one.d, &back1.d), 0);
    ASSERT_EQ(striped->Process(&one.d, &back8.d), 0);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(back1.mem[p], back8.mem[p]);

    // A crop of planar RGB copied into a crop of another: every plane moves
    // by the same offset, counted with the first stride.
    picture small(ns_util::VIDEOFMT_RGB_PLANAR, 40, 20), copy(ns_util::VIDEOFMT_RGB_PLANAR, 40, 20);
    small.fill(rng);
    // The crop starts at (6, 4) in the source and at (10, 2) in the target, with the same 20 x 10
    // size in both.
    small.d.cropX = 6, small.d.cropY = 4, small.d.cropWidth = 20, small.d.cropHeight = 10;
    copy.d.cropX = 10, copy.d.cropY = 2, copy.d.cropWidth = 20, copy.d.cropHeight = 10;
    ASSERT_EQ(converter(1)->Process(&small.d, &copy.d), 0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool inside = x >= 10 && x < 30 && y >= 2 && y < 12;
                // A target pixel (x, y) comes from (x - 4, y + 2) of the source: (10, 2) from (6,
                // 4), and the last one, (29, 11), from (25, 13). Everything outside the crop must
                // still hold the filler.
                ASSERT_EQ(copy.at(p, x, y), inside ? small.at(p, x - 4, y + 2) : 0xEE) << p << " " << x << "," << y;
            }
    // Packed formats without a splitter are refused by the stage; planar to RGBA by the planner.
    picture rgb565(ns_util::VIDEOFMT_RGB565, 8, 8), dst(ns_util::VIDEOFMT_RGB_PLANAR, 8, 8),
        rgba(ns_util::VIDEOFMT_RGBA, 8, 8);
    // Eight pixels of two bytes need 16 bytes a row, which the storage sized at 8 + 8 bytes a row
    // just holds.
    rgb565.d.stride[0] = 16;
    EXPECT_EQ(converter(1)->Process(&rgb565.d, &dst.d), code(0xFA74FFFF));
    EXPECT_EQ(converter(1)->Process(&dst.d, &rgba.d), code(0xFB7DFFFF));
}

namespace {

// The interpolated-chroma rule, written from its description (colour mode 1).
const char* kInterpOracle = R"(
import sys
w, h, order = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = sys.stdin.buffer.read()
Y = data[:w * h]; U = data[w * h:w * h + w * h // 4]; V = data[w * h + w * h // 4:]
cw = w // 2
def clamp(x): return max(0, min(255, x))
out = bytearray()
for y in range(h):
    k = y // 2
    for x in range(w):
        j = x // 2
        if y == 0 or y == h - 1 or x >= w - 8:
            u, v = U[k * cw + j], V[k * cw + j]
        else:
            jh = j + 1 if x % 2 else max(j - 1, 0)
            kw = k + 1 if y % 2 else k - 1
            mix = lambda P: (9 * P[k * cw + j] + 3 * P[k * cw + jh] + 3 * P[kw * cw + j] + P[kw * cw + jh] + 8) >> 4
            u, v = mix(U), mix(V)
        yy, u, v = Y[y * w + x], u - 128, v - 128
        rgb = {'R': clamp(yy + ((179 * v + 64) >> 7)), 'G': clamp(yy + ((-44 * u - 91 * v + 64) >> 7)),
               'B': clamp(yy + ((227 * u + 64) >> 7)), '0': 0}
        out += bytes(rgb[c] for c in order)
sys.stdout.buffer.write(out)
)";

}  // namespace

// The rule blends four chroma samples with weights 9, 3, 3 and 1, which add up to 16, so adding 8
// and shifting by 4 rounds to nearest. The first and last rows and the last 8 columns take the
// nearest sample instead, which also keeps the neighbour lookups inside the planes. At width 10
// only columns 0 and 1 are blended, and at width 26 columns 0 to 17.
TEST(VppPlanarRgb, InterpolatedChromaFollowsTheRule) {
    std::mt19937 rng(4);
    // The position in this list is also the index into i420_to_rgb_interp, so the order must not
    // change. A 0 stands for a byte written as zero, unlike the 255 that merge_rgba puts in its
    // fourth byte.
    const char* orders[6] = {"RGB", "BGR", "RGB0", "BGR0", "0RGB", "0BGR"};
    for (auto [w, h] : {std::pair{10, 4}, std::pair{26, 10}}) {
        // One buffer holds the three planes back to back, in the order the script reads them from
        // its input. For 10 x 4 that is 40 bytes of Y, 10 of U and 10 of V.
        std::string input(static_cast<size_t>(w * h * 3 / 2), '\0');
        for (auto& c : input) c = static_cast<char>(rng());
        auto* y = reinterpret_cast<uint8_t*>(input.data());
        for (int i = 0; i < 6; ++i) {
            const int bpp = i < 2 ? 3 : 4;
            test_support::run_options options;
            options.input = input;
            // The script runs once per size and byte order, and its output then serves for all
            // forms.
            const auto r = test_support::run_python(kInterpOracle, {std::to_string(w), std::to_string(h), orders[i]},
                                                    options);
            ASSERT_EQ(r.status, 0);
            for (const auto& form : color::forms()) {
                // The filler is not zero, so a form that skips the unused fourth byte fails the
                // comparison.
                std::string ours(static_cast<size_t>(w * h * bpp), '\x77');
                form.fn->i420_to_rgb_interp[i](reinterpret_cast<uint8_t*>(ours.data()), w * bpp, y, y + w * h,
                                               y + w * h + w * h / 4, w, h, w, w / 2);
                EXPECT_EQ(ours, r.out) << form.name << " " << orders[i] << " " << w << "x" << h;
            }
        }
    }
}

// The planar entries' known answers in every form, on a 16 x 16 block laid
// out as background extraction passes it (chroma stride half the Y stride,
// RGB planes with a stride of their own): planar RGB to I420 in both colour
// modes, and I420, NV12 and NV21 to planar RGB (NV21 with each pair's bytes
// exchanged) in both modes. Bytes right of each row stay as they were.
TEST(VppPlanarRgb, KnownAnswersInEveryFormOnABackgroundBlock) {
    constexpr int n = 16;
    // Each stride is wider than its row: 24 leaves 8 spare bytes after 16 RGB samples, 32 leaves
    // 16 after a luma row, and 16 leaves 8 after a chroma row of 8.
    constexpr int64_t rs = 24, ys = 32, cs = 16;
    struct block {
        int mode;
        uint8_t r, g, b, y, u, v;
    };
    const block forward[] = {{1, 0, 0, 255, 29, 255, 107},      {1, 255, 0, 0, 77, 85, 255},
                             {1, 255, 255, 255, 255, 128, 128}, {0, 0, 0, 255, 41, 240, 110},
                             {0, 255, 255, 255, 235, 128, 128}, {0, 0, 0, 0, 16, 128, 128}};
    // These are not the forward cases reversed, and several need clamping. For Y 128, U 128, V 255
    // in mode 1, red is 128 + 178 = 306, held at 255, and green is 128 - 90 = 38. In mode 0, luma
    // 0 lies below black at 16 and must still give 0.
    const block inverse[] = {{1, 255, 38, 128, 128, 128, 255},  {1, 0, 44, 0, 0, 0, 128},
                             {1, 255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 16, 128, 128},
                             {0, 255, 255, 255, 235, 128, 128}, {0, 0, 0, 0, 0, 128, 128}};
    // Checks every byte of a plane over its full stride: the first w of a row must hold the wanted
    // value, the rest the guard value.
    auto plane_is = [](const std::vector<uint8_t>& p, int64_t stride, int w, int h, uint8_t want, uint8_t guard) {
        for (int r = 0; r < h; ++r)
            for (int64_t x = 0; x < stride; ++x)
                if (p[r * stride + x] != (x < w ? want : guard)) return false;
        return true;
    };
    for (const auto& form : color::forms()) {
        SCOPED_TRACE(form.name);
        for (const block& k : forward) {
            SCOPED_TRACE(testing::Message()
                         << "to I420, mode " << k.mode << " rgb " << int(k.r) << "," << int(k.g) << "," << int(k.b));
            std::vector<uint8_t> r(rs * n, k.r), g(rs * n, k.g), b(rs * n, k.b);
            // The outputs start as 0xA5, which none of the expected values equals, so an unwritten
            // sample is told apart from a right one.
            std::vector<uint8_t> y(ys * n, 0xA5), u(cs * n / 2, 0xA5), v(cs * n / 2, 0xA5);
            form.fn->planar_to_i420[k.mode](r.data(), g.data(), b.data(), rs, y.data(), u.data(), v.data(), n, n, ys,
                                            cs);
            EXPECT_TRUE(plane_is(y, ys, n, n, k.y, 0xA5));
            EXPECT_TRUE(plane_is(u, cs, n / 2, n / 2, k.u, 0xA5));
            EXPECT_TRUE(plane_is(v, cs, n / 2, n / 2, k.v, 0xA5));
        }
        for (const block& k : inverse) {
            SCOPED_TRACE(testing::Message()
                         << "to planar, mode " << k.mode << " yuv " << int(k.y) << "," << int(k.u) << "," << int(k.v));
            std::vector<uint8_t> y(ys * n, k.y), u(cs * n / 2, k.u), v(cs * n / 2, k.v);
            std::vector<uint8_t> nv12(ys * n / 2), nv21(ys * n / 2);
            // The stride is even, so an even index is the first byte of a pair in every row,
            // padding included. That byte is U for NV12 and V for NV21.
            for (size_t i = 0; i < nv12.size(); ++i) {
                nv12[i] = i % 2 ? k.v : k.u;
                nv21[i] = i % 2 ? k.u : k.v;
            }
            for (int source = 0; source < 3; ++source) {
                SCOPED_TRACE(source == 0 ? "I420" : source == 1 ? "NV12" : "NV21");
                std::vector<uint8_t> r(rs * n, 0x3C), g(rs * n, 0x3C), b(rs * n, 0x3C);
                // nv_to_planar holds both colour modes of NV12 first and then those of NV21, so
                // the index is 2 * (source - 1) + mode. NV21 in mode 1 uses entry 3. The
                // interleaved plane is stepped by the luma stride.
                if (source == 0)
                    form.fn->i420_to_planar[k.mode](r.data(), g.data(), b.data(), rs, y.data(), u.data(), v.data(), n,
                                                    n, ys, cs);
                else
                    form.fn->nv_to_planar[2 * (source - 1) + k.mode](r.data(), g.data(), b.data(), rs, y.data(),
                                                                     (source == 1 ? nv12 : nv21).data(), n, n, ys, ys);
                EXPECT_TRUE(plane_is(r, rs, n, n, k.r, 0x3C));
                EXPECT_TRUE(plane_is(g, rs, n, n, k.g, 0x3C));
                EXPECT_TRUE(plane_is(b, rs, n, n, k.b, 0x3C));
            }
        }
    }
}
