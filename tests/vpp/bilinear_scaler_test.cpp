// The bilinear scaler (algorithm 3): its refusals (nothing written), the
// row copy of equal sizes, the exact-ratio filters, interpolation against
// libyuv on smooth pictures, and stripes that give the bytes of one thread.
#include "vpp/bilinear_scaler.h"

#include "vpp/vpp_algo_base.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Takes the result as unsigned 32-bit hex and casts it explicitly, so the brace-initialised tables
// below need no implicit conversion.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// A picture with its own storage; rows a little wider than needed.
struct picture {
    // The plane pointers in d point into mem, so copying a picture would leave the copy's
    // descriptor reading the original's storage. The constructor sets the crop to the full size
    // and leaves the crop origin to the descriptor's own defaults.
    rvcVppPicDesc d;
    // A plane the format does not use stays an empty vector; smooth() skips it, and comparing two
    // such planes succeeds trivially.
    std::vector<uint8_t> mem[3];
    picture(int32_t format, int w, int h) {
        d.format = format;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        // Starts from the 4:2:0 layout with three planes, which I420 keeps through the default
        // branch: at 1920x1080, luma rows are 1928 bytes and chroma rows 968, with 540 chroma
        // rows. The cases below change only what differs. An unlisted format such as YUY2 also
        // gets this layout, which is enough for a picture that is to be refused.
        int64_t s0 = w + 8, s1 = w / 2 + 8, rows1 = h / 2;
        int planes = 3;
        switch (format) {
            case ns_util::VIDEOFMT_BGRA:
            case ns_util::VIDEOFMT_RGBA:
            case ns_util::VIDEOFMT_ARGB:
            case ns_util::VIDEOFMT_ABGR:
                s0 = 4 * w + 8;
                planes = 1;
                break;
            // The second plane holds w / 2 interleaved pairs, so its rows are w bytes long while
            // the row count stays h / 2.
            case ns_util::VIDEOFMT_NV12:
                s1 = w + 8;
                planes = 2;
                break;
            case ns_util::VIDEOFMT_I444:
            case ns_util::VIDEOFMT_RGB_PLANAR:
                s1 = w + 8;
                rows1 = h;
                break;
            case rvcCBilinear::kFormatGrey: planes = 1; break;
            default: break;
        }
        d.stride[0] = s0;
        d.stride[1] = d.stride[2] = s1;
        for (int i = 0; i < planes; ++i) {
            mem[i].assign(static_cast<size_t>(i == 0 ? s0 * h : s1 * rows1), 0);
            d.plane[i] = mem[i].data();
        }
    }
    // Fills the row padding as well as the pixels. The bytes depend on the seed and on the order
    // of the fill calls, so reordering calls changes the test data.
    void fill(std::mt19937& rng) {
        for (auto& m : mem)
            for (auto& b : m) b = static_cast<uint8_t>(rng());
    }
    // Smooth content: slow waves, different in each plane.
    void smooth() {
        for (int i = 0; i < 3; ++i) {
            if (mem[i].empty()) continue;
            const int64_t s = d.stride[i];
            // The descriptor carries only the luma height, so the row count of each plane is
            // recovered from its size: 968 * 540 bytes at stride 968 give 540 rows.
            const int64_t rows = static_cast<int64_t>(mem[i].size()) / s;
            // Values stay within 128 +/- 90, that is 38 to 218, so nothing wraps in the cast.
            // Neighbouring samples differ by at most about 90 / 53 = 1.7 along a row and 90 / 41 =
            // 2.2 down a column, which keeps two filters with slightly different weights or
            // rounding close together. The offsets by i make swapped planes show up.
            for (int64_t y = 0; y < rows; ++y)
                for (int64_t x = 0; x < s; ++x)
                    mem[i][y * s + x] = static_cast<uint8_t>(
                        128 + 90 * std::sin((x + 13 * i) / 53.0) * std::cos((y + 7 * i) / 41.0));
        }
    }
};

