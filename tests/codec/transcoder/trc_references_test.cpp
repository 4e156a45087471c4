// Inputs with non-reference pictures, list modifications and long-term
// references (made by our encoder core): the output keeps its own
// references and numbering, ffmpeg decodes it without a message, and the
// decoded motion is followed only where its reference is the picture the
// last output showed.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/avc/decoder/annexb_units.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;

TEST(TranscoderReferences, TemporalLayersAndLongTermInputs) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const int wMbs = 8, hMbs = 6, w = 16 * wMbs, h = 16 * hMbs, n = 20;
    rvcEncStreamConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.profile_idc = 77;
    cfg.level_idc = 30;
    cfg.ref_frames = 4;
    cfg.qp = 20;
    cfg.temporal_layers = 3;
    cfg.long_term = 1;
    cfg.long_term_period = 3;
    cfg.long_term_count = 2;
    rvcCEncoderCore enc;
    ASSERT_EQ(enc.Configure(cfg, 1), 0);
    const int tids[] = {0, 2, 1, 2};
    std::vector<enc_test::PictureScript> pictures;
    for (int i = 0; i < n; ++i) {
        enc_test::PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.temporal_id = tids[i % 4];
        p.picture_id = i;
        p.frame = enc_test::MakeFrame(w, h, i, 5);
        if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, uint32_t(300 + i));
        // At the slice QP: the output takes the decoded QPs over, and a second
        // coding at the scripted QPs (up to 51) would lose what this test does not measure.
        for (rvcMbDecisionRecord& d : p.decisions) d.qp = -1;
        pictures.push_back(p);
    }
    enc_test::Coded input;
    ASSERT_EQ(enc_test::EncodeSequence(&enc, pictures, w, h, &input), 0);
    // The input has what the output must not copy: adaptive marking into
    // long-term references, list modifications and non-reference pictures.
    const std::string inTrace = trc_test::Trace(input.stream);
    EXPECT_FALSE(trc_test::Field(inTrace, "memory_management_control_operation").empty());
    EXPECT_FALSE(trc_test::Field(inTrace, "modification_of_pic_nums_idc").empty());
    const std::vector<long> refIdcs = trc_test::Field(inTrace, "nal_ref_idc");
    EXPECT_NE(std::find(refIdcs.begin(), refIdcs.end(), 0L), refIdcs.end());
    std::string err;
    const auto source = trc_test::FfmpegPictures(input.stream, w, h, &err);
    ASSERT_EQ(source.size(), size_t(n)) << err;

    auto units = rvcGroupAccessUnits(rvcSplitAnnexB(input.stream.data(), input.stream.size()));
    ASSERT_EQ(units.size(), size_t(n));
    // The base layer's P pictures carry nal_ref_idc 3, which makes each a
    // refresh point that the transcoder codes as an IDR picture; at 2 (which
    // decodes the same) they stay P pictures whose references and marking
    // the output must translate.
    int baseLayerPictures = 0;
    for (auto& unit : units)
        for (std::vector<uint8_t>& nal : unit)
            if (!nal.empty() && (nal[0] & 31) == 1 && (nal[0] & 0x60) == 0x60) {
                nal[0] = uint8_t((nal[0] & 0x9F) | 0x40);
                ++baseLayerPictures;
            }
    EXPECT_GT(baseLayerPictures, 0);
    trc_test::Harness t;
    ASSERT_EQ(t.SetSize(w + 32, h + 32, 3), 0);
    int followedSomewhere = 0;
    int nonReference = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(t.Decode(units[size_t(i)]), 0) << i;
        ASSERT_EQ(t.Request(false), 0) << i;
        followedSomewhere += t.core()->followedMbs() > 0;
        // The output picture is a reference of the decoded picture's
        // nal_ref_idc, 1 for a non-reference one (3 when IDR).
        int inRefIdc = -1;
        for (const std::vector<uint8_t>& nal : units[size_t(i)])
            if (!nal.empty() && ((nal[0] & 31) == 1 || (nal[0] & 31) == 5)) inRefIdc = (nal[0] >> 5) & 3;
        ASSERT_GE(inRefIdc, 0) << i;
        nonReference += inRefIdc == 0;
        ASSERT_NE(t.last().info, nullptr) << i;
        const int want = t.last().info->idr ? 3 : std::max(inRefIdc, 1);
        const std::vector<uint8_t> au = t.lastUnit();
        int slices = 0;
        for (size_t k = 0; k + 4 < au.size(); ++k)
            if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 0 && au[k + 3] == 1 &&
                ((au[k + 4] & 31) == 1 || (au[k + 4] & 31) == 5)) {
                EXPECT_EQ((au[k + 4] >> 5) & 3, want) << i;
                ++slices;
            }
        EXPECT_GT(slices, 0) << i;
    }
    EXPECT_GT(nonReference, 0);
    EXPECT_GT(followedSomewhere, 0);
    const auto decoded = trc_test::FfmpegPictures(t.stream(), w + 32, h + 32, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(decoded.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(decoded[size_t(i)].data == t.copies()[size_t(i)].data) << i;
        EXPECT_GE(trc_test::LumaPsnr(decoded[size_t(i)], 16, 16, w, h, source[size_t(i)], 0, 0), 38.0) << i;
    }
    // Every output picture is a reference and frame_num counts up from the IDR.
    const std::string trace = trc_test::Trace(t.stream());
    const std::vector<long> firsts = trc_test::Field(trace, "first_mb_in_slice");
    const std::vector<long> frameNums = trc_test::Field(trace, "frame_num");
    ASSERT_EQ(firsts.size(), frameNums.size());
    long expect = 0;
    for (size_t i = 0; i < firsts.size(); ++i)
        if (firsts[i] == 0) {
            EXPECT_EQ(frameNums[i], expect) << i;
            ++expect;
        }
    EXPECT_EQ(expect, n);
}

}  // namespace
