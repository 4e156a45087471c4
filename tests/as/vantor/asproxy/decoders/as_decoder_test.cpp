// The application-share decoder: layered tracking rows, reports to the
// feedback sink, load levels, pictures equal to ffmpeg's decode over the
// FFmpeg stand-in, the ROI mix word and the I444 hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "as/vantor/asproxy/media/as_decoder.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/as/vantor/asproxy/decoders/ffmpeg_decoder_support.h"
#include "tests/as/vantor/asproxy/decoders/share_decoder_test_support.h"

namespace {

using Orrery::ASLayerTracker;
using Orrery::CASDecoder;
using Orrery::com_ptr;
using Orrery::IContainer;
using Orrery::ShareFrameRecord;

// flag, layer, number, last good, good, base, base valid
using report = std::tuple<int, int, int, int, int, int, int>;

struct recording_feedback final : Orrery::IASFeedbackSink {
    std::vector<report> reports;
    void OnFrameState(uint8_t flag, int32_t reserved, uint8_t layer, uint16_t number, uint16_t last_good,
                      uint8_t good, uint16_t base, uint8_t base_valid) override {
        EXPECT_EQ(reserved, 0);
        reports.emplace_back(flag, layer, number, last_good, good, base, base_valid);
    }
};

struct recording_sink final : Orrery::IASDecoderSink {
    std::vector<int32_t> levels;
    std::vector<std::string> texts;
    void OnDecoderEvent(const char* text, uint32_t) override { texts.emplace_back(text); }
    void OnLoadLevel(int32_t level) override { levels.push_back(level); }
};

const uint8_t kPayload[4] = {0, 0, 1, 0x65};

ShareFrameRecord rec(uint8_t layer, uint16_t number, uint16_t reference_number, uint8_t key, uint8_t reference = 1,
                     uint16_t base = 0) {
    ShareFrameRecord f;
    f.data = kPayload;
    f.length = sizeof(kPayload);
    f.layer = layer;
    f.frame_number = number;
    f.reference_number = reference_number;
    f.key = key;
    f.reference = reference;
    f.base_number = base;
    return f;
}

// Decide, then record as the decoder does (decoded when decodable).
ASLayerTracker::Decision step(ASLayerTracker& t, const ShareFrameRecord& f, recording_feedback* sink) {
    const auto d = t.Decide(f, sink);
    t.Update(f, d.decodable, d.repair_point);
    return d;
}

TEST(ASLayerTracker, StartsAtTheFirstLayerZeroKeyFrame) {
    ASLayerTracker t;
    recording_feedback sink;
    // Before the start, other frames are judged but not taken.
    t.Update(rec(0, 3, 3, 0), true, false);
    t.Update(rec(1, 4, 4, 1), true, false);
    EXPECT_FALSE(t.started());
    EXPECT_TRUE(t.list(0).empty() && t.list(1).empty());
    const auto d = step(t, rec(0, 10, 10, 1), &sink);
    EXPECT_TRUE(d.decodable);
    EXPECT_FALSE(d.repair_point);
    EXPECT_TRUE(t.started());
    ASSERT_EQ(t.list(0).size(), 1u);
    EXPECT_EQ(t.list(0).front().first, 1) << "the first entry is marked";
    EXPECT_TRUE(t.good());
    EXPECT_EQ(t.last_good(), 10);
    EXPECT_TRUE(t.base_valid());
    EXPECT_EQ(t.base(), 10);
    EXPECT_TRUE(t.row_a(0) && t.row_b(0));
    EXPECT_TRUE(sink.reports.empty());
}

TEST(ASLayerTracker, NonKeyFrameOfAnotherBaseIsReportedAndNotDecoded) {
    ASLayerTracker t;
    recording_feedback sink;
    step(t, rec(0, 10, 10, 1), &sink);
    EXPECT_TRUE(step(t, rec(0, 11, 10, 0, 1, 10), &sink).decodable);
    const auto d = step(t, rec(0, 12, 11, 0, 0, 9), &sink);
    EXPECT_FALSE(d.decodable);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0], report(0, 0, 12, 11, 1, 10, 1));
    // Not decoded: row B of layers 0-2 cleared (row A kept: no reference flag).
    EXPECT_FALSE(t.row_b(0));
    EXPECT_TRUE(t.row_a(0));
}