// Each call gives a fresh scaler, so no state passes from one case to the next. The core count is
// set by the test, which lets the thread_count() checks name exact numbers.
std::unique_ptr<rvcCBilinear> scaler(int cores) {
    auto s = std::make_unique<rvcCBilinear>(0xFFFFFFFFu);
    s->SetCoresForTest(cores);
    return s;
}

// Largest absolute difference over w x h samples, with a separate stride for each side so that
// padding is left out. The bytes are promoted to int before the subtraction, so a negative
// difference is not wrapped. An empty area gives 0.
int max_diff(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int w, int h) {
    int m = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m = std::max(m, std::abs(a[y * as + x] - b[y * bs + x]));
    return m;
}

}  // namespace

TEST(VppBilinearScaler, RefusalsWriteNothing) {
    // One row describes one refusal; apart from the property named in what, the request is meant
    // to be ordinary, so the exact code in want shows which check answered.
    struct refusal {
        const char* what;
        int32_t in_format, out_format;
        int in_w, in_h, out_w, out_h;
        int cropX;
        rvcResult want;
    };
    // The codes fall into groups: 0xFF32FFBD for bad crops and short strides, 0xFF2BFFBD for
    // differing formats, 0xFF23FFBD for size pairs such as 100x80 to 100x50 that are neither equal
    // nor smaller both ways, and 0xFEBFFFFF for formats without a conversion.
    const refusal cases[] = {
        {"zero output crop", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 64, 64, 0, 32, 0, code(0xFF32FFBD)},
        {"formats differ", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I444, 64, 64, 32, 32, 0, code(0xFF2BFFBD)},
        {"same width, other height", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 100, 80, 100, 50, 0,
         code(0xFF23FFBD)},
        {"enlargement", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 32, 32, 64, 64, 0, code(0xFF23FFBD)},
        {"narrower but taller", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 64, 32, 32, 48, 0, code(0xFF23FFBD)},
        {"NV12 to NV12", ns_util::VIDEOFMT_NV12, ns_util::VIDEOFMT_NV12, 64, 64, 32, 32, 0, code(0xFEBFFFFF)},
        {"unsupported format", ns_util::VIDEOFMT_YUY2, ns_util::VIDEOFMT_YUY2, 64, 64, 32, 32, 0, code(0xFEBFFFFF)},
        {"crop outside the picture", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 64, 64, 32, 32, 40,
         code(0xFF32FFBD)},
        {"negative crop origin", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 64, 64, 32, 32, -2, code(0xFF32FFBD)},
        {"input rows shorter than the crop", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 64, 64, 32, 32, 0,
         code(0xFF32FFBD)},
        {"input chroma rows shorter", ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I420, 64, 64, 32, 32, 0,
         code(0xFF32FFBD)},
        {"output rows shorter", ns_util::VIDEOFMT_RGB_PLANAR, ns_util::VIDEOFMT_RGB_PLANAR, 64, 64, 32, 32, 0,
         code(0xFF32FFBD)},
    };
    std::mt19937 rng(1);
    for (const refusal& c : cases) {
        // The zero-crop case still gets a picture 2 wide; its crop width is put back to 0 below,
        // so the crop alone is at fault.
        picture in(c.in_format, c.in_w, c.in_h), out(c.out_format, std::max(c.out_w, 2), c.out_h);
        in.fill(rng);
        out.fill(rng);
        out.d.cropWidth = c.out_w;
        // The crop keeps the full input width, so an origin of 40 ends at 40 + 64 = 104, beyond
        // the 64 columns.
        in.d.cropX = c.cropX;
        // The three stride cases have the same sizes as a valid 64 to 32 shrink and are told apart
        // by their text, so renaming one in the table means renaming it here. Each stride becomes
        // one byte less than a row needs: 63, 31 and 31.
        const std::string what = c.what;
        if (what == "input rows shorter than the crop") in.d.stride[0] = c.in_w - 1;
        if (what == "input chroma rows shorter") in.d.stride[1] = in.d.stride[2] = c.in_w / 2 - 1;
        if (what == "output rows shorter") out.d.stride[0] = c.out_w - 1;
        // Taken after the random fill and just before Process, so a write to plane 0 shows as a
        // changed byte.
        const auto before = out.mem[0];
        EXPECT_EQ(scaler(1)->Process(&in.d, &out.d), c.want) << c.what;
        EXPECT_EQ(out.mem[0], before) << c.what;
    }
    auto s = scaler(1);
    // A null value has its own code; the two parameters below are refused with another one
    // although their pointer is valid.
    EXPECT_EQ(s->SetParam(vppparam::share_threads, nullptr), code(0xFF50FFBF));
    int32_t v = 0;
    EXPECT_EQ(s->SetParam(vppparam::err_help, &v), code(0xFF43FFBB));
    EXPECT_EQ(s->SetParam(vppparam::stored_value, &v), code(0xFF43FFBB));
}

