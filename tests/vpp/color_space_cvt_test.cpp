// The colour converter: stripes, crop geometry, its failure codes, the
// chains through I420, and whole pictures against libyuv.
#include "vpp/color_space_cvt.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

using namespace ns_vpp;

namespace {

// The failure codes have their top bit set, so a hex literal of one is unsigned. The cast brings
// it to rvcResult, and each comparison is then made between values of one type.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// A picture with its own storage; every plane a little wider than needed.
struct picture {
    // d.plane points into mem, so the two belong together. Copying a picture would copy the
    // vectors but leave the new descriptor aimed at the old object's storage.
    rvcVppPicDesc d;
    std::vector<uint8_t> mem[3];
    picture(int32_t format, int w, int h) {
        d.format = format;
        d.width = w;
        d.height = h;
        d.cropWidth = w;
        d.cropHeight = h;
        // The starting values suit three-plane 4:2:0, and the switch changes them for other
        // layouts. The 8 spare bytes make stride and width differ: a 64-wide I420 picture gets
        // strides 72 and 40, so code that steps by width instead of stride gives wrong rows.
        int64_t s0 = w + 8, s1 = w / 2 + 8;
        int64_t rows1 = h / 2;
        int planes = 3;
        switch (format) {
            case ns_util::VIDEOFMT_BGRA:
            case ns_util::VIDEOFMT_RGBA:
            case ns_util::VIDEOFMT_ARGB:
            case ns_util::VIDEOFMT_ABGR:
                // Four bytes per pixel, so a width of 64 gives 256 bytes of pixels and a stride of
                // 264.
                s0 = 4 * w + 8;
                planes = 1;
                break;
            case ns_util::VIDEOFMT_YUY2:
            case ns_util::VIDEOFMT_YVYU:
            case ns_util::VIDEOFMT_UYVY:
            case ns_util::VIDEOFMT_YUYV:
                // Packed 4:2:2 shares one chroma pair between two pixels, which comes to two bytes
                // per pixel.
                s0 = 2 * w + 8;
                planes = 1;
                break;
            case ns_util::VIDEOFMT_NV12:
            case ns_util::VIDEOFMT_NV21:
                // A chroma row holds w / 2 interleaved pairs, hence w bytes, while rows1 stays at
                // half the height.
                s1 = w + 8;
                planes = 2;
                break;
            case ns_util::VIDEOFMT_I444:
                // Chroma has full resolution here, so both the chroma stride and the chroma row
                // count follow the luma size.
                s1 = w + 8;
                rows1 = h;
                break;
            case ns_util::VIDEOFMT_0YUV:
                s0 = 4 * w + 8;
                planes = 1;
                break;
            default: break;
        }
        // YV12 needs a chroma stride of exactly half the luma stride. At width 32 the luma stride
        // is 40, so chroma must be 20; the default of 24 would be refused by the stride check that
        // RefusesRowsThatDoNotFit exercises.
        if (format == ns_util::VIDEOFMT_YV12) s1 = s0 / 2;
        d.stride[0] = s0;
        // Chroma strides are set even for formats with fewer planes. The loop below gives storage
        // and a pointer only to the planes in use.
        d.stride[1] = d.stride[2] = s1;
        for (int i = 0; i < planes; ++i) {
            // Storage starts at zero, padding included. Tests rely on this to tell bytes the
            // converter wrote from bytes it left alone.
            mem[i].assign(static_cast<size_t>((i == 0 ? s0 * h : s1 * rows1)), 0);
            d.plane[i] = mem[i].data();
        }
    }
    // Draws one random number per stored byte, plane by plane, padding included. The contents
    // therefore depend on the seed and on everything drawn from the same generator before; an
    // empty plane draws nothing.
    void fill(std::mt19937& rng) {
        for (auto& m : mem)
            for (auto& b : m) b = static_cast<uint8_t>(rng());
    }
};

// Builds a converter with processor word 0 and a pretended machine of 8 cores, so the stripe
// counts expected by the tests do not depend on the host. Tests that need another word or colour
// mode construct the class directly.
std::unique_ptr<rvcCColorSpaceCvt> converter(int threads) {
    auto c = std::make_unique<rvcCColorSpaceCvt>(0u);
    c->SetCoresForTest(8);
    // SetParam takes its value through a pointer, so the number needs a variable of the right
    // width to point at.
    int32_t n = threads;
    EXPECT_EQ(c->SetParam(rvcCColorSpaceCvt::kParamThreads, &n), 0);
    return c;
}

}  // namespace

// Checks how many stripes a picture is cut into, then where each stripe's planes begin.
TEST(VppColorSpaceCvt, StripeCounts) {
    struct row {
        int threads, w, h, stripes;
    };
    // Eight threads do not always mean eight stripes. 1080 rows over 8 would be 135, an odd
    // number, and 4 stripes of 270 are expected; 720 over 8 is 90 and 1080 over 6 is 180, both
    // even. Twelve threads still give 8, small or very flat pictures stay whole, and a thread
    // count of 0 gives one stripe.
    for (const row& r : {row{8, 1920, 1080, 4}, row{8, 1280, 720, 8}, row{8, 640, 360, 1}, row{8, 16000, 14, 1},
                         row{6, 1920, 1080, 6}, row{1, 1920, 1080, 1}, row{0, 1920, 1080, 1}, row{12, 1280, 720, 8}})
        EXPECT_EQ(rvcStripeCount(r.threads, r.w, r.h), r.stripes) << r.threads << " " << r.w << "x" << r.h;
    // Stripes start on even rows; the last ends at the picture's end.
    std::vector<uint8_t> mem(200000);
    // The three planes share one block without overlapping: luma takes 1080 * 100 = 108000 bytes,
    // below 110000, and each chroma plane takes 540 * 50 = 27000. The fourth pointer is null to
    // see what splitting does with an absent plane.
    uint8_t* planes[4] = {mem.data(), mem.data() + 110000, mem.data() + 140000, nullptr};
    const int64_t strides[3] = {100, 50, 50};
    rvcStripe s[8];
    rvcSplitStripes(planes, strides, ns_util::VIDEOFMT_I420, 64, 1080, 4, s);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].rows, 270);
        // Luma advances 270 rows per stripe and chroma half of that. Stripe 3 thus starts 810 *
        // 100 = 81000 bytes into Y and 405 * 50 = 20250 bytes into U.
        EXPECT_EQ(s[i].plane[0] - planes[0], int64_t{270} * i * 100);
        EXPECT_EQ(s[i].plane[1] - planes[1], int64_t{135} * i * 50);
        // An absent plane must stay null in every stripe; adding an offset to it would make it
        // look present.
        EXPECT_EQ(s[i].plane[3], nullptr);
    }
}

