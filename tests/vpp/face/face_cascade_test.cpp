// The detector's cascade on hand-built models with known answers: work
// sizes, the pyramid, candidate boxes through all three stages in every
// rotation, clipped crops, suppression, the stage-3 shortcut, the caps of
// the processor classes, and the stand-in model that finds nothing.
#include "vpp/face/face_detect.h"

#include "tests/vpp/face/face_models_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace ns_vpp;
using face_test::bright_square;
using face_test::i420_picture;
using face_test::model_builder;
using face_test::scoped_model;
using face_test::square_params;

rvcFdHost host_of_class(int32_t cls) {
    rvcFdHost h;
    h.brand_read = true;
    h.brand = "Vendor Neutral Processor";
    h.processors = cls == 1 ? 8 : cls == 2 ? 6 : cls == 3 ? 4 : 2;
    h.ghz = 2.6f;
    return h;
}

std::unique_ptr<rvcCFaceDetect> detector(int32_t cls = 1, bool tracking = false) {
    const rvcFdHost h = host_of_class(cls);
    auto d = std::make_unique<rvcCFaceDetect>(0u, &h);
    int32_t on = tracking ? 1 : 0;
    EXPECT_EQ(d->SetParam(rvcCFaceDetect::kParamTracking, &on), 0);
    return d;
}

rvcFaceDetectResult result_of(rvcCFaceDetect& d) {
    rvcFaceDetectResult r{};
    EXPECT_EQ(d.GetParam(rvcCFaceDetect::kParamFaceList, &r), 0);
    return r;
}

int32_t valid_count(const std::vector<rvcFdCandidate>& list) {
    int32_t n = 0;
    for (const auto& c : list) n += c.valid ? 1 : 0;
    return n;
}

TEST(FaceGeometry, WorkSizeAndSmallestFace) {
    struct row {
        int32_t a, b, w, h, min_face;
    } rows[] = {
        {1920, 1080, 640, 360, 80}, {1280, 720, 640, 360, 80}, {640, 480, 640, 480, 80},
        {320, 240, 320, 240, 40},   {161, 90, 161, 90, 20},    {160, 90, 160, 90, 20},
    };
    for (const row& r : rows) {
        int32_t w, h, m;
        rvcCFaceDetect::ChooseWorkSize(r.a, r.b, w, h, m);
        EXPECT_EQ(w, r.w) << r.a << "x" << r.b;
        EXPECT_EQ(h, r.h) << r.a << "x" << r.b;
        EXPECT_EQ(m, r.min_face) << r.a << "x" << r.b;
    }
}

TEST(FaceGeometry, PyramidOfA720pInput) {
    auto d = detector();
    i420_picture pic(1280, 720, 16);
    ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d->work_width(), 640);
    EXPECT_EQ(d->work_height(), 360);
    EXPECT_EQ(d->min_face(), 80);
    const int32_t want[][2] = {{160, 90}, {113, 64}, {80, 45}, {57, 32}, {40, 23}};
    ASSERT_EQ(d->scales().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(d->level_blobs(static_cast<int32_t>(i))[0].width, want[i][0]) << i;
        EXPECT_EQ(d->level_blobs(static_cast<int32_t>(i))[0].height, want[i][1]) << i;
    }
}

// A build that embeds a trained table (VANTOR_FACE_MODEL_EMBEDDED) has no
// stand-in: face_oracle_test compares its detections with OpenCV's instead.
#ifndef VANTOR_FACE_MODEL_EMBEDDED
TEST(FaceCascade, TheStandInModelFindsNothing) {
    ASSERT_FALSE(rvcBuiltInFaceModelIsTrained());
    auto d = detector();
    i420_picture pic(1280, 720, 16);
    pic.fill_rect(320, 160, 320, 320, 235);
    ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d->stage1().size(), 0u);  // every score is 0.5, below 0.6
    EXPECT_EQ(result_of(*d).count, 0);
}
#endif

