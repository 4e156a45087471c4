// The parse-only twins over the FFmpeg stand-in in its parse-only mode.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "as/vantor/asproxy/media/share_parsers.h"
#include "tests/as/vantor/asproxy/decoders/ffmpeg_decoder_support.h"
#include "tests/as/vantor/asproxy/decoders/share_decoder_test_support.h"

namespace {

using Orrery::ShareFrameRecord;

// Keeps three of the eight reported values, widened to int so that they compare directly with
// std::make_tuple of int literals.
struct recording_feedback final : Orrery::IASFeedbackSink {
    std::vector<std::tuple<int, int, int>> reports;  // flag, layer, number
    void OnFrameState(uint8_t flag, int32_t, uint8_t layer, uint16_t number, uint16_t, uint8_t, uint16_t,
                      uint8_t) override {
        reports.emplace_back(flag, layer, number);
    }
};

TEST(ShareVideoParser, ParsesSizesOfReachableFramesAndWaitsForKeyAfterSevereFailures) {
    // Eight pictures with a key every four put the keys at indexes 0 and 4, so the numbers run
    // from 300 to 307 with keys at 300 and 304.
    const auto units = decoder_test::x264_access_units(1920, 1080, 8, 4);
    auto frames = decoder_test::chain_frames(units, 300);
    // Must exist before Init, since only decoders created during its life report to it.
    decoder_test::scoped_stand_in codec;
    Orrery::CShareVideoParser parser;
    ASSERT_TRUE(parser.Init());
    EXPECT_EQ(codec.seen.profile, 2);
    EXPECT_EQ(codec.seen.work_mode, 2);
    EXPECT_FALSE(codec.seen.has_buffer_callback || codec.seen.has_event_callback);
    int32_t w = 0, h = 0;
    bool need_key = true;
    ASSERT_TRUE(parser.Parse(frames[0], &w, &h, &need_key));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_FALSE(need_key);
    ASSERT_TRUE(parser.Parse(frames[1], &w, &h, &need_key));
    // A frame whose reference is missing never reaches the codec.
    const int32_t calls = codec.seen.decode_calls;
    // Frame 302 now claims to refer to 200, which was never parsed.
    ShareFrameRecord stray = frames[2];
    stray.reference_number = 200;
    EXPECT_FALSE(parser.Parse(stray, &w, &h, &need_key));
    EXPECT_EQ(codec.seen.decode_calls, calls);
    // A severe failure: recorded as not decodable, the next key frame awaited.
    codec.script.results = {-700};
    // The scripted -700 is used up by this call, so later units are really decoded again.
    EXPECT_FALSE(parser.Parse(frames[2], &w, &h, &need_key));
    EXPECT_TRUE(need_key);
    EXPECT_FALSE(parser.Parse(frames[3], &w, &h, &need_key)) << "refers to the failed frame";
    uint16_t good = 0;
    EXPECT_TRUE(parser.GetReferenceState(&good));
    // 300 and 301 were parsed, 302 failed and 303 depended on it, so 301 is still the last good
    // frame.
    EXPECT_EQ(good, 301);
    ASSERT_EQ(frames[4].key, 1);
    ASSERT_TRUE(parser.Parse(frames[4], &w, &h, &need_key));
    EXPECT_FALSE(need_key);
    ASSERT_TRUE(parser.Parse(frames[5], &w, &h, &need_key));
    EXPECT_TRUE(parser.GetReferenceState(&good));
    // The key frame 304 starts a new chain, and 305 extends it.
    EXPECT_EQ(good, 305);
}

TEST(ASParseDecoder, TracksLayersAndReportsLikeTheDecoder) {
    const auto units = decoder_test::x264_access_units(640, 360, 4, 4);
    auto frames = decoder_test::chain_frames(units, 20);
    // All four frames share the base number 20, which is also the number of the key frame.
    for (auto& f : frames) f.base_number = 20;
    decoder_test::scoped_stand_in codec;
    recording_feedback feedback;
    Orrery::CASParseDecoder parser;
    ASSERT_TRUE(parser.Init());
    EXPECT_EQ(codec.seen.profile, 4);
    EXPECT_EQ(codec.seen.work_mode, 2);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(parser.Parse(frames[0], &w, &h, &feedback));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    ASSERT_TRUE(parser.Parse(frames[1], &w, &h, &feedback));
    // The duplicate must not reach the codec: the three side records counted at the end belong to
    // 20, 21 and 22.
    EXPECT_FALSE(parser.Parse(frames[1], &w, &h, &feedback)) << "duplicate";
    codec.script.results = {-128};
    EXPECT_FALSE(parser.Parse(frames[2], &w, &h, &feedback));
    ASSERT_EQ(feedback.reports.size(), 1u);
    // The failed decode of 22 makes the only report so far: flag 1, layer 0, number 22. The
    // successes and the duplicate made none.
    EXPECT_EQ(feedback.reports[0], std::make_tuple(1, 0, 22));
    // Frame 23 is reported without being parsed, yet it still becomes the front of layer 0's list.
    parser.ReportFrame(frames[3], &feedback);
    ASSERT_EQ(feedback.reports.size(), 2u);
    EXPECT_EQ(parser.Tracker().list(0).front().number, 23);
    uint8_t layer = 9, reference = 9;
    uint16_t number = 0;
    EXPECT_TRUE(parser.GetDecodeState(&layer, &number, &reference));
    // The decode state stays at 22, since 23 never went through Parse.
    EXPECT_EQ(number, 22);
    EXPECT_EQ(parser.SetDecoderName("as-parse"), 0);
    EXPECT_EQ(codec.seen.name, "as-parse");
    ASSERT_EQ(codec.seen.sides.size(), 3u);
    EXPECT_EQ(ns_util::ShareUnitFrameNumber(codec.seen.sides[2]), 22);
}

}  // namespace