TEST(ASLayerTracker, LayerAboveAClearRowIsARepairPointWhenKeyElseReported) {
    ASLayerTracker t;
    recording_feedback sink;
    // A layer-0 key frame without the reference flag sets row B only.
    step(t, rec(0, 10, 10, 1, /*reference=*/0), &sink);
    EXPECT_TRUE(t.row_b(0));
    EXPECT_FALSE(t.row_a(0));
    // Layer 1 with the reference flag looks at row A: not established.
    const auto repair = step(t, rec(1, 11, 5, 1, 1, 10), &sink);
    EXPECT_TRUE(repair.decodable);
    EXPECT_TRUE(repair.repair_point);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0], report(1, 1, 5, 10, 1, 10, 1)) << "reported with its second number";
    EXPECT_EQ(t.list(1).front().decodable, 0) << "a repair point is not a good reference";
    // The repair point cleared every flag of layers 1 and 2.
    EXPECT_FALSE(t.row_a(1) || t.row_b(1) || t.row_a(2) || t.row_b(2));
    // A non-key layer-1 frame in the same position is reported and not decoded.
    const auto refused = step(t, rec(1, 12, 11, 0, 1, 10), &sink);
    EXPECT_FALSE(refused.decodable);
    ASSERT_EQ(sink.reports.size(), 2u);
    EXPECT_EQ(sink.reports[1], report(1, 1, 12, 10, 1, 10, 1));
    // Without the reference flag, row B of layer 0 is set: established.
    EXPECT_TRUE(step(t, rec(1, 13, 13, 0, 0, 10), &sink).decodable);
    EXPECT_EQ(sink.reports.size(), 2u);
}

TEST(ASLayerTracker, WalkRows) {
    ASLayerTracker t;
    recording_feedback sink;
    step(t, rec(0, 100, 100, 1), &sink);
    EXPECT_TRUE(step(t, rec(0, 101, 100, 0, 1, 100), &sink).decodable);
    EXPECT_TRUE(step(t, rec(0, 102, 101, 0, 1, 100), &sink).decodable);
    // A reference to an entry that is not decodable: not established.
    t.Update(rec(0, 103, 102, 0, 1, 100), false, false);
    sink.reports.clear();
    EXPECT_FALSE(step(t, rec(0, 104, 103, 0, 1, 100), &sink).decodable);
    ASSERT_EQ(sink.reports.size(), 1u);
    // Older than every entry, the oldest being the first entry: not established.
    EXPECT_FALSE(step(t, rec(0, 105, 50, 0, 1, 100), &sink).decodable);
    // A key frame not established, while no base is valid on layer 0, is
    // decoded without a report.
    ASLayerTracker fresh;
    recording_feedback quiet;
    const auto d = step(fresh, rec(0, 7, 6, 1), &quiet);
    EXPECT_TRUE(d.decodable && d.repair_point);
    EXPECT_TRUE(quiet.reports.empty());
    EXPECT_TRUE(fresh.good() && fresh.base_valid());
    EXPECT_EQ(fresh.base(), 7);
    EXPECT_EQ(fresh.list(0).front().decodable, 1) << "the first repair point on layer 0 counts as decoded";
}

TEST(ASLayerTracker, FlagTwoEmptiesEveryLayerAndLayersAboveTwoAreIgnored) {
    ASLayerTracker t;
    recording_feedback sink;
    step(t, rec(0, 1, 1, 1), &sink);
    step(t, rec(1, 2, 2, 0, 1, 1), &sink);
    step(t, rec(2, 3, 3, 0, 1, 1), &sink);
    EXPECT_EQ(t.list(1).size(), 1u);
    EXPECT_EQ(t.list(2).size(), 1u);
    step(t, rec(0, 4, 4, 2), &sink);
    EXPECT_EQ(t.list(0).size(), 1u);
    EXPECT_TRUE(t.list(1).empty() && t.list(2).empty());
    const auto d = step(t, rec(3, 5, 5, 1), &sink);
    EXPECT_FALSE(d.decodable);
    EXPECT_TRUE(sink.reports.empty());
    // Null data is reported.
    ShareFrameRecord lost = rec(0, 6, 4, 0, 1, 4);
    lost.data = nullptr;
    lost.length = 0;
    EXPECT_FALSE(step(t, lost, &sink).decodable);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0], report(1, 0, 6, 4, 1, 4, 1));
}