// A white square of 160 input pixels on black: 80 work pixels, 20 at the
// first level, where exactly the window of cell (10, 10) lies inside it:
// work box (160..240) x (160..240). Every other window of every level holds
// black pixels and fails the strict model.
TEST(FaceCascade, BrightSquareDetectorFindsTheSquareInEveryRotation) {
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    for (int32_t rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(rotation);
        auto d = detector();
        ASSERT_EQ(d->SetParam(rvcCFaceDetect::kParamRotation, &rotation), 0);
        i420_picture pic(1280, 720, 0);
        // The square's place in the input, chosen so that its turned place in
        // the work picture starts at work pixel 160 (a multiple of 16) in x and y.
        const int32_t turned_w = rotation % 2 ? 360 : 640, turned_h = rotation % 2 ? 640 : 360;
        int32_t wx = 160, wy = 160;
        (void)turned_w;
        (void)turned_h;
        // Work (x, y) of a square of side 80 back to the input's work-scale frame.
        int32_t ix = wx, iy = wy;
        if (rotation == 1) ix = wy, iy = 360 - wx - 80;
        if (rotation == 2) ix = 640 - wx - 80, iy = 360 - wy - 80;
        if (rotation == 3) ix = 640 - wy - 80, iy = wx;
        pic.fill_rect(2 * ix, 2 * iy, 160, 160, 255);
        ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
        const rvcFaceDetectResult r = result_of(*d);
        ASSERT_EQ(r.count, 1);
        const rvcFaceBox& f = r.face[0];
        // Inside the square (in the input's fractions) and most of its size.
        const float sx0 = 2.0f * ix / 1280, sy0 = 2.0f * iy / 720, sx1 = sx0 + 160.0f / 1280, sy1 = sy0 + 160.0f / 720;
        EXPECT_GE(f.left, sx0 - 0.002f);
        EXPECT_GE(f.top, sy0 - 0.004f);
        EXPECT_LE(f.right, sx1 + 0.002f);
        EXPECT_LE(f.bottom, sy1 + 0.004f);
        EXPECT_GT((f.right - f.left) * 1280, 156.0f);
        EXPECT_GT((f.bottom - f.top) * 720, 156.0f);
        // Stage 3's crop of the inclusive box takes a dark edge: a score
        // between the threshold and that of an all-white crop.
        EXPECT_GE(d->faces()[0].score, 0.8f);
        EXPECT_LE(d->faces()[0].score, 1.0f / (1.0f + std::exp(-(16.0f * 255.0f / 256.0f - 12.0f))));
        if (rotation == 0) {
            // The predicted work box: level 0 cell (10, 10), 20 / 0.25 pixels.
            EXPECT_FLOAT_EQ(f.left, 160.0f / 640);
            EXPECT_FLOAT_EQ(f.right, 240.0f / 640);
            EXPECT_FLOAT_EQ(f.top, 160.0f / 360);
            EXPECT_FLOAT_EQ(f.bottom, 240.0f / 360);
        }
    }
}

// A caller's RGB picture at the work size is used without scaling or
// conversion. Its planes end right after its last row (not on a 16-row
// boundary) and its crop starts away from its first pixel: the turn must
// read neither past the planes nor outside the crop.
TEST(FaceCascade, CallersRgbPictureWithCropOffsetIsTurnedFromItsCrop) {
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    constexpr int32_t kW = 648, kH = 366, kCropX = 8, kCropY = 6;
    for (int32_t rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(rotation);
        auto d = detector();
        ASSERT_EQ(d->SetParam(rvcCFaceDetect::kParamRotation, &rotation), 0);
        // Each plane exactly its rows: a read past it is a sanitizer fault.
        std::vector<uint8_t> planes[3];
        ns_util::rvcVppPicDesc desc{};
        for (int k = 0; k < 3; ++k) {
            planes[k].assign(static_cast<size_t>(kW) * kH, 0);
            desc.plane[k] = planes[k].data();
            desc.planeSize[k] = kW * kH;
            desc.stride[k] = kW;
        }
        desc.width = kW, desc.height = kH;
        desc.cropX = kCropX, desc.cropY = kCropY, desc.cropWidth = 640, desc.cropHeight = 360;
        desc.format = ns_util::VIDEOFMT_RGB_PLANAR;
        // The square's crop position whose turned place starts at work (160, 160).
        int32_t ix = 160, iy = 160;
        if (rotation == 1) ix = 160, iy = 360 - 160 - 80;
        if (rotation == 2) ix = 640 - 160 - 80, iy = 360 - 160 - 80;
        if (rotation == 3) ix = 640 - 160 - 80, iy = 160;
        for (int k = 0; k < 3; ++k)
            for (int32_t r = 0; r < 80; ++r)
                std::memset(&planes[k][static_cast<size_t>(kCropY + iy + r) * kW + kCropX + ix], 255, 80);
        ASSERT_EQ(d->Process(&desc, &desc), 0);
        const rvcFaceDetectResult r = result_of(*d);
        ASSERT_EQ(r.count, 1);
        const rvcFaceBox& f = r.face[0];
        EXPECT_NEAR(f.left, ix / 640.0f, 0.004f);
        EXPECT_NEAR(f.top, iy / 360.0f, 0.008f);
        EXPECT_NEAR(f.right, (ix + 80) / 640.0f, 0.004f);
        EXPECT_NEAR(f.bottom, (iy + 80) / 360.0f, 0.008f);
    }
}

