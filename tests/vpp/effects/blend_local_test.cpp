// Local blending (the special method's sub-operation 24): placement,
// rebuilds, the overlay's alpha deciding, turned overlays that stay inside
// what was prepared, and the refusals.
#include "vpp/blend_local.h"
#include "vpp/special_method.h"

#include "codec/util/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace ns_vpp;

namespace {

uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

struct i420 {
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int w, int h, uint8_t luma) : y(static_cast<size_t>(w * h), luma), u(static_cast<size_t>(w * h / 4), 128), v(u.size(), 128) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
    uint8_t at(int x, int yy) const { return y[static_cast<size_t>(yy * d.stride[0] + x)]; }
};

// A BGRA overlay: grey level rising by column (so positions can be told
// apart), alpha per column from `alpha`.
struct overlay {
    std::vector<uint8_t> px;
    rvcVppPicDesc d;
    overlay(int w, int h, uint8_t (*alpha)(int x)) : px(static_cast<size_t>(4 * w * h)) {
        for (int yy = 0; yy < h; ++yy)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &px[static_cast<size_t>(4 * (yy * w + x))];
                p[0] = p[1] = p[2] = static_cast<uint8_t>(std::min(255, 40 + 4 * x));
                p[3] = alpha(x);
            }
        d.plane[0] = px.data(), d.stride[0] = 4 * w;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_BGRA;
    }
};

uint8_t opaque(int) { return 255; }
uint8_t clear(int) { return 0; }

}  // namespace

TEST(VppBlendLocal, WholePictureOpaqueAndTransparent) {
    i420 pic(64, 32, 10);
    overlay ov(64, 32, opaque);
    rvcCSpecialMethod sm(0);
    ASSERT_EQ(sm.SetParam(22, &ov.d), 0);
    float rect[4] = {0, 0, 1, 1};
    ASSERT_EQ(sm.SetParam(23, rect), 0);
    void* unused = &pic.d;
    ASSERT_EQ(sm.Control(24, &pic.d, &unused), 0);
    // Opaque: the overlay's luma (rising with the column) replaces the picture.
    EXPECT_GT(pic.at(60, 5), pic.at(4, 5));
    EXPECT_GT(pic.at(4, 5), 20);
    // Transparent: the picture stays (255 weights: 10 stays 10).
    i420 pic2(64, 32, 10);
    overlay see_through(64, 32, clear);
    ASSERT_EQ(sm.SetParam(22, &see_through.d), 0);
    ASSERT_EQ(sm.Control(24, &pic2.d, &unused), 0);
    EXPECT_TRUE(std::all_of(pic2.y.begin(), pic2.y.end(), [](uint8_t b) { return b == 10; }));
    EXPECT_TRUE(std::all_of(pic2.u.begin(), pic2.u.end(), [](uint8_t b) { return b == 128; }));
}

TEST(VppBlendLocal, NegativeLeftEdgeShowsTheOverlaysRightTwoThirds) {
    // Picture 128 x 64; rectangle (-0.25, 0, 0.5, 0.5): the target is 96 x 32,
    // the overlay's size, so it is taken as it is.
    i420 pic(128, 64, 0);
    overlay ov(96, 32, opaque);
    rvcCBlendLocal bl(0);
    ASSERT_EQ(bl.SetParam(1, &ov.d), 0);
    float rect[4] = {-0.25f, 0, 0.5f, 0.5f};
    ASSERT_EQ(bl.SetParam(2, rect), 0);
    ASSERT_EQ(bl.Process(&pic.d, nullptr), 0);
    // Changed: columns 0..63 of rows 0..31; nothing else.
    for (int yy = 0; yy < 64; ++yy)
        for (int x = 0; x < 128; ++x)
            if (x >= 64 || yy >= 32) {
                ASSERT_EQ(pic.at(x, yy), 0) << x << "," << yy;
            }
    // The picture's column 0 shows overlay column 32 (a third of 96), whose
    // grey is 40 + 128; column 63 shows overlay column 95 (grey 255).
    i420 direct(128, 64, 0);
    overlay ref(96, 32, opaque);
    rvcCBlendLocal whole(0);
    ASSERT_EQ(whole.SetParam(1, &ref.d), 0);
    float all[4] = {0, 0, 0.75f, 0.5f};
    ASSERT_EQ(whole.SetParam(2, all), 0);
    ASSERT_EQ(whole.Process(&direct.d, nullptr), 0);
    for (int x = 0; x < 64; ++x) EXPECT_EQ(pic.at(x, 10), direct.at(x + 32, 10)) << x;
}

