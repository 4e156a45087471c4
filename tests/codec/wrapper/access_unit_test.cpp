// Access units through DecodeEx: x264 streams in every input shape against
// ffmpeg's per-frame MD5, the splitting rows, and the failure tail.
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCDecoderWrapper;
using ns_util::rvcResult;
using wrap_test::Shape;

// Error codes are written as unsigned hex above the signed range; the cast gives them the result
// type without a narrowing error.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// One encoding to test: lavfi is the ffmpeg source description, x264 the extra encoder options,
// and frames the picture count that ffmpeg's decode must confirm.
struct StreamRow {
    const char* name;
    std::string lavfi;
    int frames;
    std::vector<std::string> x264;
};

// Base options for most streams: CAVLC entropy coding and no weighted prediction in P pictures.
// Rows add their own options through With.
const std::vector<std::string> kCavlc = {"--no-cabac", "--weightp", "0"};

// Takes the first list by value, so appending leaves the shared kCavlc as it is.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each row aims at one feature. A size of 174 x 142 is not a multiple of 16, so the stream is
// coded as 176 x 144 with a crop; 176 x 144 needs none. The noise sources give the encoder more
// residual data to code.
std::vector<StreamRow> Streams() {
    return {
        {"baseline_cropped", "testsrc2=size=174x142:rate=25", 10, {"--profile", "baseline"}},
        {"slices4", "testsrc2=size=176x144:rate=25", 8, With(kCavlc, {"--slices", "4"})},
        {"high_cavlc_8x8", "testsrc2=size=176x144:rate=25,noise=alls=40:allf=t", 6,
         With(kCavlc, {"--8x8dct", "--ref", "3"})},
        {"sar", "mandelbrot=size=176x144:rate=25", 5, With(kCavlc, {"--sar", "4:3"})},
        // A fade with --weightp 2 lists each of the two stored references
        // twice with different weights: four active entries against
        // max_num_ref_frames 2, which is legal.
        {"weighted_duplicates", "testsrc2=size=176x144:rate=25,fade=in:0:8", 10,
         {"--no-cabac", "--weightp", "2", "--ref", "2"}},
        {"weighted_duplicates_slices", "testsrc2=size=176x144:rate=25,fade=in:0:12,noise=alls=20:allf=t", 12,
         {"--no-cabac", "--weightp", "2", "--ref", "3", "--slices", "3"}},
    };
}

// The same stream is repacked in five input shapes, and each must give the same pictures.
// Comparing against ffmpeg's decode, not against another shape, also catches an error that all
// shapes share.
TEST(AccessUnits, X264StreamsInEveryShapeMatchFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    for (const auto& row : Streams()) {
        std::string err;
        const auto stream = dec_test::MakeStream(row.lavfi, row.frames, row.x264, &err);
        ASSERT_FALSE(stream.empty()) << row.name << ": " << err;
        const auto expected = dec_test::FfmpegFrameMd5(stream, &err);
        // Confirms the reference first: if ffmpeg returned a different number of pictures, the
        // comparisons below would mean nothing.
        ASSERT_EQ(int(expected.size()), row.frames) << row.name << ": " << err;
        for (Shape shape : {Shape::annexb4, Shape::annexb3, Shape::annexb_zeros, Shape::nal_array, Shape::one_nal}) {
            const auto run = wrap_test::RunWrapper(stream, shape);
            // The codes are checked call by call before the digests, so a failing call is named
            // rather than seen just as a digest mismatch.
            for (size_t i = 0; i < run.codes.size(); ++i)
                EXPECT_EQ(run.codes[i], 0) << row.name << " shape " << int(shape) << " call " << i;
            EXPECT_EQ(run.md5, expected) << row.name << " shape " << int(shape);
        }
    }
}

