// Output geometry: the level, cropping and reference count the output SPS
// declares (read back by ffmpeg's trace_headers), the size refusals, and
// where the decoded picture lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/transcoder/trc_geometry.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;

struct SizeRow {
    int width, height, frames;
    uint32_t code;  // 0: accepted
    int levelIdc;
    int cropRight, cropBottom;  // -1: no cropping
};

TEST(TranscoderGeometry, OutputSpsFromSizeAndFrames) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const SizeRow rows[] = {
        {1920, 1080, 3, 0, 40, 0, 4},
        {1920, 1080, 5, 0, 50, 0, 4},
        {1920, 1080, 11, 0, 50, 0, 4},
        {4096, 2160, 5, 0, 52, -1, -1},
        {1366, 768, 3, 0, 32, 5, 0},
        {4096, 2160, 11, 0xfe2effadu, 0, 0, 0},
        {1367, 768, 3, 0xfe45ffbdu, 0, 0, 0},
        {1366, 767, 3, 0xfe45ffbdu, 0, 0, 0},
        {4112, 2304, 3, 0xfe3affb2u, 0, 0, 0},
        {0, 720, 3, 0xfe4cffbdu, 0, 0, 0},
        {1280, -16, 3, 0xfe4cffbdu, 0, 0, 0},
        {1280, 720, 2, 0xfe31ffadu, 0, 0, 0},
        {1280, 720, 12, 0xfe31ffadu, 0, 0, 0},
    };
    for (const SizeRow& row : rows) {
        const std::string what = std::to_string(row.width) + "x" + std::to_string(row.height) + " frames " +
                                 std::to_string(row.frames);
        trc_test::Harness h;
        ASSERT_TRUE(h.ok());
        const ns_util::rvcResult r = h.SetSize(row.width, row.height, row.frames);
        ASSERT_EQ(uint32_t(r), row.code) << what;
        if (row.code != 0) {
            // The refused size leaves no output: a blank picture is refused too.
            EXPECT_EQ(uint32_t(h.KeyPicture()), 0xfb4afff5u) << what;
            continue;
        }
        ASSERT_EQ(h.KeyPicture(), 0) << what;
        ASSERT_GT(h.stream().size(), 0u) << what;
        EXPECT_EQ(h.last().infoSize, 36) << what;
        EXPECT_EQ(h.last().info->idr, 1) << what;
        EXPECT_EQ(h.last().info->pictureClass, 2) << what;
        const std::string trace = trc_test::Trace(h.stream());
        EXPECT_EQ(trc_test::First(trace, "profile_idc"), 100) << what;
        EXPECT_EQ(trc_test::First(trace, "level_idc"), row.levelIdc) << what;
        EXPECT_EQ(trc_test::First(trace, "max_num_ref_frames"), row.frames) << what;
        EXPECT_EQ(trc_test::First(trace, "frame_mbs_only_flag"), 1) << what;
        if (row.cropRight < 0) {
            EXPECT_EQ(trc_test::First(trace, "frame_cropping_flag"), 0) << what;
        } else {
            EXPECT_EQ(trc_test::First(trace, "frame_crop_right_offset"), row.cropRight) << what;
            EXPECT_EQ(trc_test::First(trace, "frame_crop_bottom_offset"), row.cropBottom) << what;
        }
        // The blank picture decodes, black, at the displayed size.
        std::string err;
        const auto pictures = trc_test::FfmpegPictures(h.stream(), row.width, row.height, &err);
        EXPECT_TRUE(err.empty()) << what << ": " << err;
        ASSERT_EQ(pictures.size(), 1u) << what;
        EXPECT_EQ(pictures[0].data, h.copies()[0].data) << what;
        EXPECT_EQ(pictures[0].y()[0], 0) << what;
        EXPECT_EQ(pictures[0].u()[0], 128) << what;
    }
}

// Every field of the output's SPS and PPS as the transcoder sets them, and
// the slice-header fields that go with them, read back by trace_headers from
// each IDR picture of a request sequence (the transcoded IDR, a key request
// and a blank picture). The entropy flag stays 0: the output is CAVLC.
struct ParamRow {
    int outW, outH, frames;
    int widthMbs, heightMbs;  // after the decoded picture grew the output, if it did
    int levelIdc;
    int direct8x8;  // clear below level 3, where the level allows it
    int cropRight, cropBottom;  // -1: no cropping
};

