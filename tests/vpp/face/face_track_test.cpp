// The face tracker: following a textured blob, a still patch, the step
// limit, refused calls, and the colour model's known rows.
#include "vpp/face/face_track.h"

#include "tests/vpp/face/face_models_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using namespace ns_vpp;
using face_test::i420_picture;

// A 48 x 48 blob of random texture on a flat background, top-left at (x, y).
void draw_blob(i420_picture& pic, int32_t x, int32_t y, uint32_t seed = 17) {
    // Clearing the whole luma plane erases the blob from its former place, so a test can call this
    // once per frame on the same picture.
    std::fill(pic.y.begin(), pic.y.end(), 110);
    // The generator is reseeded on each call, so every frame shows the same texture and only its
    // place differs.
    std::mt19937 rng(seed);
    for (int32_t r = 0; r < 48; ++r)
        for (int32_t c = 0; c < 48; ++c) {
            // The value is drawn before the bounds test: pixels outside the picture still use up
            // their random number, and a clipped blob keeps the texture of its visible part.
            const uint8_t v = static_cast<uint8_t>(rng() % 256);
            if (y + r >= 0 && y + r < pic.h && x + c >= 0 && x + c < pic.w) pic.y[static_cast<size_t>(y + r) * pic.w + x + c] = v;
        }
}

// Edges are fractions of the picture size, with right and bottom one past the last pixel: x = 100,
// side = 48 in a 320-wide picture gives 0.3125 to 0.4625.
rvcFaceBox box_at(const i420_picture& pic, int32_t x, int32_t y, int32_t side, uint32_t id = 7) {
    return {static_cast<float>(x) / pic.w, static_cast<float>(y) / pic.h, static_cast<float>(x + side) / pic.w,
            static_cast<float>(y + side) / pic.h, id};
}

// Returns a tracker already started on `box`, which must be set before kOpStart. EXPECT is used
// because gtest's ASSERT macros need a function returning void. The box comes by value, so that a
// non-const pointer to it can be passed on.
std::unique_ptr<rvcCTrack> started(i420_picture& pic, rvcFaceBox box, uint32_t word = 0) {
    std::unique_ptr<rvcCTrack> t(rvcCTrack::Create(word));
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(t->SetParam(rvcCTrack::kParamBox, &box), 0);
    EXPECT_EQ(t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), 0);
    return t;
}

class FaceTrackForms : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Words, FaceTrackForms, ::testing::Values(0u, 0x1u));

TEST_P(FaceTrackForms, FollowsAMovingTexturedBlob) {
    i420_picture pic(320, 240, 110);
    int32_t x = 100, y = 80;
    draw_blob(pic, x, y);
    auto t = started(pic, box_at(pic, x, y, 48), GetParam());
    ASSERT_TRUE(t->active());
    // Offsets from one frame to the next. They add up: the blob ends at (107, 90).
    const int32_t moves[][2] = {{3, 2}, {3, 2}, {-2, 3}, {4, -1}, {0, 0}, {-3, -3}, {2, 4}, {3, 0}, {1, 1}, {-4, 2}};
    for (const auto& m : moves) {
        x += m[0], y += m[1];
        draw_blob(pic, x, y);
        rvcFaceBox out{};
        // The step takes the address of a pointer to the caller's box and writes the result
        // through it; the other tests pass null and read box() instead.
        rvcFaceBox* outp = &out;
        ASSERT_EQ(t->Control(rvcCTrack::kOpStep, &pic.desc, &outp), 0);
        ASSERT_TRUE(t->active()) << "confidence " << t->confidence();
        // Compared with the blob's absolute place, so small errors that pile up over the ten steps
        // would fail too.
        EXPECT_NEAR(out.left * 320, x, 2.0f);
        EXPECT_NEAR(out.top * 240, y, 2.0f);
        EXPECT_EQ(out.id, 7u);
    }
}