TEST(FaceCascade, RotationOneReportsTheWorkPicturesTopLeftAtTheInputsBottomLeft) {
    model_builder m;
    bright_square(m, {});
    scoped_model use(m);
    auto d = detector();
    int32_t rotation = 1;
    ASSERT_EQ(d->SetParam(rvcCFaceDetect::kParamRotation, &rotation), 0);
    i420_picture pic(1280, 720, 0);
    pic.fill_rect(0, 720 - 160, 160, 160, 255);  // the input's bottom-left corner
    ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
    EXPECT_EQ(d->work_width(), 360);
    EXPECT_EQ(d->work_height(), 640);
    const rvcFaceDetectResult r = result_of(*d);
    ASSERT_GE(r.count, 1);
    EXPECT_LT(r.face[0].left, 0.05f);
    EXPECT_GT(r.face[0].bottom, 0.95f);
}

TEST(FaceCascade, CandidateLeftOfThePictureGetsABlackBand) {
    // Stage 1 moves every left edge out by a quarter of the box: the square
    // at the left edge gives a candidate from x = -20.
    // Stages 2 and 3 pass every crop, so that the band does not matter to them.
    model_builder m;
    square_params p;
    p.box1 = {-0.25f, 0, 0, 0};
    p.a2 = p.a3 = 0;
    p.b2 = p.b3 = 4;
    bright_square(m, p);
    scoped_model use(m);
    auto d = detector();
    i420_picture pic(1280, 720, 128);
    pic.fill_rect(0, 320, 160, 160, 255);
    ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
    ASSERT_GE(valid_count(d->stage2()), 1);
    EXPECT_LT(d->stage2()[0].x0, 0);
    // The last crop was stage 3's 48 x 48 input of a box reaching left of
    // the picture: a band of zeros on its left, the white square after it.
    const rvcVppPicDesc& net = d->job_net_picture(0);
    ASSERT_EQ(net.stride[0], 48);
    ASSERT_GT(net.cropX, 0);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t y = 0; y < 48; ++y) {
            for (int32_t x = 0; x < net.cropX; ++x) ASSERT_EQ(net.plane[c][y * 48 + x], 0) << x << "," << y;
            EXPECT_GT(net.plane[c][y * 48 + net.cropX + 2], 100) << y;
        }
}

TEST(FaceCascade, SuppressionThresholdIsStrict) {
    // Equal scores: IoU 100 / 240 (above 0.4) drops the second, 100 / 250 keeps both.
    for (auto [y1, kept] : {std::pair{23, 1}, {24, 2}}) {
        std::vector<rvcFdCandidate> list = {
            {0.9f, 0, 0, 9, 9, 0, 1, 0, 0, 0, 0},
            {0.9f, 0, 0, 9, y1, 0, 1, 0, 0, 0, 0},
        };
        rvcCFaceDetect::NonMaxSuppress(list, 0.4f, true);
        EXPECT_EQ(valid_count(list), kept) << y1;
    }
    // The smaller-area mode divides by the smaller box: a box inside another goes.
    std::vector<rvcFdCandidate> nested = {{0.9f, 0, 0, 99, 99, 0, 1, 0, 0, 0, 0}, {0.8f, 10, 10, 29, 29, 0, 1, 0, 0, 0, 0}};
    rvcCFaceDetect::NonMaxSuppress(nested, 0.5f, false);
    EXPECT_EQ(valid_count(nested), 1);
}

TEST(FaceCascade, RegressionAndSquaring) {
    std::vector<rvcFdCandidate> l = {{0.9f, 10, 20, 29, 59, 0, 1, 0.1f, -0.1f, 0.5f, 0.0f}};
    rvcCFaceDetect::ApplyRegression(l);
    EXPECT_EQ(l[0].x0, 12);  // 10 + trunc(20 x 0.1)
    EXPECT_EQ(l[0].y0, 16);  // 20 + trunc(40 x -0.1)
    EXPECT_EQ(l[0].x1, 39);
    EXPECT_EQ(l[0].y1, 59);
    rvcCFaceDetect::MakeSquare(l);
    EXPECT_EQ(l[0].x1 - l[0].x0, l[0].y1 - l[0].y0);
    EXPECT_EQ(l[0].x0, 12 + (28 >> 1) - (44 >> 1));
    std::vector<rvcFdCandidate> flat = {{0.9f, 10, 20, 29, 59, 0, 1, 0, 0, -0.95f, 0}};
    rvcCFaceDetect::ApplyRegression(flat);  // x1 = 29 - 19 = 10 = x0: no box
    EXPECT_EQ(flat[0].valid, 0);
}

