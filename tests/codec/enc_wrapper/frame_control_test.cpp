// Derivation and frame control of the encode configuration on the injected
// clock: levels, reference counts, pacing of slower layers, temporal ids,
// random access, key-frame (repeat) and IDR requests.
#include <gtest/gtest.h>

#include <iterator>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncSettingsStore;

using enc_front_test::CheckedAppliedConfig;

TEST(EncoderDerivation, LevelsFromSizeRateReferencesAndBitRate) {
    struct Row {
        int32_t rate;
        int32_t profile_idx;
        int32_t bitrate;
        int32_t level_idc;
    };
    // 1280x720 with 4 references: 3.1 at 30 fps, 3.2 at 60 fps; Baseline at
    // 20 Mbit/s leaves 3.1 (MaxBR 14000 x 1200 < 20,000,000) for 3.2.
    const Row rows[] = {{30, 1, 0, 31}, {60, 1, 0, 32}, {30, 0, 20000000, 32}, {30, 2, 20000000, 31}};
    for (const Row& r : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 1280, 720, float(r.rate));
        s.layer(0).ref_frame_num = 4;
        s.layer(0).profile_idx = static_cast<uint8_t>(r.profile_idx);
        s.layer(0).entropy_coding_mode = 1;
        if (r.bitrate > 0) {
            s.layer(0).bitrate = r.bitrate;
            s.layer(0).fixqp = -1;
        }
        auto c = CheckedAppliedConfig(&s);
        EXPECT_EQ(c->layer_state(0).level_idc, r.level_idc) << r.rate << " " << r.profile_idx;
        EXPECT_EQ(c->layer_state(0).ref_count, 4);
        EXPECT_EQ(c->layer_state(0).core.level_idc, r.level_idc);
        EXPECT_EQ(c->layer_state(0).width, 1280);
        EXPECT_EQ(c->layer_state(0).height, 720);
    }
}

TEST(EncoderDerivation, SlotCodesFollowTheSettings) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 180);
    s.get().connect_mode = 3;
    s.get().spatial_layer_num = 2;
    enc_front_test::SetLayer(&s.layer(1), 640, 360, 30.0f);
    auto c = CheckedAppliedConfig(&s);
    // 320x180 takes slot 1 (320x240 is the first slot not smaller), 640x360 slot 2.
    EXPECT_EQ(c->slot_change(1), 2);
    EXPECT_EQ(c->slot_layer(1), 0);
    EXPECT_EQ(c->slot_change(2), 2);
    EXPECT_EQ(c->slot_layer(2), 1);
    c->CommitPicture();
    EXPECT_EQ(c->slot_change(1), 1);
    // A new reference count reopens the layer's core (code 7); dropping the
    // top layer removes its slot (code 3).
    s.layer(0).ref_frame_num = 2;
    s.get().spatial_layer_num = 1;
    ASSERT_EQ(c->SetSettings(&s.get()), 0);
    ASSERT_EQ(c->ApplySettings(), 0);
    EXPECT_EQ(c->slot_change(1), 7);
    EXPECT_EQ(c->slot_change(2), 3);
}

TEST(EncoderFrameControl, TenOfThirtyIsEveryThirdPictureAndRestartsAfterSixty) {
    compat::manual_clock clock;
    compat::scoped_clock_source use(clock);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64, 30.0f);
    s.layer(0).frame_rate = 10.0f;
    auto c = CheckedAppliedConfig(&s);
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    std::vector<int> due;
    // 30 fps input: 33.3 ms apart (100 ms every third).
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(c->PrepareFrame(&in.desc), 0);
        due.push_back(c->PaceLayer(0) == 0 ? 1 : 0);
        clock.advance_ms(i % 3 == 2 ? 34 : 33);
    }
    EXPECT_EQ(due, (std::vector<int>{1, 0, 0, 1, 0, 0, 1, 0, 0}));
    // After 60 due pictures the pacing starts afresh from the current picture.
    for (int i = 0; i < 400 && c->layer_state(0).pace_started; ++i) {
        ASSERT_EQ(c->PrepareFrame(&in.desc), 0);
        c->PaceLayer(0);
        clock.advance_ms(i % 3 == 2 ? 34 : 33);
    }
    EXPECT_EQ(c->layer_state(0).pace_count, 0);
    EXPECT_EQ(c->layer_state(0).pace_started, 0);
    ASSERT_EQ(c->PrepareFrame(&in.desc), 0);
    EXPECT_EQ(c->PaceLayer(0), 0);
    EXPECT_EQ(c->layer_state(0).pace_count, 1);
}

