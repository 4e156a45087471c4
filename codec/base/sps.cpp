/*
 * Parses, compares, copies and writes the H.264 sequence parameter set, and offers a small parser
 * that returns just the picture size and profile. A parse reads the fields in bitstream order,
 * refuses what is not progressive 4:2:0 8-bit video in profile 66, 77 or 100, and ends by deriving
 * the display shape from cropping and VUI. The reader's failure state is looked at once, when the
 * body is done. The writer follows the same field order, so the two must change together. The size
 * parser owns its reader and parsers and reuses them on each call.
 */
#include "codec/base/sps.h"

#include <new>

#include <cstdlib>
#include <numeric>

namespace ns_avc {

using ns_base::rvcCode;
using ns_util::rvcResult;

namespace {

// Largest frame the decoder accepts: H.264's largest MaxFS and frame side.
constexpr int64_t kMaxFrameMbs = 139264;
// floor(sqrt(8 * 139264)) = 1055, the longest side H.264 allows for that frame size.
constexpr int64_t kMaxSideMbs = 1055;
// Largest decoded picture buffer in macroblocks (MaxDpbMbs of levels 6 to 6.2).
constexpr int64_t kMaxDpbMbs = 696320;

struct SarEntry {
    int32_t w, h;
};
// Indexed by aspect_ratio_idc. Entry 0 means unspecified, and DeriveShape then falls back to
// square samples.
constexpr SarEntry kSarTable[17] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                    {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                    {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

}  // namespace

// Offsets count units of two luma samples, as 4:2:0 requires, so they are doubled. Nothing is
// checked here; ParseBody has refused offsets that leave no picture.
int32_t rvcCSpsNal::CroppedWidth() const {
    const int64_t w = int64_t(WidthInMbs()) * 16 -
                      (frame_cropping_flag ? 2 * (int64_t(frame_crop_left_offset) + frame_crop_right_offset) : 0);
    return static_cast<int32_t>(w);
}

// 68 macroblock rows give 1088 lines, and a bottom offset of 4 brings that to 1080. The factor 2
// holds for frame-only streams, the kind ParseBody accepts.
int32_t rvcCSpsNal::CroppedHeight() const {
    const int64_t h = int64_t(HeightInMbs()) * 16 -
                      (frame_cropping_flag ? 2 * (int64_t(frame_crop_top_offset) + frame_crop_bottom_offset) : 0);
    return static_cast<int32_t>(h);
}

// Returns 1 on the first difference and 0 when the records match. The contents of vui and the
// derived shape values are left out, so records that differ only there count as equal.
int32_t rvcCSpsNal::IsDifferent(const rvcCSpsNal& o) const {
    if (forbidden_zero_bit != o.forbidden_zero_bit || nal_ref_idc != o.nal_ref_idc ||
        nal_unit_type != o.nal_unit_type || headerAux != o.headerAux)
        return 1;
    if (profile_idc != o.profile_idc || constraint_set0_flag != o.constraint_set0_flag ||
        constraint_set1_flag != o.constraint_set1_flag || constraint_set2_flag != o.constraint_set2_flag ||
        constraint_set3_flag != o.constraint_set3_flag || constraint_set4_flag != o.constraint_set4_flag ||
        reserved_zero_3bits != o.reserved_zero_3bits || level_idc != o.level_idc ||
        seq_parameter_set_id != o.seq_parameter_set_id || chroma_format_idc != o.chroma_format_idc ||
        bit_depth_luma_minus8 != o.bit_depth_luma_minus8 || bit_depth_chroma_minus8 != o.bit_depth_chroma_minus8 ||
        qpprime_y_zero_transform_bypass_flag != o.qpprime_y_zero_transform_bypass_flag ||
        seq_scaling_matrix_present_flag != o.seq_scaling_matrix_present_flag)
        return 1;
    // The lists matter only when the stream sent them; without the flag they may be left from an
    // earlier parse. The flags are known to be equal here, so testing one side is enough.
    if (seq_scaling_matrix_present_flag &&
        (seq_scaling_list_present_flag != o.seq_scaling_list_present_flag || !(scalingList == o.scalingList)))
        return 1;
    if (log2_max_frame_num_minus4 != o.log2_max_frame_num_minus4 || pic_order_cnt_type != o.pic_order_cnt_type ||
        log2_max_pic_order_cnt_lsb_minus4 != o.log2_max_pic_order_cnt_lsb_minus4)
        return 1;
    // The cycle fields are read for type 1 alone; for other types they may be stale.
    if (pic_order_cnt_type == 1) {
        if (delta_pic_order_always_zero_flag != o.delta_pic_order_always_zero_flag ||
            offset_for_non_ref_pic != o.offset_for_non_ref_pic ||
            offset_for_top_to_bottom_field != o.offset_for_top_to_bottom_field ||
            num_ref_frames_in_pic_order_cnt_cycle != o.num_ref_frames_in_pic_order_cnt_cycle)
            return 1;
        for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle && i < 255; ++i)
            if (offset_for_ref_frame[i] != o.offset_for_ref_frame[i]) return 1;
    }
    if (max_num_ref_frames != o.max_num_ref_frames ||
        gaps_in_frame_num_value_allowed_flag != o.gaps_in_frame_num_value_allowed_flag ||
        pic_width_in_mbs_minus1 != o.pic_width_in_mbs_minus1 ||
        pic_height_in_map_units_minus1 != o.pic_height_in_map_units_minus1 ||
        frame_mbs_only_flag != o.frame_mbs_only_flag || direct_8x8_inference_flag != o.direct_8x8_inference_flag ||
        frame_cropping_flag != o.frame_cropping_flag || frame_crop_left_offset != o.frame_crop_left_offset ||
        frame_crop_right_offset != o.frame_crop_right_offset || frame_crop_top_offset != o.frame_crop_top_offset ||
        frame_crop_bottom_offset != o.frame_crop_bottom_offset ||
        vui_parameters_present_flag != o.vui_parameters_present_flag)
        return 1;
    return 0;
}

// Takes over the other record except for the target's own NAL header, aspect values and colour
// range. These are set aside first because the assignment replaces the whole record.
void rvcCSpsNal::CopyFrom(const rvcCSpsNal& o) {
    rvcCNalUnitHeader header;
    header.CopyHeader(*this);
    const int32_t sw = sarWidth, sh = sarHeight, dw = displayAspectWidth, dh = displayAspectHeight, cr = colourRange;
    static_cast<rvcCSpsNal&>(*this) = o;
    CopyHeader(header);
    sarWidth = sw, sarHeight = sh, displayAspectWidth = dw, displayAspectHeight = dh, colourRange = cr;
}

// The new parser starts with the NAL header already read, since Process begins after it. Null on a
// failed allocation; result is optional.
std::unique_ptr<rvcCSpsParser> rvcCNalHdrParser::CreateSpsParser(int32_t instanceTag, const rvcCNalHdrParser& header,
                                                                 rvcResult* result) {
    std::unique_ptr<rvcCSpsParser> p(new (std::nothrow) rvcCSpsParser(instanceTag));
    if (p) p->CopyHeader(header);
    if (result) *result = p ? 0 : rvcCode(0xff78ffee);
    return p;
}

// A specific error wins over the general read failure. After an error the record may be partly
// filled and should not be used.
rvcResult rvcCSpsParser::Process(rvcCBsReader* reader) {
    if (!reader) return rvcCode(0xff77ffbf);
    const rvcResult res = ParseBody(*reader);
    if (res != 0) return res;
    if (reader->Failed()) return rvcCode(0xff6eff80);  // cut short or a code beyond reach
    return 0;
}

rvcResult rvcCSpsParser::ParseBody(rvcCBsReader& r) {
    profile_idc = static_cast<int32_t>(r.ReadBits(8));
    if (profile_idc != 66 && profile_idc != 77 && profile_idc != 100) return rvcCode(0xff71ff30);
    constraint_set0_flag = int32_t(r.ReadBit());
    constraint_set1_flag = int32_t(r.ReadBit());
    constraint_set2_flag = int32_t(r.ReadBit());
    constraint_set3_flag = int32_t(r.ReadBit());
    constraint_set4_flag = int32_t(r.ReadBit());
    reserved_zero_3bits = int32_t(r.ReadBits(3));
    level_idc = int32_t(r.ReadBits(8));
    // level_idc is ten times the level, so 62 is level 6.2.
    if (level_idc > 62) return rvcCode(0xff62ff7a);
    uint32_t v = r.ReadUe();
    seq_parameter_set_id = int32_t(v);
    if (v > 31) return rvcCode(0xff5eff79);
    // Profiles 66 and 77 do not send these fields; the syntax then implies 4:2:0, 8 bits and no
    // matrices. Setting them here also clears what an earlier parse left.
    chroma_format_idc = 1;
    bit_depth_luma_minus8 = bit_depth_chroma_minus8 = 0;
    qpprime_y_zero_transform_bypass_flag = 0;
    seq_scaling_matrix_present_flag = 0;
    if (profile_idc == 100) {
        v = r.ReadUe();
        chroma_format_idc = int32_t(v);
        // Three refusals: above 3 is no legal value, 2 and 3 are legal but not handled, and 0
        // (monochrome) has a code of its own. Past them chroma_format_idc is 1.
        if (v > 3) return rvcCode(0xff53ff78);
        if (v > 1) return rvcCode(0xff51ff78);
        if (v != 1) return rvcCode(0xff4fff2f);
        const uint32_t bl = r.ReadUe(), bc = r.ReadUe();
        bit_depth_luma_minus8 = int32_t(bl);
        bit_depth_chroma_minus8 = int32_t(bc);
        if (bl > 6 || bc > 6) return rvcCode(0xff4aff76);
        // Depths up to 6 are legal syntax, but only 8-bit samples go on.
        if (bl != 0 || bc != 0) return rvcCode(0xff48ff76);
        qpprime_y_zero_transform_bypass_flag = int32_t(r.ReadBit());
        if (qpprime_y_zero_transform_bypass_flag) return rvcCode(0xff44ff77);
        seq_scaling_matrix_present_flag = int32_t(r.ReadBit());
        if (seq_scaling_matrix_present_flag) {
            const rvcResult res = ParseScalingLists(r);
            if (res != 0) return res;
        }
    }
    v = r.ReadUe();
    log2_max_frame_num_minus4 = int32_t(v);
    // Keeps the width of frame_num in slice headers between 4 and 16 bits.
    if (v > 12) return rvcCode(0xff11ff75);
    v = r.ReadUe();
    pic_order_cnt_type = int32_t(v);
    if (v > 2) return rvcCode(0xfef0ff72);
    if (pic_order_cnt_type == 0) {
        v = r.ReadUe();
        log2_max_pic_order_cnt_lsb_minus4 = int32_t(v);
        if (v > 12) return rvcCode(0xff0aff74);
    } else if (pic_order_cnt_type == 1) {
        delta_pic_order_always_zero_flag = int32_t(r.ReadBit());
        // These offsets span almost the full 32 bits, hence the long reads; INT32_MIN is just
        // outside the legal range.
        offset_for_non_ref_pic = r.ReadSeLong();
        if (offset_for_non_ref_pic == INT32_MIN) return rvcCode(0xff02ff63);
        offset_for_top_to_bottom_field = r.ReadSeLong();
        if (offset_for_top_to_bottom_field == INT32_MIN) return rvcCode(0xfefeff63);
        v = r.ReadUe();
        num_ref_frames_in_pic_order_cnt_cycle = int32_t(v);
        // Checked before the loop, which stores v entries in offset_for_ref_frame.
        if (v > 255) return rvcCode(0xfefaff73);
        for (uint32_t i = 0; i < v; ++i) {
            offset_for_ref_frame[i] = r.ReadSeLong();
            if (offset_for_ref_frame[i] == INT32_MIN) return rvcCode(0xfef4ff63);
        }
    }
    v = r.ReadUe();
    max_num_ref_frames = int32_t(v);
    if (v > 16) return rvcCode(0xfeecff71);
    gaps_in_frame_num_value_allowed_flag = int32_t(r.ReadBit());
    const uint32_t w = r.ReadUe(), h = r.ReadUe();
    pic_width_in_mbs_minus1 = int32_t(w);
    pic_height_in_map_units_minus1 = int32_t(h);
    // The reference frames must fit the largest picture buffer; the frame
    // size alone also bounds every buffer, whatever the reference count
    // (0 included).
    if (int64_t(w) + 1 > kMaxSideMbs || int64_t(h) + 1 > kMaxSideMbs) return rvcCode(0xfee6ff71);
    const int64_t frameMbs = (int64_t(w) + 1) * (int64_t(h) + 1);
    // 120 by 68 macroblocks make 8160, and 16 reference frames make 130560, well below 696320; a
    // frame of the full 139264 may have at most 5.
    if (frameMbs > kMaxFrameMbs || frameMbs * max_num_ref_frames > kMaxDpbMbs) return rvcCode(0xfee6ff71);
    frame_mbs_only_flag = int32_t(r.ReadBit());
    // Field coding is refused, so a map unit is a single macroblock row from here on.
    if (!frame_mbs_only_flag) return rvcCode(0xfee2ff2f);
    direct_8x8_inference_flag = int32_t(r.ReadBit());
    // Zeroed because IsDifferent compares the offsets even when cropping is off.
    frame_crop_left_offset = frame_crop_right_offset = frame_crop_top_offset = frame_crop_bottom_offset = 0;
    frame_cropping_flag = int32_t(r.ReadBit());
    if (frame_cropping_flag) {
        const uint32_t cl = r.ReadUe(), cr = r.ReadUe(), ct = r.ReadUe(), cb = r.ReadUe();
        frame_crop_left_offset = int32_t(cl);
        frame_crop_right_offset = int32_t(cr);
        frame_crop_top_offset = int32_t(ct);
        frame_crop_bottom_offset = int32_t(cb);
        // Offsets that leave no picture are refused.
        if (2 * (int64_t(cl) + cr) >= (int64_t(w) + 1) * 16 || 2 * (int64_t(ct) + cb) >= (int64_t(h) + 1) * 16)
            return rvcCode(0xfedeff71);
    }
    // Holds unless ParseVui finds the full-range flag set and makes it 2, so it has to be set
    // before that call.
    colourRange = 1;
    vui_parameters_present_flag = int32_t(r.ReadBit());
    if (vui_parameters_present_flag) {
        const rvcResult res = ParseVui(r);
        if (res != 0) return res;
    }
    // Has to come last: it uses the size, the cropping and the VUI.
    DeriveShape();
    return 0;
}

// Fills lists 0 to 7, the ones sent for 4:2:0, and leaves 8 to 11 alone. Runs upwards because a
// list may copy the one before it, which must be final by then.
rvcResult rvcCSpsParser::ParseScalingLists(rvcCBsReader& r) {
    for (int i = 0; i < 8; ++i) {
        seq_scaling_list_present_flag[i] = int32_t(r.ReadBit());
        if (seq_scaling_list_present_flag[i]) {
            bool useDefault = false;
            if (!ReadScalingList(r, scalingList.List(i), rvcScalingLists::Size(i), &useDefault))
                return rvcCode(0xfe9dff58);
            // ReadScalingList stored nothing in this case. The present flag stays 1, so the writer
            // later sends the table's values in full.
            if (useDefault) scalingList.Set(i, DefaultScalingList(i));
        } else if (i == 0 || i == 3 || i >= 6) {
            // The first list of each group falls back to its default and the others to their
            // neighbour: with lists 0 and 1 absent, 0 takes the intra default and 1 copies it from
            // 0.
            scalingList.Set(i, DefaultScalingList(i));
        } else {
            scalingList.Set(i, scalingList.List(i - 1));
        }
    }
    return 0;
}

rvcResult rvcCSpsParser::ParseHrd(rvcCBsReader& r, rvcHrdParams& hrd) {
    hrd = rvcHrdParams{};
    const uint32_t cnt = r.ReadUe();
    hrd.cpb_cnt_minus1 = int32_t(cnt);
    // Bounds the per-entry arrays: the loop below runs cnt + 1 times, at most 32.
    if (cnt > 31) return rvcCode(0xfde8ff5a);
    hrd.bit_rate_scale = int32_t(r.ReadBits(4));
    hrd.cpb_size_scale = int32_t(r.ReadBits(4));
    for (uint32_t i = 0; i <= cnt; ++i) {
        hrd.bit_rate_value_minus1[i] = r.ReadUeLong();
        if (hrd.bit_rate_value_minus1[i] == 0xFFFFFFFFu) return rvcCode(0xfddfff5a);
        // Rates must rise strictly and sizes must not grow: rates 1000, 2000 with sizes 500, 500
        // pass, while an equal rate, or a size of 600 after 500, fails.
        if (i > 0 && hrd.bit_rate_value_minus1[i] <= hrd.bit_rate_value_minus1[i - 1]) return rvcCode(0xfdddff5a);
        hrd.cpb_size_value_minus1[i] = r.ReadUeLong();
        if (hrd.cpb_size_value_minus1[i] == 0xFFFFFFFFu) return rvcCode(0xfddaff5a);
        if (i > 0 && hrd.cpb_size_value_minus1[i] > hrd.cpb_size_value_minus1[i - 1]) return rvcCode(0xfdd8ff5a);
        hrd.cbr_flag[i] = int32_t(r.ReadBit());
    }
    hrd.initial_cpb_removal_delay_length_minus1 = int32_t(r.ReadBits(5));
    hrd.cpb_removal_delay_length_minus1 = int32_t(r.ReadBits(5));
    hrd.dpb_output_delay_length_minus1 = int32_t(r.ReadBits(5));
    hrd.time_offset_length = int32_t(r.ReadBits(5));
    return 0;
}

// Starts from a cleared member, so a field the stream leaves out reads as its default. Uses
// chroma_format_idc and the bit depths, which must be parsed before.
rvcResult rvcCSpsParser::ParseVui(rvcCBsReader& r) {
    rvcVuiParams& u = vui;
    u = rvcVuiParams{};
    u.aspect_ratio_info_present_flag = int32_t(r.ReadBit());
    if (u.aspect_ratio_info_present_flag) {
        u.aspect_ratio_idc = int32_t(r.ReadBits(8));
        if (u.aspect_ratio_idc == 255) {
            u.sar_width = int32_t(r.ReadBits(16));
            u.sar_height = int32_t(r.ReadBits(16));
            // The ratio must be in lowest terms: 40:33 passes, 80:66 has a common divisor of 2 and
            // fails. With a 0 on either side the test is skipped and DeriveShape uses square
            // samples.
            if (u.sar_width && u.sar_height && std::gcd(u.sar_width, u.sar_height) != 1) return rvcCode(0xfe66ff5b);
        }
    }
    u.overscan_info_present_flag = int32_t(r.ReadBit());
    if (u.overscan_info_present_flag) u.overscan_appropriate_flag = int32_t(r.ReadBit());
    u.video_signal_type_present_flag = int32_t(r.ReadBit());
    if (u.video_signal_type_present_flag) {
        u.video_format = int32_t(r.ReadBits(3));
        u.video_full_range_flag = int32_t(r.ReadBit());
        colourRange = u.video_full_range_flag ? 2 : 1;
        u.colour_description_present_flag = int32_t(r.ReadBit());
        if (u.colour_description_present_flag) {
            u.colour_primaries = int32_t(r.ReadBits(8));
            u.transfer_characteristics = int32_t(r.ReadBits(8));
            u.matrix_coefficients = int32_t(r.ReadBits(8));
            // Value 0 needs 4:4:4 video of equal depths. With the 4:2:0 8-bit format that
            // ParseBody lets through, 0 is refused here and 8 passes.
            const bool sameDepth = bit_depth_luma_minus8 == bit_depth_chroma_minus8;
            if (u.matrix_coefficients == 0 && !(chroma_format_idc == 3 && sameDepth)) return rvcCode(0xfe4bff5b);
            if (u.matrix_coefficients == 8 &&
                !(sameDepth || (chroma_format_idc == 3 && bit_depth_chroma_minus8 == bit_depth_luma_minus8 + 1)))
                return rvcCode(0xfe49ff5b);
        }
    }
    u.chroma_loc_info_present_flag = int32_t(r.ReadBit());
    if (u.chroma_loc_info_present_flag) {
        if (chroma_format_idc != 1) return rvcCode(0xfe41ff5b);
        const uint32_t t = r.ReadUe(), b = r.ReadUe();
        u.chroma_sample_loc_type_top_field = int32_t(t);
        u.chroma_sample_loc_type_bottom_field = int32_t(b);
        if (t > 5 || b > 5) return rvcCode(0xfe3bff5b);
    }
    u.timing_info_present_flag = int32_t(r.ReadBit());
    if (u.timing_info_present_flag) {
        u.num_units_in_tick = r.Read32();
        u.time_scale = r.Read32();
        // A zero in either would make the frame rate zero or undefined.
        if (!u.num_units_in_tick || !u.time_scale) return rvcCode(0xfe32ff5b);
        u.fixed_frame_rate_flag = int32_t(r.ReadBit());
    }
    u.nal_hrd_parameters_present_flag = int32_t(r.ReadBit());
    if (u.nal_hrd_parameters_present_flag) {
        const rvcResult res = ParseHrd(r, u.nalHrd);
        if (res != 0) return res;
    }
    u.vcl_hrd_parameters_present_flag = int32_t(r.ReadBit());
    if (u.vcl_hrd_parameters_present_flag) {
        const rvcResult res = ParseHrd(r, u.vclHrd);
        if (res != 0) return res;
    }
    // The low-delay flag is sent once, after both HRD blocks, if at least one of them is there. It
    // contradicts a fixed frame rate, so both together fail.
    if (u.nal_hrd_parameters_present_flag || u.vcl_hrd_parameters_present_flag) {
        u.low_delay_hrd_flag = int32_t(r.ReadBit());
        if (u.fixed_frame_rate_flag && u.low_delay_hrd_flag) return rvcCode(0xfe11ff5b);
    }
    u.pic_struct_present_flag = int32_t(r.ReadBit());
    u.bitstream_restriction_flag = int32_t(r.ReadBit());
    if (u.bitstream_restriction_flag) {
        u.motion_vectors_over_pic_boundaries_flag = int32_t(r.ReadBit());
        const uint32_t a = r.ReadUe(), b = r.ReadUe();
        u.max_bytes_per_pic_denom = int32_t(a);
        u.max_bits_per_mb_denom = int32_t(b);
        if (a > 16 || b > 16) return rvcCode(0xfe01ff5b);
        const uint32_t mh = r.ReadUe(), mv = r.ReadUe();
        u.log2_max_mv_length_horizontal = int32_t(mh);
        u.log2_max_mv_length_vertical = int32_t(mv);
        if (mh > 16 || mv > 16) return rvcCode(0xfdfdff5b);
        u.max_num_reorder_frames = int32_t(r.ReadUe());
        u.max_dec_frame_buffering = int32_t(r.ReadUe());
    }
    return 0;
}

// Turns the sample aspect ratio and the cropped size into a display shape. With a usable ratio the
// shape is snapped to 4:3 or 16:9, whichever is closer; without one, samples count as square and
// the shape is the cropped size itself.
void rvcCSpsParser::DeriveShape() {
    const int64_t cw = CroppedWidth(), ch = CroppedHeight();
    // The VUI flag is tested first because vui keeps its old contents when a stream has none.
    const int32_t idc = vui_parameters_present_flag && vui.aspect_ratio_info_present_flag ? vui.aspect_ratio_idc : 0;
    int32_t sw = 0, sh = 0;
    // Values 17 to 254 leave 0:0 and are handled like an unspecified ratio.
    if (idc >= 1 && idc <= 16) sw = kSarTable[idc].w, sh = kSarTable[idc].h;
    else if (idc == 255) sw = vui.sar_width, sh = vui.sar_height;
    // Also keeps a zero divisor out of the divisions below.
    if (sw == 0 || sh == 0 || ch <= 0) {
        sarWidth = sarHeight = 1;
        displayAspectWidth = static_cast<int32_t>(cw);
        displayAspectHeight = static_cast<int32_t>(ch);
        return;
    }
    sarWidth = sw;
    sarHeight = sh;
    // Fixed point with 1024 as one, so 4:3 is 1365 and 16:9 is 1820. For 720x576 with 16:11, 720 *
    // 1024 / 576 = 1280, then * 16 / 11 = 1861: 496 away from 1365 and 41 from 1820, so 16:9.
    // Multiplying before each division keeps precision.
    const int64_t ratio = cw * 1024 / ch * sw / sh;
    if (std::llabs(ratio - 1365) < std::llabs(ratio - 1820)) displayAspectWidth = 4, displayAspectHeight = 3;
    else displayAspectWidth = 16, displayAspectHeight = 9;
}

// The writer takes over this object's header fields, which its Process does not write.
std::unique_ptr<rvcCSpsWriter> rvcCNalHdrWriter::CreateSpsWriter(rvcResult* result) const {
    std::unique_ptr<rvcCSpsWriter> w(new (std::nothrow) rvcCSpsWriter());
    if (w) w->CopyHeader(*this);
    if (result) *result = w ? 0 : rvcCode(0xff6affee);
    return w;
}

// Writes the body in ParseBody's order without checking ranges, so the caller must supply legal
// values. After an error the output is incomplete and has to be dropped.
rvcResult rvcCSpsWriter::Process(rvcCBsWriter* writer) const {
    if (!writer) return rvcCode(0xff6affbf);
    rvcCBsWriter& w = *writer;
    w.PutBits(8, uint32_t(profile_idc));
    w.PutBit(uint32_t(constraint_set0_flag));
    w.PutBit(uint32_t(constraint_set1_flag));
    w.PutBit(uint32_t(constraint_set2_flag));
    w.PutBit(uint32_t(constraint_set3_flag));
    w.PutBit(uint32_t(constraint_set4_flag));
    w.PutBits(3, uint32_t(reserved_zero_3bits));
    w.PutBits(8, uint32_t(level_idc));
    w.WriteUe(uint32_t(seq_parameter_set_id));
    if (profile_idc == 100) {
        w.WriteUe(uint32_t(chroma_format_idc));
        w.WriteUe(uint32_t(bit_depth_luma_minus8));
        w.WriteUe(uint32_t(bit_depth_chroma_minus8));
        w.PutBit(uint32_t(qpprime_y_zero_transform_bypass_flag));
        w.PutBit(uint32_t(seq_scaling_matrix_present_flag));
        if (seq_scaling_matrix_present_flag) {
            // Eight lists, as the parser expects. An absent list costs one bit and its contents
            // are not sent: the parser rebuilds it by the fall-back rule.
            for (int i = 0; i < 8; ++i) {
                w.PutBit(uint32_t(seq_scaling_list_present_flag[i]));
                if (seq_scaling_list_present_flag[i])
                    WriteScalingList(w, scalingList.List(i), rvcScalingLists::Size(i));
            }
        }
    }
    w.WriteUe(uint32_t(log2_max_frame_num_minus4));
    w.WriteUe(uint32_t(pic_order_cnt_type));
    if (pic_order_cnt_type == 0) {
        w.WriteUe(uint32_t(log2_max_pic_order_cnt_lsb_minus4));
    } else if (pic_order_cnt_type == 1) {
        w.PutBit(uint32_t(delta_pic_order_always_zero_flag));
        w.WriteSe(offset_for_non_ref_pic);
        w.WriteSe(offset_for_top_to_bottom_field);
        w.WriteUe(uint32_t(num_ref_frames_in_pic_order_cnt_cycle));
        for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle && i < 255; ++i) w.WriteSe(offset_for_ref_frame[i]);
    }
    w.WriteUe(uint32_t(max_num_ref_frames));
    w.PutBit(uint32_t(gaps_in_frame_num_value_allowed_flag));
    w.WriteUe(uint32_t(pic_width_in_mbs_minus1));
    w.WriteUe(uint32_t(pic_height_in_map_units_minus1));
    w.PutBit(uint32_t(frame_mbs_only_flag));
    w.PutBit(uint32_t(direct_8x8_inference_flag));
    w.PutBit(uint32_t(frame_cropping_flag));
    if (frame_cropping_flag) {
        w.WriteUe(uint32_t(frame_crop_left_offset));
        w.WriteUe(uint32_t(frame_crop_right_offset));
        w.WriteUe(uint32_t(frame_crop_top_offset));
        w.WriteUe(uint32_t(frame_crop_bottom_offset));
    }
    w.PutBit(uint32_t(vui_parameters_present_flag));
    if (vui_parameters_present_flag) {
        const rvcVuiParams& u = vui;
        w.PutBit(uint32_t(u.aspect_ratio_info_present_flag));
        if (u.aspect_ratio_info_present_flag) {
            w.PutBits(8, uint32_t(u.aspect_ratio_idc));
            if (u.aspect_ratio_idc == 255) {
                w.PutBits(16, uint32_t(u.sar_width));
                w.PutBits(16, uint32_t(u.sar_height));
            }
        }
        w.PutBit(uint32_t(u.overscan_info_present_flag));
        if (u.overscan_info_present_flag) w.PutBit(uint32_t(u.overscan_appropriate_flag));
        w.PutBit(uint32_t(u.video_signal_type_present_flag));
        if (u.video_signal_type_present_flag) {
            w.PutBits(3, uint32_t(u.video_format));
            w.PutBit(uint32_t(u.video_full_range_flag));
            w.PutBit(uint32_t(u.colour_description_present_flag));
            if (u.colour_description_present_flag) {
                w.PutBits(8, uint32_t(u.colour_primaries));
                w.PutBits(8, uint32_t(u.transfer_characteristics));
                w.PutBits(8, uint32_t(u.matrix_coefficients));
            }
        }
        w.PutBit(uint32_t(u.chroma_loc_info_present_flag));
        if (u.chroma_loc_info_present_flag) {
            w.WriteUe(uint32_t(u.chroma_sample_loc_type_top_field));
            w.WriteUe(uint32_t(u.chroma_sample_loc_type_bottom_field));
        }
        w.PutBit(uint32_t(u.timing_info_present_flag));
        if (u.timing_info_present_flag) {
            // Split into halves, the high one first: 90000 goes out as 1 and 24464, since 65536 +
            // 24464 = 90000.
            w.PutBits(16, u.num_units_in_tick >> 16);
            w.PutBits(16, u.num_units_in_tick & 0xFFFFu);
            w.PutBits(16, u.time_scale >> 16);
            w.PutBits(16, u.time_scale & 0xFFFFu);
            w.PutBit(uint32_t(u.fixed_frame_rate_flag));
        }
        w.PutBit(uint32_t(u.nal_hrd_parameters_present_flag));
        // HRD blocks are not written: a record with this flag set is refused, after the flag bit
        // has gone out.
        if (u.nal_hrd_parameters_present_flag) return rvcCode(0xfeeaffff);
        w.PutBit(uint32_t(u.vcl_hrd_parameters_present_flag));
        if (u.vcl_hrd_parameters_present_flag) return rvcCode(0xfee6ffff);
        // low_delay_hrd_flag is not sent before this bit, because it exists only beside an HRD
        // block and no record with one gets this far.
        w.PutBit(uint32_t(u.pic_struct_present_flag));
        w.PutBit(uint32_t(u.bitstream_restriction_flag));
        if (u.bitstream_restriction_flag) {
            w.PutBit(uint32_t(u.motion_vectors_over_pic_boundaries_flag));
            w.WriteUe(uint32_t(u.max_bytes_per_pic_denom));
            w.WriteUe(uint32_t(u.max_bits_per_mb_denom));
            w.WriteUe(uint32_t(u.log2_max_mv_length_horizontal));
            w.WriteUe(uint32_t(u.log2_max_mv_length_vertical));
            w.WriteUe(uint32_t(u.max_num_reorder_frames));
            w.WriteUe(uint32_t(u.max_dec_frame_buffering));
        }
    }
    return w.Overflowed() ? rvcCode(0xff69ffba) : 0;
}

// Passes on Init's code and returns null on failure, so a non-null object is ready for GetSize.
std::unique_ptr<rvcCSpsSizeParser> rvcCSpsSizeParser::Create(rvcResult* result) {
    std::unique_ptr<rvcCSpsSizeParser> p(new (std::nothrow) rvcCSpsSizeParser());
    rvcResult r = p ? p->Init() : rvcCode(0xfa5effee);
    if (r != 0) p.reset();
    if (result) *result = r;
    return p;
}

// Can run again on a used object, as it frees the old parts first. On return all three parts exist
// or none does.
rvcResult rvcCSpsSizeParser::Init() {
    Release();
    reader_.reset(new (std::nothrow) rvcCBsReader());
    rvcResult r = 0;
    header_ = rvcCNalHdrParser::Create(0, &r);
    if (header_) {
        header_->SetSyntaxMode(1);
        sps_ = rvcCNalHdrParser::CreateSpsParser(0, *header_, &r);
    }
    if (reader_ && header_ && sps_) return 0;
    Release();
    // r is still 0 when just the reader could not be allocated, so that case gets a code of its
    // own.
    return r != 0 ? r : rvcCode(0xfa5cffee);
}

void rvcCSpsSizeParser::Release() {
    sps_.reset();
    header_.reset();
    reader_.reset();
}

// *sizeInfo points to a member: it stays valid as long as this object and is overwritten by the
// next call. It is set before the first check, so after a failure the caller finds default values
// there.
rvcResult rvcCSpsSizeParser::GetSize(const uint8_t* buffer, int32_t length, const SizeInfo** sizeInfo) {
    info_ = SizeInfo{};
    if (sizeInfo) *sizeInfo = &info_;
    if (!reader_ || !header_ || !sps_) return rvcCode(0xfa56fff6);
    rvcResult res = reader_->Attach(buffer, length);
    if (res != 0) return res;
    res = header_->Process(reader_.get());
    if (res != 0) return res;
    // Type 7 is the SPS; other units are refused before their body is read.
    if (header_->nal_unit_type != 7) return rvcCode(0xfa5aff7b);
    *sps_ = rvcCSpsParser(0);
    // Must follow the assignment, which puts a fresh parser in place to drop the last stream's
    // fields and with them the header.
    sps_->CopyHeader(*header_);
    res = sps_->Process(reader_.get());
    if (res != 0) return res;
    info_.width = sps_->CroppedWidth();
    info_.height = sps_->CroppedHeight();
    info_.profile_idc = sps_->profile_idc;
    return 0;
}

}  // namespace ns_avc