TEST(FaceCascade, ConfidentStageTwoBoxSkipsStageThree) {
    // Stage 2 scores 0.9985 and widens the box to the right; stage 3 would
    // refuse everything (score below 0.8). The face still comes out with
    // stage 2's unsquared box.
    model_builder m;
    square_params p;
    p.a2 = 8, p.b2 = -1.5f;
    p.box2 = {0, 0, 0.25f, 0};
    p.a3 = 0, p.b3 = -4;
    bright_square(m, p);
    scoped_model use(m);
    auto d = detector();
    i420_picture pic(1280, 720, 0);
    pic.fill_rect(320, 320, 160, 160, 255);
    ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
    ASSERT_EQ(valid_count(d->stage3()), 1);
    const rvcFdCandidate& c = d->stage3()[0];
    EXPECT_NEAR(c.score, 0.9985f, 0.0001f);
    EXPECT_EQ(c.x1 - c.x0, 100);  // 80 + trunc(81 x 0.25)
    EXPECT_EQ(c.y1 - c.y0, 80);
}

TEST(FaceCascade, CandidateCapsFollowTheProcessorClass) {
    // Every window of every stage passes: the caps decide how many remain.
    model_builder m;
    square_params p;
    p.a1 = p.a2 = p.a3 = 0;
    p.b1 = p.b2 = p.b3 = 4;
    bright_square(m, p);
    scoped_model use(m);
    struct row {
        int32_t cls, s1, s2;
    } rows[] = {{1, 16, 8}, {2, 8, 4}, {3, 4, 2}};
    for (const row& r : rows) {
        auto d = detector(r.cls);
        i420_picture pic(1280, 720, 100);
        ASSERT_EQ(d->Process(&pic.desc, &pic.desc), 0);
        EXPECT_EQ(d->cpu_class(), r.cls);
        EXPECT_EQ(valid_count(d->stage1()), r.s1) << r.cls;
        EXPECT_EQ(valid_count(d->stage2()), r.s2) << r.cls;
    }
}

TEST(FaceCascade, EveryKernelFormFindsTheSameFacesBitForBit) {
    model_builder m;
    square_params p;
    p.box1 = {0.25f, -0.25f, 0.5f, 0.25f};  // regression at work in every stage
    p.box2 = {-0.25f, 0, 0.25f, 0};
    p.b1 = -12;  // mostly white windows pass stage 1: many candidates
    p.a2 = p.a3 = 1;  // stages 2 and 3 pass every crop with a score that follows its brightness
    p.b2 = p.b3 = 4;
    bright_square(m, p);
    scoped_model use(m);
    i420_picture pic(1280, 720, 40);
    std::mt19937 rng(4);
    for (auto& v : pic.y) v = static_cast<uint8_t>(v + rng() % 16);
    for (int32_t x : {64, 480, 896}) pic.fill_rect(x, 64, 160, 160, 255);
    pic.fill_rect(300, 400, 200, 200, 255);
    std::vector<rvcFdFace> first;
    for (uint32_t word : {0u, 0x1u, 0x15Fu}) {
        const rvcFdHost h = host_of_class(1);
        rvcCFaceDetect d(word, &h);
        int32_t off = 0;
        ASSERT_EQ(d.SetParam(rvcCFaceDetect::kParamTracking, &off), 0);
        ASSERT_EQ(d.Process(&pic.desc, &pic.desc), 0);
        ASSERT_FALSE(d.faces().empty());
        if (word == 0) {
            first = d.faces();
            continue;
        }
        ASSERT_EQ(d.faces().size(), first.size()) << word;
        EXPECT_EQ(std::memcmp(d.faces().data(), first.data(), first.size() * sizeof(rvcFdFace)), 0) << word;
    }
}

TEST(FaceCascade, BadPicturesAreRefusedAndNotCounted) {
    auto d = detector();
    i420_picture pic(160, 90, 0);
    for (auto [w, h] : {std::pair{159, 90}, {160, 89}}) {
        rvcVppPicDesc p = pic.desc;
        p.cropWidth = w, p.cropHeight = h;
        EXPECT_EQ(d->Process(&p, &p), rvcCFaceDetect::kBadPicture);
    }
    rvcVppPicDesc null_plane = pic.desc;
    null_plane.plane[0] = nullptr;
    EXPECT_EQ(d->Process(&null_plane, &null_plane), rvcCFaceDetect::kBadPicture);
    rvcVppPicDesc surface = pic.desc;
    surface.format = 0x100000;
    EXPECT_EQ(d->Process(&surface, &surface), rvcCFaceDetect::kBadFormat);
    EXPECT_EQ(d->frame_count(), 0u);
    EXPECT_EQ(d->Process(&pic.desc, &pic.desc), 0);  // 160 x 90 is accepted
    EXPECT_EQ(d->frame_count(), 1u);
    EXPECT_EQ(d->work_width(), 160);
    EXPECT_EQ(d->min_face(), 20);
}

}  // namespace
