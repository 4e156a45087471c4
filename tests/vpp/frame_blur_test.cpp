// Frame blur (algorithm 33): the two modes against what they must give (a
// flat picture stays flat; an all-0 mask gives the whole-frame blur through
// the composite; an all-255 mask gives the input through the composite's
// rounding; a person does not tint the background beside it the way an
// unweighted blur does), one Process per setup, the refused parameters,
// which change nothing, and the refused geometries, which leave the output
// untouched.
#include "vpp/frame_blur.h"
#include "vpp/vpp_algo_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
constexpr int32_t kSinglePlane = 0xd00;
const uint32_t kWords[] = {0, 0x1, 0xFFFFFFFFu};

struct picture {
    std::vector<uint8_t> p[3];
    rvcVppPicDesc d;
    picture(int w, int h, int32_t format, uint8_t fill = 0xA5, int pad = 0) {
        const int planes = format == kSinglePlane ? 1 : format == ns_util::VIDEOFMT_NV12 ? 2 : 3;
        for (int i = 0; i < planes; ++i) {
            const int64_t stride = (i == 0 || format == ns_util::VIDEOFMT_NV12 ? w : w / 2) + (i == 0 ? pad : pad / 2);
            const int rows = i == 0 ? h : h / 2;
            p[i].assign(static_cast<size_t>(stride * rows), fill);
            d.plane[i] = p[i].data();
            d.stride[i] = stride;
        }
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = format;
    }
    picture(const picture& o) : d(o.d) {
        for (int i = 0; i < 3; ++i) {
            p[i] = o.p[i];
            d.plane[i] = p[i].empty() ? nullptr : p[i].data();
        }
    }
};

void random_fill(picture& pic, std::mt19937& rng) {
    for (auto& plane : pic.p)
        for (auto& b : plane) b = static_cast<uint8_t>(rng());
}

// A soft picture: a gradient with some texture, so the blur changes it.
void scene(picture& pic, std::mt19937& rng) {
    const int w = pic.d.cropWidth, h = pic.d.cropHeight;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pic.p[0][y * pic.d.stride[0] + x] = static_cast<uint8_t>((x * 3 + y) % 200 + rng() % 40);
    for (int i = 1; i < 3; ++i)
        for (auto& b : pic.p[i]) b = static_cast<uint8_t>(96 + rng() % 64);
}

int setp(rvcCFrameBlur& fb, int32_t param, int32_t v) { return fb.SetParam(param, &v); }

uint8_t composite(int a, int in, int blur) { return static_cast<uint8_t>((in * a + blur * (255 - a) + 128) >> 8); }

}  // namespace

TEST(VppFrameBlur, FactoryMakesTypeThirtyThree) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(33));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 33);
}

TEST(VppFrameBlur, WholeFrameKeepsAFlatPictureFlatAtAnyOutputSize) {
    for (uint32_t word : kWords) {
        rvcCFrameBlur fb(word);
        picture in(640, 360, ns_util::VIDEOFMT_I420, 0), out(320, 180, ns_util::VIDEOFMT_I420, 0);
        std::fill(in.p[0].begin(), in.p[0].end(), 90);
        std::fill(in.p[1].begin(), in.p[1].end(), 140);
        std::fill(in.p[2].begin(), in.p[2].end(), 60);
        ASSERT_EQ(setp(fb, 3, 1), 0);
        ASSERT_EQ(fb.Process(&in.d, &out.d), 0) << word;
        for (uint8_t v : out.p[0]) ASSERT_EQ(v, 90);
        for (uint8_t v : out.p[1]) ASSERT_EQ(v, 140);
        for (uint8_t v : out.p[2]) ASSERT_EQ(v, 60);
        // The setup lasted one Process.
        EXPECT_EQ(fb.Process(&in.d, &out.d), code(0xff24ffbf));
    }
}