TEST(FaceTrack, StillPatchStaysConfidentAndStopsAfterItsStepLimit) {
    i420_picture pic(320, 240, 110);
    draw_blob(pic, 120, 90);
    auto t = started(pic, box_at(pic, 120, 90, 48));
    const rvcFaceBox start = t->box();
    for (int32_t step = 1; step <= 102; ++step) {
        ASSERT_EQ(t->Control(rvcCTrack::kOpStep, &pic.desc, nullptr), 0) << step;
        float c = 0;
        ASSERT_EQ(t->GetParam(rvcCTrack::kParamConfidence, &c), 0);
        // Confidence stays at 0.3 or more even on the last step, so the switch-off below comes
        // from the step count alone.
        EXPECT_GE(c, 0.3f);
        int32_t active = -1, steps = -1;
        t->GetParam(rvcCTrack::kParamActiveOut, &active);
        t->GetParam(rvcCTrack::kParamSteps, &steps);
        EXPECT_EQ(steps, step);
        // The 102nd step still returns 0 and is counted, but leaves the tracker inactive.
        EXPECT_EQ(active, step <= 101 ? 1 : 0) << step;
    }
    EXPECT_NEAR(t->box().left, start.left, 1.0f / 320);
    EXPECT_NEAR(t->box().top, start.top, 1.0f / 240);
    // Inactive: a further step is refused and changes nothing.
    EXPECT_EQ(t->Control(rvcCTrack::kOpStep, &pic.desc, nullptr), rvcCTrack::kNotActive);
    // The search region is the window doubled about its centre.
    float region[4];
    // The region can still be read after the tracker has stopped. A 48-pixel window gives 96.
    ASSERT_EQ(t->GetParam(rvcCTrack::kParamRegion, region), 0);
    EXPECT_NEAR((region[2] - region[0]) * 320, 96.0f, 1.0f);
}

// Freed buffers and tables are made again by the next start, and the
// tracker then follows the patch exactly as a fresh one does.
TEST(FaceTrack, FreedBuffersAreMadeAgainByTheNextStart) {
    i420_picture pic(320, 240, 110);
    draw_blob(pic, 120, 90);
    const rvcFaceBox box = box_at(pic, 120, 90, 48);
    auto fresh = started(pic, box);
    auto again = started(pic, box);
    ASSERT_TRUE(again->buffers_ready());
    again->FreeBuffers();
    EXPECT_FALSE(again->buffers_ready());
    // The box is set again before the restart, so both trackers start from the same input.
    ASSERT_EQ(again->SetParam(rvcCTrack::kParamBox, const_cast<rvcFaceBox*>(&box)), 0);
    ASSERT_EQ(again->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), 0);
    EXPECT_TRUE(again->buffers_ready());
    for (int32_t step = 0; step < 3; ++step) {
        ASSERT_EQ(fresh->Control(rvcCTrack::kOpStep, &pic.desc, nullptr), 0);
        ASSERT_EQ(again->Control(rvcCTrack::kOpStep, &pic.desc, nullptr), 0);
        // Compared byte for byte, with no tolerance: anything left over from before the buffers
        // were freed would show here.
        EXPECT_EQ(std::memcmp(&fresh->box(), &again->box(), sizeof(rvcFaceBox)), 0) << step;
        EXPECT_EQ(fresh->confidence(), again->confidence());
    }
}

TEST(FaceTrack, RefusedCalls) {
    i420_picture pic(320, 240, 110);
    std::unique_ptr<rvcCTrack> t(rvcCTrack::Create(0u));
    EXPECT_EQ(t->Control(rvcCTrack::kOpStep, &pic.desc, nullptr), rvcCTrack::kNotActive);
    EXPECT_EQ(t->SetParam(rvcCTrack::kParamBox, nullptr), rvcCTrack::kNullValue);
    EXPECT_EQ(t->GetParam(rvcCTrack::kParamBoxOut, nullptr), rvcCTrack::kNullOut);
    // SetParam accepts a box of no area; it is kOpStart that refuses it. The same holds for the
    // two boxes below.
    rvcFaceBox empty{0.5f, 0.5f, 0.5f, 0.5f, 1};
    ASSERT_EQ(t->SetParam(rvcCTrack::kParamBox, &empty), 0);
    EXPECT_EQ(t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), rvcCTrack::kEmptyRegion);
    EXPECT_FALSE(t->active());
    rvcFaceBox nan_box{std::nanf(""), 0.1f, 0.3f, 0.3f, 1};
    ASSERT_EQ(t->SetParam(rvcCTrack::kParamBox, &nan_box), 0);
    EXPECT_EQ(t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), rvcCTrack::kEmptyRegion);
    // Finite, but far beyond the int32_t range once scaled to pixels.
    rvcFaceBox huge{-1e30f, -1e30f, 1e30f, 1e30f, 1};
    ASSERT_EQ(t->SetParam(rvcCTrack::kParamBox, &huge), 0);
    EXPECT_EQ(t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), rvcCTrack::kEmptyRegion);
    // An unknown operation is ignored and reported as success.
    EXPECT_EQ(t->Control(99, &pic.desc, nullptr), 0);
    // Arguments go left, right, top, bottom for each box. Boxes that do not meet give -1, not 0.
    EXPECT_FLOAT_EQ(rvcTrackBoxOverlap(0, 1, 0, 1, 2, 3, 0, 1), -1.0f);
    // The shared part is 0.5 x 0.5 = 0.25 of either unit box. Dividing by the union, 1.75, would
    // give about 0.143.
    EXPECT_FLOAT_EQ(rvcTrackBoxOverlap(0, 1, 0, 1, 0.5f, 1.5f, 0.5f, 1.5f), 0.25f);
}