// rvcOffsetPlanes moves the plane pointers in place to the crop's first pixel, with a step that
// depends on the format.
TEST(VppColorSpaceCvt, CropOrigins) {
    std::vector<uint8_t> mem(8000);
    uint8_t* base = mem.data();
    // All planes start at one address, so each difference from base below is directly the offset
    // that was added. Nothing is read through these pointers.
    uint8_t* p[4] = {base, base, base, nullptr};
    const int64_t s[3] = {1000, 300, 300};
    // An odd origin is accepted here and the chroma position rounds down: (3, 5) in luma becomes
    // (1, 2) in chroma, which is 2 * 300 + 1 = 601 bytes.
    EXPECT_EQ(rvcOffsetPlanes(p, s, 3, 5, ns_util::VIDEOFMT_I420), 0);
    EXPECT_EQ(p[0] - base, 5 * 1000 + 3);
    EXPECT_EQ(p[1] - base, 2 * 300 + 1);
    EXPECT_EQ(p[2] - base, 2 * 300 + 1);
    uint8_t* q[4] = {base, base, nullptr, nullptr};
    // In NV12 the row is halved but the byte column is not, since every two pixels own a two-byte
    // pair: (4, 2) lands on chroma row 1, byte 4.
    EXPECT_EQ(rvcOffsetPlanes(q, s, 4, 2, ns_util::VIDEOFMT_NV12), 0);
    EXPECT_EQ(q[1] - base, 300 + 4);
    uint8_t* r[4] = {base, nullptr, nullptr, nullptr};
    // Three bytes per pixel, so column 2 is 6 bytes into the row.
    EXPECT_EQ(rvcOffsetPlanes(r, s, 2, 1, ns_util::VIDEOFMT_BGR888), 0);
    EXPECT_EQ(r[0] - base, 1000 + 6);
    // The three refusals carry different codes: one for I422, one for format 0 and one for format
    // 14. Only the code is compared, so it does not matter that r was already moved above.
    EXPECT_EQ(rvcOffsetPlanes(r, s, 0, 0, ns_util::VIDEOFMT_I422), code(0xFC50FFFF));
    EXPECT_EQ(rvcOffsetPlanes(r, s, 0, 0, 0), code(0xFC28FFFF));
    EXPECT_EQ(rvcOffsetPlanes(r, s, 0, 0, 14), code(0xFC2FFFFF));
}

// Parameter 0 is the colour mode and parameter 64 the thread count, as the getters show after each
// successful call.
TEST(VppColorSpaceCvt, ParametersAndStripeEntry) {
    rvcCColorSpaceCvt c(0);
    EXPECT_EQ(c.colour_mode(), 1);
    int32_t v = 4;
    // Values on both sides of the accepted range, 4 and -1, are refused and must leave the
    // starting mode of 1 in place. Setting 0 afterwards shows that a valid value does get through.
    EXPECT_EQ(c.SetParam(0, &v), code(0xFDA7FFBB));
    v = -1;
    EXPECT_EQ(c.SetParam(0, &v), code(0xFDA7FFBB));
    EXPECT_EQ(c.colour_mode(), 1);
    v = 0;
    EXPECT_EQ(c.SetParam(0, &v), 0);
    EXPECT_EQ(c.colour_mode(), 0);
    // A null value pointer has a code of its own, apart from the one for a value out of range and
    // the one for an unknown parameter below.
    EXPECT_EQ(c.SetParam(0, nullptr), code(0xFDC5FFBF));
    EXPECT_EQ(c.SetParam(5, &v), code(0xFDA1FFBB));
    EXPECT_EQ(c.SetParam(0x70002, &v), code(0xFDA1FFBB));
    c.SetCoresForTest(6);
    v = 3;
    EXPECT_EQ(c.SetParam(64, &v), 0);
    EXPECT_EQ(c.thread_count(), 3);
    // A thread count of 0 asks for as many threads as there are cores, so the getter reports the 6
    // set above and not 0.
    v = 0;
    EXPECT_EQ(c.SetParam(64, &v), 0);
    EXPECT_EQ(c.thread_count(), 6);
    // Run receives a small integer carried in its void pointer, not an address. 8 and -1 lie just
    // outside 0 to 7 and must be refused without being dereferenced.
    EXPECT_EQ(c.Run(reinterpret_cast<void*>(intptr_t{8})), code(0xFB33FFBF));
    EXPECT_EQ(c.Run(reinterpret_cast<void*>(intptr_t{-1})), code(0xFB33FFBF));
}

// Geometry is checked before any pixel work, so a refused call must leave the output exactly as it
// was.
TEST(VppColorSpaceCvt, RejectsBadCropsWithoutWriting) {
    rvcCColorSpaceCvt c(0);
    {
        rvcVppPicDesc in, out;  // null planes, zero crop: nothing to do
        EXPECT_EQ(c.Process(&in, &out), 0);
    }
    // One pair of crops and the result it must give. Both pictures are 64x48, so a crop of that
    // size fits only at origin (0, 0).
    struct bad {
        int in_x, in_y, in_w, in_h, out_x, out_y, out_w, out_h;
        rvcResult want;
    };
    const bad cases[] = {
        {0, 0, 63, 48, 0, 0, 63, 48, code(0xFD7EFFBD)},    // odd width
        {0, 0, 64, 47, 0, 0, 64, 47, code(0xFD7EFFBD)},    // odd height
        {0, 0, 64, 48, 0, 0, 64, 46, code(0xFD79FFBD)},    // sizes differ
        {2, 0, 64, 48, 0, 0, 64, 48, code(0xFD73FFBD)},    // input crop past the right edge
        {0, 2, 64, 48, 0, 0, 64, 48, code(0xFD73FFBD)},    // ... past the bottom
        {-2, 0, 62, 48, 0, 0, 62, 48, code(0xFD73FFBD)},   // negative input origin
        {0, -2, 62, 46, 0, 0, 62, 46, code(0xFD73FFBD)},
        {0, 0, 62, 46, -2, 0, 62, 46, code(0xFD6DFFBD)},   // negative output origin
        {0, 0, 64, 48, 0, 2, 64, 48, code(0xFD6DFFBD)},    // output crop past the bottom
        {0, 0, 64, 48, 0, 0, 64, 48, 0},
    };
    std::mt19937 rng(5);
    for (const bad& b : cases) {
        // Fresh pictures for every case: the output has to start as zeros, and an earlier
        // conversion would spoil that.
        picture in(ns_util::VIDEOFMT_I420, 64, 48), out(ns_util::VIDEOFMT_BGRA, 64, 48);
        in.fill(rng);
        in.d.cropX = b.in_x, in.d.cropY = b.in_y, in.d.cropWidth = b.in_w, in.d.cropHeight = b.in_h;
        out.d.cropX = b.out_x, out.d.cropY = b.out_y, out.d.cropWidth = b.out_w, out.d.cropHeight = b.out_h;
        EXPECT_EQ(c.Process(&in.d, &out.d), b.want) << b.in_x << "," << b.in_y << " " << b.in_w << "x" << b.in_h;
        // The last case is valid and does write pixels, so the zero check is for refused calls.
        // That case also shows the set-up itself converts, and the failures above come from the
        // crops alone.
        if (b.want != 0) {
            EXPECT_TRUE(std::all_of(out.mem[0].begin(), out.mem[0].end(), [](uint8_t x) { return x == 0; }));
        }
    }
    // Here the geometry is valid and only the luma pointers are taken away, one side at a time.
    // Input and output have separate codes.
    picture in(ns_util::VIDEOFMT_I420, 64, 48), out(ns_util::VIDEOFMT_BGRA, 64, 48);
    in.d.plane[0] = nullptr;
    EXPECT_EQ(c.Process(&in.d, &out.d), code(0xFD88FFBF));
    // The input is made whole again so that the next call has only the missing output plane to
    // report.
    in.d.plane[0] = in.mem[0].data();
    out.d.plane[0] = nullptr;
    EXPECT_EQ(c.Process(&in.d, &out.d), code(0xFD83FFBF));
}