TEST(TranscoderGeometry, OutputParameterSetsCarryTheirFields) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=320x240:rate=25", 3, {"--qp", "22"}, &input);
    ASSERT_EQ(units.size(), 3u);
    const ParamRow rows[] = {
        {352, 288, 3, 22, 18, 13, 0, -1, -1},
        {1366, 768, 4, 86, 48, 32, 1, 5, 0},
        // A 320 x 240 decoded picture grows the output to its size.
        {176, 144, 3, 20, 15, 13, 0, -1, -1},
    };
    for (const ParamRow& row : rows) {
        const std::string what = std::to_string(row.outW) + "x" + std::to_string(row.outH);
        trc_test::Harness h;
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(h.SetSize(row.outW, row.outH, row.frames), 0) << what;
        ASSERT_EQ(h.Decode(units[0]), 0) << what;
        ASSERT_EQ(h.Request(false), 0) << what;
        ASSERT_EQ(h.Decode(units[1]), 0) << what;
        ASSERT_EQ(h.Request(false), 0) << what;
        ASSERT_EQ(h.Decode(units[2]), 0) << what;
        ASSERT_EQ(h.Request(true), 0) << what;
        ASSERT_EQ(h.KeyPicture(), 0) << what;
        ASSERT_EQ(h.copies().size(), 4u) << what;
        const int cropped = row.cropRight >= 0 ? 1 : 0;
        const struct {
            const char* name;
            long value;
        } fields[] = {
            // SPS
            {"profile_idc", 100},
            {"constraint_set0_flag", 0},
            {"constraint_set1_flag", 0},
            {"constraint_set2_flag", 0},
            {"constraint_set3_flag", 0},
            {"constraint_set4_flag", 0},
            {"constraint_set5_flag", 0},
            {"reserved_zero_2bits", 0},
            {"level_idc", row.levelIdc},
            {"seq_parameter_set_id", 0},
            {"chroma_format_idc", 1},
            {"bit_depth_luma_minus8", 0},
            {"bit_depth_chroma_minus8", 0},
            {"qpprime_y_zero_transform_bypass_flag", 0},
            {"seq_scaling_matrix_present_flag", 0},
            {"log2_max_frame_num_minus4", 12},
            {"pic_order_cnt_type", 0},
            {"log2_max_pic_order_cnt_lsb_minus4", 12},
            {"max_num_ref_frames", row.frames},
            {"gaps_in_frame_num_allowed_flag", 1},
            {"pic_width_in_mbs_minus1", row.widthMbs - 1},
            {"pic_height_in_map_units_minus1", row.heightMbs - 1},
            {"frame_mbs_only_flag", 1},
            {"direct_8x8_inference_flag", row.direct8x8},
            {"frame_cropping_flag", cropped},
            {"vui_parameters_present_flag", 0},
            // PPS
            {"pic_parameter_set_id", 0},
            {"entropy_coding_mode_flag", 1},
            {"bottom_field_pic_order_in_frame_present_flag", 0},
            {"num_slice_groups_minus1", 0},
            {"num_ref_idx_l0_default_active_minus1", row.frames - 1},
            {"num_ref_idx_l1_default_active_minus1", 0},
            {"weighted_pred_flag", 1},
            {"weighted_bipred_idc", 0},
            {"pic_init_qp_minus26", 0},
            {"pic_init_qs_minus26", 0},
            {"chroma_qp_index_offset", 0},
            {"deblocking_filter_control_present_flag", 1},
            {"constrained_intra_pred_flag", 0},
            {"redundant_pic_cnt_present_flag", 0},
            {"transform_8x8_mode_flag", 0},
            {"pic_scaling_matrix_present_flag", 0},
            {"second_chroma_qp_index_offset", 0},
            // Slice headers: the deblocking the parameter sets leave to them.
            {"disable_deblocking_filter_idc", 0},
            {"slice_alpha_c0_offset_div2", 0},
            {"slice_beta_offset_div2", 0},
        };
        const std::string trace = trc_test::Trace(h.stream());
        // Three IDR pictures, each after its SPS and PPS (trace_headers
        // prints the first pair once more as the stream's extradata).
        EXPECT_EQ(trc_test::Field(trace, "profile_idc").size(), 4u) << what;
        EXPECT_EQ(trc_test::Field(trace, "weighted_pred_flag").size(), 4u) << what;
        for (const auto& f : fields) {
            const std::vector<long> values = trc_test::Field(trace, f.name);
            EXPECT_FALSE(values.empty()) << what << " " << f.name;
            for (const long v : values) EXPECT_EQ(v, f.value) << what << " " << f.name;
        }
        if (cropped) {
            for (const long v : trc_test::Field(trace, "frame_crop_left_offset")) EXPECT_EQ(v, 0) << what;
            for (const long v : trc_test::Field(trace, "frame_crop_top_offset")) EXPECT_EQ(v, 0) << what;
            for (const long v : trc_test::Field(trace, "frame_crop_right_offset")) EXPECT_EQ(v, row.cropRight) << what;
            for (const long v : trc_test::Field(trace, "frame_crop_bottom_offset")) EXPECT_EQ(v, row.cropBottom) << what;
        }
        // idr_pic_id counts the IDR pictures from 0 (every slice of a picture the same).
        std::vector<long> ids = trc_test::Field(trace, "idr_pic_id");
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        EXPECT_EQ(ids, (std::vector<long>{0, 1, 2})) << what;
        // And the output decodes to the copy-outs.
        std::string err;
        const auto pictures =
            trc_test::FfmpegPictures(h.stream(), row.cropRight >= 0 ? row.outW : row.widthMbs * 16,
                                     row.cropRight >= 0 ? row.outH : row.heightMbs * 16, &err);
        EXPECT_TRUE(err.empty()) << what << ": " << err;
        ASSERT_EQ(pictures.size(), h.copies().size()) << what;
        for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(pictures[i].data == h.copies()[i].data) << what << " " << i;
    }
}