// The option --range pc marks the samples as full range. The decoder must pass them on as coded,
// so the reference is taken as yuvj420p, ffmpeg's full-range 4:2:0 format.
TEST(AccessUnits, FullRangeSamplesPassUnchanged) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream =
        dec_test::MakeStream("mandelbrot=size=176x144:rate=25", 4, With(kCavlc, {"--range", "pc"}), &err);
    ASSERT_FALSE(stream.empty()) << err;
    // ffmpeg's full-range samples, not scaled to the limited range.
    const auto expected = wrap_test::FfmpegFrameMd5As(stream, "yuvj420p", &err);
    ASSERT_EQ(expected.size(), 4u) << err;
    EXPECT_EQ(wrap_test::RunWrapper(stream, Shape::annexb4).md5, expected);
}

TEST(AccessUnits, ExtensionBlockCarriesAspectRangeAndShape) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=174x142:rate=25", 2,
                                             With(kCavlc, {"--sar", "4:3", "--range", "pc"}), &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto run = wrap_test::RunWrapper(stream, Shape::annexb4);
    ASSERT_EQ(run.sides.size(), 2u);
    const auto& side = run.sides[0];
    EXPECT_EQ(side.sar_width, 4u);
    EXPECT_EQ(side.sar_height, 3u);
    // A full-range stream reports 2; the stream further down, encoded without a range option,
    // reports 1.
    EXPECT_EQ(side.video_range, 2);
    EXPECT_EQ(side.rect_x, 0);
    EXPECT_EQ(side.rect_y, 0);
    // The rectangle is the visible 174 x 142, not the coded 176 x 144.
    EXPECT_EQ(side.rect_width, 174);
    EXPECT_EQ(side.rect_height, 142);
    const auto limited = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 1, kCavlc, &err);
    const auto run2 = wrap_test::RunWrapper(limited, Shape::annexb4);
    ASSERT_EQ(run2.sides.size(), 1u);
    EXPECT_EQ(run2.sides[0].video_range, 1);
}

// The splitter on hand-made units: a unit that the core refuses still leaves
// its NAL units in the slots.
struct SplitRow {
    const char* name;
    std::vector<uint8_t> unit;
    // The expected slot contents: the header byte and payload, without start codes, dropped 03
    // bytes or trailing zeros.
    std::vector<std::vector<uint8_t>> nals;
};

// The rows pin down how the rules combine. A 03 is dropped after exactly two zeros, but stays
// after three. In "final 03" the 03 goes first and the two zeros before it are then stripped as
// trailing ones, leaving 0x65 alone. Two adjacent start codes still use up a slot, with length 0.
// A single zero inside a unit, as in 0x41, 9, 0, 7, is payload.
TEST(AccessUnits, SplittingRows) {
    const std::vector<SplitRow> rows = {
        {"three units, 4- and 3-byte codes",
         {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3},
         {{0x67, 1}, {0x68, 2}, {0x65, 3}}},
        {"03 after two zeros is dropped", {0, 0, 1, 0x65, 0, 0, 3, 1, 7}, {{0x65, 0, 0, 1, 7}}},
        {"03 after three zeros stays", {0, 0, 1, 0x65, 0, 0, 0, 3, 9}, {{0x65, 0, 0, 0, 3, 9}}},
        {"two start codes in a row", {0, 0, 1, 0, 0, 1, 0x65, 4}, {{}, {0x65, 4}}},
        {"trailing zeros dropped", {0, 0, 0, 1, 0x65, 5, 0, 0, 0, 0}, {{0x65, 5}}},
        {"zeros before the next code", {0, 0, 1, 0x67, 6, 0, 0, 0, 0, 1, 0x65, 7}, {{0x67, 6}, {0x65, 7}}},
        {"no start code", {0x65, 8, 9}, {{0x65, 8, 9}}},
        {"final 03", {0, 0, 1, 0x65, 0, 0, 3}, {{0x65}}},
        {"runs between zeros and an emulation byte",
         {0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 3, 0, 5, 6, 0, 0, 1, 0x41, 9, 0, 7, 0, 0, 0, 1, 0x41, 0xFF},
         {{0x65, 1, 2, 3, 4, 0, 0, 0, 5, 6}, {0x41, 9, 0, 7}, {0x41, 0xFF}}},
    };
    // Declared before the decoders so that it outlives each of them.
    wrap_test::HeapBuffers buffers;
    for (const auto& row : rows) {
        // A new decoder for each row, so no slot can hold bytes of an earlier row.
        auto d = wrap_test::OpenDecoder(0, &buffers, 1);
        ASSERT_NE(d, nullptr);
        ns_util::rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        // The result is ignored on purpose: these bytes are not decodable pictures, and just the
        // split is under test.
        wrap_test::DecodeBytes(d.get(), row.unit, &out);
        auto* w = dynamic_cast<rvcCDecoderWrapper*>(d.get());
        // Must stop the test on a mismatch, because the loop below reads as many slots as the row
        // expects.
        ASSERT_EQ(w->nal_count(), int32_t(row.nals.size())) << row.name;
        for (size_t i = 0; i < row.nals.size(); ++i) {
            int32_t length = 0;
            const uint8_t* bytes = w->slot(int32_t(i))->reader.GetBuffer(&length);
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), row.nals[i]) << row.name << " nal " << i;
        }
    }
}