TEST(VppColorSpaceCvt, PairsThePlannerRefuses) {
    rvcCColorSpaceCvt c(0);
    struct pair {
        int32_t from, to;
        rvcResult want;
    };
    // Having a route to I420 is not enough for a route onward. YV12 converts to I420 and YUY2
    // reaches NV12, yet YV12 to NV12 is refused. NV12 and BGRA are also refused as their own
    // targets, with different codes.
    for (const pair& p : {pair{ns_util::VIDEOFMT_YV12, ns_util::VIDEOFMT_NV12, code(0xFB8AFFFF)},
                          pair{ns_util::VIDEOFMT_NV12, ns_util::VIDEOFMT_NV12, code(0xFB8AFFFF)},
                          pair{ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_BGRA, code(0xFB7DFFFF)},
                          pair{ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I444, code(0xF8C9FFFF)},
                          pair{ns_util::VIDEOFMT_YUY2, ns_util::VIDEOFMT_NV12, 0},
                          pair{ns_util::VIDEOFMT_YV12, ns_util::VIDEOFMT_I420, 0},
                          pair{ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_I420, 0}}) {
        picture in(p.from, 32, 32), out(p.to, 32, 32);
        EXPECT_EQ(c.Process(&in.d, &out.d), p.want) << std::hex << p.from << " -> " << p.to;
    }
}

// The packed 0YUV output (four bytes 0, Y, U, V per pixel, every pixel of a
// 2x2 block with the block's chroma): straight from I420, and from BGRA
// through the I420 pivot, where it must hold exactly the bytes of the BGRA to
// I420 conversion; striped or not, from a cropped input into a cropped
// output. Packed 4:2:2 has no way there.
TEST(VppColorSpaceCvt, I420AndBgraToPacked0Yuv) {
    std::mt19937 rng(29);
    const int w = 1200, h = 640;
    picture yuv(ns_util::VIDEOFMT_I420, 1280, 720), bgra(ns_util::VIDEOFMT_BGRA, 1280, 720);
    yuv.fill(rng);
    bgra.fill(rng);
    // The crop ends at (1206, 650), inside 1280x720. Its origin is even in both directions, so it
    // falls on whole chroma samples: (6, 10) in luma is (3, 5) in chroma.
    for (picture* p : {&yuv, &bgra}) p->d.cropX = 6, p->d.cropY = 10, p->d.cropWidth = w, p->d.cropHeight = h;
    // The BGRA crop as I420: the reference for the way through the pivot.
    picture pivot(ns_util::VIDEOFMT_I420, w, h);
    ASSERT_EQ(converter(1)->Process(&bgra.d, &pivot.d), 0);
    for (int threads : {1, 8}) {
        // The loop runs over the pictures to compare with, not the ones to convert. When it holds
        // pivot, the input given to Process is bgra, and pivot supplies the expected bytes.
        for (picture* in : {&yuv, &pivot}) {
            const bool from_bgra = in == &pivot;
            SCOPED_TRACE(testing::Message() << (from_bgra ? "bgra" : "i420") << ", threads " << threads);
            picture out(ns_util::VIDEOFMT_0YUV, 1280, 720);
            // The output crop starts at an odd column. That is allowed for 0YUV because every
            // pixel carries its own Y, U and V, so no sample is shared across the crop's edge.
            out.d.cropX = 3, out.d.cropY = 2, out.d.cropWidth = w, out.d.cropHeight = h;
            auto c = converter(threads);
            ASSERT_EQ(c->Process(from_bgra ? &bgra.d : &yuv.d, &out.d), 0);
            // Input and output make two pictures, and the intermediate I420 picture makes the
            // third. This shows that I420 goes straight to 0YUV while BGRA takes two steps.
            EXPECT_EQ(c->picture_count(), from_bgra ? 3 : 2);
            EXPECT_EQ(c->stripe_count(), threads == 1 ? 1 : 8);
            // The origin comes from the reference's own descriptor: (6, 10) for the I420 input,
            // (0, 0) for pivot, which already holds just the crop.
            const int64_t ox = in->d.cropX, oy = in->d.cropY;
            for (int r = 0; r < h; ++r) {
                const uint8_t* o = out.d.plane[0] + (r + 2) * out.d.stride[0] + 4 * 3;
                const uint8_t* y = in->d.plane[0] + (r + oy) * in->d.stride[0] + ox;
                // Two neighbouring rows share a chroma row: with oy = 10, rows 0 and 1 both read
                // chroma row 5. The V line below can use stride[1] because picture gives both
                // chroma planes the same stride.
                const uint8_t* u = in->d.plane[1] + ((r + oy) / 2) * in->d.stride[1] + ox / 2;
                const uint8_t* v = in->d.plane[2] + ((r + oy) / 2) * in->d.stride[1] + ox / 2;
                for (int x = 0; x < w; ++x) {
                    ASSERT_EQ(o[4 * x], 0) << r << "," << x;
                    ASSERT_EQ(o[4 * x + 1], y[x]) << r << "," << x;
                    ASSERT_EQ(o[4 * x + 2], u[x / 2]) << r << "," << x;
                    ASSERT_EQ(o[4 * x + 3], v[x / 2]) << r << "," << x;
                }
                // Nothing beside the output crop is written.
                ASSERT_EQ(o[-1], 0) << r;
                ASSERT_EQ(o[4 * w], 0) << r;
            }
        }
    }
    // The strides and sizes are valid, so the refusal comes from the pair of formats.
    picture yuy2(ns_util::VIDEOFMT_YUY2, 32, 32), packed(ns_util::VIDEOFMT_0YUV, 32, 32);
    EXPECT_EQ(converter(1)->Process(&yuy2.d, &packed.d), code(0xFB8AFFFF));
}