TEST(TranscoderGeometry, LevelScanMatchesTheLimits) {
    // 1280 x 720 at 30 pictures per second: 3600 macroblocks, level 3.1.
    rvcTrcOutputSize s;
    ASSERT_EQ(rvcTrcCheckOutputSize(1280, 720, 5, 30.0, &s), 0);
    EXPECT_EQ(s.levelIdc, 31);
    EXPECT_EQ(s.verticalMvRange, 512);
    // QCIF with 3 frames: 99 macroblocks, 297 DPB macroblocks: level 1.
    ASSERT_EQ(rvcTrcCheckOutputSize(176, 144, 3, 15.0, &s), 0);
    EXPECT_EQ(s.levelIdc, 10);
    EXPECT_EQ(s.verticalMvRange, 64);
    // At 30 pictures per second QCIF needs 2970 macroblocks a second: 1.1.
    ASSERT_EQ(rvcTrcCheckOutputSize(176, 144, 3, 30.0, &s), 0);
    EXPECT_EQ(s.levelIdc, 11);
    // A line of 4096 macroblocks is too wide for every level's frame limit.
    EXPECT_EQ(uint32_t(rvcTrcCheckOutputSize(65536, 16, 3, 30.0, &s)), 0xfe37ffb2u);
    EXPECT_EQ(uint32_t(rvcTrcCheckOutputSize(16 * 600, 32, 3, 30.0, &s)), 0xfe37ffb2u);
    EXPECT_EQ(uint32_t(rvcTrcCheckOutputSize(32, 16 * 600, 3, 30.0, &s)), 0xfe34ffb2u);
    // Sizes near the 32-bit limit are refused, not wrapped.
    EXPECT_EQ(uint32_t(rvcTrcCheckOutputSize(0x7ffffffe, 0x7ffffffe, 3, 30.0, &s)), 0xfe3affb2u);
}

TEST(TranscoderGeometry, SubPicturePosition) {
    rvcTrcOutputSize s;
    ASSERT_EQ(rvcTrcCheckOutputSize(1920, 1080, 3, 30.0, &s), 0);
    struct Row {
        int x, y, areaW, areaH;
        uint32_t code;
        int left, top;  // after placing an 80 x 45 macroblock picture
    } rows[] = {
        {-1, -1, 0, 0, 0, 20, 11},     // centred in the output
        {20, 0, 0, 0, 0, 1, 0},        // x = 20: macroblock column 1
        {20, -1, 0, 0, 0, 1, 11},
        {-1, -1, 1280, 720, 0, 0, 0},  // a centring area the picture fills
        {1920, 0, 0, 0, 0xfdfbffbdu, 0, 0},
        {0, 1080, 0, 0, 0xfdfbffbdu, 0, 0},
        {0, 0, 1936, 0, 0xfdfbffbdu, 0, 0},
        {700, 0, 640, 0, 0xfdfbffbdu, 0, 0},
    };
    for (const Row& row : rows) {
        rvcTrcPlacement p;
        ASSERT_EQ(uint32_t(rvcTrcSetPosition(s, row.x, row.y, row.areaW, row.areaH, &p)), row.code) << row.x;
        if (row.code) continue;
        rvcTrcPlace(s, 80, 45, &p);
        EXPECT_EQ(p.left, row.left) << row.x << "," << row.y;
        EXPECT_EQ(p.top, row.top) << row.x << "," << row.y;
        EXPECT_EQ(p.right, 120 - 80 - row.left);
        EXPECT_EQ(p.bottom, 68 - 45 - row.top);
    }
}