TEST(VppFrameBlur, MaskModeBlendsInputAndWholeFrameBlur) {
    std::mt19937 rng(33);
    for (uint32_t word : kWords) {
        SCOPED_TRACE(word);
        rvcCFrameBlur fb(word);
        picture in(320, 180, ns_util::VIDEOFMT_I420);
        scene(in, rng);
        // The blur alone, at full size.
        picture blurred(320, 180, ns_util::VIDEOFMT_I420);
        ASSERT_EQ(setp(fb, 3, 1), 0);
        ASSERT_EQ(fb.Process(&in.d, &blurred.d), 0);
        EXPECT_NE(blurred.p[0], in.p[0]);
        for (int a : {0, 255}) {
            picture mask(320, 180, kSinglePlane, static_cast<uint8_t>(a)), out(320, 180, ns_util::VIDEOFMT_I420);
            ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
            ASSERT_EQ(fb.Process(&in.d, &out.d), 0);
            for (int i = 0; i < 3; ++i)
                for (size_t k = 0; k < out.p[i].size(); ++k)
                    ASSERT_EQ(out.p[i][k], composite(a, in.p[i][k], blurred.p[i][k])) << "mask " << a << " plane " << i;
            // One Process per mask.
            EXPECT_EQ(fb.Process(&in.d, &out.d), code(0xff24ffbf));
        }
    }
}

TEST(VppFrameBlur, PersonDoesNotTintTheBackgroundBesideIt) {
    // A bright person on the left half over a dark background; under the
    // mask its pixels weigh 1 against the background's 256.
    picture in(256, 144, ns_util::VIDEOFMT_I420, 128);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x) in.p[0][y * 256 + x] = x < 128 ? 230 : 20;
    picture mask(256, 144, kSinglePlane, 0);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 128; ++x) mask.p[0][y * 256 + x] = 255;
    rvcCFrameBlur weighted(0xFFFFFFFFu), plain(0xFFFFFFFFu);
    picture out(256, 144, ns_util::VIDEOFMT_I420), out2(256, 144, ns_util::VIDEOFMT_I420);
    ASSERT_EQ(weighted.SetParam(0, &mask.d), 0);
    ASSERT_EQ(weighted.Process(&in.d, &out.d), 0);
    ASSERT_EQ(setp(plain, 3, 1), 0);
    ASSERT_EQ(plain.Process(&in.d, &out2.d), 0);
    // In the working picture (128x72), the background columns 64..67 beside
    // the edge: the unweighted blur pulls them well up, the weighted one
    // keeps them near the background.
    for (int y = 0; y < 72; ++y)
        for (int x = 64; x < 68; ++x) {
            const int w = weighted.small_picture()[y * 128 + x], p = plain.small_picture()[y * 128 + x];
            ASSERT_LT(w, p) << x << "," << y;
            ASSERT_LE(w, 25) << x << "," << y;
        }
    // Far from the edge both are the background.
    EXPECT_EQ(weighted.small_picture()[10 * 128 + 120], 20);
    EXPECT_EQ(plain.small_picture()[10 * 128 + 120], 20);
}

TEST(VppFrameBlur, MaskStrideIsHonoured) {
    std::mt19937 rng(4);
    picture in(320, 180, ns_util::VIDEOFMT_I420);
    scene(in, rng);
    picture tight(320, 180, kSinglePlane, 0), wide(320, 180, kSinglePlane, 0, 64);
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320; ++x) {
            const uint8_t v = (x > 100 && x < 220 && y > 40) ? 255 : 0;
            tight.p[0][y * 320 + x] = v;
            wide.p[0][y * wide.d.stride[0] + x] = v;
        }
    // The row gaps hold garbage that must not show.
    for (int y = 0; y < 180; ++y)
        for (int x = 320; x < 384; ++x) wide.p[0][y * 384 + x] = static_cast<uint8_t>(rng());
    rvcCFrameBlur fb(0xFFFFFFFFu);
    picture a(320, 180, ns_util::VIDEOFMT_I420), b(320, 180, ns_util::VIDEOFMT_I420);
    ASSERT_EQ(fb.SetParam(0, &tight.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &a.d), 0);
    ASSERT_EQ(fb.SetParam(0, &wide.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &b.d), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.p[i], b.p[i]) << i;
}

TEST(VppFrameBlur, NewInputSizeGivesTheNewSize) {
    std::mt19937 rng(8);
    rvcCFrameBlur fb(0x1);
    for (auto [w, h] : {std::pair{320, 180}, std::pair{640, 480}, std::pair{160, 90}}) {
        picture in(w, h, ns_util::VIDEOFMT_I420), out(w, h, ns_util::VIDEOFMT_I420, 0xEE);
        random_fill(in, rng);
        picture mask(w, h, kSinglePlane, 0);
        ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
        ASSERT_EQ(fb.Process(&in.d, &out.d), 0) << w;
        // Every byte of the output was written (a random picture's blur never
        // lands exactly on the fill everywhere).
        size_t fill = 0;
        for (uint8_t v : out.p[0]) fill += v == 0xEE;
        EXPECT_LT(fill, out.p[0].size() / 20) << w;
    }
}