TEST(VppColorSpaceCvt, Nv12ToNv21SwapsPairs) {
    std::mt19937 rng(9);
    // 14 and 16 lie on either side of the width limit for this conversion.
    for (int w : {14, 16}) {
        rvcCColorSpaceCvt c(0);
        picture in(ns_util::VIDEOFMT_NV12, w, 4), out(ns_util::VIDEOFMT_NV21, w, 4);
        in.fill(rng);
        // At width 14 the call returns a failure code, yet the checks below run for both widths:
        // the chroma pairs must be swapped even then. This code therefore does not mean that the
        // output was left untouched.
        EXPECT_EQ(c.Process(&in.d, &out.d), w < 16 ? code(0xF9B6FFBD) : 0);
        for (int r = 0; r < 2; ++r)
            for (int m = 0; m < w / 2; ++m) {
                EXPECT_EQ(out.d.plane[1][r * out.d.stride[1] + 2 * m], in.d.plane[1][r * in.d.stride[1] + 2 * m + 1]);
                EXPECT_EQ(out.d.plane[1][r * out.d.stride[1] + 2 * m + 1], in.d.plane[1][r * in.d.stride[1] + 2 * m]);
            }
    }
}

// I420 to BGRA on 1080p, in one stripe and in four: the same bytes, and within 1 of libyuv.
TEST(VppColorSpaceCvt, FullHdToBgraStripedEqualsSingle) {
    std::mt19937 rng(11);
    picture in(ns_util::VIDEOFMT_I420, 1920, 1080);
    in.fill(rng);
    picture one(ns_util::VIDEOFMT_BGRA, 1920, 1080), four(ns_util::VIDEOFMT_BGRA, 1920, 1080);
    // The colour mode is not set, so both converters keep the starting mode 1, full range. That is
    // why the peer below is libyuv's J420 routine.
    auto c1 = converter(1), c8 = converter(8);
    ASSERT_EQ(c1->Process(&in.d, &one.d), 0);
    EXPECT_EQ(c1->stripe_count(), 1);
    ASSERT_EQ(c8->Process(&in.d, &four.d), 0);
    EXPECT_EQ(c8->stripe_count(), 4);
    // This compares the whole storage, padding included. A stripe starting at the wrong row, or
    // writing beyond its row's end, would make the two differ.
    EXPECT_EQ(one.mem[0], four.mem[0]);
    std::vector<uint8_t> peer(1920 * 4 * 1080);
    libyuv::J420ToARGB(in.d.plane[0], int(in.d.stride[0]), in.d.plane[1], int(in.d.stride[1]), in.d.plane[2],
                       int(in.d.stride[1]), peer.data(), 1920 * 4, 1920, 1080);
    int worst = 0;
    // Every fourth byte is left out of the comparison because libyuv fills its alpha with 255, so
    // only B, G and R are held to the tolerance.
    for (int r = 0; r < 1080; ++r)
        for (int x = 0; x < 1920 * 4; ++x)
            if (x % 4 != 3) worst = std::max(worst, std::abs(one.mem[0][r * one.d.stride[0] + x] - peer[r * 1920 * 4 + x]));
    EXPECT_LE(worst, 1);
}

// A crop of a YUY2 picture to NV12 through the I420 pivot equals libyuv's two steps.
TEST(VppColorSpaceCvt, CroppedYuy2ToNv12ThroughI420) {
    std::mt19937 rng(13);
    picture in(ns_util::VIDEOFMT_YUY2, 1280, 720), out(ns_util::VIDEOFMT_NV12, 1280, 720);
    in.fill(rng);
    // The crop reaches (1210, 660), inside the picture. Its even column starts on a whole YUY2
    // group of two pixels, so Y, U and V keep their places.
    in.d.cropX = 10, in.d.cropY = 20, in.d.cropWidth = 1200, in.d.cropHeight = 640;
    out.d.cropX = 0, out.d.cropY = 0, out.d.cropWidth = 1200, out.d.cropHeight = 640;
    auto c = converter(8);
    ASSERT_EQ(c->Process(&in.d, &out.d), 0);
    // The third picture is the intermediate I420. 640 rows divide into 8 stripes of 80, so all
    // eight are expected.
    EXPECT_EQ(c->picture_count(), 3);
    EXPECT_EQ(c->stripe_count(), 8);
    const int w = 1200, h = 640;
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4), py(w * h), puv(w * h / 2);
    // The offset is the crop origin in bytes: 20 rows down, then 10 pixels of 2 bytes each, which
    // is the second 20.
    libyuv::YUY2ToI420(in.d.plane[0] + 20 * in.d.stride[0] + 20, int(in.d.stride[0]), y.data(), w, u.data(), w / 2,
                       v.data(), w / 2, w, h);
    libyuv::I420ToNV12(y.data(), w, u.data(), w / 2, v.data(), w / 2, py.data(), w, puv.data(), w, w, h);
    for (int r = 0; r < h; ++r) {
        // Only w bytes of each row are compared, because the output was made for a width of 1280
        // and its stride is larger than the packed reference's.
        ASSERT_TRUE(std::equal(py.begin() + r * w, py.begin() + (r + 1) * w, out.d.plane[0] + r * out.d.stride[0]));
        if (r < h / 2) {
            ASSERT_TRUE(std::equal(puv.begin() + r * w, puv.begin() + (r + 1) * w, out.d.plane[1] + r * out.d.stride[1]));
        }
    }
}

