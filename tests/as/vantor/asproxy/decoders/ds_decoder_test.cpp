// The desktop-share decoder and its video twin over the FFmpeg stand-in of
// the codec: pictures equal ffmpeg's own decode, the frame attributes, the
// wait-for-key rule, the reference list and the picture memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "as/vantor/asproxy/media/ds_decoder.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/as/vantor/asproxy/decoders/ffmpeg_decoder_support.h"
#include "tests/as/vantor/asproxy/decoders/share_decoder_test_support.h"

namespace {

using decoder_test::bytes;
using Orrery::CASVideoDecoder;
using Orrery::CDSDecoder;
using Orrery::com_ptr;
using Orrery::IContainer;
using Orrery::ShareFrameRecord;

// Stores the text up to its terminator and the reported length separately, so the tests can check
// that the length also counts the terminator. It has no lock: events arrive inside Decode or
// OnEvent, and the vectors are read on that same thread afterwards.
struct recording_sink final : CDSDecoder::IDSDecoderSink {
    std::vector<std::string> texts;
    std::vector<uint32_t> lengths;
    void OnDecoderEvent(const char* text, uint32_t length) override {
        texts.emplace_back(text);
        lengths.push_back(length);
    }
};

// One stream to encode; extra holds x264 options that go after the fixed ones x264_access_units
// sets.
struct stream_case {
    int width, height, frames, keyint;
    std::vector<std::string> extra;
};

// Every picture of an x264 stream, decoded frame by frame, equals ffmpeg's
// decode, and carries the attributes of a screen-share frame.
TEST(DSDecoder, PicturesEqualFfmpegFramemd5AndCarryTheFrameAttributes) {
    // The sizes and options differ on purpose: 1080 and 360 are not multiples of 16, so the coded
    // picture is taller than the visible one, and four slices put several slice NAL units into one
    // access unit.
    for (const stream_case& c : {stream_case{1280, 720, 24, 10, {}},
                                 stream_case{1920, 1080, 12, 6, {"--profile", "high"}},
                                 stream_case{640, 360, 16, 8, {"--slices", "4", "--profile", "baseline"}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto units = decoder_test::x264_access_units(c.width, c.height, c.frames, c.keyint, c.extra);
        ASSERT_EQ(static_cast<int>(units.size()), c.frames);
        const auto expected = decoder_test::ffmpeg_framemd5(units);
        ASSERT_EQ(expected.size(), units.size()) << "ffmpeg failed";

        decoder_test::scoped_stand_in codec;
        recording_sink sink;
        CDSDecoder decoder;
        ASSERT_TRUE(decoder.Init(false, &sink));
        // The profile asked for when the codec is created; 4 belongs to the desktop-share decoder
        // with mobile false.
        EXPECT_EQ(codec.seen.profile, 4);
        EXPECT_EQ(codec.seen.work_mode, 0);
        EXPECT_TRUE(codec.seen.has_buffer_callback && codec.seen.has_event_callback);
        ASSERT_EQ(codec.seen.settings.size(), 64u);
        ns_util::rvcDecodeSettings settings;
        // Copied out rather than cast, because the byte vector is not an object of the settings
        // type.
        std::memcpy(&settings, codec.seen.settings.data(), sizeof(settings));
        EXPECT_EQ(settings.connect_mode, 0x0400);
        EXPECT_EQ(settings.codec_mode, 2);
        EXPECT_EQ(settings.hw_mode, 1);
        EXPECT_EQ(settings.decode_input_mode, 0);
        EXPECT_EQ(settings.postproc_level, 0);

        const auto frames = decoder_test::chain_frames(units, 65530);  // the numbers wrap
        std::vector<com_ptr<IContainer>> kept;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            // The check comes before the decode and records the frame in the reference list, so
            // the next frame's reference can be found there.
            ASSERT_TRUE(decoder.CheckReference(frames[i]));
            com_ptr<IContainer> frame;
            // Starts as true so that the check below proves Decode wrote false, and did not just
            // leave the variable alone.
            bool need_key = true;
            int32_t w = 0, h = 0;
            ASSERT_TRUE(decoder.Decode(frames[i], frame.put(), &need_key, &w, &h));
            EXPECT_FALSE(need_key);
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            IContainer* f = frame.get();
            EXPECT_EQ(decoder_test::frame_md5(f), expected[i]);
            // I420 holds a full luma plane and two quarter-size chroma planes: 1280 x 720 x 3 / 2
            // = 1382400 bytes.
            EXPECT_EQ(Orrery::GetASFrameDataLength(f), static_cast<uint32_t>(c.width * c.height * 3 / 2));
            // Counts the frames of this decoder from 1 and has nothing to do with the frame
            // numbers, which start at 65530 and wrap.
            EXPECT_EQ(decoder_test::int_attribute(f, Orrery::key::as_sequence), static_cast<int32_t>(i + 1));
            EXPECT_EQ(decoder_test::int_attribute(f, Orrery::key::as_format), 1);
            // The expected value is the frame's key flag, so it changes within a stream whose
            // pictures all share one colour range.
            EXPECT_EQ(decoder_test::int_attribute(f, Orrery::key::as_color_range), frames[i].key);
            EXPECT_EQ(decoder_test::size_attribute(f, Orrery::key::as_size), (std::vector<int64_t>{c.width, c.height}));
            EXPECT_EQ(decoder_test::rect_attribute(f, Orrery::key::as_rect),
                      (std::vector<int32_t>{0, 0, c.width, c.height}));
            EXPECT_EQ(decoder_test::size_attribute(f, Orrery::key::as_screen_size),
                      (std::vector<int64_t>{c.width, c.height}));
            EXPECT_EQ(decoder_test::size_attribute(f, Orrery::key::as_source_size),
                      (std::vector<int64_t>{c.width, c.height}));
            EXPECT_EQ(decoder_test::rect_attribute(f, Orrery::key::as_changed_rects),
                      (std::vector<int32_t>{0, 0, c.width, c.height}));
            EXPECT_EQ(decoder_test::int_attribute(f, Orrery::key::as_changed_count), 1);
            uint64_t codec_picture = 0;
            EXPECT_EQ(f->GetUInt64(Orrery::key::as_codec_picture, &codec_picture), Orrery::err::ok);
            EXPECT_EQ(codec_picture, codec.script.codec_picture);
            // Both sides round up to whole 16 x 16 blocks: 1920 x 1080 gives 68 x 120 = 8160, and
            // 640 x 360 gives 23 x 40 = 920.
            EXPECT_EQ(decoder_test::int_attribute(f, Orrery::key::as_macroblocks),
                      ((c.height + 15) / 16) * ((c.width + 15) / 16));
            bool decoded = false;
            EXPECT_EQ(f->GetBool(Orrery::key::as_decoded, &decoded), Orrery::err::ok);
            EXPECT_TRUE(decoded);
            // The codec keeps only its reference picture lent.
            EXPECT_EQ(decoder.LentPictureCount(), 1u);
            // Holding on to all the frames makes the count above meaningful: it stays at 1 while
            // the kept pictures grow in number, so a picture owned by a frame does not count as
            // lent. It also sets up the ownership check after Uninit.
            kept.push_back(frame);
        }
        // The unit records the codec saw: frame number, layer 0, the one.
        ASSERT_EQ(codec.seen.sides.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(ns_util::ShareUnitFrameNumber(codec.seen.sides[i]), frames[i].frame_number);
            EXPECT_EQ(ns_util::ShareUnitLayer(codec.seen.sides[i]), 0);
            EXPECT_EQ(codec.seen.sides[i].words[3], 1u);
        }
        uint8_t layer = 9;
        uint16_t number = 0;
        EXPECT_TRUE(decoder.GetDecodeState(&layer, &number));
        // The state names the frame decoded last, whose number has wrapped past 65535 by then.
        EXPECT_EQ(number, frames.back().frame_number);
        decoder.Uninit();
        EXPECT_EQ(decoder.LentPictureCount(), 0u);
        EXPECT_EQ(codec.live_decoders, 0);
        // The frames own their pictures beyond the decoder's life: never copied, never reused.
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(decoder_test::frame_md5(kept[i].get()), expected[i]);
    }
}

TEST(DSDecoder, MobileSelectsTheMobileProfilesAndTheVideoTwinItsOwn) {
    struct row {
        bool video;
        bool mobile;
        int32_t profile;
    };
    for (const row r : {row{false, false, 4}, row{false, true, 5}, row{true, false, 2}, row{true, true, 3}}) {
        decoder_test::scoped_stand_in codec;
        bool ok = false;
        // The decoders live inside these branches, so their destructors have run by the time the
        // live count is checked, with no call to Uninit.
        if (r.video) {
            CASVideoDecoder d;
            ok = d.Init(r.mobile, nullptr);
            EXPECT_TRUE(codec.seen.settings.empty()) << "the video twin sets no decode settings";
        } else {
            CDSDecoder d;
            ok = d.Init(r.mobile, nullptr);
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(codec.seen.profile, r.profile);
        EXPECT_EQ(codec.seen.work_mode, 0);
        EXPECT_EQ(codec.live_decoders, 0) << "the destructor uninitialises";
    }
}

TEST(DSDecoder, InitFailsWithoutADecoderOrWhenTheCodecRefuses) {
    CDSDecoder without;
    EXPECT_TRUE(without.Init(false, nullptr));  // no stand-in: the codec's own decoder
    decoder_test::scoped_stand_in codec;
    codec.script.init_result = -0x7E0005;
    CDSDecoder refused;
    EXPECT_FALSE(refused.Init(false, nullptr));
    // The same decoder object is tried again, so a failed Init must leave nothing behind that
    // blocks the next one.
    codec.script.init_result = 0;
    EXPECT_TRUE(refused.Init(false, nullptr)) << "a second Init after a failed one";
}

// Results from -1 to -511 drop the frame; -512 and below also wait for a key
// frame, refusing non-key frames until one comes.
TEST(DSDecoder, SevereResultsWaitForAKeyFrame) {
    // With a key interval of 6, the key frames are 0 and 6.
    const auto units = decoder_test::x264_access_units(320, 240, 12, 6);
    const auto frames = decoder_test::chain_frames(units, 100);
    const auto expected = decoder_test::ffmpeg_framemd5(units);
    ASSERT_EQ(expected.size(), units.size());
    ASSERT_EQ(frames[6].key, 1);
    decoder_test::scoped_stand_in codec;
    CDSDecoder decoder;
    ASSERT_TRUE(decoder.Init(false, nullptr));
    // Discards the picture at once; these steps look at the result and the wait flag alone.
    const auto decode = [&](const ShareFrameRecord& f, bool* need_key) {
        com_ptr<IContainer> out;
        return decoder.Decode(f, out.put(), need_key, nullptr, nullptr);
    };
    bool need_key = false;
    ASSERT_TRUE(decode(frames[0], &need_key));
    // A mild failure: dropped, not waiting.
    codec.script.results = {-511};
    // A scripted result is returned without feeding FFmpeg, so frame 1 never enters its
    // references. -511 is the last value on the mild side of the limit.
    EXPECT_FALSE(decode(frames[1], &need_key));
    EXPECT_FALSE(need_key);
    // A severe one: waiting for a key frame.
    codec.script.results = {-512};
    EXPECT_FALSE(decode(frames[2], &need_key));
    EXPECT_TRUE(need_key);
    // Three calls so far, for frames 0, 1 and 2. The count must stand still while frames 3 to 5
    // are refused.
    const int32_t calls = codec.seen.decode_calls;
    for (int i = 3; i < 6; ++i) {
        // Reset on each pass, so every refused call has to raise the flag itself.
        need_key = false;
        EXPECT_FALSE(decode(frames[i], &need_key));
        EXPECT_TRUE(need_key);
    }
    EXPECT_EQ(codec.seen.decode_calls, calls) << "refused frames never reach the codec";
    // The key frame ends the wait and decodes normally.
    com_ptr<IContainer> out;
    ASSERT_TRUE(decoder.Decode(frames[6], out.put(), &need_key, nullptr, nullptr));
    EXPECT_FALSE(need_key);
    // Equal to ffmpeg's picture although FFmpeg here never saw frames 1 to 5: the key frame refers
    // to nothing before it.
    EXPECT_EQ(decoder_test::frame_md5(out.get()), expected[6]);
    // A non-key frame passes again, so the wait has really ended and the key frame was not just
    // let through.
    ASSERT_TRUE(decode(frames[7], &need_key));
}

// No frame when the picture is not lent memory or its type is neither 1 nor 2.
TEST(DSDecoder, PicturesOutsideTheMapOrOfAnotherTypeGiveNoFrame) {
    const auto units = decoder_test::x264_access_units(320, 240, 4, 4);
    const auto frames = decoder_test::chain_frames(units, 0);
    decoder_test::scoped_stand_in codec;
    CDSDecoder decoder;
    ASSERT_TRUE(decoder.Init(false, nullptr));
    com_ptr<IContainer> out;
    codec.script.allocate_fails = true;
    EXPECT_FALSE(decoder.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
    codec.script.allocate_fails = false;
    // The values just below and just above the accepted 1 and 2, and the largest that fits the
    // 8-bit field.
    for (int type : {0, 3, 255}) {
        codec.script.force_picture_type = type;
        EXPECT_FALSE(decoder.Decode(frames[1], out.put(), nullptr, nullptr, nullptr)) << type;
        EXPECT_LE(decoder.LentPictureCount(), 1u) << "the refused picture went back";
    }
    codec.script.force_picture_type = -1;
    EXPECT_TRUE(decoder.Decode(frames[2], out.put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(out.get() != nullptr, true);
}

// Display size, an inset picture rectangle and the rectangles built from it.
TEST(DSDecoder, SideRectangleAndDisplaySizeShapeTheAttributes) {
    const auto units = decoder_test::x264_access_units(640, 480, 2, 2);
    const auto frames = decoder_test::chain_frames(units, 0);
    decoder_test::scoped_stand_in codec;
    codec.script.rect_inset = 8;
    codec.script.display_width = 1280;
    codec.script.display_height = 960;
    CDSDecoder decoder;
    ASSERT_TRUE(decoder.Init(false, nullptr));
    com_ptr<IContainer> out;
    ASSERT_TRUE(decoder.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
    IContainer* f = out.get();
    EXPECT_EQ(decoder_test::rect_attribute(f, Orrery::key::as_rect), (std::vector<int32_t>{8, 8, 624, 464}));
    // Three sizes with three sources: the screen size follows the rectangle, the source size
    // follows the display size, and as_size stays the full decoded picture.
    EXPECT_EQ(decoder_test::size_attribute(f, Orrery::key::as_screen_size), (std::vector<int64_t>{624, 464}));
    EXPECT_EQ(decoder_test::size_attribute(f, Orrery::key::as_source_size), (std::vector<int64_t>{1280, 960}));
    // Starts at 0,0 and not at 8,8: the changed area is counted from the corner of the picture
    // rectangle.
    EXPECT_EQ(decoder_test::rect_attribute(f, Orrery::key::as_changed_rects), (std::vector<int32_t>{0, 0, 624, 464}));
    EXPECT_EQ(decoder_test::size_attribute(f, Orrery::key::as_size), (std::vector<int64_t>{640, 480}));
    // One display side zero: the rectangle's size.
    codec.script.display_height = 0;
    // The width is still 1280 here, but one zero side is enough to discard the display size as a
    // whole; it is not mixed with the rectangle.
    ASSERT_TRUE(decoder.Decode(frames[1], out.put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(decoder_test::size_attribute(out.get(), Orrery::key::as_source_size), (std::vector<int64_t>{624, 464}));
}

// Builds a record for the reference list alone. The payload is the same for all numbers, since
// only its presence matters there, and it is static so that the pointer stays valid after the
// return. A record is self-contained when it has the key flag and refers to its own number.
ShareFrameRecord frame_of(uint16_t number, uint16_t reference, uint8_t key, bool data = true) {
    static const uint8_t payload[4] = {0, 0, 1, 0x65};
    ShareFrameRecord f;
    f.data = data ? payload : nullptr;
    f.length = data ? sizeof(payload) : 0;
    f.key = key;
    f.frame_number = number;
    f.reference_number = reference;
    return f;
}

TEST(DSDecoder, ReferenceListRows) {
    decoder_test::scoped_stand_in codec;
    CASVideoDecoder d;  // the twin shares the list and adds IsNewFrame
    ASSERT_TRUE(d.Init(false, nullptr));
    uint16_t good = 0;
    // Returns false as long as no decodable frame has been recorded; the value in good is not
    // checked then.
    EXPECT_FALSE(d.GetReferenceState(&good));
    EXPECT_TRUE(d.IsNewFrame(frame_of(5, 4, 0))) << "empty list";
    // Before any key frame nothing is decodable.
    EXPECT_FALSE(d.CheckReference(frame_of(5, 4, 0)));
    EXPECT_FALSE(d.GetReferenceState(&good));
    // A self-contained key frame is, and the next frame that refers to it.
    EXPECT_TRUE(d.CheckReference(frame_of(10, 10, 1)));
    EXPECT_TRUE(d.GetReferenceState(&good));
    EXPECT_EQ(good, 10);
    // Number 10 is already in the list, so a second frame 10 is a repeat.
    EXPECT_FALSE(d.IsNewFrame(frame_of(10, 9, 0)));
    EXPECT_TRUE(d.IsNewFrame(frame_of(10, 10, 1))) << "a self-contained key frame is always new";
    EXPECT_TRUE(d.IsNewFrame(frame_of(11, 10, 0)));
    // Frames 11 and 12 form a chain: each is decodable because the one it refers to was recorded
    // as decodable just before.
    EXPECT_TRUE(d.CheckReference(frame_of(11, 10, 0)));
    EXPECT_TRUE(d.CheckReference(frame_of(12, 11, 0)));
    // The key frame emptied the list: frame 5 is gone, so a reference older
    // than every entry is not decodable.
    EXPECT_FALSE(d.CheckReference(frame_of(13, 5, 0)));
    // A frame referring to an undecodable one is not decodable either.
    EXPECT_FALSE(d.CheckReference(frame_of(14, 13, 0)));
    // No data: not decodable; a key frame that refers elsewhere is not self-contained.
    EXPECT_FALSE(d.CheckReference(frame_of(15, 12, 0, false)));
    // The key flag does not harm a normal reference: 12 is in the list and decodable, so 16 is
    // accepted like any other frame.
    EXPECT_TRUE(d.CheckReference(frame_of(16, 12, 1)));
    // The key flag alone is not enough either: the frame refers to 999, which is not in the list.
    EXPECT_FALSE(d.CheckReference(frame_of(17, 999, 1)));
    EXPECT_TRUE(d.GetReferenceState(&good));
    // The state gives the latest decodable frame, 16, although 17 was checked after it.
    EXPECT_EQ(good, 16);
    // Across the 16-bit wrap.
    EXPECT_TRUE(d.CheckReference(frame_of(65535, 65535, 1)));
    // 0 must count as the successor of 65535, so the numbers have to be compared modulo 65536; a
    // plain comparison would place 0 before the key frame.
    EXPECT_TRUE(d.CheckReference(frame_of(0, 65535, 0)));
    EXPECT_TRUE(d.CheckReference(frame_of(1, 0, 0)));
    // 65534 lies just before the key frame at 65535, which emptied the list, so nothing can be
    // found for it.
    EXPECT_FALSE(d.CheckReference(frame_of(2, 65534, 0)));
}

// The list forgets entries beyond its limit instead of growing for ever; a
// frame referring further back is not decodable.
TEST(DSDecoder, ReferenceListIsBounded) {
    decoder_test::scoped_stand_in codec;
    CDSDecoder d;
    ASSERT_TRUE(d.Init(false, nullptr));
    ASSERT_TRUE(d.CheckReference(frame_of(0, 0, 1)));
    const uint16_t count = static_cast<uint16_t>(Orrery::sharedec::kReferenceListLimit);
    // Each frame refers to the one before it, so a single wrongly forgotten entry would break the
    // whole chain; ASSERT stops at the first such number.
    for (uint16_t n = 1; n <= count + 10; ++n) ASSERT_TRUE(d.CheckReference(frame_of(n, n - 1, 0))) << n;
    // With frames 0 to limit + 10 checked, the newest entries up to the limit start at 11, so 5
    // has been dropped. Number 20 in the next check is still inside, even with the two later
    // frames added.
    EXPECT_FALSE(d.CheckReference(frame_of(count + 11, 5, 0)));
    EXPECT_TRUE(d.CheckReference(frame_of(count + 12, 20, 0)));
}

TEST(DSDecoder, CodecEventsBecomeDumpNamesWithTheFrameNumber) {
    decoder_test::scoped_stand_in codec;
    recording_sink sink;
    CDSDecoder d;
    ASSERT_TRUE(d.Init(false, &sink));
    const auto units = decoder_test::x264_access_units(320, 240, 2, 2);
    // Numbering starts at 7, which is the number the event text must end in.
    auto frames = decoder_test::chain_frames(units, 7);
    codec.script.event_after_decode = 1;
    com_ptr<IContainer> out;
    ASSERT_TRUE(d.Decode(frames[0], out.put(), nullptr, nullptr, nullptr));
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0], "dec-err_7");
    // Nine characters and the terminator.
    EXPECT_EQ(sink.lengths[0], 10u);

    // The rows: text x and frame 7 give x_7 with length 4; other types are ignored.
    sink.texts.clear();
    sink.lengths.clear();
    ns_util::rvcVppEventText text{};
    std::strcpy(text.text, "x");
    // The length in the record counts the terminator too: x and the zero byte.
    text.length = 2;
    EXPECT_EQ(d.OnEvent(1, &text), 0);
    // Another event type and a null record both return 0 and leave the sink alone, which the size
    // check below confirms.
    EXPECT_EQ(d.OnEvent(2, &text), 0);
    EXPECT_EQ(d.OnEvent(1, nullptr), 0);
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0], "x_7");
    EXPECT_EQ(sink.lengths[0], 4u);
    // A text record filled to its end without a terminator is read within it.
    std::memset(text.text, 'a', sizeof(text.text));
    // The record still says length 2, yet all 64 characters must come through: the text is
    // measured in its array, not taken from the length field. 64 + 2 + the terminator gives 67.
    EXPECT_EQ(d.OnEvent(1, &text), 0);
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_EQ(sink.texts[1], std::string(64, 'a') + "_7");
    EXPECT_EQ(sink.lengths[1], 67u);
}

// As the receive channel uses it: reference checks on the task worker while
// the video thread decodes and reads the state.
TEST(DSDecoder, ReferenceChecksAndDecodingRunOnTwoThreads) {
    const auto units = decoder_test::x264_access_units(320, 240, 16, 8);
    const auto frames = decoder_test::chain_frames(units, 1);
    const auto expected = decoder_test::ffmpeg_framemd5(units);
    ASSERT_EQ(expected.size(), units.size());
    decoder_test::scoped_stand_in codec;
    recording_sink sink;
    // Makes the decoding thread go through the event path as well while the worker uses the list.
    codec.script.event_after_decode = 1;
    CDSDecoder d;
    ASSERT_TRUE(d.Init(false, &sink));
    // Written by the worker alone and read after join. Elements of vector<bool> share bytes, so
    // touching even a different index from this thread before that would be a data race.
    std::vector<bool> accepted(frames.size());
    std::thread worker([&] {
        for (size_t i = 0; i < frames.size(); ++i) accepted[i] = d.CheckReference(frames[i]);
        // Keeps the worker reading the list state for longer, to overlap with more of the
        // decoding.
        for (int n = 0; n < 200; ++n) {
            uint16_t good = 0;
            d.GetReferenceState(&good);
        }
    });
    std::vector<std::string> sums;
    for (const ShareFrameRecord& f : frames) {
        com_ptr<IContainer> out;
        if (d.Decode(f, out.put(), nullptr, nullptr, nullptr)) sums.push_back(decoder_test::frame_md5(out.get()));
        uint8_t layer = 0;
        uint16_t number = 0;
        d.GetDecodeState(&layer, &number);
    }
    worker.join();
    // The reference checks must not influence the decoding: whatever the worker has reached, no
    // picture may be missing or changed.
    EXPECT_EQ(sums, expected);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(accepted[i]) << i;
    // One event for each decoded frame; they arrive on this thread, so the sink needs no lock.
    EXPECT_EQ(sink.texts.size(), frames.size());
}

TEST(ASVideoDecoder, AsksForUnitBitsNamesItselfAndReportsPictureMemory) {
    const auto units = decoder_test::x264_access_units(320, 240, 3, 3);
    const auto frames = decoder_test::chain_frames(units, 0);
    const auto expected = decoder_test::ffmpeg_framemd5(units);
    ASSERT_EQ(expected.size(), units.size());
    decoder_test::scoped_stand_in codec;
    codec.script.picture_memory[0] = 4242;
    CASVideoDecoder d;
    ASSERT_TRUE(d.Init(false, nullptr));
    for (size_t i = 0; i < frames.size(); ++i) {
        com_ptr<IContainer> out;
        ASSERT_TRUE(d.Decode(frames[i], out.put(), nullptr, nullptr, nullptr));
        EXPECT_EQ(decoder_test::frame_md5(out.get()), expected[i]);
    }
    EXPECT_EQ(codec.seen.unit_bits_controls, 3) << "one bits request before each unit";
    EXPECT_NE(d.ControlOutput(), nullptr);
    // A direct call makes the same bits request without decoding, which moves the count from 3 to
    // 4.
    EXPECT_EQ(d.ControlUnit(units[0].data(), static_cast<uint32_t>(units[0].size())), 0);
    EXPECT_EQ(codec.seen.unit_bits_controls, 4);
    int32_t memory = 0;
    EXPECT_TRUE(d.GetPictureMemory(&memory));
    EXPECT_EQ(memory, 4242);
    EXPECT_EQ(d.SetDecoderName("share-1"), 0);
    EXPECT_EQ(codec.seen.name, "share-1");
}

}  // namespace
