// Auto framing: the known crops and draw rectangles, refused requests, and
// face lists with counts or boxes that the record cannot hold.
#include "vpp/face/auto_framing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace ns_vpp;

rvcFaceDetectResult one_face(float x0, float y0, float x1, float y1, uint32_t id = 0) {
    rvcFaceDetectResult r{};
    r.face[0] = {x0, y0, x1, y1, id};
    r.count = 1;
    return r;
}

struct framed {
    rvcResult rc;
    int32_t v[8];
};

framed frame(rvcCAutoFraming& f, rvcFramingRequest req) {
    framed out{0, {-1, -1, -1, -1, -1, -1, -1, -1}};
    int32_t* p = out.v;
    out.rc = f.Control(2, &req, &p);
    return out;
}

TEST(AutoFraming, LargeFaceInModeZeroIsDrawnSmallerAtTheBottom) {
    rvcCAutoFraming f;
    const auto list = one_face(0.2f, 0.2f, 0.8f, 0.8f);
    ASSERT_EQ(f.SetParam(1, const_cast<rvcFaceDetectResult*>(&list)), 0);
    EXPECT_FLOAT_EQ(f.w().smoothed, 0.6f);
    EXPECT_FLOAT_EQ(f.h().smoothed, 0.6f);
    const framed r = frame(f, {0, 0, 1280, 720, 0, 0, 1280, 720, 0});
    ASSERT_EQ(r.rc, 0);
    const int32_t want[8] = {0, 0, 1280, 720, 146, 164, 988, 556};
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(r.v[i], want[i]) << i;
}

TEST(AutoFraming, EmptyListInModeTwoShowsTheWholePicture) {
    rvcCAutoFraming f;
    rvcFaceDetectResult empty{};
    ASSERT_EQ(f.SetParam(1, &empty), 0);
    EXPECT_FLOAT_EQ(f.cx().smoothed, 0.5f);
    EXPECT_FLOAT_EQ(f.w().smoothed, 0.2f);
    const framed r = frame(f, {0, 0, 1280, 720, 0, 0, 1280, 720, 2});
    ASSERT_EQ(r.rc, 0);
    const int32_t want[8] = {0, 0, 1280, 720, 0, 0, 1280, 720};
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(r.v[i], want[i]) << i;
}

TEST(AutoFraming, BeforeAnyUpdateTheCropHasNoSize) {
    rvcCAutoFraming f;
    const framed r = frame(f, {16, 8, 640, 360, 0, 0, 1280, 720, 0});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.v[0], 16);
    EXPECT_EQ(r.v[1], 8);
    EXPECT_EQ(r.v[2], 0);
    EXPECT_EQ(r.v[3], 0);
    EXPECT_EQ(r.v[6], 1280);
    EXPECT_EQ(r.v[7], 720);
}

TEST(AutoFraming, RefusedRequests) {
    rvcCAutoFraming f;
    EXPECT_EQ(f.SetParam(0, nullptr), rvcCAutoFraming::kNullValue);
    rvcFramingRequest req{0, 0, 1280, 720, 0, 0, 1280, 720, 0};
    int32_t out[8];
    int32_t* p = out;
    int32_t* none = nullptr;
    EXPECT_EQ(f.Control(2, nullptr, &p), rvcCAutoFraming::kNullRequest);
    EXPECT_EQ(f.Control(2, &req, nullptr), rvcCAutoFraming::kNullRequest);
    EXPECT_EQ(f.Control(2, &req, &none), rvcCAutoFraming::kNullRequest);
    const rvcFramingRequest bad[] = {
        {-1, 0, 1280, 720, 0, 0, 1280, 720, 0}, {0, -1, 1280, 720, 0, 0, 1280, 720, 0},
        {0, 0, 0, 720, 0, 0, 1280, 720, 0},     {0, 0, 1280, 720, -5, 0, 1280, 720, 0},
        {0, 0, 1280, 720, 0, -5, 1280, 720, 0}, {0, 0, 1280, 720, 0, 0, 1280, 0, 0},
    };
    for (const auto& b : bad) EXPECT_EQ(frame(f, b).rc, rvcCAutoFraming::kBadRequest);
    EXPECT_EQ(f.Control(1, &req, &p), 0);
}

TEST(AutoFraming, SourceAwayFromTheOriginKeepsTheCropInside) {
    // A small face near the picture's left edge: the crop is pushed back
    // inside the source rectangle, which starts at x = 200.
    rvcCAutoFraming f;
    const auto list = one_face(0.0f, 0.4f, 0.1f, 0.5f);
    for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(f.SetParam(1, const_cast<rvcFaceDetectResult*>(&list)), 0);
    const framed r = frame(f, {200, 100, 1280, 720, 0, 0, 1280, 720, 1});
    ASSERT_EQ(r.rc, 0);
    EXPECT_GE(r.v[0], 200);
    EXPECT_GE(r.v[1], 100);
    EXPECT_LE(r.v[0] + r.v[2], 200 + 1280);
    EXPECT_LE(r.v[1] + r.v[3], 100 + 720);
    EXPECT_EQ(r.v[0], 200);
}