// A cropped BGRA screen frame to I420 and to NV12 (through the I420 pivot),
// every kernel form, striped and not: the same bytes, and libyuv's
// ARGBToI420 in limited range (luma exact, chroma within 1).
TEST(VppColorSpaceCvt, BgraScreenToI420AndNv12) {
    std::mt19937 rng(17);
    picture in(ns_util::VIDEOFMT_BGRA, 1920, 1080);
    in.fill(rng);
    in.d.cropX = 6, in.d.cropY = 4, in.d.cropWidth = 1900, in.d.cropHeight = 1060;
    const int w = 1900, h = 1060;
    // Holds the luma of the first round, the one checked against libyuv. The later rounds are
    // compared with it byte for byte.
    std::vector<uint8_t> first_y;
    // The word selects the kernels: 0 leaves the plain ones, all bits set allows the vector ones.
    // Each is run with one thread and with eight.
    for (uint32_t word : {0u, 0xFFFFFFFFu})
        for (int threads : {1, 8}) {
            rvcCColorSpaceCvt c(word);
            c.SetCoresForTest(8);
            // Mode 0 is limited range, the range of libyuv's ARGBToI420. The starting mode of 1
            // would not match it.
            int32_t n = threads, mode = 0;
            ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamThreads, &n), 0);
            ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
            picture out(ns_util::VIDEOFMT_I420, w, h), nv(ns_util::VIDEOFMT_NV12, w, h);
            ASSERT_EQ(c.Process(&in.d, &out.d), 0);
            ASSERT_EQ(c.Process(&in.d, &nv.d), 0);
            // The comparison with libyuv is made once, in the first round.
            if (first_y.empty()) {
                first_y = out.mem[0];
                std::vector<uint8_t> py(w * h), pu(w * h / 4), pv(w * h / 4);
                // Four rows down and 6 pixels of 4 bytes in, which is the 24. The peer gets a
                // pointer to the crop's corner since it knows nothing of crops.
                libyuv::ARGBToI420(in.d.plane[0] + 4 * in.d.stride[0] + 24, int(in.d.stride[0]), py.data(), w, pu.data(),
                                   w / 2, pv.data(), w / 2, w, h);
                // The largest differences are gathered first and asserted once, so a mismatch
                // gives one failure with its size instead of one for each pixel.
                int worst_y = 0, worst_c = 0;
                for (int r = 0; r < h; ++r)
                    for (int x = 0; x < w; ++x) worst_y = std::max(worst_y, std::abs(out.mem[0][r * out.d.stride[0] + x] - py[r * w + x]));
                for (int r = 0; r < h / 2; ++r)
                    for (int x = 0; x < w / 2; ++x) {
                        worst_c = std::max(worst_c, std::abs(out.mem[1][r * out.d.stride[1] + x] - pu[r * w / 2 + x]));
                        worst_c = std::max(worst_c, std::abs(out.mem[2][r * out.d.stride[1] + x] - pv[r * w / 2 + x]));
                    }
                EXPECT_EQ(worst_y, 0);
                EXPECT_LE(worst_c, 1);
            }
            EXPECT_EQ(out.mem[0], first_y) << word << " " << threads;
            // NV12: the same luma, U and V interleaved.
            for (int r = 0; r < h / 2; ++r)
                for (int x = 0; x < w / 2; ++x) {
                    ASSERT_EQ(nv.mem[1][r * nv.d.stride[1] + 2 * x], out.mem[1][r * out.d.stride[1] + x]);
                    ASSERT_EQ(nv.mem[1][r * nv.d.stride[1] + 2 * x + 1], out.mem[2][r * out.d.stride[1] + x]);
                }
        }
}

// I444 to BGRA, every pixel with its own chroma: full range within 1 of
// libyuv's J444ToARGB, limited range within 2 of I444ToARGB; the A byte is 0.
TEST(VppColorSpaceCvt, I444ToBgraAgainstLibyuv) {
    std::mt19937 rng(19);
    // 98 is 6 * 16 + 2, so a routine working 16 pixels at a time still has two left to do at the
    // end of each row.
    picture in(ns_util::VIDEOFMT_I444, 98, 66);
    in.fill(rng);
    for (int mode : {0, 1}) {
        rvcCColorSpaceCvt c(0);
        ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
        picture out(ns_util::VIDEOFMT_BGRA, 98, 66);
        ASSERT_EQ(c.Process(&in.d, &out.d), 0);
        // The peer follows the colour mode: J444ToARGB for full range, I444ToARGB for limited.
        // Both have the same signature, so one argument list serves either.
        std::vector<uint8_t> peer(98 * 4 * 66);
        (mode == 1 ? libyuv::J444ToARGB : libyuv::I444ToARGB)(in.d.plane[0], int(in.d.stride[0]), in.d.plane[1],
                                                               int(in.d.stride[1]), in.d.plane[2], int(in.d.stride[1]),
                                                               peer.data(), 98 * 4, 98, 66);
        int worst = 0;
        for (int r = 0; r < 66; ++r)
            for (int x = 0; x < 98 * 4; ++x) {
                const uint8_t got = out.mem[0][r * out.d.stride[0] + x];
                // The A byte has an exact value and is asserted here, outside the tolerance for
                // the colours.
                if (x % 4 == 3) ASSERT_EQ(got, 0);
                else worst = std::max(worst, std::abs(got - peer[r * 98 * 4 + x]));
            }
        EXPECT_LE(worst, mode == 1 ? 1 : 2) << "colour mode " << mode;
    }
}