TEST(VppBilinearScaler, EqualSizesCopyTheCrop) {
    std::mt19937 rng(2);
    for (int32_t format : {ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_I420, rvcCBilinear::kFormatGrey}) {
        // The pictures differ in size, 64x32 and 40x20; the equal crops set below are what selects
        // the copy.
        picture in(format, 64, 32), out(format, 40, 20);
        in.fill(rng);
        // All origins are even, so they halve exactly for chroma: (8, 4) becomes (4, 2) in the
        // input and (2, 2) becomes (1, 1) in the output.
        in.d.cropX = 8, in.d.cropY = 4, in.d.cropWidth = 32, in.d.cropHeight = 16;
        out.d.cropX = 2, out.d.cropY = 2, out.d.cropWidth = 32, out.d.cropHeight = 16;
        ASSERT_EQ(scaler(1)->Process(&in.d, &out.d), 0);
        // Crop origins count pixels while the checks index bytes, so a BGRA origin of 8 lies 32
        // bytes into the row.
        const int bpp = format == ns_util::VIDEOFMT_BGRA ? 4 : 1;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32 * bpp; ++x)
                ASSERT_EQ(out.mem[0][(y + 2) * out.d.stride[0] + 2 * bpp + x], in.mem[0][(y + 4) * in.d.stride[0] + 8 * bpp + x]);
        if (format == ns_util::VIDEOFMT_I420) {
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x)
                    ASSERT_EQ(out.mem[2][(y + 1) * out.d.stride[1] + 1 + x], in.mem[2][(y + 2) * in.d.stride[1] + 4 + x]);
        }
    }
}

TEST(VppBilinearScaler, HalvingTheSinglePlaneUsesTheBox) {
    picture in(rvcCBilinear::kFormatGrey, 640, 360), out(rvcCBilinear::kFormatGrey, 320, 180);
    // The mean of the block is 11.5, and the rounding box gives (10 + 11 + 12 + 13 + 2) >> 2 = 12,
    // where truncation would give 11. The rest of the picture is 0, so a filter reaching past the
    // 2x2 block would pull the result down.
    in.mem[0][0] = 10, in.mem[0][1] = 11, in.mem[0][in.d.stride[0]] = 12, in.mem[0][in.d.stride[0] + 1] = 13;
    ASSERT_EQ(scaler(1)->Process(&in.d, &out.d), 0);
    EXPECT_EQ(out.mem[0][0], 12);
}

TEST(VppBilinearScaler, UniformPicturesStayUniform) {
    for (int32_t format :
         {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_I444, rvcCBilinear::kFormatGrey})
        for (uint8_t level : {uint8_t{0}, uint8_t{255}})
            for (auto [w, h] : {std::pair{1366, 768}, std::pair{333, 111}, std::pair{960, 540}}) {
                // The two levels are the ends of the byte range, where weights that fall short of
                // their full sum would turn 255 into 254. The sizes cover an uneven ratio, a
                // strong shrink to odd dimensions and the exact 2:1.
                picture in(format, 1920, 1080), out(format, w, h);
                for (auto& m : in.mem) std::fill(m.begin(), m.end(), level);
                // The output starts as the complement of the level, so a pixel that is skipped,
                // for instance at a stripe's edge, fails the comparison.
                for (auto& m : out.mem) std::fill(m.begin(), m.end(), static_cast<uint8_t>(~level));
                ASSERT_EQ(scaler(8)->Process(&in.d, &out.d), 0);
                const int bpp = format == ns_util::VIDEOFMT_BGRA ? 4 : 1;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w * bpp; ++x)
                        ASSERT_EQ(out.mem[0][y * out.d.stride[0] + x], level) << format << " " << w << "x" << h;
            }
}