TEST(FaceTrack, LeavingThePictureStopsTheTracker) {
    i420_picture pic(320, 240, 110);
    draw_blob(pic, 8, 100);
    auto t = started(pic, box_at(pic, 8, 100, 48));
    // Put the box almost out of the picture on the left.
    rvcFaceBox moved{-44.0f / 320, 100.0f / 240, 3.0f / 320, 148.0f / 240, 7};
    // Only 3 of the box's 47 columns lie inside the picture. This second start replaces the one
    // made by started().
    ASSERT_EQ(t->SetParam(rvcCTrack::kParamBox, &moved), 0);
    ASSERT_EQ(t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr), 0);  // clipped patch, still a start
    ASSERT_EQ(t->Control(rvcCTrack::kOpStep, &pic.desc, nullptr), 0);
    EXPECT_FALSE(t->active());
}

TEST(FaceTrack, ColourModelRows) {
    i420_picture pic(320, 240, 110);
    draw_blob(pic, 120, 90);
    auto t = started(pic, box_at(pic, 120, 90, 48));
    // A uniform patch: every bin has all 1296 face pixels and all 4800
    // surrounding ones: L = 1 / (1 + 1 + 0.0001) everywhere.
    uint8_t* rgb = t->rgb_patch();
    // 80 x 80 pixels of three interleaved bytes make 19200.
    for (int32_t i = 0; i < 19200; i += 3) rgb[i] = 90, rgb[i + 1] = 120, rgb[i + 2] = 200;
    t->BuildHistograms();
    t->ColourResponse();
    EXPECT_NEAR(t->likelihood()[0], 0.49998f, 1e-5f);
    for (int32_t i = 0; i < 44 * 44; ++i) ASSERT_NEAR(t->colour_response()[i], 0.49998f, 2e-4f) << i;
    // A colour only the surroundings have: likelihood 0 whatever its count.
    for (int32_t r = 0; r < 80; ++r)
        for (int32_t c = 0; c < 80; ++c)
            if (r < 20) rgb[r * 240 + c * 3] = 10;
    // The histograms must be rebuilt before the response, or it would still use the uniform
    // patch's counts.
    t->BuildHistograms();
    t->ColourResponse();
    EXPECT_EQ(t->likelihood()[0], 0.0f);  // first integral-image cell: that pixel alone
    // Merged cells outside rows and columns 5..14 are 0.3 x the filter response.
    float filter[400];
    // A ramp from 0 to 36/37 that starts again every 37 cells, so some cells are exactly 0.
    for (int32_t i = 0; i < 400; ++i) filter[i] = static_cast<float>(i % 37) / 37.0f;
    t->MergeResponses(filter, 3.5f, -2.5f);
    for (int32_t r = 0; r < 20; ++r)
        for (int32_t c = 0; c < 20; ++c) {
            const float m = t->merged_response()[r * 20 + c];
            if (r < 5 || r > 14 || c < 5 || c > 14) {
                EXPECT_EQ(m, 0.3f * filter[r * 20 + c]) << r << "," << c;
            } else {
                // Strictly greater, so the colour part must add something: at row 5, column 11
                // (cell 111 = 3 x 37) the filter is 0 and the colour response alone lifts the
                // result.
                EXPECT_GT(m, 0.3f * filter[r * 20 + c]) << r << "," << c;
            }
        }
}

}  // namespace