// BGRA to I444 in limited range against libyuv's ARGBToI444: luma exact,
// chroma within 1 (this libyuv drops the rounding term); BGRA to xYUV is the I420 of the same picture plus its
// alpha in the x plane, with Y right behind it.
TEST(VppColorSpaceCvt, BgraToI444AndXyuv) {
    std::mt19937 rng(23);
    constexpr int w = 66, h = 34;
    picture in(ns_util::VIDEOFMT_BGRA, w, h);
    in.fill(rng);
    // All bits set allows the vector routines. The width of 66 leaves two pixels after every block
    // of 64, so the row tails are covered too.
    rvcCColorSpaceCvt c(0xFFFFFFFFu);
    int32_t mode = 0;
    ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
    picture i444(ns_util::VIDEOFMT_I444, w, h);
    ASSERT_EQ(c.Process(&in.d, &i444.d), 0);
    std::vector<uint8_t> py(w * h), pu(w * h), pv(w * h);
    libyuv::ARGBToI444(in.d.plane[0], int(in.d.stride[0]), py.data(), w, pu.data(), w, pv.data(), w, w, h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(i444.mem[0][r * i444.d.stride[0] + x], py[r * w + x]);
            ASSERT_LE(std::abs(i444.mem[1][r * i444.d.stride[1] + x] - pu[r * w + x]), 1);
            ASSERT_LE(std::abs(i444.mem[2][r * i444.d.stride[1] + x] - pv[r * w + x]), 1);
        }
    // Both colour modes are run because Y, U and V must follow the mode while the x plane stays
    // the plain alpha byte.
    for (int m : {0, 1}) {
        ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &m), 0);
        // x plane then Y plane in one block with one stride; U and V apart.
        std::vector<uint8_t> xy(2 * w * h), u(w * h / 4), v(w * h / 4);
        // Filled by hand because picture has no xYUV case and would give plane 0 room for a single
        // plane.
        rvcVppPicDesc x;
        x.format = ns_util::VIDEOFMT_xYUV;
        x.width = x.cropWidth = w, x.height = x.cropHeight = h;
        x.plane[0] = xy.data(), x.plane[1] = u.data(), x.plane[2] = v.data();
        x.stride[0] = w, x.stride[1] = x.stride[2] = w / 2;
        ASSERT_EQ(c.Process(&in.d, &x), 0);
        picture i420(ns_util::VIDEOFMT_I420, w, h);
        ASSERT_EQ(c.Process(&in.d, &i420.d), 0);
        for (int r = 0; r < h; ++r)
            for (int k = 0; k < w; ++k) {
                // Alpha is the last of the four bytes of a BGRA pixel, hence 4 * k + 3.
                ASSERT_EQ(xy[r * w + k], in.mem[0][r * in.d.stride[0] + 4 * k + 3]);
                ASSERT_EQ(xy[w * h + r * w + k], i420.mem[0][r * i420.d.stride[0] + k]) << m;
            }
        for (int r = 0; r < h / 2; ++r)
            for (int k = 0; k < w / 2; ++k) {
                // r * w / 2 is worked out as (r * w) / 2. It equals r times the packed stride w /
                // 2 because w is even.
                ASSERT_EQ(u[r * w / 2 + k], i420.mem[1][r * i420.d.stride[1] + k]) << m;
                ASSERT_EQ(v[r * w / 2 + k], i420.mem[2][r * i420.d.stride[1] + k]) << m;
            }
    }
}

namespace {

// A picture whose planes hold exactly |stride| x rows bytes, so a row read
// or written past a plane is an AddressSanitizer report. A negative luma
// stride describes a bottom-up picture: plane 0 points at the last row.
struct exact {
    rvcVppPicDesc d;
    std::vector<uint8_t> mem[3];
    exact(int32_t format, int w, int h, int64_t s0, int64_t s1, int64_t s2) {
        d.format = format;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.stride[0] = s0, d.stride[1] = s1, d.stride[2] = s2;
        // Formats not named here count as one packed plane, which is right for the BGRA pictures
        // these tests make.
        const int planes =
            format == ns_util::VIDEOFMT_NV12 ? 2
            : (format == ns_util::VIDEOFMT_I420 || format == ns_util::VIDEOFMT_YV12 || format == ns_util::VIDEOFMT_I444)
                ? 3
                : 1;
        const int64_t chroma_rows = format == ns_util::VIDEOFMT_I444 ? h : h / 2;
        for (int i = 0; i < planes; ++i) {
            // An unset plane-2 stride is plane 1's.
            const int64_t s = std::llabs(i == 2 && s2 == 0 ? s1 : d.stride[i]);
            // A stride may be negative, so its magnitude sets the size. Without that a bottom-up
            // picture would ask for a negative number of bytes.
            mem[i].assign(static_cast<size_t>(s * (i == 0 ? h : chroma_rows)), 0);
            d.plane[i] = mem[i].data();
        }
        // With 32 rows and a stride of -256 the pointer starts 31 * 256 = 7936 bytes in. Stepping
        // by the stride then reaches offset 0 at the last row and stays inside the block.
        if (s0 < 0) d.plane[0] = mem[0].data() + (h - 1) * -s0;
    }
    void fill(std::mt19937& rng) {
        for (auto& m : mem)
            for (auto& b : m) b = static_cast<uint8_t>(rng());
    }
    // Works by looking for a byte that is no longer zero, so it has meaning only for a picture
    // that was never filled.
    bool untouched() const {
        for (const auto& m : mem)
            if (!std::all_of(m.begin(), m.end(), [](uint8_t b) { return b == 0; })) return false;
        return true;
    }
};

}  // namespace

// Strides too short for the picture's rows, and chroma planes with strides
// of their own, are refused before a plane is read or written; each input
// here was read past its planes before the check.
TEST(VppColorSpaceCvt, RefusesRowsThatDoNotFit) {
    constexpr int w = 64, h = 32;
    // what goes into the failure message, because the formats and strides alone would not show
    // which rule a row is about.
    struct row {
        const char* what;
        int32_t in_format;
        int64_t in_s[3];
        int32_t out_format;
        int64_t out_s[3];
        rvcResult want;
    };
    // Input faults give 0xFD73FFBD and output faults 0xFD6DFFBD, the same codes as for a crop
    // outside its picture. A stride can be too short, as BGRA with 252 bytes for 256 bytes of
    // pixels, or merely inconsistent: planes 1 and 2 at 40 and 32 are refused although both hold
    // 32 samples, and YV12 with luma stride 80 needs 40 but gets 32.
    const row rows[] = {
        {"short luma stride",
         ns_util::VIDEOFMT_I420,
         {w - 2, w / 2, w / 2},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"short chroma stride",
         ns_util::VIDEOFMT_I420,
         {w, w / 2 - 2, w / 2 - 2},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"plane 2 narrower than plane 1",
         ns_util::VIDEOFMT_I420,
         {w, w / 2 + 8, w / 2},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"plane 2 wider than plane 1",
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2 + 8},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"YV12 chroma narrower than half the luma stride",
         ns_util::VIDEOFMT_YV12,
         {w + 16, w / 2, w / 2},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"I444 plane 2 narrower",
         ns_util::VIDEOFMT_I444,
         {w, w, w - 2},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"NV12 short chroma stride",
         ns_util::VIDEOFMT_NV12,
         {w, w - 2, 0},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"BGRA short stride",
         ns_util::VIDEOFMT_BGRA,
         {4 * w - 4, 0, 0},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"bottom-up BGRA short stride",
         ns_util::VIDEOFMT_BGRA,
         {-(4 * w - 4), 0, 0},
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         code(0xFD73FFBD)},
        {"output short luma stride",
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         ns_util::VIDEOFMT_I420,
         {w - 2, w / 2, w / 2},
         code(0xFD6DFFBD)},
        {"output plane 2 narrower",
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         ns_util::VIDEOFMT_I420,
         {w, w / 2 + 8, w / 2},
         code(0xFD6DFFBD)},
        {"output BGRA short stride",
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         ns_util::VIDEOFMT_BGRA,
         {4 * w - 4, 0, 0},
         code(0xFD6DFFBD)},
        {"output YV12 chroma apart from the luma stride",
         ns_util::VIDEOFMT_I420,
         {w, w / 2, w / 2},
         ns_util::VIDEOFMT_YV12,
         {w, w / 2 + 8, 0},
         code(0xFD6DFFBD)},
    };
    std::mt19937 rng(29);
    for (const row& r : rows) {
        exact in(r.in_format, w, h, r.in_s[0], r.in_s[1], r.in_s[2]);
        exact out(r.out_format, w, h, r.out_s[0], r.out_s[1], r.out_s[2]);
        // Random input makes a partial conversion visible: bytes copied from it would not all be
        // zero in the output.
        in.fill(rng);
        EXPECT_EQ(converter(1)->Process(&in.d, &out.d), r.want) << r.what;
        EXPECT_TRUE(out.untouched()) << r.what;
    }
}