// I420 1920x1080 into the sizes the host shows, against libyuv's box filter
// (exact for 2:1 and 4:1) and its bilinear filter (within 1 on smooth pictures).
TEST(VppBilinearScaler, I420AgainstLibyuv) {
    struct target {
        int w, h;
        libyuv::FilterMode peer;
        int tolerance;
    };
    picture in(ns_util::VIDEOFMT_I420, 1920, 1080);
    in.smooth();
    // The targets are 3:2, 2:1, 3:1, 4:1 and an uneven ratio. The 3:1 case allows 1 even against
    // the box, because the 3:1 kernel weighs its nine samples 3 or 4 out of 32 instead of equally.
    for (const target t : {target{1280, 720, libyuv::kFilterBilinear, 1}, target{960, 540, libyuv::kFilterBox, 0},
                           target{640, 360, libyuv::kFilterBox, 1}, target{480, 270, libyuv::kFilterBox, 0},
                           target{1366, 768, libyuv::kFilterBilinear, 1}}) {
        picture ours(ns_util::VIDEOFMT_I420, t.w, t.h), theirs(ns_util::VIDEOFMT_I420, t.w, t.h);
        ASSERT_EQ(scaler(1)->Process(&in.d, &ours.d), 0);
        libyuv::I420Scale(in.d.plane[0], static_cast<int>(in.d.stride[0]), in.d.plane[1], static_cast<int>(in.d.stride[1]),
                          in.d.plane[2], static_cast<int>(in.d.stride[1]), 1920, 1080, theirs.d.plane[0],
                          static_cast<int>(theirs.d.stride[0]), theirs.d.plane[1], static_cast<int>(theirs.d.stride[1]),
                          theirs.d.plane[2], static_cast<int>(theirs.d.stride[1]), t.w, t.h, t.peer);
        EXPECT_LE(max_diff(ours.d.plane[0], ours.d.stride[0], theirs.d.plane[0], theirs.d.stride[0], t.w, t.h), t.tolerance)
            << t.w << "x" << t.h;
        for (int i = 1; i < 3; ++i)
            EXPECT_LE(max_diff(ours.d.plane[i], ours.d.stride[1], theirs.d.plane[i], theirs.d.stride[1], t.w / 2, t.h / 2),
                      t.tolerance)
                << t.w << "x" << t.h << " plane " << i;
    }
}

TEST(VppBilinearScaler, StripesGiveTheBytesOfOneThread) {
    std::mt19937 rng(3);
    for (int32_t format : {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_RGB_PLANAR})
        for (auto [w, h] : {std::pair{1280, 720}, std::pair{1366, 768}, std::pair{1440, 810}}) {
            // Random content makes neighbouring rows unrelated, so a stripe that starts from a
            // slightly wrong source row or fraction changes bytes. The sizes take in 3:2, an
            // uneven ratio and 4:3.
            picture in(format, 1920, 1080), one(format, w, h), many(format, w, h);
            in.fill(rng);
            auto single = scaler(1);
            ASSERT_EQ(single->Process(&in.d, &one.d), 0);
            EXPECT_EQ(single->thread_count(), 1);
            auto multi = scaler(8);
            ASSERT_EQ(multi->Process(&in.d, &many.d), 0);
            // Without this check the comparison could pass with both runs on one thread.
            EXPECT_EQ(multi->thread_count(), 8);
            // Compares the whole storage, padding included; both outputs start zeroed, so a stray
            // write by one run alone is caught too.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(one.mem[i], many.mem[i]) << format << " " << w << "x" << h;
        }
    // Outputs of 640x360 or less are never cut.
    picture in(ns_util::VIDEOFMT_I420, 1920, 1080), out(ns_util::VIDEOFMT_I420, 640, 360);
    auto s = scaler(8);
    ASSERT_EQ(s->Process(&in.d, &out.d), 0);
    EXPECT_EQ(s->thread_count(), 1);
}