// The decoder over real pictures: a layer-0 stream with key frames equals
// ffmpeg's decode, and the tracker sees every frame.
TEST(ASDecoder, LayerZeroStreamEqualsFfmpegFramemd5) {
    const auto units = decoder_test::x264_access_units(1280, 720, 20, 10);
    const auto expected = decoder_test::ffmpeg_framemd5(units);
    ASSERT_EQ(expected.size(), units.size());
    auto frames = decoder_test::chain_frames(units, 500);
    uint16_t base = 0;
    for (auto& f : frames) {
        if (f.key == 1) base = f.frame_number;
        f.base_number = base;
    }
    decoder_test::scoped_stand_in codec;
    recording_sink sink;
    recording_feedback feedback;
    CASDecoder d;
    ASSERT_TRUE(d.Init(false, false, &sink));
    EXPECT_EQ(codec.seen.profile, 4);
    EXPECT_EQ(codec.seen.work_mode, 1);
    ns_util::rvcDecodeSettings settings;
    ASSERT_EQ(codec.seen.settings.size(), sizeof(settings));
    std::memcpy(&settings, codec.seen.settings.data(), sizeof(settings));
    EXPECT_EQ(settings.connect_mode, 2);
    EXPECT_EQ(settings.codec_mode, 0);
    EXPECT_EQ(settings.hw_mode, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        com_ptr<IContainer> out;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(d.Decode(frames[i], out.put(), &feedback, &w, &h)) << i;
        EXPECT_EQ(decoder_test::frame_md5(out.get()), expected[i]) << i;
        EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_sequence), static_cast<int32_t>(i + 1));
        EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_color_range), frames[i].key);
        EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_mix_word), -1) << "no ROI record";
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
    }
    EXPECT_TRUE(feedback.reports.empty());
    EXPECT_EQ(codec.seen.unit_bits_controls, static_cast<int32_t>(frames.size()));
    EXPECT_EQ(sink.levels, std::vector<int32_t>{1}) << "the level is passed once";
    uint8_t layer = 9, reference = 9;
    uint16_t number = 0;
    EXPECT_TRUE(d.GetDecodeState(&layer, &number, &reference));
    EXPECT_EQ(number, frames.back().frame_number);
    EXPECT_EQ(layer, 0);
    EXPECT_EQ(reference, 1);
}

TEST(ASDecoder, LayerGoesIntoTheUnitRecordAndRepairPointsDecode) {
    const auto units = decoder_test::x264_access_units(320, 240, 4, 4);
    decoder_test::scoped_stand_in codec;
    recording_feedback feedback;
    CASDecoder d;
    ASSERT_TRUE(d.Init(true, false, nullptr));
    EXPECT_EQ(codec.seen.profile, 5);
    auto f0 = rec(0, 10, 10, 1, 0);
    f0.data = units[0].data();
    f0.length = static_cast<uint32_t>(units[0].size());
    com_ptr<IContainer> out;
    ASSERT_TRUE(d.Decode(f0, out.put(), &feedback, nullptr, nullptr));
    // Layer 1, reference flag set (row A of layer 0 clear), key flag 1: a repair point, decoded.
    auto f1 = rec(1, 11, 3, 1, 1, 10);
    f1.data = units[1].data();
    f1.length = static_cast<uint32_t>(units[1].size());
    ASSERT_TRUE(d.Decode(f1, out.put(), &feedback, nullptr, nullptr));
    ASSERT_EQ(codec.seen.sides.size(), 2u);
    EXPECT_EQ(ns_util::ShareUnitLayer(codec.seen.sides[1]), 1);
    EXPECT_EQ(ns_util::ShareUnitFrameNumber(codec.seen.sides[1]), 11);
    ASSERT_EQ(feedback.reports.size(), 1u);
    EXPECT_EQ(feedback.reports[0], report(1, 1, 3, 10, 1, 10, 1));
}