TEST(EncoderFrameControl, TwentyFiveOfThirtyKeepsToTheRateAfterFivePictures) {
    compat::manual_clock clock;
    compat::scoped_clock_source use(clock);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64, 30.0f);
    s.layer(0).frame_rate = 25.0f;
    auto c = CheckedAppliedConfig(&s);
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    int due = 0;
    const int inputs = 60;  // two seconds
    for (int i = 0; i < inputs; ++i) {
        ASSERT_EQ(c->PrepareFrame(&in.desc), 0);
        due += c->PaceLayer(0) == 0 ? 1 : 0;
        clock.advance_ms(i % 3 == 2 ? 34 : 33);
    }
    // At most (25 + 3) per second once five pictures are out, and fewer than the input.
    EXPECT_LT(due, inputs);
    EXPECT_LE(due, 2 * 28 + 1);
    EXPECT_GE(due, 2 * 25 - 2);
}

TEST(EncoderFrameControl, TemporalIdsOfThreeLayers) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.layer(0).temporal_layer_num = 3;
    s.layer(0).ref_frame_num = 2;
    auto c = CheckedAppliedConfig(&s);
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(c->NextTemporalId(0, i));
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 1, 2, 0, 2, 1, 2}));
}

TEST(EncoderFrameControl, RandomAccessEverySixtyPicturesInFixedTiming) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.layer(0).ra_period = 2;
    auto c = CheckedAppliedConfig(&s);
    c->SetFixedTiming(1);
    std::vector<int> idr_at, not_due_at;
    for (int i = 0; i < 130; ++i) {
        // The side-effect-free test agrees with the check, before and after it.
        const int32_t not_due = c->RandomAccessNotDue(0);
        if (!not_due) not_due_at.push_back(i);
        c->CheckRandomAccess(0);
        EXPECT_EQ(c->RandomAccessNotDue(0), not_due) << i;
        EXPECT_EQ(c->layer_state(0).ra_state != 0, not_due == 0) << i;
        const int32_t type = c->DecideFrameType(0, i);
        if (type == 2) idr_at.push_back(i);
        c->OnLayerEncoded(0, i, 0, type);
        c->ClearLayerRequests(0);
    }
    EXPECT_EQ(idr_at, (std::vector<int>{0, 60, 120}));
    EXPECT_EQ(not_due_at, (std::vector<int>{60, 120}));
}

// After each picture the random-access timer counts it, or restarts at a
// random-access point (an IDR or a pending point); without random access
// only the point is noted.
TEST(EncoderFrameControl, RandomAccessTimerAfterEachPicture) {
    struct Step {
        int32_t type;
        bool clear_after;
        int32_t counter, state;
    };
    for (const int32_t period : {2, 0}) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        s.layer(0).ra_period = period;
        auto c = CheckedAppliedConfig(&s);
        const Step with_ra[] = {{0, false, 1, 0}, {0, false, 2, 0}, {2, false, 1, 1},
                                {0, false, 1, 1}, {0, true, 1, 1},  {0, false, 2, 0}};
        const Step without_ra[] = {{0, false, 0, 0}, {2, true, 0, 1}, {0, false, 0, 0}};
        const Step* steps = period != 0 ? with_ra : without_ra;
        const size_t count = period != 0 ? std::size(with_ra) : std::size(without_ra);
        for (size_t i = 0; i < count; ++i) {
            c->UpdateRandomAccessTimer(0, steps[i].type);
            EXPECT_EQ(c->layer_state(0).ra_counter, steps[i].counter) << period << " step " << i;
            EXPECT_EQ(c->layer_state(0).ra_state, steps[i].state) << period << " step " << i;
            if (steps[i].clear_after) c->ClearLayerRequests(0);
        }
    }
}

TEST(EncoderFrameControl, RequestsDecideThePictureType) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    auto c = CheckedAppliedConfig(&s);
    EXPECT_EQ(c->DecideFrameType(0, 0), 2);  // the first picture
    EXPECT_EQ(c->DecideFrameType(0, 5), 0);
    ASSERT_EQ(c->RequestIdr(0, 0), 0);
    EXPECT_EQ(c->DecideFrameType(0, 5), 2);
    c->ClearLayerRequests(0);
    // A key-frame request on the top temporal layer becomes a repeat (type 4).
    ASSERT_EQ(c->RequestKeyFrame(0), 0);
    c->DeferKeyFrame(0, 5, 0);
    EXPECT_EQ(c->DecideFrameType(0, 5), 4);
    // Requests for layers outside the profile are refused.
    EXPECT_EQ(-static_cast<int32_t>(ns_util::rvcKindOf(c->RequestIdr(5, 0))), -70);
    EXPECT_EQ(-static_cast<int32_t>(ns_util::rvcKindOf(c->RequestIdr(-1, 0))), -70);
}

}  // namespace