// One input record is changed step by step, and each call is expected to fail on the field just
// altered. The order matters, since some earlier bad values are still in place and show which
// check comes first.
TEST(AccessUnits, InputRecordChecks) {
    wrap_test::HeapBuffers buffers;
    auto d = wrap_test::OpenDecoder(0, &buffers, 1);
    ASSERT_NE(d, nullptr);
    const uint8_t bytes[] = {0, 0, 1, 0x09, 0xF0};
    ns_util::rvcAccessUnit unit{};
    ns_util::rvcDecodeInput input;
    // The record points at unit, so later changes to unit, including the assignment of a fresh
    // one, take effect without setting this again.
    input.au = &unit;
    ns_util::rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I420;
    unit.kind = 1;
    unit.single.data = bytes;
    unit.single.length = 5;
    // The two length fields disagree, 5 against 4, which alone makes the record invalid.
    unit.single.length2 = 4;
    // The result is compared with the code after rvcErrorClass, whereas the count error below
    // comes back as the full code.
    EXPECT_EQ(d->DecodeEx(&input, &out), ns_util::rvcErrorClass(C(0xFE42FFA1)));
    // The length mismatch is still there, yet the count error is returned, so the count is checked
    // before the lengths.
    input.au_count = 2;
    EXPECT_EQ(d->DecodeEx(&input, &out), C(0xFEFAFFFF));
    input.au_count = 1;
    input.au_kind = 3;
    EXPECT_EQ(d->DecodeEx(&input, &out), ns_util::rvcErrorClass(C(0xFE4BFFA1)));
    input.au_kind = 1;
    // NAL arrays: capacity, count, null and empty entries.
    ns_util::rvcNalEntry entries[2];
    // The entry starts behind the three-byte start code, so it holds the bare unit 0x09, 0xF0. It
    // stays valid throughout, which leaves the second entry as the one that varies.
    entries[0].data = bytes + 3;
    entries[0].length = 2;
    unit = ns_util::rvcAccessUnit{};
    unit.kind = 2;
    unit.list.entries = entries;
    struct Row {
        uint32_t capacity, count;
        const uint8_t* second;
        uint32_t second_length;
        rvcResult code;
    };
    // The first three rows break the counts: no capacity, 2 units in a capacity of 1, and -1 as an
    // unsigned count. The others have valid counts and a bad second entry: null data with a
    // length, then data with length 0 or with -3 read as unsigned.
    const Row rows[] = {
        {0, 0, nullptr, 0, ns_util::rvcErrorClass(C(0xFE3AFFA1))},
        {1, 2, nullptr, 0, ns_util::rvcErrorClass(C(0xFE3AFFA1))},
        {2, uint32_t(-1), nullptr, 0, ns_util::rvcErrorClass(C(0xFE3AFFA1))},
        {2, 2, nullptr, 1, ns_util::rvcErrorClass(C(0xFF10FFBF)) | 0},
        {2, 2, bytes, 0, ns_util::rvcErrorClass(C(0xFF0DFFBD))},
        {2, 2, bytes, uint32_t(-3), ns_util::rvcErrorClass(C(0xFF0DFFBD))},
    };
    for (const Row& row : rows) {
        unit.list.count = row.capacity;
        unit.list.count2 = row.count;
        entries[1].data = row.second;
        entries[1].length = row.second_length;
        const rvcResult r = d->DecodeEx(&input, &out);
        // Bit 0x200 is cleared on both sides, so a row passes whether or not the result carries
        // it.
        EXPECT_EQ(r & ~0x200, row.code & ~0x200) << row.capacity << " " << row.count;
    }
    // Neither a single buffer (1) nor a list (2). The bad entry of the last row is still present,
    // but the kind decides the code.
    unit.kind = 5;
    EXPECT_EQ(d->DecodeEx(&input, &out) & ~0x200, ns_util::rvcErrorClass(C(0xFD75FFA1)) & ~0x200);
}