// The object's own pictures: none before the first Process; then the input
// copy and the full blurred picture at the input's crop size (I420 over
// W x H x 3 / 2 bytes, U at W x H, V at W x H x 5 / 4), the 256 x 144 mid
// and 128 x 72 small I420 pictures and the two single-plane masks, each
// with crop (0, 0, width, height) and strides width and width / 2. A new
// input size lays the full-size pair out again; the working four stay.
TEST(VppFrameBlur, OwnPicturesFollowTheInputSize) {
    rvcCFrameBlur fb(0);
    EXPECT_EQ(fb.pictures().input_copy.plane[0], nullptr);
    EXPECT_EQ(fb.pictures().small.plane[0], nullptr);
    const uint8_t* small_before = nullptr;
    for (auto [w, h] : {std::pair{320, 180}, std::pair{200, 120}}) {
        picture in(w, h, ns_util::VIDEOFMT_I420, 77), out(w, h, ns_util::VIDEOFMT_I420, 0);
        ASSERT_EQ(setp(fb, 3, 1), 0);
        ASSERT_EQ(fb.Process(&in.d, &out.d), 0) << w;
        const auto& pics = fb.pictures();
        const struct {
            const char* what;
            const rvcVppPicDesc& d;
            int32_t format, w, h;
        } rows[] = {{"input copy", pics.input_copy, ns_util::VIDEOFMT_I420, w, h},
                    {"full blur", pics.full_blur, ns_util::VIDEOFMT_I420, w, h},
                    {"mid", pics.mid, ns_util::VIDEOFMT_I420, 256, 144},
                    {"small", pics.small, ns_util::VIDEOFMT_I420, 128, 72},
                    {"mask 256", pics.mask256, kSinglePlane, 256, 144},
                    {"mask 128", pics.mask128, kSinglePlane, 128, 72}};
        for (const auto& r : rows) {
            EXPECT_EQ(r.d.format, r.format) << r.what;
            EXPECT_EQ(r.d.width, r.w) << r.what;
            EXPECT_EQ(r.d.height, r.h) << r.what;
            EXPECT_EQ(r.d.cropX, 0) << r.what;
            EXPECT_EQ(r.d.cropY, 0) << r.what;
            EXPECT_EQ(r.d.cropWidth, r.w) << r.what;
            EXPECT_EQ(r.d.cropHeight, r.h) << r.what;
            EXPECT_EQ(r.d.stride[0], r.w) << r.what;
            ASSERT_NE(r.d.plane[0], nullptr) << r.what;
            if (r.format != ns_util::VIDEOFMT_I420) continue;
            EXPECT_EQ(r.d.stride[1], r.w / 2) << r.what;
            EXPECT_EQ(r.d.stride[2], r.w / 2) << r.what;
            EXPECT_EQ(r.d.plane[1], r.d.plane[0] + r.w * r.h) << r.what;
            EXPECT_EQ(r.d.plane[2], r.d.plane[0] + r.w * r.h * 5 / 4) << r.what;
        }
        EXPECT_NE(pics.input_copy.plane[0], pics.full_blur.plane[0]);
        // The input copy holds the converted input.
        EXPECT_EQ(pics.input_copy.plane[0][w * h - 1], 77);
        EXPECT_EQ(pics.small.plane[0], fb.small_picture());
        if (small_before) {
            EXPECT_EQ(pics.small.plane[0], small_before);
        }
        small_before = pics.small.plane[0];
    }
}

TEST(VppFrameBlur, RefusedParametersChangeNothing) {
    rvcCFrameBlur fb(0);
    picture in(64, 36, ns_util::VIDEOFMT_I420), out(64, 36, ns_util::VIDEOFMT_I420), mask(64, 36, kSinglePlane, 0);
    int32_t v = 1;
    EXPECT_EQ(fb.SetParam(3, nullptr), code(0xff75ffbf));
    EXPECT_EQ(fb.SetParam(0, &in.d), code(0xff5fffbb));
    EXPECT_EQ(fb.SetParam(1, &in.d), code(0xff51ffbb));
    EXPECT_EQ(fb.SetParam(2, &mask.d), code(0xff43ffbb));
    EXPECT_EQ(fb.SetParam(0x70001, &v), code(0xff31ffbb));
    EXPECT_EQ(fb.SetParam(4, &v), 0);
    // A refused whole-frame value does not switch the mode on.
    EXPECT_EQ(setp(fb, 3, 2), code(0xff6affbf));
    EXPECT_EQ(fb.Process(&in.d, &out.d), code(0xff24ffbf));
    // Nor does it switch an accepted one off.
    ASSERT_EQ(setp(fb, 3, 1), 0);
    EXPECT_EQ(setp(fb, 3, 0), code(0xff6affbf));
    EXPECT_EQ(fb.Process(&in.d, &out.d), 0);
}

