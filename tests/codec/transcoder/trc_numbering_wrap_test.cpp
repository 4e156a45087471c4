// The output's own numbering over a long stream: frame_num and
// pic_order_cnt_lsb wrap where the output SPS says (2^16), whatever the
// decoded stream's values are. An input of more than 65,536 pictures after
// its one IDR picture is transcoded picture by picture; ffmpeg decodes the
// whole output strictly to every copy-out (a wrong wrap makes it infer
// frame_num gaps, which push the real references out of its DPB), and
// trace_headers shows the numbers running on through 65,535 to 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/avc/decoder/annexb_units.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

constexpr long kWrap = 65536;

// SPS and PPS of the first output access unit, then the output access units
// [first, end): a stream trace_headers reads on its own.
std::vector<uint8_t> Window(const std::vector<uint8_t>& stream, const std::vector<size_t>& unitStarts, size_t first,
                            size_t end) {
    std::vector<uint8_t> out;
    const size_t firstEnd = unitStarts.size() > 1 ? unitStarts[1] : stream.size();
    for (const auto& nal : ns_avc::rvcSplitAnnexB(stream.data(), firstEnd)) {
        const int type = nal.size() > 0 ? nal[0] & 0x1F : 0;
        if (type != 7 && type != 8) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    const size_t to = end < unitStarts.size() ? unitStarts[end] : stream.size();
    out.insert(out.end(), stream.begin() + long(unitStarts[first]), stream.begin() + long(to));
    return out;
}

TEST(TranscoderNumbering, FrameNumAndPocWrapWhereTheOutputSpsSays) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const int w = 32, h = 16, n = int(kWrap) + 48;
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=32x16:rate=30", n,
                                           {"--keyint", "infinite", "--no-scenecut", "--preset", "veryfast"}, &input);
    ASSERT_EQ(units.size(), size_t(n));

    trc_test::Harness t;
    ASSERT_EQ(t.SetSize(w, h, 3), 0);
    std::vector<size_t> unitStarts;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(t.Decode(units[size_t(i)]), 0) << i;
        unitStarts.push_back(t.stream().size());
        ASSERT_EQ(t.Request(false), 0) << i;
        ASSERT_GT(t.last().length, 0u) << i;
    }
    ASSERT_EQ(t.copies().size(), size_t(n));

    std::string err;
    const auto decoded = trc_test::FfmpegPictures(t.stream(), w, h, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(decoded.size(), size_t(n));
    int mismatches = 0;
    for (int i = 0; i < n && mismatches < 5; ++i)
        if (decoded[size_t(i)].data != t.copies()[size_t(i)].data) {
            ADD_FAILURE() << "output picture " << i << " decodes differently";
            ++mismatches;
        }

    // Pictures 65,530 .. 65,545 count on from the IDR at picture 0, modulo 2^16.
    const size_t from = size_t(kWrap) - 6, to = size_t(kWrap) + 10;
    const std::string trace = enc_test::TraceHeaders(Window(t.stream(), unitStarts, from, to), true);
    const std::vector<long> firsts = trc_test::Field(trace, "first_mb_in_slice");
    const std::vector<long> frameNums = trc_test::Field(trace, "frame_num");
    const std::vector<long> pocs = trc_test::Field(trace, "pic_order_cnt_lsb");
    const std::vector<long> idrs = trc_test::Field(trace, "idr_pic_id");
    EXPECT_TRUE(idrs.empty()) << "an IDR picture inside the window";
    ASSERT_EQ(firsts.size(), frameNums.size());
    ASSERT_EQ(firsts.size(), pocs.size());
    std::vector<long> seenFrameNums, seenPocs;
    for (size_t i = 0; i < firsts.size(); ++i)
        if (firsts[i] == 0) {
            seenFrameNums.push_back(frameNums[i]);
            seenPocs.push_back(pocs[i]);
        }
    std::vector<long> expect;
    for (size_t k = from; k < to; ++k) expect.push_back(long(k) % kWrap);
    EXPECT_EQ(seenFrameNums, expect);
    EXPECT_EQ(seenPocs, expect);
}

}  // namespace