TEST(ASDecoder, DuplicatesAreRefusedWithoutAReportAndMissingReferencesReported) {
    const auto units = decoder_test::x264_access_units(320, 240, 4, 4);
    auto frames = decoder_test::chain_frames(units, 40);
    for (auto& f : frames) f.base_number = 40;
    decoder_test::scoped_stand_in codec;
    recording_feedback feedback;
    CASDecoder d;
    ASSERT_TRUE(d.Init(false, false, nullptr));
    com_ptr<IContainer> out;
    ASSERT_TRUE(d.Decode(frames[0], out.put(), &feedback, nullptr, nullptr));
    ASSERT_TRUE(d.Decode(frames[1], out.put(), &feedback, nullptr, nullptr));
    const int32_t calls = codec.seen.decode_calls;
    EXPECT_FALSE(d.Decode(frames[1], out.put(), &feedback, nullptr, nullptr));
    EXPECT_EQ(codec.seen.decode_calls, calls);
    EXPECT_TRUE(feedback.reports.empty());
    // A self-contained key frame of layer 0 always passes the gate.
    EXPECT_TRUE(d.Decode(frames[0], out.put(), &feedback, nullptr, nullptr));
    // The codec misses a reference: reported with the tracker's state.
    codec.script.results = {-128};
    EXPECT_FALSE(d.Decode(frames[1], out.put(), &feedback, nullptr, nullptr));
    ASSERT_EQ(feedback.reports.size(), 1u);
    EXPECT_EQ(feedback.reports[0], report(1, 0, 41, 40, 1, 40, 1));
    // Reported as not decoded: the next frame that refers to it is not established.
    EXPECT_FALSE(d.Decode(frames[2], out.put(), &feedback, nullptr, nullptr));
    EXPECT_EQ(feedback.reports.size(), 2u);
}

