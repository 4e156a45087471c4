// NAL header, SPS, PPS and slice-header parsers: the documented results for
// malformed and unsupported input, the scaling-matrix rules, derived fields,
// and writer round trips (also read back by ffmpeg's trace_headers).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/codec/base/header_fields_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace {

using namespace ns_avc;
using ns_util::rvcResult;

// One NAL unit: header byte, payload by the record's writer, trailing bits.
template <class Writer>
std::vector<uint8_t> Emit(uint8_t header, const Writer& record) {
    // Big enough for the records in these tests. The header byte goes in first because the
    // record's own Process writes only the payload, and the vector returned is cut to the bytes
    // actually written.
    std::vector<uint8_t> buf(4096);
    rvcCBsWriter w(buf.data(), uint32_t(buf.size()), nullptr);
    w.PutBits(8, header);
    // The record must be written without complaint even when its values are illegal. The rejection
    // tests depend on this, since they need bad values to reach the parser.
    EXPECT_EQ(record.Process(&w), 0);
    w.EndNalUnit();
    EXPECT_FALSE(w.Overflowed());
    return std::vector<uint8_t>(buf.begin(), buf.begin() + w.BytesWritten());
}

// A legal High profile SPS that tests change one field at a time. It codes 120 by 68 macroblocks,
// which is 1920x1088, with 4-bit frame_num (0 to 15) and 6-bit picture order count LSBs (0 to 63).
rvcCSpsWriter BaseSps() {
    rvcCSpsWriter s;
    s.SetHeader(3, 7);
    s.profile_idc = 100;
    s.level_idc = 40;
    s.seq_parameter_set_id = 0;
    s.log2_max_frame_num_minus4 = 0;
    s.pic_order_cnt_type = 0;
    s.log2_max_pic_order_cnt_lsb_minus4 = 2;
    s.max_num_ref_frames = 1;
    // Cleared explicitly; a fresh SPS parser holds 1 here.
    s.gaps_in_frame_num_value_allowed_flag = 0;
    s.pic_width_in_mbs_minus1 = 119;
    s.pic_height_in_map_units_minus1 = 67;
    s.direct_8x8_inference_flag = 1;
    return s;
}

// The smallest PPS the tests need: id 0 naming SPS 0, other fields at their defaults. Header
// values 3 and 8 match the byte 0x68 (3 << 5 | 8) that callers pass to Emit.
rvcCPpsWriter BasePps() {
    rvcCPpsWriter p;
    p.SetHeader(3, 8);
    p.pic_parameter_set_id = 0;
    p.seq_parameter_set_id = 0;
    return p;
}

// Reads the header byte and then the payload with one reader, so the payload parse starts at bit
// 8. A header failure is returned as it is and leaves the caller's parser untouched.
rvcResult ParseSps(const std::vector<uint8_t>& nal, rvcCSpsParser& sps) {
    rvcCBsReader r(nal.data(), int32_t(nal.size()), nullptr);
    rvcCNalHdrParser h;
    const rvcResult res = h.Process(&r);
    if (res != 0) return res;
    // The SPS parser does not read the header byte itself, so the fields parsed above have to be
    // handed over before Process.
    sps.CopyHeader(h);
    return sps.Process(&r);
}

// Parses a PPS against the SPSs in the store. The result of the header or the payload goes to
// *res, and the PPS object is returned on failure too, so callers must check *res before trusting
// its fields.
std::shared_ptr<rvcCPpsParser> ParsePps(const std::vector<uint8_t>& nal, const rvcCParamSetStore& store,
                                        rvcResult* res, int mode = 1) {
    rvcCBsReader r(nal.data(), int32_t(nal.size()), nullptr);
    rvcCNalHdrParser h;
    *res = h.Process(&r);
    // Starts non-zero so that a factory which forgets to report its result is noticed. The other
    // tests that call factories do the same.
    rvcResult made = 1;
    std::shared_ptr<rvcCPpsParser> pps = rvcCPpsParser::Create(0, &store, h, &made);
    EXPECT_EQ(made, 0);
    // These checks pin the state of a new parser before anything is read: syntax mode 1, the
    // header fields copied over, and an id of -1 until a payload supplies one.
    EXPECT_EQ(pps->syntaxMode, 1);
    EXPECT_EQ(pps->nal_unit_type, h.nal_unit_type);
    EXPECT_EQ(pps->nal_ref_idc, h.nal_ref_idc);
    EXPECT_EQ(pps->pic_parameter_set_id, -1);
    EXPECT_EQ(pps->deblocking_filter_control_present_flag, 1);
    // Only the payload is parsed in the requested mode; the header above was read in the header
    // parser's default mode.
    pps->SetSyntaxMode(mode);
    if (*res == 0) *res = pps->Process(&r);
    return pps;
}

// Result codes are compared as unsigned 32-bit values so that the expected ones can be written as
// plain hex literals.
uint32_t U(rvcResult r) { return static_cast<uint32_t>(r); }

// The byte splits into one forbidden bit, two bits of nal_ref_idc and five of nal_unit_type: 0x67
// is 0 11 00111, so 3 and 7. A refused reference/type combination still leaves both fields filled
// in, while 0x80 fails on the forbidden bit and leaves the type at -1. Byte 0x66 appears twice
// because mode 1 refuses it and mode 2 accepts it.
TEST(NalHeader, KnownBytes) {
    struct Row { uint8_t byte; int mode; uint32_t result; int ref, type; };
    const Row rows[] = {
        {0x67, 1, 0, 3, 7},          {0x07, 1, 0xffb1ff7c, 0, 7}, {0x66, 1, 0xffafff7c, 3, 6},
        {0x66, 2, 0, 3, 6},          {0x14, 1, 0xffacff7b, 0, 20}, {0x80, 1, 0xffb9ff7d, 0, -1},
        {0x65, 1, 0, 3, 5},          {0x05, 1, 0xffb1ff7c, 0, 5}, {0x42, 1, 0xffacff7b, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.byte));
        rvcCBsReader r(&row.byte, 1, nullptr);
        rvcCNalHdrParser h;
        h.SetSyntaxMode(row.mode);
        EXPECT_EQ(U(h.Process(&r)), row.result);
        EXPECT_EQ(h.nal_ref_idc, row.ref);
        EXPECT_EQ(h.nal_unit_type, row.type);
    }
    rvcCNalHdrParser h;
    // A null reader gives a result code of its own instead of a crash.
    EXPECT_EQ(U(h.Process(nullptr)), 0xffc1ffbfu);
    std::vector<uint8_t> buf(8);
    rvcCBsWriter w(buf.data(), 8, nullptr);
    rvcCNalHdrWriter hw;
    // The expected byte follows from the fields: 2 << 5 | 1 is 0x41.
    hw.SetHeader(2, 1);
    EXPECT_EQ(hw.Process(&w), 0);
    w.FlushToByte();
    EXPECT_EQ(buf[0], 0x41);
}

