// Streams x264 never writes, made by rewriting an x264 stream's parameter sets
// with the codec's own parsers and writers; ffmpeg's decode of the rewritten
// stream is the oracle.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/base/pps.h"
#include "codec/base/sps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ns_avc;

std::shared_ptr<rvcCSpsParser> ParseSps(const std::vector<uint8_t>& unit) {
    rvcCBsReader r;
    r.Attach(unit.data(), int32_t(unit.size()));
    rvcCNalHdrParser h;
    EXPECT_EQ(h.Process(&r), 0);
    auto sps = std::make_shared<rvcCSpsParser>();
    sps->CopyHeader(h);
    EXPECT_EQ(sps->Process(&r), 0);
    return sps;
}

std::shared_ptr<rvcCPpsParser> ParsePps(const std::vector<uint8_t>& unit, const rvcCParamSetStore* store) {
    rvcCBsReader r;
    r.Attach(unit.data(), int32_t(unit.size()));
    rvcCNalHdrParser h;
    EXPECT_EQ(h.Process(&r), 0);
    auto pps = std::make_shared<rvcCPpsParser>(0, store);
    pps->CopyHeader(h);
    EXPECT_EQ(pps->Process(&r), 0);
    return pps;
}

// Re-packs a unit as it is (emulation prevention added again).
std::vector<uint8_t> Repack(const std::vector<uint8_t>& unit) {
    return dec_test::PackNal(unit[0], [&](rvcCBsWriter* w) {
        // The payload up to (not including) the stop bit.
        rvcCBsReader r;
        r.Attach(unit.data(), int32_t(unit.size()));
        r.SkipBits(8);
        int lastByte = unit.back(), trailing = 0;
        while (!(lastByte & 1)) lastByte >>= 1, ++trailing;
        int64_t bits = int64_t(unit.size()) * 8 - 8 - trailing - 1;
        for (; bits >= 16; bits -= 16) w->PutBits(16, r.ReadBits(16));
        if (bits > 0) w->PutBits(int(bits), r.ReadBits(int(bits)));
    });
}

TEST(DecoderRewrite, SequenceMatricesUnderAPpsWithoutTailAreUsed) {
    if (!dec_test::ToolsPresent()) GTEST_SKIP() << "x264 or ffmpeg missing";
    std::string err;
    const std::vector<uint8_t> original = dec_test::MakeStream(
        "testsrc2=size=96x64:rate=25,noise=alls=30:allf=t", 6,
        {"--no-cabac", "--weightp", "0", "--no-8x8dct", "--cqm", "jvt", "--qp", "20"}, &err);
    ASSERT_FALSE(original.empty()) << err;
    const auto units = rvcSplitAnnexB(original.data(), original.size());
    std::shared_ptr<rvcCSpsParser> sps;
    std::shared_ptr<rvcCPpsParser> pps;
    rvcCParamSetStore store;
    for (const auto& u : units) {
        if ((u[0] & 31) == 7) {
            sps = ParseSps(u);
            store.StoreSps(sps->seq_parameter_set_id, sps);
        }
        if ((u[0] & 31) == 8) pps = ParsePps(u, &store);
    }
    ASSERT_TRUE(sps && pps);
    ASSERT_EQ(pps->pic_scaling_matrix_present_flag, 1) << "x264 sends its matrices in the PPS";
    ASSERT_EQ(pps->transform_8x8_mode_flag, 0);
    // The matrices move to the SPS; the PPS loses its tail.
    auto rewrite = [&](bool keepMatrices) {
        rvcCSpsWriter sw;
        sw.CopyFrom(*sps);
        sw.seq_scaling_matrix_present_flag = keepMatrices ? 1 : 0;
        for (int i = 0; i < 12; ++i) sw.seq_scaling_list_present_flag[size_t(i)] = i < 6 ? 1 : 0;
        for (int i = 0; i < 6; ++i) sw.scalingList.Set(i, pps->scalingList.List(i));
        rvcCPpsWriter pw;
        static_cast<rvcCPpsNal&>(pw) = *pps;
        pw.tailPresent = 0;
        pw.pic_scaling_matrix_present_flag = 0;
        std::vector<uint8_t> out;
        for (const auto& u : units) {
            std::vector<uint8_t> packed;
            if ((u[0] & 31) == 7)
                packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { sw.Process(w); });
            else if ((u[0] & 31) == 8)
                packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { pw.Process(w); });
            else
                packed = Repack(u);
            out.insert(out.end(), packed.begin(), packed.end());
        }
        return out;
    };
    const std::vector<uint8_t> moved = rewrite(true);
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(original, &err);
    ASSERT_EQ(expected.size(), 6u) << err;
    EXPECT_EQ(dec_test::FfmpegFrameMd5(moved, &err), expected) << "the same matrices, carried by the SPS";
    const dec_test::CoreRun run = dec_test::RunCore(moved, {});
    ASSERT_EQ(run.md5.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << "frame " << i;
    // Without the matrices the pictures differ: the rows above test something.
    const dec_test::CoreRun flat = dec_test::RunCore(rewrite(false), {});
    ASSERT_EQ(flat.md5.size(), expected.size());
    EXPECT_NE(flat.md5, expected);
}

}  // namespace