// Where a decoded slice starts in the output: a slice that starts a decoded
// row starts at its output row's first macroblock (the left margin goes with
// it), any other at its own place.
TEST(TranscoderGeometry, DecodedSliceStartsInTheOutput) {
    struct Row {
        int b, decW, outW, left, top;
        int out;
    } rows[] = {
        {0, 20, 30, 5, 2, 60},    // first of row 0: output row 2, column 0
        {40, 20, 30, 5, 2, 120},  // first of decoded row 2: output row 4
        {7, 20, 30, 5, 2, 72},    // column 7 of row 0: output column 12 of row 2
        {47, 20, 30, 5, 2, 132},  // column 7 of row 2
        {19, 20, 20, 0, 0, 19},   // no placement: the same address
        {25, 20, 21, 1, 0, 27},   // column 5 of row 1 with one column on the left
    };
    for (const Row& r : rows)
        EXPECT_EQ(rvcTrcMapDecodedMbAddress(r.b, r.decW, r.outW, r.left, r.top), r.out) << r.b << " " << r.left;
}

TEST(TranscoderGeometry, SizeControlAndNullRecords) {
    trc_test::Harness h;
    ASSERT_TRUE(h.ok());
    // A null record of a transcoder command goes to the decoder core's handling.
    EXPECT_NE(h.core()->Control(trcctl::output_size, nullptr, nullptr), 0);
    EXPECT_EQ(uint32_t(h.core()->SetOutputSize(nullptr)), 0xfe52ffbfu);
    EXPECT_EQ(uint32_t(h.core()->Transcode(nullptr)), 0xf802ffbfu);
    rvcTrcOutput out;
    rvcTrcRequest req{&out, 0};
    // No output size, nothing decoded.
    EXPECT_EQ(uint32_t(h.core()->Transcode(&req)), 0xf7fcfff5u);
    ASSERT_EQ(h.SetSize(640, 360, 3), 0);
    EXPECT_EQ(uint32_t(h.core()->Transcode(&req)), 0xf7fcfff5u);
    EXPECT_EQ(h.core()->outputSize().levelIdc, 30);
    // A failed position keeps the new size.
    EXPECT_EQ(uint32_t(h.SetSize(1280, 720, 3, 1280, 0)), 0xfdfbffbdu);
    EXPECT_EQ(h.core()->outputSize().width, 1280);
    EXPECT_EQ(h.KeyPicture(), 0);
    EXPECT_EQ(h.copies().size(), 1u);
}

}  // namespace

namespace {

// Control 0x800005 is the hint export of the decoder cores and the output
// size of the transcoder, which answers its own ids first (and keeps the
// hint export on by itself).
TEST(TranscoderGeometry, Control800005ByCore) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=64x48:rate=25", 1, {"--qp", "24"}, &input);
    ASSERT_EQ(units.size(), 1u);

    std::unique_ptr<rvcCDecoderCore> decoder(static_cast<rvcCDecoderCore*>(rvcCreateDecoderCore(0x01, 0)));
    ASSERT_TRUE(decoder);
    rvcDecoderCoreSettings settings;
    decoder->SetOutputInfo(&settings);
    int32_t on = 1;
    ASSERT_EQ(decoder->Control(0x800005, &on, nullptr), 0);
    rvcCNalDescSet set(units[0]);
    ns_util::rvcVppPicDesc frame;
    ASSERT_EQ(decoder->Decode(set.descs(), set.count(), &frame), 0);
    ASSERT_NE(decoder->picInfo(), nullptr);
    EXPECT_EQ(decoder->picInfo()->widthMbs, 4);

    trc_test::Harness h;
    ASSERT_EQ(h.SetSize(96, 64, 3), 0);  // the same id: an output size here
    EXPECT_EQ(h.core()->outputSize().width, 96);
    ASSERT_EQ(h.Decode(units[0]), 0);
    ASSERT_NE(h.core()->picInfo(), nullptr);
    EXPECT_EQ(h.core()->picInfo()->heightMbs, 3);
}

}  // namespace