TEST(VppFrameBlur, RefusedGeometriesLeaveTheOutputUntouched) {
    struct bad_case {
        const char* what;
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out, rvcVppPicDesc& mask);
        uint32_t code;
    };
    const bad_case cases[] = {
        {"mask narrower", [](rvcVppPicDesc&, rvcVppPicDesc&, rvcVppPicDesc& m) { m.cropWidth = m.width = 62; },
         0xfdc6ffbd},
        {"mask shorter", [](rvcVppPicDesc&, rvcVppPicDesc&, rvcVppPicDesc& m) { m.cropHeight = m.height = 34; },
         0xfdc6ffbd},
        {"mask crop outside", [](rvcVppPicDesc&, rvcVppPicDesc&, rvcVppPicDesc& m) { m.cropX = 2; }, 0xfdc6ffbd},
        {"mask stride short", [](rvcVppPicDesc&, rvcVppPicDesc&, rvcVppPicDesc& m) { m.stride[0] = 32; }, 0xfdc6ffbd},
        {"mask plane null", [](rvcVppPicDesc&, rvcVppPicDesc&, rvcVppPicDesc& m) { m.plane[0] = nullptr; }, 0xfdc6ffbd},
        {"output smaller", [](rvcVppPicDesc&, rvcVppPicDesc& o, rvcVppPicDesc&) { o.width = 32; }, 0xfdc4ffbd},
        {"output stride short", [](rvcVppPicDesc&, rvcVppPicDesc& o, rvcVppPicDesc&) { o.stride[0] = 32; }, 0xfdc4ffbd},
        {"output not I420", [](rvcVppPicDesc&, rvcVppPicDesc& o, rvcVppPicDesc&) { o.format = ns_util::VIDEOFMT_NV12; },
         0xfdc2ffbb},
        {"packed input, luma stride",
         [](rvcVppPicDesc& in, rvcVppPicDesc&, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_YUY2; }, 0xfdc8ffbd},
        {"I444 input in mask mode",
         [](rvcVppPicDesc& in, rvcVppPicDesc&, rvcVppPicDesc&) {
             in.format = ns_util::VIDEOFMT_I444;
             in.stride[1] = in.stride[2] = 64;
         },
         0xfdc2ffbb},
        {"I420 input, second chroma stride short",
         [](rvcVppPicDesc& in, rvcVppPicDesc&, rvcVppPicDesc&) { in.stride[2] = 16; }, 0xfdc8ffbd},
        {"output chroma stride short", [](rvcVppPicDesc&, rvcVppPicDesc& o, rvcVppPicDesc&) { o.stride[1] = 16; },
         0xfdc4ffbd},
        {"odd crop", [](rvcVppPicDesc& in, rvcVppPicDesc&, rvcVppPicDesc&) { in.cropWidth = 63; }, 0xfdc8ffbd},
        {"input chroma null", [](rvcVppPicDesc& in, rvcVppPicDesc&, rvcVppPicDesc&) { in.plane[2] = nullptr; },
         0xfdc8ffbd},
        {"output chroma null", [](rvcVppPicDesc&, rvcVppPicDesc& o, rvcVppPicDesc&) { o.plane[1] = nullptr; },
         0xfdcaffbf},
    };
    for (const auto& c : cases) {
        rvcCFrameBlur fb(0xFFFFFFFFu);
        picture in(64, 36, ns_util::VIDEOFMT_I420, 50), out(64, 36, ns_util::VIDEOFMT_I420, 0x5A),
            mask(64, 36, kSinglePlane, 0);
        c.spoil(in.d, out.d, mask.d);
        ASSERT_EQ(fb.SetParam(0, &mask.d), 0) << c.what;
        EXPECT_EQ(fb.Process(&in.d, &out.d), code(c.code)) << c.what;
        for (int i = 0; i < 3; ++i)
            for (uint8_t b : out.p[i]) ASSERT_EQ(b, 0x5A) << c.what;
    }
}