// Writers made from a header take a snapshot of its fields. The one header object is changed
// between the two factory calls, so the SPS writer must still hold 3 and 7 after the header has
// moved on to 2 and 8.
TEST(NalHeader, WriterFactoriesCarryTheHeaderFields) {
    rvcResult r = 1;
    const auto header = rvcCNalHdrWriter::Create(&r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(header, nullptr);
    header->SetHeader(3, 7);
    const auto sps = header->CreateSpsWriter(&r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(sps, nullptr);
    header->SetHeader(2, 8);
    const auto pps = header->CreatePpsWriter(&r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(pps, nullptr);
    const struct {
        const char* what;
        // Both writers are viewed through the header type they share, so one loop can check them.
        const rvcCNalUnitHeader* made;
        int32_t ref, type;
    } cases[] = {{"SPS", sps.get(), 3, 7}, {"PPS", pps.get(), 2, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.made->nal_ref_idc, c.ref) << c.what;
        EXPECT_EQ(c.made->nal_unit_type, c.type) << c.what;
        EXPECT_EQ(c.made->forbidden_zero_bit, 0) << c.what;
    }
    // The factory does not attach an SPS to the PPS writer.
    EXPECT_EQ(pps->sps, nullptr);
    // Apart from the header, the made writers hold the defaults: their
    // payloads equal those of default writers with the same fields set.
    auto payload = [](const auto& writer) {
        std::vector<uint8_t> buf(256);
        rvcCBsWriter w(buf.data(), 256, nullptr);
        EXPECT_EQ(writer.Process(&w), 0);
        // Closes the payload by hand with a single 1 bit and zero padding, as no NAL header was
        // written here. Trimming the buffer afterwards makes the vector comparison cover the
        // length as well as the bytes.
        w.PutBits(1, 1);
        w.FlushToByte();
        buf.resize(w.BytesWritten());
        return buf;
    };
    rvcCSpsWriter plainSps;
    // Both sides get the same value in one assignment, so any difference in the payloads must come
    // from a field the factory set differently.
    sps->profile_idc = plainSps.profile_idc = 100;
    EXPECT_EQ(payload(*sps), payload(plainSps));
    rvcCPpsWriter plainPps;
    pps->pic_parameter_set_id = plainPps.pic_parameter_set_id = 1;
    pps->seq_parameter_set_id = plainPps.seq_parameter_set_id = 0;
    EXPECT_EQ(payload(*pps), payload(plainPps));
}

// Each row spoils the base SPS in one respect and expects one exact result code. The crop rows
// show the units: offsets count two luma samples, so a left offset of 960 removes all 1920
// columns, and 500 + 44 = 544 removes all 1088 rows. In the huge row, 65535 by 65535 macroblocks
// is a product beyond the signed 32-bit range, and it must still be refused.
TEST(Sps, RejectedValues) {
    // The edits are lambdas without captures, which convert to plain function pointers and keep
    // the table a simple aggregate.
    struct Row { const char* what; void (*edit)(rvcCSpsWriter&); uint32_t result; };
    const Row rows[] = {
        {"profile 88", [](rvcCSpsWriter& s) { s.profile_idc = 88; }, 0xff71ff30},
        {"profile 110", [](rvcCSpsWriter& s) { s.profile_idc = 110; }, 0xff71ff30},
        {"level 63", [](rvcCSpsWriter& s) { s.level_idc = 63; }, 0xff62ff7a},
        {"sps id 32", [](rvcCSpsWriter& s) { s.seq_parameter_set_id = 32; }, 0xff5eff79},
        {"chroma 0", [](rvcCSpsWriter& s) { s.chroma_format_idc = 0; }, 0xff4fff2f},
        {"chroma 2", [](rvcCSpsWriter& s) { s.chroma_format_idc = 2; }, 0xff51ff78},
        {"chroma 4", [](rvcCSpsWriter& s) { s.chroma_format_idc = 4; }, 0xff53ff78},
        {"depth 2", [](rvcCSpsWriter& s) { s.bit_depth_luma_minus8 = 2; }, 0xff48ff76},
        {"depth 7", [](rvcCSpsWriter& s) { s.bit_depth_chroma_minus8 = 7; }, 0xff4aff76},
        {"bypass", [](rvcCSpsWriter& s) { s.qpprime_y_zero_transform_bypass_flag = 1; }, 0xff44ff77},
        {"frame num 13", [](rvcCSpsWriter& s) { s.log2_max_frame_num_minus4 = 13; }, 0xff11ff75},
        {"poc type 3", [](rvcCSpsWriter& s) { s.pic_order_cnt_type = 3; }, 0xfef0ff72},
        {"poc lsb 13", [](rvcCSpsWriter& s) { s.log2_max_pic_order_cnt_lsb_minus4 = 13; }, 0xff0aff74},
        {"poc cycle 256", [](rvcCSpsWriter& s) { s.pic_order_cnt_type = 1; s.num_ref_frames_in_pic_order_cnt_cycle = 256; }, 0xfefaff73},
        {"refs 17", [](rvcCSpsWriter& s) { s.max_num_ref_frames = 17; }, 0xfeecff71},
        // The frame size is bounded whatever the reference count (0 included).
        {"1056 wide", [](rvcCSpsWriter& s) { s.pic_width_in_mbs_minus1 = 1055; s.pic_height_in_map_units_minus1 = 0; }, 0xfee6ff71},
        {"1056 high", [](rvcCSpsWriter& s) { s.pic_height_in_map_units_minus1 = 1055; s.pic_width_in_mbs_minus1 = 0; }, 0xfee6ff71},
        {"139265 mbs, refs 0", [](rvcCSpsWriter& s) { s.max_num_ref_frames = 0; s.pic_width_in_mbs_minus1 = 1000; s.pic_height_in_map_units_minus1 = 139; }, 0xfee6ff71},
        {"huge, refs 0", [](rvcCSpsWriter& s) { s.max_num_ref_frames = 0; s.pic_width_in_mbs_minus1 = 65534; s.pic_height_in_map_units_minus1 = 65534; }, 0xfee6ff71},
        {"interlaced", [](rvcCSpsWriter& s) { s.frame_mbs_only_flag = 0; }, 0xfee2ff2f},
        {"crop all width", [](rvcCSpsWriter& s) { s.frame_cropping_flag = 1; s.frame_crop_left_offset = 960; }, 0xfedeff71},
        {"crop all height", [](rvcCSpsWriter& s) { s.frame_cropping_flag = 1; s.frame_crop_top_offset = 500; s.frame_crop_bottom_offset = 44; }, 0xfedeff71},
        {"sar 32:22", [](rvcCSpsWriter& s) { s.vui_parameters_present_flag = 1; s.vui.aspect_ratio_info_present_flag = 1; s.vui.aspect_ratio_idc = 255; s.vui.sar_width = 32; s.vui.sar_height = 22; }, 0xfe66ff5b},
        {"matrix 0", [](rvcCSpsWriter& s) { s.vui_parameters_present_flag = 1; s.vui.video_signal_type_present_flag = 1; s.vui.colour_description_present_flag = 1; s.vui.matrix_coefficients = 0; }, 0xfe4bff5b},
        {"timing 0", [](rvcCSpsWriter& s) { s.vui_parameters_present_flag = 1; s.vui.timing_info_present_flag = 1; s.vui.num_units_in_tick = 0; s.vui.time_scale = 50; }, 0xfe32ff5b},
        {"chroma loc 6", [](rvcCSpsWriter& s) { s.vui_parameters_present_flag = 1; s.vui.chroma_loc_info_present_flag = 1; s.vui.chroma_sample_loc_type_top_field = 6; }, 0xfe3bff5b},
        {"mv length 17", [](rvcCSpsWriter& s) { s.vui_parameters_present_flag = 1; s.vui.bitstream_restriction_flag = 1; s.vui.log2_max_mv_length_vertical = 17; }, 0xfdfdff5b},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        rvcCSpsWriter s = BaseSps();
        row.edit(s);
        // A new parser for each row, so nothing left by one failed parse can affect the next.
        rvcCSpsParser p;
        EXPECT_EQ(U(ParseSps(Emit(0x67, s), p)), row.result);
    }
    rvcCSpsParser p;
    EXPECT_EQ(U(p.Process(nullptr)), 0xff77ffbfu);
}

// Runs each SPS through the full parser and through the size parser, which must agree on the
// result. The bound tested is frame macroblocks times reference frames, at most 696,320: 256 x 170
// x 16 hits it exactly, while 256 x 171 x 16 = 700,416 is refused. The w and h columns are the
// coded minus-one values.
TEST(Sps, SizesShapesAndCrop) {
    struct Row { int w, h, refs, idc, cropB; uint32_t result; int outW, outH, dw, dh; };
    const Row rows[] = {
        {119, 67, 16, 0, 0, 0, 1920, 1088, 1920, 1088},
        {511, 269, 5, 0, 0, 0, 8192, 4320, 8192, 4320},   // 691,200 macroblocks of references fit the buffer
        {511, 269, 6, 0, 0, 0xfee6ff71, 0, 0, 0, 0},      // 829,440 do not
        {255, 169, 16, 0, 0, 0, 4096, 2720, 4096, 2720},  // exactly 696,320
        {255, 170, 16, 0, 0, 0xfee6ff71, 0, 0, 0, 0},
        {119, 67, 1, 1, 4, 0, 1920, 1080, 16, 9},
        {39, 29, 1, 1, 0, 0, 640, 480, 4, 3},
        {119, 67, 1, 0, 4, 0, 1920, 1080, 1920, 1080},
    };
    for (const auto& row : rows) {
        rvcCSpsWriter s = BaseSps();
        s.pic_width_in_mbs_minus1 = row.w;
        s.pic_height_in_map_units_minus1 = row.h;
        s.max_num_ref_frames = row.refs;
        // The bottom offset counts pairs of luma rows, so 4 removes 8 rows and 1088 becomes 1080.
        if (row.cropB) s.frame_cropping_flag = 1, s.frame_crop_bottom_offset = row.cropB;
        // An aspect_ratio_idc of 1 means square samples, and the parser then reports a reduced
        // ratio: 1920x1080 gives 16:9 and 640x480 gives 4:3. Without it the expected display
        // aspect is the cropped size itself.
        if (row.idc) s.vui_parameters_present_flag = 1, s.vui.aspect_ratio_info_present_flag = 1, s.vui.aspect_ratio_idc = row.idc;
        const auto nal = Emit(0x67, s);
        rvcCSpsParser p;
        // Fatal on a mismatch, because the checks below choose their branch from the expected
        // result and would mislead if the parse had gone the other way.
        ASSERT_EQ(U(ParseSps(nal, p)), row.result);
        rvcResult r = 1;
        const auto sizer = rvcCSpsSizeParser::Create(&r);
        ASSERT_EQ(r, 0);
        ASSERT_NE(sizer, nullptr);
        const rvcCSpsSizeParser::SizeInfo* info = nullptr;
        // The info pointer must be set on failure as well as on success; the next check holds for
        // rejected rows too.
        EXPECT_EQ(U(sizer->GetSize(nal.data(), int32_t(nal.size()), &info)), row.result);
        ASSERT_NE(info, nullptr);
        if (row.result != 0) {
            // A failed parse leaves the result block empty.
            EXPECT_EQ(info->width, 0);
            EXPECT_EQ(info->height, 0);
            EXPECT_EQ(info->profile_idc, 0);
            continue;
        }
        // The display aspect is read from the full parser, as the size parser's checks here cover
        // only width, height and profile.
        EXPECT_EQ(p.displayAspectWidth, row.dw);
        EXPECT_EQ(p.displayAspectHeight, row.dh);
        EXPECT_EQ(info->width, row.outW);
        EXPECT_EQ(info->height, row.outH);
        EXPECT_EQ(info->profile_idc, 100);
    }
}

// Covers reuse of one size parser, a unit of the wrong type, and the Release and Init cycle.
TEST(Sps, SizeParserLifecycle) {
    rvcCSpsWriter s = BaseSps();
    const auto nal = Emit(0x67, s);
    rvcResult r = 1;
    auto sizer = rvcCSpsSizeParser::Create(&r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(sizer, nullptr);
    const rvcCSpsSizeParser::SizeInfo* info = nullptr;
    // One parser serves several streams: a second SPS is read from scratch.
    rvcCSpsWriter small = BaseSps();
    small.pic_width_in_mbs_minus1 = 39;
    small.pic_height_in_map_units_minus1 = 29;
    small.profile_idc = 77;
    const auto smallNal = Emit(0x67, small);
    struct Row {
        const std::vector<uint8_t>* nal;
        int w, h, profile;
    };
    // The small stream sits between two reads of the large one, so values left over in either
    // direction would show up as a wrong size or profile.
    const Row rows[] = {{&nal, 1920, 1088, 100}, {&smallNal, 640, 480, 77}, {&nal, 1920, 1088, 100}};
    for (const auto& row : rows) {
        ASSERT_EQ(sizer->GetSize(row.nal->data(), int32_t(row.nal->size()), &info), 0);
        EXPECT_EQ(info->width, row.w);
        EXPECT_EQ(info->height, row.h);
        EXPECT_EQ(info->profile_idc, row.profile);
    }
    // A PPS is not an SPS; a released parser refuses until it is initialised again.
    const auto pps = Emit(0x68, BasePps());
    // The PPS has a valid header byte, so the refusal comes from its type and has a different code
    // from the released state below.
    EXPECT_EQ(U(sizer->GetSize(pps.data(), int32_t(pps.size()), &info)), 0xfa5aff7bu);
    sizer->Release();
    EXPECT_EQ(U(sizer->GetSize(nal.data(), int32_t(nal.size()), &info)), 0xfa56fff6u);
    // Init after Release brings the same object back into use; no new parser has to be created.
    ASSERT_EQ(sizer->Init(), 0);
    EXPECT_EQ(sizer->GetSize(nal.data(), int32_t(nal.size()), &info), 0);
    EXPECT_EQ(info->width, 1920);
}

// Checks what a parser made from a parsed header inherits and what it takes from the factory
// arguments.
TEST(NalHeader, ParserFactoriesCarryTheHeaderFields) {
    rvcResult r = 1;
    // The 7 is an instance tag and not a NAL type: nal_unit_type stays at -1 until a byte has been
    // parsed.
    const auto header = rvcCNalHdrParser::Create(7, &r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->syntaxMode, 1);
    EXPECT_EQ(header->instanceTag, 7);
    EXPECT_EQ(header->nal_unit_type, -1);
    const uint8_t byte = 0x67;
    rvcCBsReader reader(&byte, 1, nullptr);
    ASSERT_EQ(header->Process(&reader), 0);
    // Set by hand, since parsing is not what gives it this value. Finding 5 in the SPS parser
    // later proves that the field is copied along with the header.
    header->headerAux = 5;
    r = 1;
    // The new parser's tag comes from the argument, 9, and not from the header's own 7.
    const auto sps = rvcCNalHdrParser::CreateSpsParser(9, *header, &r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(sps, nullptr);
    EXPECT_EQ(sps->instanceTag, 9);
    EXPECT_EQ(sps->nal_ref_idc, 3);
    EXPECT_EQ(sps->nal_unit_type, 7);
    EXPECT_EQ(sps->headerAux, 5);
    // Every SPS field starts at its default.
    const rvcCSpsParser fresh;
    EXPECT_EQ(sps->IsDifferent(fresh), 1);  // the header differs
    rvcCSpsParser same;
    // Once the header fields match, IsDifferent must return 0, which shows that the difference
    // found above lay in the header alone.
    same.CopyHeader(*sps);
    EXPECT_EQ(sps->IsDifferent(same), 0);
    // The expected defaults are written out as numbers, so a changed default fails here even if
    // both objects change together.
    EXPECT_EQ(sps->profile_idc, 66);
    EXPECT_EQ(sps->log2_max_frame_num_minus4, 12);
    EXPECT_EQ(sps->gaps_in_frame_num_value_allowed_flag, 1);
    EXPECT_EQ(sps->colourRange, 1);
}

// Follows scaling lists through fall-back, coding, comparison and copying. Lists 0 to 5 are 4x4
// with 16 entries, 6 and 7 are 8x8 with 64.
TEST(Sps, ScalingListsCompareAndCopy) {
    // Matrix present, no list present: the fall-back gives H.264's defaults.
    rvcCSpsWriter s = BaseSps();
    // Only the matrix flag is set and the per-list flags stay clear, so nothing but the fall-back
    // can fill the lists.
    s.seq_scaling_matrix_present_flag = 1;
    rvcCSpsParser p;
    ASSERT_EQ(ParseSps(Emit(0x67, s), p), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, memcmp(p.scalingList.List(i), DefaultScalingList(i), rvcScalingLists::Size(i))) << i;

    // A first delta of -8 selects the default list; 8 -> 200 is written wrapped and read back.
    s.seq_scaling_list_present_flag[0] = 1;
    s.seq_scaling_list_present_flag[6] = 1;
    uint8_t jump[16];
    // Coding starts from a previous value of 8, so the first delta is 0. The next is 200 - 8 =
    // 192, which lies outside -128 to 127 and is sent as 192 - 256 = -64. The reader gets 200 back
    // from (8 - 64 + 256) mod 256.
    for (int i = 0; i < 16; ++i) jump[i] = i == 0 ? 8 : 200;
    s.scalingList.Set(0, jump);
    // A first entry of 0 gives the delta 0 - 8 = -8, the code for "use the default list". That is
    // why list 6 comes back as the default 8x8 intra matrix and not as zeros.
    uint8_t zero[64] = {};
    s.scalingList.Set(6, zero);
    rvcCSpsParser q;
    ASSERT_EQ(ParseSps(Emit(0x67, s), q), 0);
    EXPECT_EQ(0, memcmp(q.scalingList.List(0), jump, 16));
    // List 1 has no present flag, so it falls back to the list before it and picks up the coded
    // list 0, not the default.
    EXPECT_EQ(0, memcmp(q.scalingList.List(1), jump, 16));
    EXPECT_EQ(0, memcmp(q.scalingList.List(6), kDefault8x8Intra, 64));
    std::vector<uint8_t> buf(64);
    rvcCBsWriter w(buf.data(), 64, nullptr);
    // The list is written on its own here so that the raw deltas can be inspected, which the round
    // trip above cannot show.
    WriteScalingList(w, jump, 16);
    w.FlushToByte();
    rvcCBsReader r(buf.data(), 64, nullptr);
    EXPECT_EQ(r.ReadSe(), 0);
    EXPECT_EQ(r.ReadSe(), -64);  // 192 wrapped into delta_scale's range

    // Differences that shape decoding, and the ones that do not.
    rvcCSpsWriter a = BaseSps(), b = BaseSps();
    a.vui_parameters_present_flag = b.vui_parameters_present_flag = 1;
    a.vui.timing_info_present_flag = b.vui.timing_info_present_flag = 1;
    // Timing does not count as a difference, even though both records carry it with unlike values.
    a.vui.time_scale = 50;
    b.vui.time_scale = 60;
    EXPECT_EQ(a.IsDifferent(b), 0);
    a.pic_order_cnt_type = b.pic_order_cnt_type = 1;
    // The cycle length has to be at least 2 for offset index 1 to be in use; the changed entry
    // then counts as a difference.
    a.num_ref_frames_in_pic_order_cnt_cycle = b.num_ref_frames_in_pic_order_cnt_cycle = 2;
    b.offset_for_ref_frame[1] = 5;
    EXPECT_EQ(a.IsDifferent(b), 1);

    // A copy owns its lists: changing the source leaves it alone.
    rvcCSpsNal copy;
    copy.CopyFrom(q);
    // The first entry was 8, from the jump list parsed above. The copy must still show 8 after the
    // source is overwritten.
    q.scalingList.l4[0][0] = 99;
    EXPECT_EQ(copy.scalingList.l4[0][0], 8);
    EXPECT_EQ(copy.seq_parameter_set_id, 0);
}

// Covers PPS values that are refused, some only under certain profiles or syntax modes, then the
// sources of the scaling lists, and finally the link from a PPS to its SPS.
TEST(Pps, RejectedValuesAndMatrices) {
    // Shared by the whole test. The helper below always stores under id 0, so each call replaces
    // the SPS that later PPS parses will see.
    rvcCParamSetStore store;
    auto addSps = [&](int profile, bool matrices) {
        rvcCSpsWriter s = BaseSps();
        s.profile_idc = profile;
        s.seq_scaling_matrix_present_flag = matrices ? 1 : 0;
        // Only list 0 is coded. The SPS parser fills the others by fall-back, and the inheritance
        // check further down relies on that.
        if (matrices) s.seq_scaling_list_present_flag[0] = 1, s.scalingList.Set(0, kCodecIntra4x4);
        auto p = std::make_shared<rvcCSpsParser>();
        EXPECT_EQ(ParseSps(Emit(0x67, s), *p), 0);
        store.StoreSps(0, p);
    };
    // The profile belongs to the stored SPS and the mode to the PPS parser. Mode 2 lets a Main
    // profile PPS carry the tail, yet still refuses the 8x8 transform there. The QP rows sit on
    // the edges: 26 - 26 = 0 is accepted, 26 - 27 = -1 is not, and 26 + 26 = 52 is above 51.
    struct Row { const char* what; int profile; int mode; void (*edit)(rvcCPpsWriter&); uint32_t result; };
    const Row rows[] = {
        {"baseline cabac", 66, 1, [](rvcCPpsWriter& p) { p.entropy_coding_mode_flag = 1; }, 0xfd1fff6f},
        {"baseline groups 1", 66, 1, [](rvcCPpsWriter& p) { p.num_slice_groups_minus1 = 1; }, 0xfd17ff2f},
        {"baseline groups 8", 66, 1, [](rvcCPpsWriter& p) { p.num_slice_groups_minus1 = 8; }, 0xfd19ff6e},
        {"main groups 1", 77, 1, [](rvcCPpsWriter& p) { p.num_slice_groups_minus1 = 1; }, 0xfd15ff6e},
        {"refs 32", 100, 1, [](rvcCPpsWriter& p) { p.num_ref_idx_l0_default_active_minus1 = 32; }, 0xfcd3ff6d},
        {"baseline weights", 66, 1, [](rvcCPpsWriter& p) { p.weighted_pred_flag = 1; }, 0xfccbff6c},
        {"bipred 3", 100, 1, [](rvcCPpsWriter& p) { p.weighted_bipred_idc = 3; }, 0xfcc6ff6c},
        {"qp -26", 100, 1, [](rvcCPpsWriter& p) { p.pic_init_qp_minus26 = -26; }, 0},
        {"qp -27", 100, 1, [](rvcCPpsWriter& p) { p.pic_init_qp_minus26 = -27; }, 0xfcc1ff6b},
        {"qs 26", 100, 1, [](rvcCPpsWriter& p) { p.pic_init_qs_minus26 = 26; }, 0xfcbdff6b},
        {"chroma 13", 100, 1, [](rvcCPpsWriter& p) { p.chroma_qp_index_offset = 13; }, 0xfcb9ff6b},
        {"main redundant", 77, 1, [](rvcCPpsWriter& p) { p.redundant_pic_cnt_present_flag = 1; }, 0xfcb2ff6a},
        {"main tail", 77, 1, [](rvcCPpsWriter& p) { p.tailPresent = 1; }, 0xfcaaff80},
        {"main tail, mode 2", 77, 2, [](rvcCPpsWriter& p) { p.tailPresent = 1; }, 0},
        {"main 8x8, mode 2", 77, 2, [](rvcCPpsWriter& p) { p.tailPresent = 1; p.transform_8x8_mode_flag = 1; }, 0xfca6ff69},
        {"high second chroma", 100, 1, [](rvcCPpsWriter& p) { p.tailPresent = 1; p.second_chroma_qp_index_offset = 2; }, 0xfc4aff2f},
        {"main second chroma", 77, 2, [](rvcCPpsWriter& p) { p.tailPresent = 1; p.second_chroma_qp_index_offset = 2; }, 0xfc4cff6b},
        {"missing sps", 100, 1, [](rvcCPpsWriter& p) { p.seq_parameter_set_id = 3; }, 0xfd25ff7e},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The SPS must be in the store before the PPS is parsed, because the PPS rules depend on
        // the profile of the SPS it names.
        addSps(row.profile, false);
        rvcCPpsWriter p = BasePps();
        row.edit(p);
        rvcResult res = 0;
        auto parsed = ParsePps(Emit(0x68, p), store, &res, row.mode);
        EXPECT_EQ(U(res), row.result);
    }

    // Inheritance of the sequence matrices, and rule B's defaults.
    addSps(100, true);
    rvcCPpsWriter inherit = BasePps();
    // The tail is present but its matrix flag is 0, which is the case where the PPS takes over the
    // sequence matrices.
    inherit.tailPresent = 1;
    rvcResult res = 0;
    auto pi = ParsePps(Emit(0x68, inherit), store, &res);
    ASSERT_EQ(res, 0);
    // The parsed flag reads 1 although 0 was coded: inheriting raises it. The random round trip
    // below has to allow for the same change.
    EXPECT_EQ(pi->pic_scaling_matrix_present_flag, 1);
    EXPECT_EQ(0, memcmp(pi->scalingList.List(0), kCodecIntra4x4, 16));
    // List 3 was not coded in the SPS either. It starts the inter group, so it holds the default
    // inter list and not a copy of list 2.
    EXPECT_EQ(0, memcmp(pi->scalingList.List(3), kDefault4x4Inter, 16));
    // Replaces the SPS with one that has no matrices, so absent PPS lists can only fall back to
    // the defaults.
    addSps(100, false);
    rvcCPpsWriter defaults = BasePps();
    defaults.tailPresent = 1;
    defaults.pic_scaling_matrix_present_flag = 1;
    // The two 8x8 lists belong to the PPS syntax only when this transform is on, and the loop
    // below checks them as well.
    defaults.transform_8x8_mode_flag = 1;
    auto pd = ParsePps(Emit(0x68, defaults), store, &res);
    ASSERT_EQ(res, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, memcmp(pd->scalingList.List(i), DefaultScalingList(i), rvcScalingLists::Size(i))) << i;

    // The codec's own set survives writing and parsing.
    rvcCPpsWriter own = BasePps();
    rvcInitDefaultScalingLists(own);
    own.tailPresent = own.pic_scaling_matrix_present_flag = own.transform_8x8_mode_flag = 1;
    auto po = ParsePps(Emit(0x68, own), store, &res);
    ASSERT_EQ(res, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, memcmp(po->scalingList.List(i), own.scalingList.List(i), rvcScalingLists::Size(i))) << i;

    // The PPS keeps its SPS alive when the store replaces it; ResolveSps finds the new one.
    auto held = po->sps;
    // Removes the store's reference only. The PPS holds a shared pointer, so the SPS object stays
    // valid and readable through it.
    store.DropSps(0);
    EXPECT_EQ(po->sps, held);
    EXPECT_EQ(po->sps->profile_idc, 100);
    // Looking up id 0 again finds nothing. The call fails and also clears the pointer, so the PPS
    // does not go on using an SPS that the store no longer has.
    EXPECT_EQ(U(po->ResolveSps()), 0xfc37fff5u);
    EXPECT_EQ(po->sps, nullptr);
}

// Parameter sets for the slice tests: a picture of 4 by 3 = 12 macroblocks, small enough to test
// the limits of first_mb_in_slice, and a CABAC PPS. Setup runs in dependency order, since the PPS
// parse looks up the stored SPS and a slice parse looks up the stored PPS.
struct SliceEnv {
    rvcCParamSetStore store;
    std::shared_ptr<rvcCSpsParser> sps = std::make_shared<rvcCSpsParser>();
    std::shared_ptr<rvcCPpsParser> pps;
    SliceEnv(int refs, void (*editPps)(rvcCPpsWriter&) = nullptr) {
        rvcCSpsWriter s = BaseSps();
        s.max_num_ref_frames = refs;
        s.pic_width_in_mbs_minus1 = 3;
        s.pic_height_in_map_units_minus1 = 2;
        // Non-fatal checks are used in here because GoogleTest's ASSERT macros cannot be used in a
        // constructor.
        EXPECT_EQ(ParseSps(Emit(0x67, s), *sps), 0);
        store.StoreSps(0, sps);
        rvcCPpsWriter p = BasePps();
        p.entropy_coding_mode_flag = 1;
        // Applied last, so a test can override any value set above, CABAC included.
        if (editPps) editPps(p);
        rvcResult res = 0;
        pps = ParsePps(Emit(0x68, p), store, &res);
        EXPECT_EQ(res, 0);
        store.StorePps(0, pps);
    }
};

// A valid non-IDR P slice for the given environment. The writer keeps raw pointers to the SPS and
// PPS, from which it takes field widths, so the environment must outlive it. A frame_num of 3 fits
// the 4 bits available and a POC LSB of 6 fits its 6 bits.
rvcCSliceHdrWriter PSlice(const SliceEnv& env) {
    rvcCSliceHdrWriter w;
    w.SetHeader(2, 1);
    w.sps = env.sps.get();
    w.pps = env.pps.get();
    w.slice_type = 5;
    w.pic_parameter_set_id = 0;
    w.frame_num = 3;
    w.pic_order_cnt_lsb = 6;
    w.num_ref_idx_active_override_flag = 0;
    return w;
}

// Same two steps as ParseSps. The header must be copied before Process because the slice syntax
// depends on it: idr_pic_id, for instance, is present only for NAL type 5.
rvcResult ParseSlice(const std::vector<uint8_t>& nal, rvcCSliceHdrParser& out) {
    rvcCBsReader r(nal.data(), int32_t(nal.size()), nullptr);
    rvcCNalHdrParser h;
    const rvcResult res = h.Process(&r);
    if (res != 0) return res;
    out.CopyHeader(h);
    return out.Process(&r);
}

// Pairs accepted and refused values around the limits. With 12 macroblocks, first_mb_in_slice may
// be 11 but not 12. With 4-bit frame numbers, a picture number difference may be at most 16, so a
// minus-one value of 16 is refused. Slice QP is 26 plus the delta: 25 gives 51 and passes, 26
// gives 52 and -27 gives -1, and both fail.
TEST(SliceHeader, RejectedValues) {
    // The refs column becomes max_num_ref_frames in the SPS of that row's environment.
    struct Row { const char* what; int refs; void (*edit)(rvcCSliceHdrWriter&); uint32_t result; };
    const Row rows[] = {
        {"B slice", 1, [](rvcCSliceHdrWriter& s) { s.slice_type = 1; }, 0xfbfcff2f},
        {"B slice 6", 1, [](rvcCSliceHdrWriter& s) { s.slice_type = 6; }, 0xfbfcff2f},
        {"type 10", 1, [](rvcCSliceHdrWriter& s) { s.slice_type = 10; }, 0xfbffff66},
        {"I slice 7", 1, [](rvcCSliceHdrWriter& s) { s.slice_type = 7; }, 0},
        {"missing pps", 1, [](rvcCSliceHdrWriter& s) { s.pic_parameter_set_id = 4; }, 0xfbf5ff7e},
        {"first mb = size", 1, [](rvcCSliceHdrWriter& s) { s.first_mb_in_slice = 12; }, 0xfbefff67},
        {"first mb last", 1, [](rvcCSliceHdrWriter& s) { s.first_mb_in_slice = 11; }, 0},
        {"idr frame 1", 1, [](rvcCSliceHdrWriter& s) { s.SetHeader(3, 5); s.idr_pic_id = 0; s.frame_num = 1; }, 0xfbe6ff65},
        // The largest identifier needs a 16-zero code; one more is refused.
        {"idr id 65535", 1, [](rvcCSliceHdrWriter& s) { s.SetHeader(3, 5); s.slice_type = 7; s.idr_pic_id = 65535; s.frame_num = 0; }, 0},
        {"idr id 65536", 1, [](rvcCSliceHdrWriter& s) { s.SetHeader(3, 5); s.slice_type = 7; s.idr_pic_id = 65536; s.frame_num = 0; }, 0xfbe2ff64},
        // Legal: more list entries than stored references (weighted duplicates).
        {"override 2 of 1", 1, [](rvcCSliceHdrWriter& s) { s.num_ref_idx_active_override_flag = 1; s.num_ref_idx_l0_active_minus1 = 1; }, 0},
        {"override 16 of 1", 1, [](rvcCSliceHdrWriter& s) { s.num_ref_idx_active_override_flag = 1; s.num_ref_idx_l0_active_minus1 = 15; }, 0},
        {"override 17 of 1", 1, [](rvcCSliceHdrWriter& s) { s.num_ref_idx_active_override_flag = 1; s.num_ref_idx_l0_active_minus1 = 16; }, 0xfba9ff6d},
        {"override 16", 16, [](rvcCSliceHdrWriter& s) { s.num_ref_idx_active_override_flag = 1; s.num_ref_idx_l0_active_minus1 = 16; }, 0xfba9ff6d},
        {"mod then end", 1, [](rvcCSliceHdrWriter& s) { s.ref_pic_list_modification_flag_l0 = 1; s.listModification[0].modification_of_pic_nums_idc = 3; }, 0xfb2bff61},
        {"one mod", 1, [](rvcCSliceHdrWriter& s) { s.ref_pic_list_modification_flag_l0 = 1; s.listModification[1].modification_of_pic_nums_idc = 3; }, 0},
        {"mod idc 4", 1, [](rvcCSliceHdrWriter& s) { s.ref_pic_list_modification_flag_l0 = 1; s.listModification[0].modification_of_pic_nums_idc = 4; }, 0xfb2bff61},
        {"mod diff 16", 2, [](rvcCSliceHdrWriter& s) { s.ref_pic_list_modification_flag_l0 = 1; s.listModification[0].abs_diff_pic_num_minus1 = 16; s.listModification[1].modification_of_pic_nums_idc = 3; }, 0xfb20ff61},
        {"mmco 6 then 5", 2, [](rvcCSliceHdrWriter& s) { s.adaptive_ref_pic_marking_mode_flag = 1; s.markingOperation[0].memory_management_control_operation = 6; s.markingOperation[1].memory_management_control_operation = 5; }, 0xfaa2ff5f},
        {"mmco 4 twice", 2, [](rvcCSliceHdrWriter& s) { s.adaptive_ref_pic_marking_mode_flag = 1; s.markingOperation[0].memory_management_control_operation = 4; s.markingOperation[1].memory_management_control_operation = 4; }, 0xfaa2ff5f},
        {"mmco 7", 2, [](rvcCSliceHdrWriter& s) { s.adaptive_ref_pic_marking_mode_flag = 1; s.markingOperation[0].memory_management_control_operation = 7; }, 0xfabeff5f},
        {"cabac idc 3", 1, [](rvcCSliceHdrWriter& s) { s.cabac_init_idc = 3; }, 0xfb8bff5e},
        {"qp -1", 1, [](rvcCSliceHdrWriter& s) { s.slice_qp_delta = -27; }, 0xfb84ff5d},
        {"qp 51", 1, [](rvcCSliceHdrWriter& s) { s.slice_qp_delta = 25; }, 0},
        {"qp 52", 1, [](rvcCSliceHdrWriter& s) { s.slice_qp_delta = 26; }, 0xfb84ff5d},
        {"alpha 7", 1, [](rvcCSliceHdrWriter& s) { s.slice_alpha_c0_offset_div2 = 7; }, 0xfb73ff5c},
        {"deblock idc 3", 1, [](rvcCSliceHdrWriter& s) { s.disable_deblocking_filter_idc = 3; }, 0xfb73ff5c},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Built for each row and declared before the writer and parser, which both refer to it.
        SliceEnv env(row.refs);
        rvcCSliceHdrWriter w = PSlice(env);
        row.edit(w);
        rvcCSliceHdrParser p(0, &env.store);
        // The header byte is built from the record because some edits turn the slice into an IDR:
        // the base slice gives 0x41 and those give 0x65.
        EXPECT_EQ(U(ParseSlice(Emit(uint8_t(w.nal_ref_idc << 5 | w.nal_unit_type), w), p)), row.result);
    }
    // A PPS default of 16 references needs the override.
    SliceEnv env16(16, [](rvcCPpsWriter& p) { p.num_ref_idx_l0_default_active_minus1 = 16; });
    // A minus-one value of 16 means 17 entries. The PPS parser lets it through, so the slice
    // parser has to refuse it when no override supplies a smaller count. The code differs from the
    // one for an override that is itself too large.
    rvcCSliceHdrWriter w = PSlice(env16);
    rvcCSliceHdrParser p(0, &env16.store);
    EXPECT_EQ(U(ParseSlice(Emit(0x41, w), p)), 0xfbb0ff6du);
    // A luma offset of 128.
    SliceEnv envW(2, [](rvcCPpsWriter& p) { p.weighted_pred_flag = 1; });
    rvcCSliceHdrWriter ww = PSlice(envW);
    // The offset is coded only when this flag is set, and weighted prediction in the PPS is what
    // puts the table into the slice at all. The largest legal offset is 127.
    ww.luma_weight_l0_flag[0] = 1;
    ww.luma_offset_l0[0] = 128;
    rvcCSliceHdrParser pw(0, &envW.store);
    EXPECT_EQ(U(ParseSlice(Emit(0x41, ww), pw)), 0xfaf8ff60u);
}

// Covers the defaults of new slice writers and parsers, a full IDR round trip, and what happens to
// the parameter set pointers when a lookup fails.
TEST(SliceHeader, FactoriesAndParameterSetLookups) {
    SliceEnv env(1);
    rvcResult r = 1;
    const auto writer = rvcCSliceHdrWriter::Create(&r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(writer, nullptr);
    // New slice writers and parsers start with an IDR header, 3 and 5.
    EXPECT_EQ(writer->nal_ref_idc, 3);
    EXPECT_EQ(writer->nal_unit_type, 5);
    EXPECT_EQ(writer->GetSps(), nullptr);
    EXPECT_EQ(writer->GetPps(), nullptr);
    std::vector<uint8_t> buf(64);
    rvcCBsWriter bw(buf.data(), uint32_t(buf.size()), nullptr);
    EXPECT_EQ(U(writer->Process(nullptr)), 0xfdf8ffbfu);
    EXPECT_EQ(U(writer->Process(&bw)), 0xfdf6fff5u);  // nothing to take the field sizes from
    // The failed call wrote nothing, so the check for an SPS and PPS comes before the first bit.
    EXPECT_EQ(bw.BitPosition(), 0);

    r = 1;
    const auto parser = rvcCSliceHdrParser::Create(4, &env.store, &r);
    ASSERT_EQ(r, 0);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->instanceTag, 4);
    EXPECT_EQ(parser->nal_ref_idc, 3);
    EXPECT_EQ(parser->nal_unit_type, 5);
    EXPECT_EQ(parser->sps, nullptr);
    EXPECT_EQ(parser->pps, nullptr);
    EXPECT_EQ(U(parser->Process(nullptr)), 0xfc07ffbfu);

    // An IDR I slice written by the made writer reads back field for field.
    *writer = PSlice(env);
    // Has to follow the assignment from PSlice, which carries the header of a non-IDR slice, 2 and
    // 1. An IDR also needs frame_num 0, as any other value is refused.
    writer->SetHeader(3, 5);
    writer->slice_type = 7;
    writer->frame_num = 0;
    writer->idr_pic_id = 9;
    writer->num_ref_idx_active_override_flag = 1;  // not carried by I slices: the parser keeps its default
    writer->long_term_reference_flag = 1;
    writer->slice_qp_delta = -4;
    const auto idr = Emit(0x65, *writer);
    // The same parser has just failed on a null reader, so this also shows that it remains usable
    // after a failure.
    ASSERT_EQ(ParseSlice(idr, *parser), 0);
    EXPECT_EQ(syntax_test::SliceFields(*parser), syntax_test::SliceFields(*writer));
    // 26 + 0 from the PPS - 4 from the slice.
    EXPECT_EQ(parser->sliceQp, 22);
    // Compares pointers: the parser refers to the stored object itself and not to a copy of it.
    EXPECT_EQ(parser->sps, env.sps);
    EXPECT_EQ(parser->ActivateParameterSets(), 0);

    // The SPS dropped from the store: the same slice names a PPS whose SPS is gone.
    env.store.DropSps(0);
    // The PPS is still in the store, but it is of no use without its SPS. Both pointers are
    // cleared together, so the parser never keeps half of a pair.
    EXPECT_EQ(U(parser->ActivateParameterSets()), 0xfb49fff5u);
    EXPECT_EQ(parser->sps, nullptr);
    EXPECT_EQ(parser->pps, nullptr);
    // The result pointer is optional for this factory.
    const auto again = rvcCSliceHdrParser::Create(0, &env.store, nullptr);
    ASSERT_NE(again, nullptr);
    // A new parser reports this with the same code as a PPS id that does not exist.
    EXPECT_EQ(U(ParseSlice(idr, *again)), 0xfbf5ff7eu);
    EXPECT_EQ(again->sps, nullptr);
    EXPECT_EQ(again->pps, nullptr);
}

// Every NAL unit cut at every byte: a result, no read outside the (exact-size) copy.
TEST(Headers, TruncatedUnitsFailSafely) {
    // Weighted prediction is switched on so that the slice contains a weight table, which gives
    // the cuts more syntax to fall into.
    SliceEnv env(4, [](rvcCPpsWriter& p) { p.weighted_pred_flag = 1; });
    rvcCSpsWriter s = BaseSps();
    // The optional VUI fields are filled in for the same reason, with non-zero timing values
    // because zero is refused.
    s.vui_parameters_present_flag = 1;
    s.vui.timing_info_present_flag = 1;
    s.vui.num_units_in_tick = 1;
    s.vui.time_scale = 50;
    s.vui.bitstream_restriction_flag = 1;
    rvcCSliceHdrWriter w = PSlice(env);
    w.num_ref_idx_active_override_flag = 1;
    // Three active entries, matching the three luma weight flags set below.
    w.num_ref_idx_l0_active_minus1 = 2;
    w.luma_weight_l0_flag = {1, 1, 1};
    w.adaptive_ref_pic_marking_mode_flag = 1;
    w.markingOperation[0].memory_management_control_operation = 1;
    const std::vector<uint8_t> sliceNal = Emit(0x41, w), spsNal = Emit(0x67, s);
    for (size_t cut = 0; cut < sliceNal.size(); ++cut) {
        std::vector<uint8_t> part(sliceNal.begin(), sliceNal.begin() + cut);
        // Asks for storage no larger than the cut, so that a memory checker can notice a read even
        // one byte past the end.
        part.shrink_to_fit();
        rvcCSliceHdrParser p(0, &env.store);
        const rvcResult res = ParseSlice(part, p);
        // The cut that loses only the last byte is left out, since that byte may hold nothing but
        // trailing bits and the parse may then succeed.
        if (cut + 1 < sliceNal.size()) {
            EXPECT_NE(res, 0) << cut;
        }
    }
    for (size_t cut = 0; cut < spsNal.size(); ++cut) {
        std::vector<uint8_t> part(spsNal.begin(), spsNal.begin() + cut);
        part.shrink_to_fit();
        rvcCSpsParser p;
        const rvcResult res = ParseSps(part, p);
        if (cut + 1 < spsNal.size()) {
            EXPECT_NE(res, 0) << cut;
        }
        const auto sizer = rvcCSpsSizeParser::Create(nullptr);
        const rvcCSpsSizeParser::SizeInfo* info = nullptr;
        const rvcResult sized = sizer->GetSize(part.data(), int32_t(part.size()), &info);
        // From one byte upwards both paths must give the same code. With nothing left, data() may
        // be null and the size parser may fail in its own way, so only the failure itself is
        // required.
        if (cut > 0) {
            EXPECT_EQ(sized, res) << cut;
        } else {
            EXPECT_NE(sized, 0);
        }
    }
}

// Random valid records of the three profiles, written, parsed back, and read by ffmpeg.
TEST(Headers, RandomRecordsRoundTripAndTraceCleanly) {
    // The fixed seed makes each run produce the same records. Adding, removing or reordering a
    // pick call changes the values drawn after it.
    std::mt19937 rng(5);
    // Both ends are included, and hi must not be below lo. The modulo is used on the raw generator
    // output, which the C++ standard fixes, whereas the results of the library's distributions may
    // vary between implementations.
    auto pick = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
    std::vector<uint8_t> stream;
    // Kept in step with the stream: each round adds one SPS, one PPS and one slice to both, so
    // entry i describes unit i.
    std::vector<syntax_test::FieldMap> expected;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const int profiles[] = {66, 77, 100};
        rvcCSpsWriter s;
        s.SetHeader(3, 7);
        // The 30 rounds go through the three profiles in turn, ten each.
        s.profile_idc = profiles[round % 3];
        s.level_idc = 40;
        s.seq_parameter_set_id = pick(0, 31);
        s.log2_max_frame_num_minus4 = pick(0, 12);
        s.pic_order_cnt_type = pick(0, 2);
        s.log2_max_pic_order_cnt_lsb_minus4 = pick(0, 12);
        if (s.pic_order_cnt_type == 1) {
            s.delta_pic_order_always_zero_flag = pick(0, 1);
            s.offset_for_non_ref_pic = pick(-1000, 1000);
            s.offset_for_top_to_bottom_field = pick(-1000, 1000);
            s.num_ref_frames_in_pic_order_cnt_cycle = pick(0, 5);
            // Five offsets are drawn but only the first num_ref_frames_in_pic_order_cnt_cycle are
            // coded. The IsDifferent check below therefore also shows that entries past the cycle
            // are ignored.
            for (int i = 0; i < 5; ++i) s.offset_for_ref_frame[i] = pick(-100000, 100000);
        }
        s.max_num_ref_frames = pick(1, 16);
        s.gaps_in_frame_num_value_allowed_flag = pick(0, 1);
        // The largest case is 131 x 81 macroblocks with 16 references, or 169,776, well under the
        // 696,320 bound, so no drawn size is refused.
        s.pic_width_in_mbs_minus1 = pick(0, 130);
        s.pic_height_in_map_units_minus1 = pick(0, 80);
        s.direct_8x8_inference_flag = 1;
        if (s.profile_idc == 100 && pick(0, 1)) {
            s.seq_scaling_matrix_present_flag = 1;
            // Must run upwards, because an absent list may copy list i - 1, which has to hold its
            // final values by then.
            for (int i = 0; i < 8; ++i) {
                s.seq_scaling_list_present_flag[i] = pick(0, 1);
                uint8_t l[64];
                // Zero is left out because it has a special meaning in the coding: as a first
                // entry it selects the default list, and later on it repeats the previous value to
                // the end.
                for (auto& v : l) v = uint8_t(pick(1, 255));
                s.scalingList.Set(i, l);
                // An absent list holds what the fall-back gives.
                if (!s.seq_scaling_list_present_flag[i])
                    s.scalingList.Set(i, (i == 0 || i == 3 || i >= 6) ? DefaultScalingList(i) : s.scalingList.List(i - 1));
            }
        }
        if (s.pic_order_cnt_type != 0) s.log2_max_pic_order_cnt_lsb_minus4 = 12;  // not carried: the default
        s.vui_parameters_present_flag = pick(0, 1);
        if (s.vui_parameters_present_flag) {
            s.vui.aspect_ratio_info_present_flag = 1;
            // Stops at 16 to stay within the predefined ratios; 255 would need an explicit sample
            // width and height too.
            s.vui.aspect_ratio_idc = pick(0, 16);
            s.vui.video_signal_type_present_flag = 1;
            s.vui.video_full_range_flag = pick(0, 1);
            s.vui.timing_info_present_flag = 1;
            // Starts at 1, as a zero tick count is refused.
            s.vui.num_units_in_tick = uint32_t(pick(1, 1000));
            s.vui.time_scale = uint32_t(pick(1, 100000));
            s.vui.bitstream_restriction_flag = 1;
            // Must not be lower than the number of reference frames.
            s.vui.max_dec_frame_buffering = s.max_num_ref_frames;
        }
        const auto spsNal = Emit(0x67, s);
        auto sps = std::make_shared<rvcCSpsParser>();
        ASSERT_EQ(ParseSps(spsNal, *sps), 0);
        auto want = syntax_test::SpsFields(s);
        EXPECT_EQ(syntax_test::SpsFields(*sps), want);
        // The decoder's own comparison is checked next to the field maps, which list the values
        // one by one.
        EXPECT_EQ(sps->IsDifferent(s), 0);

        rvcCParamSetStore store;
        // Stored under the random id just parsed; the PPS below names the same id.
        store.StoreSps(sps->seq_parameter_set_id, sps);
        rvcCPpsWriter p;
        p.SetHeader(3, 8);
        p.pic_parameter_set_id = pick(0, 255);
        p.seq_parameter_set_id = s.seq_parameter_set_id;
        // Baseline allows neither CABAC nor weighted prediction, so both stay 0 for profile 66.
        p.entropy_coding_mode_flag = s.profile_idc == 66 ? 0 : pick(0, 1);
        p.num_ref_idx_l0_default_active_minus1 = pick(0, s.max_num_ref_frames - 1);
        p.weighted_pred_flag = s.profile_idc == 66 ? 0 : pick(0, 1);
        p.pic_init_qp_minus26 = pick(-26, 25);
        // Both offsets get the same value, since the parser refuses a second offset that differs
        // from the first.
        p.chroma_qp_index_offset = p.second_chroma_qp_index_offset = pick(-12, 12);
        p.deblocking_filter_control_present_flag = pick(0, 1);
        p.constrained_intra_pred_flag = pick(0, 1);
        if (s.profile_idc == 100 && pick(0, 1)) {
            p.tailPresent = 1;
            p.transform_8x8_mode_flag = pick(0, 1);
            p.pic_scaling_matrix_present_flag = pick(0, 1);
            if (p.pic_scaling_matrix_present_flag) rvcInitDefaultScalingLists(p);
            // Lists 6 and 7 are not coded without the 8x8 transform, so their flags must be 0 for
            // the records to match.
            if (!p.transform_8x8_mode_flag) p.pic_scaling_list_present_flag[6] = p.pic_scaling_list_present_flag[7] = 0;
        }
        rvcResult res = 0;
        const auto ppsNal = Emit(0x68, p);
        auto pps = ParsePps(ppsNal, store, &res);
        ASSERT_EQ(res, 0);
        store.StorePps(pps->pic_parameter_set_id, pps);
        // The one case where the parsed PPS differs from what was written: a tail without its own
        // matrices over an SPS that has some, where the parser sets the flag to 1.
        const bool inherits = !p.pic_scaling_matrix_present_flag && p.tailPresent && s.seq_scaling_matrix_present_flag;
        auto ppsWant = syntax_test::PpsFields(p);
        if (inherits) ppsWant["pic_scaling_matrix_present_flag"] = 1;
        EXPECT_EQ(syntax_test::PpsFields(*pps), ppsWant);

        rvcCSliceHdrWriter w;
        // Every fourth round, 8 of the 30, codes an IDR slice.
        const bool idr = round % 4 == 0;
        w.SetHeader(idr ? 3 : pick(0, 2), idr ? 5 : 1);
        w.sps = sps.get();
        w.pps = pps.get();
        w.first_mb_in_slice = pick(0, sps->WidthInMbs() * sps->HeightInMbs() - 1);
        w.slice_type = idr ? 7 : (pick(0, 1) ? 0 : 2) + 5 * pick(0, 1);
        w.pic_parameter_set_id = pps->pic_parameter_set_id;
        // The bound follows the coded width: a minus4 value of 0 gives 4 bits and a maximum of 15.
        w.frame_num = idr ? 0 : pick(0, (1 << (s.log2_max_frame_num_minus4 + 4)) - 1);
        w.idr_pic_id = pick(0, 65535);
        w.pic_order_cnt_lsb = pick(0, (1 << (s.log2_max_pic_order_cnt_lsb_minus4 + 4)) - 1);
        w.delta_pic_order_cnt[0] = pick(-5000, 5000);
        w.num_ref_idx_active_override_flag = pick(0, 1);
        // Without the override the parser takes the count from the PPS, so the record has to hold
        // that same default.
        w.num_ref_idx_l0_active_minus1 = w.num_ref_idx_active_override_flag ? pick(0, s.max_num_ref_frames - 1)
                                                                            : p.num_ref_idx_l0_default_active_minus1;
        if (pick(0, 1)) {
            w.ref_pic_list_modification_flag_l0 = 1;
            // At most as many operations as active entries. The end marker, 3, goes after them at
            // index n, which can be 16.
            const int n = pick(1, w.num_ref_idx_l0_active_minus1 + 1);
            for (int i = 0; i < n; ++i) {
                w.listModification[i].modification_of_pic_nums_idc = pick(0, 2);
                w.listModification[i].long_term_pic_num = pick(0, 3);
                // Remains below the frame number range; with 4 bits, 15 is the last legal value.
                w.listModification[i].abs_diff_pic_num_minus1 = pick(0, (1 << (s.log2_max_frame_num_minus4 + 4)) - 1);
            }
            w.listModification[n] = w.listModification[n - 1];
            w.listModification[n].modification_of_pic_nums_idc = 3;
        }
        w.luma_log2_weight_denom = pick(0, 7);
        w.chroma_log2_weight_denom = pick(0, 7);
        // Fills 16 entries whatever the active count, while the slice codes only the active ones.
        for (int i = 0; i < 16; ++i) {
            w.luma_weight_l0_flag[i] = pick(0, 1);
            if (w.luma_weight_l0_flag[i]) w.luma_weight_l0[i] = pick(-128, 127), w.luma_offset_l0[i] = pick(-128, 127);
            w.chroma_weight_l0_flag[i] = pick(0, 1);
            // The flag is part of the loop condition, so entries without it skip both chroma
            // planes and keep their defaults.
            for (int c = 0; c < 2 && w.chroma_weight_l0_flag[i]; ++c)
                w.chroma_weight_l0[c][i] = pick(-128, 127), w.chroma_offset_l0[c][i] = pick(-128, 127);
        }
        // IDR slices use a different marking syntax, so these operations apply to the others only.
        if (!idr && pick(0, 1)) {
            w.adaptive_ref_pic_marking_mode_flag = 1;
            const int ops[] = {1, 2, 3, 6, 4};
            int n = pick(1, 4);
            for (int i = 0; i < n; ++i) {
                auto& m = w.markingOperation[i];
                if (i) m = w.markingOperation[i - 1];
                // The operations are taken in the order of the table, each at most once, which
                // avoids the repeats that the parser refuses.
                m.memory_management_control_operation = ops[i];
                if (ops[i] == 1 || ops[i] == 3) m.difference_of_pic_nums_minus1 = pick(0, 50);
                if (ops[i] == 2) m.long_term_pic_num = pick(0, 5);
                if (ops[i] == 3 || ops[i] == 6) m.long_term_frame_idx = pick(0, 5);
                if (ops[i] == 4) m.max_long_term_frame_idx_plus1 = pick(0, 5);
            }
            w.markingOperation[n] = w.markingOperation[n - 1];
            // Operation 0 ends the list.
            w.markingOperation[n].memory_management_control_operation = 0;
        }
        w.cabac_init_idc = pick(0, 2);
        // Keeps the sum within 0 to 51. With a pic_init_qp_minus26 of 10, the delta runs from -36
        // to 15, giving 26 + 10 - 36 = 0 up to 26 + 10 + 15 = 51.
        w.slice_qp_delta = pick(-26 - p.pic_init_qp_minus26, 25 - p.pic_init_qp_minus26);
        w.disable_deblocking_filter_idc = pick(0, 2);
        w.slice_alpha_c0_offset_div2 = pick(-6, 6);
        w.slice_beta_offset_div2 = pick(-6, 6);
        const auto sliceNal = Emit(uint8_t(w.nal_ref_idc << 5 | w.nal_unit_type), w);
        rvcCSliceHdrParser parsed(0, &store);
        rvcCBsReader r(sliceNal.data(), int32_t(sliceNal.size()), nullptr);
        rvcCNalHdrParser h;
        ASSERT_EQ(h.Process(&r), 0);
        parsed.CopyHeader(h);
        ASSERT_EQ(parsed.Process(&r), 0);
        // Fields the syntax carries come back; the trace comparison below covers every one of them.
        EXPECT_EQ(parsed.first_mb_in_slice, w.first_mb_in_slice);
        EXPECT_EQ(parsed.frame_num, w.frame_num);
        EXPECT_EQ(parsed.slice_qp_delta, w.slice_qp_delta);
        // The QP is derived from three parts, so this checks that the parser used the PPS it
        // looked up and not just the slice's own delta.
        EXPECT_EQ(parsed.sliceQp, 26 + p.pic_init_qp_minus26 + w.slice_qp_delta);
        // Puts the three units into byte-stream form for ffmpeg. They must go in the order SPS,
        // PPS, slice, because each needs the one before it and the expected maps are added in the
        // same order.
        for (const auto* nal : {&spsNal, &ppsNal, &sliceNal}) {
            uint8_t out[8192];
            uint32_t len = 0;
            ASSERT_EQ(ns_base::PackSingleNal(out, sizeof out, nal->data(), &len, int32_t(nal->size())), 0);
            stream.insert(stream.end(), out, out + len);
        }
        expected.push_back(syntax_test::SpsFields(*sps));
        expected.push_back(syntax_test::PpsFields(p));  // the coded flag, before inheritance
        // Taken from the parsed slice, so the ffmpeg comparison checks the parser as well as the
        // writer.
        expected.push_back(syntax_test::SliceFields(parsed));
    }

    // ffmpeg reads every unit we wrote with the same values.
    test_support::temp_dir dir;
    const std::string path = dir.path() + "/written.264";
    test_support::write_file(path, stream);
    test_support::run_options quiet;
    // The trace_headers filter prints through ffmpeg's log, which goes to stderr, so that is the
    // stream to capture.
    quiet.capture_err = true;
    // Stream copy with a bitstream filter means that ffmpeg parses the headers but decodes no
    // pictures, so the slices need no macroblock data.
    const auto trace = test_support::run_program({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-f", "h264", "-i",
                                                  path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                                                 quiet);
    const auto units = syntax_test::HeaderUnits(trace.err);
    // Fatal, because the loop below indexes both lists together. The start of the log is shown to
    // help find where ffmpeg stopped.
    ASSERT_EQ(units.size(), expected.size()) << trace.err.substr(0, 4000);
    for (size_t i = 0; i < units.size(); ++i)
        syntax_test::ExpectFieldsEqual(units[i], expected[i], "written unit " + std::to_string(i));
}

}  // namespace