TEST(AccessUnits, FailureTailLogsOnceAndWaitsForIdr) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    // With --keyint 3 a new IDR picture comes at the latest after three pictures, so units 0 and 3
    // can be decoded without earlier ones.
    const auto stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 6, With(kCavlc, {"--keyint", "3"}), &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    ASSERT_EQ(units.size(), 6u);
    wrap_test::HeapBuffers buffers;
    // The sink is declared before the decoder that receives it, so it is still alive when the
    // decoder is destroyed.
    wrap_test::TextSink sink;
    auto d = wrap_test::OpenDecoder(0, &buffers, 1, &sink);
    ASSERT_NE(d, nullptr);
    ns_util::rvcDecodeSettings s;
    s.connect_mode = 2;
    s.postproc_level = 1;
    ASSERT_EQ(d->SetParam(7, &s), 0);
    auto decode = [&](const std::vector<uint8_t>& bytes) {
        ns_util::rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        const rvcResult r = wrap_test::DecodeBytes(d.get(), bytes, &out);
        // A delivered picture belongs to the caller. Without this release the final check for zero
        // live buffers would fail after the first good picture.
        if (out.plane[0]) buffers.Release(out.plane[0]);
        return r;
    };
    // Gives the next P picture its reference, so that the failure below comes from the damage
    // alone.
    ASSERT_EQ(decode(wrap_test::Join(units[0], false, 0)), 0);
    // A P picture whose slice is cut short fails; it is a reference, so the
    // code carries 0x200 and the core now waits for an IDR picture.
    auto broken = units[1];
    // The last NAL unit of the picture is the slice. Half of it is cut from a copy, so units[1]
    // stays whole.
    broken.back().resize(broken.back().size() / 2);
    const rvcResult r = decode(wrap_test::Join(broken, false, 0));
    EXPECT_TRUE(ns_util::rvcFailed(r));
    // The flag is looked up in the negated code, not in the raw bits: a result of 0xFFFFFE00
    // negates to 0x200. Subtracting as unsigned avoids signed overflow.
    EXPECT_NE((0u - uint32_t(r)) & 0x200u, 0u) << std::hex << r;
    ASSERT_EQ(sink.lines.size(), 1u);
    // The line must start with this tag, hence rfind at position 0.
    EXPECT_EQ(sink.lines[0].rfind("[D]=", 0), 0u) << sink.lines[0];
    EXPECT_NE(sink.lines[0].find(",1,1,176x144"), std::string::npos) << sink.lines[0];
    auto* w = dynamic_cast<rvcCDecoderWrapper*>(d.get());
    // The waiting state is held by the core, not the wrapper, so the test has to reach through
    // both concrete classes.
    auto* core = dynamic_cast<ns_avc::rvcCDecoderCore*>(w->core());
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->waitingForIdr());
    // The next P picture is refused (waiting), and no second line is written.
    EXPECT_TRUE(ns_util::rvcFailed(decode(wrap_test::Join(units[2], false, 0))));
    EXPECT_EQ(sink.lines.size(), 1u);
    // The IDR picture restarts the stream.
    EXPECT_EQ(decode(wrap_test::Join(units[3], false, 0)), 0);
    EXPECT_EQ(decode(wrap_test::Join(units[4], false, 0)), 0);
    // Covers the failed calls too: a picture buffer taken for a refused unit must have been given
    // back.
    EXPECT_EQ(buffers.live(), 0);
}