// An unset plane-2 stride is plane 1's (an unset YV12 chroma stride half the
// luma stride), and a bottom-up picture steps by a negative stride: each
// converts to the same bytes as its fully described, top-down twin.
TEST(VppColorSpaceCvt, UnsetChromaStridesAndBottomUpRows) {
    constexpr int w = 64, h = 32;
    std::mt19937 rng(31);
    for (int32_t format : {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_YV12, ns_util::VIDEOFMT_I444}) {
        // For I420 and YV12 the chroma stride is half the luma stride, 80 / 2 = 40, the only value
        // YV12 accepts. I444 needs a full row of 64 and gets 72, which differs from its luma
        // stride of 80.
        const int64_t cs = format == ns_util::VIDEOFMT_I444 ? w + 8 : (w + 16) / 2;
        exact full(format, w, h, w + 16, cs, cs);
        full.fill(rng);
        // Copies just the descriptor, so its plane pointers still lead to full's storage. Both
        // calls read the same bytes and differ only in the strides given.
        rvcVppPicDesc unset = full.d;
        unset.stride[2] = 0;
        if (format == ns_util::VIDEOFMT_YV12) unset.stride[1] = 0;
        exact a(ns_util::VIDEOFMT_BGRA, w, h, 4 * w, 0, 0), b(ns_util::VIDEOFMT_BGRA, w, h, 4 * w, 0, 0);
        ASSERT_EQ(converter(8)->Process(&full.d, &a.d), 0) << std::hex << format;
        ASSERT_EQ(converter(8)->Process(&unset, &b.d), 0) << std::hex << format;
        EXPECT_EQ(a.mem[0], b.mem[0]) << std::hex << format;
    }
    exact top(ns_util::VIDEOFMT_BGRA, w, h, 4 * w, 0, 0);
    top.fill(rng);
    exact bottom(ns_util::VIDEOFMT_BGRA, w, h, -4 * w, 0, 0);
    // Writes the rows in reverse order: picture row 0 goes to memory row 31, where bottom's plane
    // pointer starts. Read with its negative stride, bottom shows the same picture as top.
    for (int r = 0; r < h; ++r)
        std::copy_n(top.mem[0].begin() + r * 4 * w, 4 * w, bottom.mem[0].begin() + (h - 1 - r) * 4 * w);
    // The second output also leaves its plane-2 stride unset, so the rule is tried on the writing
    // side too.
    exact a(ns_util::VIDEOFMT_I420, w, h, w, w / 2, w / 2), b(ns_util::VIDEOFMT_I420, w, h, w, w / 2, 0);
    ASSERT_EQ(converter(8)->Process(&top.d, &a.d), 0);
    ASSERT_EQ(converter(8)->Process(&bottom.d, &b.d), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.mem[i], b.mem[i]) << "plane " << i;
}

// The plane copies of the stage routines: YV12 exchanges its chroma planes,
// and rows wider than the crop keep what lies right of the crop.
TEST(VppColorSpaceCvt, StageCopies) {
    const int32_t w = 8, rows = 4, stride = 12;
    std::vector<uint8_t> y(stride * rows), u(stride / 2 * rows / 2), v(stride / 2 * rows / 2);
    // Each plane has its own range of values: Y 0 to 47, U 100 to 111, V 200 to 211. An exchange
    // of planes is visible, and no source byte equals the 0xEE marker used for the targets.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i), v[i] = static_cast<uint8_t>(200 + i);
    std::vector<uint8_t> dy(y.size(), 0xEE), du(u.size(), 0xEE), dv(v.size(), 0xEE);
    // The stage routines are called directly on stripes put together by hand, without the checks
    // that Process makes first.
    rvcStripe s, d;
    s.plane[0] = y.data(), s.plane[1] = u.data(), s.plane[2] = v.data();
    d.plane[0] = dy.data(), d.plane[1] = du.data(), d.plane[2] = dv.data();
    // The stride of 12 leaves 4 luma bytes right of the 8-wide crop, and 2 of 6 in each chroma
    // row. Those are the bytes that must keep their marker.
    s.stride[0] = d.stride[0] = stride;
    s.stride[1] = d.stride[1] = stride / 2;
    s.width = d.width = w, s.rows = d.rows = rows;
    rvcCopyYv12(s, d);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 0; x < stride; ++x) ASSERT_EQ(dy[r * stride + x], x < w ? y[r * stride + x] : 0xEE);
    for (int32_t r = 0; r < rows / 2; ++r)
        for (int32_t x = 0; x < stride / 2; ++x) {
            ASSERT_EQ(du[r * 6 + x], x < w / 2 ? v[r * 6 + x] : 0xEE);
            ASSERT_EQ(dv[r * 6 + x], x < w / 2 ? u[r * 6 + x] : 0xEE);
        }
    // The markers are put back so that the next checks see what rvcCopyI420 wrote and not what the
    // YV12 copy left behind.
    std::fill(dy.begin(), dy.end(), 0xEE);
    std::fill(du.begin(), du.end(), 0xEE);
    rvcCopyI420(s, d);
    // The I420 copy must not exchange the chroma planes: du[0] is now 100 from U, where the YV12
    // copy had put 200 from V.
    EXPECT_EQ(du[0], u[0]);
    EXPECT_EQ(dy[w], 0xEE);
    std::vector<uint8_t> p0(16 * 2), p1(16 * 2), p2(16 * 2), q0(32, 0), q1(32, 0), q2(32, 0);
    // The planes are one apart at every position, so a copy from the wrong plane fails at the
    // first byte.
    for (int i = 0; i < 32; ++i) p0[i] = static_cast<uint8_t>(i), p1[i] = static_cast<uint8_t>(i + 1),
                                 p2[i] = static_cast<uint8_t>(i + 2);
    rvcStripe a, b;
    a.plane[0] = p0.data(), a.plane[1] = p1.data(), a.plane[2] = p2.data();
    b.plane[0] = q0.data(), b.plane[1] = q1.data(), b.plane[2] = q2.data();
    a.stride[0] = a.stride[1] = a.stride[2] = b.stride[0] = b.stride[1] = b.stride[2] = 16;
    // Only the source stripe is given a size, so the copy has to take its width and rows from
    // there. At 16 wide with stride 16 the rows have no gap, and whole vectors can be compared.
    a.width = 16, a.rows = 2;
    rvcCopyThreePlanes(a, b);
    EXPECT_EQ(q0, p0);
    EXPECT_EQ(q1, p1);
    EXPECT_EQ(q2, p2);
}