TEST(VppFrameBlur, WeightMaskIsReadAtItsStrideAndMustCoverTheWorkingSize) {
    std::mt19937 rng(21);
    picture in(320, 180, ns_util::VIDEOFMT_I420);
    scene(in, rng);
    picture mask(320, 180, kSinglePlane, 0);
    picture tight(256, 144, kSinglePlane, 0), wide(256, 144, kSinglePlane, 0, 40), small(128, 72, kSinglePlane, 0);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x) {
            const uint8_t v = x < 100 ? 255 : 0;
            tight.p[0][y * 256 + x] = v;
            wide.p[0][y * wide.d.stride[0] + x] = v;
        }
    for (int y = 0; y < 144; ++y)
        for (int x = 256; x < 296; ++x) wide.p[0][y * 296 + x] = static_cast<uint8_t>(rng());
    rvcCFrameBlur fb(0xFFFFFFFFu);
    picture a(320, 180, ns_util::VIDEOFMT_I420), b(320, 180, ns_util::VIDEOFMT_I420),
        c(320, 180, ns_util::VIDEOFMT_I420, 0x5A);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.SetParam(1, &tight.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &a.d), 0);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.SetParam(1, &wide.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &b.d), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.p[i], b.p[i]) << i;
    // The weights changed the blur: without them the result differs.
    picture d(320, 180, ns_util::VIDEOFMT_I420);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &d.d), 0);
    EXPECT_NE(a.p[0], d.p[0]);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.SetParam(1, &small.d), 0);
    EXPECT_EQ(fb.Process(&in.d, &c.d), code(0xfdc0ffbd));
    for (int i = 0; i < 3; ++i)
        for (uint8_t v : c.p[i]) ASSERT_EQ(v, 0x5A);
}

TEST(VppFrameBlur, MaskAfterWeightMaskCancelsItAndWholeFrameNeedsASoundI420Output) {
    std::mt19937 rng(3);
    picture in(320, 180, ns_util::VIDEOFMT_I420);
    scene(in, rng);
    picture mask(320, 180, kSinglePlane, 0), weights(256, 144, kSinglePlane, 0);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 128; ++x) weights.p[0][y * 256 + x] = 255;
    rvcCFrameBlur fb(0x1);
    // Used, this weight mask changes the blur.
    picture c(320, 180, ns_util::VIDEOFMT_I420);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.SetParam(1, &weights.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &c.d), 0);
    picture a(320, 180, ns_util::VIDEOFMT_I420), b(320, 180, ns_util::VIDEOFMT_I420);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &a.d), 0);
    // The weight mask set first is dropped by the mask that follows it.
    ASSERT_EQ(fb.SetParam(1, &weights.d), 0);
    ASSERT_EQ(fb.SetParam(0, &mask.d), 0);
    ASSERT_EQ(fb.Process(&in.d, &b.d), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.p[i], b.p[i]) << i;
    EXPECT_NE(a.p[0], c.p[0]);
    // Whole-frame mode writes only a sound I420 output.
    picture nv12(320, 180, ns_util::VIDEOFMT_NV12, 0x5A), short_chroma(320, 180, ns_util::VIDEOFMT_I420, 0x5A);
    short_chroma.d.stride[2] = 100;
    for (picture* out : {&nv12, &short_chroma}) {
        ASSERT_EQ(setp(fb, 3, 1), 0);
        EXPECT_EQ(fb.Process(&in.d, &out->d), code(0xfdc4ffbd));
        for (const auto& plane : out->p)
            for (uint8_t v : plane) ASSERT_EQ(v, 0x5A);
    }
}

// The border of a padded 16-bit weight array repeats the nearest edge value:
// first sideways, then the padded first and last rows up and down.
TEST(FrameBlurPad, BorderRepeatsTheEdges) {
    const int32_t w = 3, h = 2, s = w + 4;
    std::vector<uint16_t> a(static_cast<size_t>(s * (h + 4)), 0);
    const uint16_t inner[2][3] = {{1, 2, 3}, {4, 5, 6}};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) a[(y + 2) * s + x + 2] = inner[y][x];
    ns_vpp::rvc_pad2_u16(a.data(), w, h);
    const uint16_t want[6][7] = {{1, 1, 1, 2, 3, 3, 3}, {1, 1, 1, 2, 3, 3, 3}, {1, 1, 1, 2, 3, 3, 3},
                                 {4, 4, 4, 5, 6, 6, 6}, {4, 4, 4, 5, 6, 6, 6}, {4, 4, 4, 5, 6, 6, 6}};
    for (int32_t y = 0; y < h + 4; ++y)
        for (int32_t x = 0; x < s; ++x) EXPECT_EQ(a[y * s + x], want[y][x]) << y << " " << x;
}