TEST(VppBilinearScaler, FactoryBuildsIt) {
    // The caller owns the returned object, and the unique_ptr deletes it through the base class.
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(3));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 3);
}

// NV12 into the packed {0, Y, U, V} format: byte 0 is 0, byte 1 the luma the
// scaler gives the Y plane alone, bytes 2 and 3 the interpolated chroma
// (flat chroma stays flat); at equal sizes each pair serves its 2x2 block.
TEST(VppBilinearScaler, Nv12IntoPackedYuv) {
    std::mt19937 rng(7);
    picture in(ns_util::VIDEOFMT_NV12, 1280, 720);
    in.fill(rng);
    // Overwrites the 640 pairs of each of the 360 chroma rows with flat values and leaves the luma
    // random, so the luma check stays demanding while the chroma has a known answer.
    for (int r = 0; r < 360; ++r)
        for (int x = 0; x < 640; ++x) in.mem[1][r * in.d.stride[1] + 2 * x] = 77, in.mem[1][r * in.d.stride[1] + 2 * x + 1] = 200;
    for (auto [w, h] : {std::pair{1000, 500}, std::pair{640, 360}, std::pair{1279, 719}}) {
        picture out(ns_util::VIDEOFMT_BGRA, w, h);  // four bytes per pixel, then retagged
        // The constructor has no case for this format and would lay out 4:2:0 planes for it, so
        // the picture is built as BGRA and the tag changed afterwards.
        out.d.format = rvcCBilinear::kFormat0Yuv;
        auto s = scaler(8);
        ASSERT_EQ(s->Process(&in.d, &out.d), 0) << w;
        // This conversion stays on one thread even with eight cores and an output as large as
        // 1279x719.
        EXPECT_EQ(s->thread_count(), 1);
        picture grey(rvcCBilinear::kFormatGrey, 1280, 720), luma(rvcCBilinear::kFormatGrey, w, h);
        // The grey picture borrows the NV12 luma plane and its stride, so both runs read the same
        // samples; in has to outlive it.
        grey.d.plane[0] = in.d.plane[0];
        grey.d.stride[0] = in.d.stride[0];
        if (w == 640) {
            // The grey plane would take the 2:1 box; the NV12 path always interpolates.
            continue;
        }
        ASSERT_EQ(scaler(1)->Process(&grey.d, &luma.d), 0);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &out.mem[0][r * out.d.stride[0] + 4 * x];
                ASSERT_EQ(p[0], 0);
                ASSERT_EQ(p[1], luma.mem[0][r * luma.d.stride[0] + x]) << w << " " << x << "," << r;
                ASSERT_LE(std::abs(p[2] - 77), 1);
                ASSERT_LE(std::abs(p[3] - 200), 1);
            }
    }
    picture same(ns_util::VIDEOFMT_BGRA, 1280, 720);
    same.d.format = rvcCBilinear::kFormat0Yuv;
    ASSERT_EQ(scaler(1)->Process(&in.d, &same.d), 0);
    // Both steps are odd, so the samples fall on even and odd rows and columns and reach all four
    // positions of a 2x2 block. The chroma must match exactly here, without the tolerance of 1
    // used for the interpolated sizes.
    for (int r = 0; r < 720; r += 97)
        for (int x = 0; x < 1280; x += 13) {
            const uint8_t* p = &same.mem[0][r * same.d.stride[0] + 4 * x];
            EXPECT_EQ(p[0], 0);
            EXPECT_EQ(p[1], in.mem[0][r * in.d.stride[0] + x]);
            EXPECT_EQ(p[2], 77);
            EXPECT_EQ(p[3], 200);
        }
}