// The 2x chroma up-sampler: 3:1 between neighbouring rows and columns, so a
// ramp of step 4 becomes a ramp of step 2 shifted by half a sample, and the
// edges repeat their sample.
TEST(VppColorSpaceCvt, ChromaUpsampler2x) {
    const int32_t w = 6, h = 4;
    std::vector<uint8_t> across(w * h), down(w * h), out(4 * w * h);
    // One ramp runs across and one runs down. Each is constant in the other direction, so the
    // horizontal and vertical weights are tested apart.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) across[r * w + c] = static_cast<uint8_t>(40 + 4 * c), down[r * w + c] = static_cast<uint8_t>(40 + 4 * r);
    rvcUpsampleChroma2x(across.data(), w, out.data(), 2 * w, w, h);
    for (int32_t y = 0; y < 2 * h; ++y)
        for (int32_t x = 0; x < 2 * w; ++x) {
            // Output 1 lies between samples 40 and 44, nearer the first: (3 * 40 + 44) / 4 = 41,
            // which is 40 + 2 * 1 - 1. Output 2 is (40 + 3 * 44) / 4 = 43. The two ends have no
            // outer neighbour and repeat 40 and 60.
            const int32_t want = x == 0 ? 40 : x == 2 * w - 1 ? 40 + 4 * (w - 1) : 40 + 2 * x - 1;
            ASSERT_EQ(out[y * 2 * w + x], want) << y << " " << x;
        }
    rvcUpsampleChroma2x(down.data(), w, out.data(), 2 * w, w, h);
    for (int32_t y = 0; y < 2 * h; ++y)
        for (int32_t x = 0; x < 2 * w; ++x) {
            // The same rule with rows in place of columns. There are four source rows, so the last
            // output row repeats 40 + 4 * 3 = 52.
            const int32_t want = y == 0 ? 40 : y == 2 * h - 1 ? 40 + 4 * (h - 1) : 40 + 2 * y - 1;
            ASSERT_EQ(out[y * 2 * w + x], want) << y << " " << x;
        }
    // A lone bright sample spreads 9:3:3:1 over its four nearest outputs.
    std::vector<uint8_t> dot(w * h, 0);
    // The dot is at row 1, column 2, so the outputs nearest to it are rows 2 and 3, columns 4 and
    // 5.
    dot[1 * w + 2] = 160;
    rvcUpsampleChroma2x(dot.data(), w, out.data(), 2 * w, w, h);
    // Nearest in both directions, the weight is 3 * 3 = 9 of 16. The 8 rounds before the shift:
    // (1440 + 8) >> 4 = 90.
    EXPECT_EQ(out[2 * 2 * w + 4], (9 * 160 + 8) >> 4);
    // Output row 1 belongs to source row 0 and sees the dot's row only as its farther neighbour,
    // so the weight drops to 1 * 3: (480 + 8) >> 4 = 30.
    EXPECT_EQ(out[1 * 2 * w + 4], (3 * 160 + 8) >> 4);
    // Column 3 also belongs to the neighbouring source column, so the weight is 1 * 1: (160 + 8)
    // >> 4 = 10.
    EXPECT_EQ(out[1 * 2 * w + 3], (1 * 160 + 8) >> 4);
}

// YUY2 and YUYV are two codes of one layout: each converts to I420 with the
// same bytes, libyuv's YUY2ToI420, with the plain and with the vector
// routines (width 998 leaves a tail after every vector step).
TEST(VppColorSpaceCvt, Yuy2AndYuyvGiveTheSameI420) {
    const int w = 998, h = 64;
    std::mt19937 rng(45);
    std::vector<uint8_t> py(w * h), pu(w * h / 4), pv(w * h / 4);
    for (uint32_t word : {0u, 0xFFFFFFFFu}) {
        for (int32_t format : {ns_util::VIDEOFMT_YUY2, ns_util::VIDEOFMT_YUYV}) {
            SCOPED_TRACE(testing::Message() << "word " << std::hex << word << std::dec << " format " << format);
            // Only the copy is advanced. The outer generator stays where it is, so the same bytes
            // are also used for both processor words.
            std::mt19937 same(rng);  // one input for both codes
            picture in(format, w, h), out(ns_util::VIDEOFMT_I420, w, h);
            in.fill(same);
            rvcCColorSpaceCvt c(word);
            ASSERT_EQ(c.Process(&in.d, &out.d), 0);
            libyuv::YUY2ToI420(in.d.plane[0], int(in.d.stride[0]), py.data(), w, pu.data(), w / 2, pv.data(), w / 2, w,
                               h);
            for (int r = 0; r < h; ++r) {
                ASSERT_TRUE(
                    std::equal(py.begin() + r * w, py.begin() + (r + 1) * w, out.d.plane[0] + r * out.d.stride[0]));
                if (r < h / 2) {
                    // (r * w) / 2 is exact because w is even. The packed chroma stride is 499, an
                    // odd number, so the reference rows do not start on aligned addresses.
                    ASSERT_TRUE(std::equal(pu.begin() + r * w / 2, pu.begin() + (r + 1) * w / 2,
                                           out.d.plane[1] + r * out.d.stride[1]));
                    ASSERT_TRUE(std::equal(pv.begin() + r * w / 2, pv.begin() + (r + 1) * w / 2,
                                           out.d.plane[2] + r * out.d.stride[1]));
                }
            }
        }
    }
}