TEST(AutoFraming, FollowsTheTrackedIdAndIgnoresWhatTheRecordCannotHold) {
    rvcCAutoFraming f;
    rvcFaceDetectResult r{};
    r.face[0] = {0.1f, 0.1f, 0.5f, 0.5f, 4};
    r.face[1] = {0.6f, 0.6f, 0.8f, 0.8f, 9};
    r.count = 2;
    ASSERT_EQ(f.SetParam(1, &r), 0);
    EXPECT_EQ(f.tracked_id(), 4);
    std::swap(r.face[0], r.face[1]);
    ASSERT_EQ(f.SetParam(1, &r), 0);
    EXPECT_EQ(f.tracked_id(), 4);  // still listed: still followed
    EXPECT_FLOAT_EQ(f.cx().samples[2], 0.3f);

    // Counts beyond the record's 50 entries, negative counts and boxes that
    // are not finite numbers change nothing but add the repeated sample.
    const float cx = f.cx().samples[2];
    for (int32_t count : {51, 1000000, -3}) {
        r.count = count;
        r.face[0] = {0.9f, 0.9f, 0.95f, 0.95f, 4};
        r.face[1] = {0.9f, 0.9f, 0.95f, 0.95f, 9};
        ASSERT_EQ(f.SetParam(1, &r), 0);
    }
    EXPECT_NE(f.cx().samples[3], cx);  // count 51 is read as 50: the face was followed
    rvcCAutoFraming g;
    rvcFaceDetectResult bad{};
    bad.face[0] = {std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.5f, 0.5f, 1};
    bad.face[1] = {0.1f, 0.1f, std::numeric_limits<float>::infinity(), 0.5f, 2};
    bad.face[2] = {0.2f, 0.2f, 0.4f, 0.6f, 3};
    bad.count = 3;
    ASSERT_EQ(g.SetParam(1, &bad), 0);
    EXPECT_EQ(g.tracked_id(), 3);
    EXPECT_FLOAT_EQ(g.cx().smoothed, 0.3f);
    for (float v : {g.cx().smoothed, g.cy().smoothed, g.w().smoothed, g.h().smoothed}) EXPECT_TRUE(std::isfinite(v));
    g.SetParam(1, &bad);
    const framed out = frame(g, {0, 0, 1280, 720, 0, 0, 1280, 720, 0});
    EXPECT_EQ(out.rc, 0);
}

TEST(AutoFraming, SmoothedCentreEasesTowardAMovedFace) {
    rvcCAutoFraming f;
    const auto a = one_face(0.2f, 0.3f, 0.4f, 0.5f);
    ASSERT_EQ(f.SetParam(1, const_cast<rvcFaceDetectResult*>(&a)), 0);
    EXPECT_FLOAT_EQ(f.cx().smoothed, 0.3f);
    const auto b = one_face(0.6f, 0.3f, 0.8f, 0.5f);
    float last = f.cx().smoothed;
    for (int32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(f.SetParam(1, const_cast<rvcFaceDetectResult*>(&b)), 0);
        EXPECT_GE(f.cx().smoothed, last - 1e-6f);
        last = f.cx().smoothed;
    }
    EXPECT_NEAR(f.cx().smoothed, 0.7f, 0.02f);
}

// Degenerate histories: a box far outside the picture (the square of 2e38
// overflows the running sums) is not a face, and faces of no size or turned
// inside out make the zoom infinite or negative. The result is a crop inside
// the source or a refusal, never an out-of-range conversion.
TEST(AutoFraming, FarAwayAndDegenerateBoxesStayDefined) {
    rvcCAutoFraming far;
    const auto huge = one_face(2e38f, 0.1f, 2e38f, 0.5f, 7);
    ASSERT_EQ(far.SetParam(1, const_cast<rvcFaceDetectResult*>(&huge)), 0);
    EXPECT_NE(far.tracked_id(), 7);
    EXPECT_FLOAT_EQ(far.cx().smoothed, 0.5f);  // as for an empty list
    EXPECT_EQ(frame(far, {0, 0, 1280, 720, 0, 0, 1280, 720, 0}).rc, 0);

    for (const auto& box : {one_face(0.5f, 0.5f, 0.5f, 0.5f), one_face(0.8f, 0.8f, 0.2f, 0.2f),
                            one_face(-9000.0f, 9000.0f, 9000.0f, -9000.0f)}) {
        rvcCAutoFraming f;
        for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(f.SetParam(1, const_cast<rvcFaceDetectResult*>(&box)), 0);
        for (int32_t mode : {0, 1, 2}) {
            const framed r = frame(f, {10, 20, 640, 360, 0, 0, 1280, 720, mode});
            if (r.rc != 0) continue;
            EXPECT_GE(r.v[0], 10);
            EXPECT_GE(r.v[1], 20);
            EXPECT_GE(r.v[2], 0);
            EXPECT_GE(r.v[3], 0);
            EXPECT_LE(r.v[0] + r.v[2], 650);
            EXPECT_LE(r.v[1] + r.v[3], 380);
        }
    }
}

}  // namespace