TEST(AccessUnits, PictureMemoryAndOutputBuffer) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=174x142:rate=25", 1, kCavlc, &err);
    ASSERT_FALSE(stream.empty()) << err;
    wrap_test::HeapBuffers buffers;
    auto d = wrap_test::OpenDecoder(0, &buffers, 1);
    ASSERT_NE(d, nullptr);
    ns_util::rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I420;
    // The stream has a single picture, so the whole of it can be passed as one access unit.
    ASSERT_EQ(wrap_test::DecodeBytes(d.get(), stream, &out), 0);
    ASSERT_NE(out.plane[0], nullptr);
    EXPECT_EQ(out.width, 176);  // 16-aligned buffer
    EXPECT_EQ(out.height, 144);
    EXPECT_EQ(out.cropWidth, 174);
    EXPECT_EQ(out.cropHeight, 142);
    // The luma plane starts on a 32-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.plane[0]) % 32, 0u);
    // Filled with 7 so that the 0 expected in the second element has to be written by GetParam.
    uint32_t memory[2] = {7, 7};
    EXPECT_EQ(d->GetParam(10, memory), 0);
    EXPECT_GT(memory[0], 0u);
    EXPECT_EQ(memory[1], 0u);
    // The output buffer stays live until the caller releases it; the decoder does not take it back
    // by itself.
    EXPECT_EQ(buffers.live(), 1);
    buffers.Release(out.plane[0]);
}

}  // namespace

namespace {

// Post-processing on (profile 0, level 2): small pictures are deblocked with
// the picture's QP, P pictures deringed and every picture contrast-enhanced
// (sharpening only from 640 x 480); the output keeps its size.
TEST(AccessUnits, PostProcessingStagesPerPicture) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    // A fixed QP of 36 quantizes coarsely and leaves visible block edges, so the filters have
    // something to change.
    const auto stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 3,
                                             With(kCavlc, {"--qp", "36"}), &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto expected = dec_test::FfmpegFrameMd5(stream, &err);
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    wrap_test::HeapBuffers buffers;
    auto d = wrap_test::OpenDecoder(0, &buffers, 1);
    ASSERT_NE(d, nullptr);
    ns_util::rvcDecodeSettings s;
    s.connect_mode = 0x300;
    s.postproc_level = 2;
    s.postproc_flag = 1;
    // Set before the first unit, so that picture 0 already runs through the stages.
    ASSERT_EQ(d->SetParam(7, &s), 0);
    auto* w = dynamic_cast<rvcCDecoderWrapper*>(d.get());
    for (size_t i = 0; i < units.size(); ++i) {
        // A fresh descriptor for each picture, so a plane pointer cannot be left over from the
        // previous round.
        ns_util::rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        ASSERT_EQ(wrap_test::DecodeBytes(d.get(), wrap_test::Join(units[i], false, 0), &out), 0);
        ASSERT_NE(out.plane[0], nullptr);
        EXPECT_EQ(out.cropWidth, 176);
        EXPECT_EQ(out.cropHeight, 144);
        int32_t ids[8];
        // GetStages fills the array and returns how many entries are valid. It is read after each
        // decode because the list depends on the picture: the P pictures add 0x80009 as the second
        // stage, and the comparison covers the order as well.
        const int32_t n = w->postprocess()->GetStages(ids);
        const std::vector<int32_t> stages(ids, ids + n);
        if (i == 0)
            EXPECT_EQ(stages, std::vector<int32_t>({0x80008, 9, 1}));  // an IDR picture is not deringed
        else
            EXPECT_EQ(stages, std::vector<int32_t>({0x80008, 0x80009, 9, 1}));
        // The reference is ffmpeg's unfiltered picture, so an equal digest would mean the stages
        // were listed but changed no sample.
        EXPECT_NE(dec_test::PictureMd5(out), expected[i]);  // filtered
        buffers.Release(out.plane[0]);
    }
}

}  // namespace