TEST(ASDecoder, LoadLevelsZeroToThreeArePassedOnChange) {
    const auto units = decoder_test::x264_access_units(320, 240, 8, 8);
    auto frames = decoder_test::chain_frames(units, 0);
    decoder_test::scoped_stand_in codec;
    recording_sink sink;
    CASDecoder d;
    ASSERT_TRUE(d.Init(false, false, &sink));
    const int32_t levels[] = {4, 2, 2, 3, 4, 0, 7, 0};
    const bool fails[] = {false, false, false, false, false, false, true, false};
    for (size_t i = 0; i < frames.size(); ++i) {
        codec.script.load_level = levels[i];
        codec.script.load_level_fails = fails[i];
        com_ptr<IContainer> out;
        ASSERT_TRUE(d.Decode(frames[i], out.put(), nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(sink.levels, (std::vector<int32_t>{2, 3, 0}));
}

TEST(ASDecoder, ReportFrameReportsAndRecordsItAsNotDecoded) {
    decoder_test::scoped_stand_in codec;
    recording_feedback feedback;
    CASDecoder d;
    ASSERT_TRUE(d.Init(false, false, nullptr));
    d.ReportFrame(rec(0, 9, 9, 1), &feedback);
    ASSERT_EQ(feedback.reports.size(), 1u);
    EXPECT_EQ(feedback.reports[0], report(1, 0, 9, 0, 0, 0, 0));
    ASSERT_EQ(d.Tracker().list(0).size(), 1u);
    EXPECT_EQ(d.Tracker().list(0).front().decodable, 0);
    EXPECT_FALSE(d.Tracker().good());
}

TEST(ASDecoder, RoiRecordWordAndFormatChangesShapeTheOutput) {
    const auto units = decoder_test::x264_access_units(320, 240, 3, 3);
    auto frames = decoder_test::chain_frames(units, 0);
    for (auto& f : frames) f.base_number = 0;
    decoder_test::scoped_stand_in codec;
    uint8_t roi[64] = {};
    const int32_t mix = 0x0BADF00D;
    std::memcpy(roi + ns_util::kRoiRecordMixWordOffset, &mix, sizeof(mix));
    codec.script.roi_record = roi;
    CASDecoder d;
    ASSERT_TRUE(d.Init(false, false, nullptr));
    com_ptr<IContainer> out;
    ASSERT_TRUE(d.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_mix_word), mix);
    // A picture no longer in I420 is not handed on, and its memory goes back.
    codec.script.output_format = 0x600;
    EXPECT_FALSE(d.Decode(frames[1], out.put(), nullptr, nullptr, nullptr));
    // Once the codec lets its reference go, the refused picture is no longer lent.
    codec.script.output_format = 0x500;
    ASSERT_TRUE(d.Decode(frames[2], out.put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(d.LentPictureCount(), 1u) << "only the codec's reference picture stays lent";
}

// Conversion to I444 when the video processing asks for it: the buffer and
// the format attribute are replaced; the visible region sits at the same
// offset in each full-size plane.
class converting_decoder final : public CASDecoder {
public:
    int32_t mode = 2;
    bool converted = false;

protected:
    bool QueryConversionMode(int32_t* out) override {
        *out = mode;
        return true;
    }
    bool ConvertI420ToI444(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                           uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride, uint32_t width,
                           uint32_t height) override {
        converted = true;
        for (uint32_t r = 0; r < height; ++r) {
            for (uint32_t c = 0; c < width; ++c) {
                dst_y[r * dst_stride + c] = y[r * stride_y + c];
                dst_u[r * dst_stride + c] = u[(r / 2) * stride_uv + c / 2];
                dst_v[r * dst_stride + c] = v[(r / 2) * stride_uv + c / 2];
            }
        }
        return true;
    }
};

TEST(ASDecoder, ConvertsToI444WhenTheModeAsksForIt) {
    const auto units = decoder_test::x264_access_units(320, 240, 2, 2);
    auto frames = decoder_test::chain_frames(units, 0);
    for (auto& f : frames) f.base_number = 0;
    decoder_test::scoped_stand_in codec;
    codec.script.rect_inset = 4;
    {
        // Mode 1 without the hint: no conversion.
        converting_decoder d;
        d.mode = 1;
        ASSERT_TRUE(d.Init(false, true, nullptr));
        com_ptr<IContainer> out;
        ASSERT_TRUE(d.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
        EXPECT_FALSE(d.converted);
        EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_format), 1);
    }
    // The I420 picture, from a decoder that does not convert.
    converting_decoder plain;
    ASSERT_TRUE(plain.Init(false, false, nullptr));
    com_ptr<IContainer> source;
    ASSERT_TRUE(plain.Decode(frames[0], source.put(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(plain.converted) << "without the convert flag nothing is converted";
    const uint8_t* i420 = Orrery::GetASFrameData(source.get());
    ASSERT_NE(i420, nullptr);

    converting_decoder d;
    ASSERT_TRUE(d.Init(false, true, nullptr));
    com_ptr<IContainer> out;
    ASSERT_TRUE(d.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(d.converted);
    EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_format), 6);
    ASSERT_EQ(Orrery::GetASFrameDataLength(out.get()), 320u * 240u * 3u);
    const uint8_t* i444 = Orrery::GetASFrameData(out.get());
    ASSERT_NE(i444, nullptr);
    const size_t plane = 320 * 240;
    size_t mismatches = 0;
    for (size_t r = 4; r < 236; ++r) {
        for (size_t c = 4; c < 316; ++c) {
            mismatches += i444[r * 320 + c] != i420[r * 320 + c];
            mismatches += i444[plane + r * 320 + c] != i420[plane + (r / 2) * 160 + c / 2];
            mismatches += i444[2 * plane + r * 320 + c] != i420[plane + plane / 4 + (r / 2) * 160 + c / 2];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // The default video processing has no I444 conversion: format 1 stays.
    CASDecoder real;
    ASSERT_TRUE(real.Init(false, true, nullptr));
    ASSERT_TRUE(real.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(decoder_test::int_attribute(out.get(), Orrery::key::as_format), 1);
}

}  // namespace