TEST(VppBlendLocal, RebuildsOnlyOnModeSizeOrOverlayChange) {
    overlay ov(32, 32, opaque);
    rvcCBlendLocal bl(0);
    ASSERT_EQ(bl.SetParam(1, &ov.d), 0);
    float rect[4] = {0.25f, 0.25f, 0.75f, 0.75f};
    ASSERT_EQ(bl.SetParam(2, rect), 0);
    i420 pic(64, 64, 0), other(128, 64, 0);
    ASSERT_EQ(bl.Process(&pic.d, nullptr), 0);
    ASSERT_EQ(bl.Process(&pic.d, nullptr), 0);
    EXPECT_EQ(bl.builds(), 1);
    int32_t mode = 2;
    ASSERT_EQ(bl.SetParam(0, &mode), 0);
    ASSERT_EQ(bl.Process(&pic.d, nullptr), 0);
    EXPECT_EQ(bl.builds(), 2);
    ASSERT_EQ(bl.Process(&other.d, nullptr), 0);
    EXPECT_EQ(bl.builds(), 3);
    ASSERT_EQ(bl.SetParam(1, &ov.d), 0);
    ASSERT_EQ(bl.Process(&other.d, nullptr), 0);
    EXPECT_EQ(bl.builds(), 4);
}

TEST(VppBlendLocal, TurnedOverlaysOnPortraitAndLandscapePictures) {
    // Every mode on pictures of both orientations: the blend stays inside the
    // prepared overlay and the picture (the address sanitizer watches).
    for (int mode = 0; mode <= 3; ++mode)
        for (auto [w, h] : {std::pair{64, 160}, std::pair{160, 64}}) {
            overlay ov(48, 32, opaque);
            rvcCBlendLocal bl(0);
            ASSERT_EQ(bl.SetParam(1, &ov.d), 0);
            ASSERT_EQ(bl.SetParam(0, &mode), 0);
            float rect[4] = {0.1f, 0.2f, 0.9f, 0.95f};
            ASSERT_EQ(bl.SetParam(2, rect), 0);
            i420 pic(w, h, 0);
            ASSERT_EQ(bl.Process(&pic.d, nullptr), 0) << mode << " " << w << "x" << h;
            EXPECT_TRUE(std::any_of(pic.y.begin(), pic.y.end(), [](uint8_t b) { return b != 0; }));
        }
}

TEST(VppBlendLocal, Refusals) {
    rvcCBlendLocal bl(0);
    i420 pic(64, 64, 0);
    EXPECT_EQ(kind_of(bl.Process(&pic.d, nullptr)), 11u);  // no overlay yet
    overlay ov(32, 32, opaque);
    ov.d.format = ns_util::VIDEOFMT_I420;
    EXPECT_EQ(kind_of(bl.SetParam(1, &ov.d)), 1u);
    ov.d.format = ns_util::VIDEOFMT_ABGR;
    ov.d.plane[0] = nullptr;
    EXPECT_EQ(kind_of(bl.SetParam(1, &ov.d)), 70u);
    ov.d.plane[0] = ov.px.data();
    ov.d.cropWidth = 33;  // rounded down to 32 in the caller's descriptor
    ASSERT_EQ(bl.SetParam(1, &ov.d), 0);
    EXPECT_EQ(ov.d.cropWidth, 32);
    ov.d.stride[0] = 64;  // shorter than a row
    EXPECT_EQ(kind_of(bl.SetParam(1, &ov.d)), 67u);
    EXPECT_EQ(kind_of(bl.Process(&pic.d, nullptr)), 11u);  // the failed overlay is gone
    ov.d.stride[0] = 128;
    ASSERT_EQ(bl.SetParam(1, &ov.d), 0);
    EXPECT_EQ(kind_of(bl.SetParam(1, nullptr)), 65u);
    struct c { float r[4]; } bad[] = {{{0.5f, 0, 0.4f, 1}}, {{0, 0.5f, 1, 0.4f}}, {{1, 0, 1.5f, 1}}, {{0, 0, 0, 1}},
                                      {{0, 0, 1e30f, 1}}, {{std::nanf(""), 0, 1, 1}}};
    for (auto& t : bad) {
        ASSERT_EQ(bl.SetParam(2, t.r), 0);
        EXPECT_EQ(kind_of(bl.Process(&pic.d, nullptr)), 70u) << t.r[0] << " " << t.r[2];
    }
    float good[4] = {0, 0, 1, 1};
    ASSERT_EQ(bl.SetParam(2, good), 0);
    pic.d.format = ns_util::VIDEOFMT_NV12;
    EXPECT_EQ(kind_of(bl.Process(&pic.d, nullptr)), 70u);
    pic.d.format = ns_util::VIDEOFMT_I420;
    int32_t mode = 7;
    ASSERT_EQ(bl.SetParam(0, &mode), 0);
    EXPECT_EQ(kind_of(bl.Process(&pic.d, nullptr)), 70u);
}
