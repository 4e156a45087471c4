/*
 * Turns a textual header trace and parsed SPS, PPS and slice structures into comparable name/value
 * form, then checks one against the other with gtest. ParseTrace cuts the log into titled units,
 * and HeaderUnits keeps just the parameter sets and slice headers. SpsFields, PpsFields and
 * SliceFields flatten a structure into a FieldMap whose keys are spelled as the log spells them.
 * ExpectFieldsEqual then looks up each traced field in that map, so the key spelling and the
 * numbering of repeated names must agree on both sides.
 */
#include "tests/codec/base/header_fields_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

namespace syntax_test {

using namespace ns_avc;

namespace {

void AddHeader(FieldMap& m, const rvcCNalUnitHeader& h) {
    m["forbidden_zero_bit"] = h.forbidden_zero_bit;
    m["nal_ref_idc"] = h.nal_ref_idc;
    m["nal_unit_type"] = h.nal_unit_type;
}

// The keys don't say which HRD they came from, so a second call on the same map would overwrite
// the first one's values.
void AddHrd(FieldMap& m, const rvcHrdParams& h) {
    m["cpb_cnt_minus1"] = h.cpb_cnt_minus1;
    m["bit_rate_scale"] = h.bit_rate_scale;
    m["cpb_size_scale"] = h.cpb_size_scale;
    // The count is stored minus one, hence <=: a value of 0 still yields entry [0]. The cap of 32
    // bounds the array reads when the parsed count is larger.
    for (int i = 0; i <= h.cpb_cnt_minus1 && i < 32; ++i) {
        const std::string ix = "[" + std::to_string(i) + "]";
        m["bit_rate_value_minus1" + ix] = h.bit_rate_value_minus1[i];
        m["cpb_size_value_minus1" + ix] = h.cpb_size_value_minus1[i];
        m["cbr_flag" + ix] = h.cbr_flag[i];
    }
    m["initial_cpb_removal_delay_length_minus1"] = h.initial_cpb_removal_delay_length_minus1;
    m["cpb_removal_delay_length_minus1"] = h.cpb_removal_delay_length_minus1;
    m["dpb_output_delay_length_minus1"] = h.dpb_output_delay_length_minus1;
    m["time_offset_length"] = h.time_offset_length;
}


}  // namespace


// Works line by line with two pieces of state: whether extradata is being skipped, and the last
// unit opened, which receives the field lines that follow its title.
std::vector<TraceUnit> ParseTrace(const std::string& log) {
    std::vector<TraceUnit> units;
    std::istringstream in(log);
    std::string line;
    bool skipping = false;
    const std::set<std::string> unitTitles = {"Sequence Parameter Set", "Picture Parameter Set", "Slice Header",
                                              "Supplemental Enhancement Information", "Access Unit Delimiter",
                                              "End of Sequence", "End of Stream", "Filler Data"};
    while (std::getline(in, line)) {
        const auto tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos) continue;
        // Searching from the tag onwards ignores brackets earlier in the line. "[trace_headers @
        // 0x1] Slice Header" leaves the body "Slice Header".
        const auto close = line.find("] ", tag);
        if (close == std::string::npos) continue;
        const std::string body = line.substr(close + 2);
        // Headers listed under extradata are dropped until the next "Packet:" line, so they don't
        // show up as units beside those of the packets.
        if (body.rfind("Extradata", 0) == 0) {
            skipping = true;
            continue;
        }
        if (body.rfind("Packet:", 0) == 0) {
            skipping = false;
            continue;
        }
        if (skipping) continue;
        if (!body.empty() && isdigit(static_cast<unsigned char>(body[0]))) {
            std::istringstream fs(body);
            std::vector<std::string> tok;
            for (std::string t; fs >> t;) tok.push_back(t);
            // The second token is the name and the last is the value: "0 profile_idc 01100100 =
            // 100" gives profile_idc and 100. The last token must start with a number, since stoll
            // throws otherwise. Fields seen before the first title are discarded.
            if (tok.size() >= 4 && !units.empty()) units.back().fields.emplace_back(tok[1], std::stoll(tok.back()));
        } else if (unitTitles.count(body)) {
            units.push_back({body, {}});
        }
    }
    return units;
}


FieldMap SpsFields(const rvcCSpsNal& s) {
    FieldMap m;
    AddHeader(m, s);
// Stringizing the member makes the key identical to its name, so this works just for members
// spelled as in the log; the others are assigned by hand below.
#define F(x) m[#x] = s.x
    F(profile_idc); F(constraint_set0_flag); F(constraint_set1_flag); F(constraint_set2_flag);
    F(constraint_set3_flag); F(constraint_set4_flag); F(level_idc); F(seq_parameter_set_id);
    F(chroma_format_idc); F(bit_depth_luma_minus8); F(bit_depth_chroma_minus8);
    F(qpprime_y_zero_transform_bypass_flag); F(seq_scaling_matrix_present_flag);
    F(log2_max_frame_num_minus4); F(pic_order_cnt_type); F(log2_max_pic_order_cnt_lsb_minus4);
    F(delta_pic_order_always_zero_flag); F(offset_for_non_ref_pic); F(offset_for_top_to_bottom_field);
    F(num_ref_frames_in_pic_order_cnt_cycle); F(max_num_ref_frames); F(pic_width_in_mbs_minus1);
    F(pic_height_in_map_units_minus1); F(frame_mbs_only_flag); F(direct_8x8_inference_flag);
    F(frame_cropping_flag); F(frame_crop_left_offset); F(frame_crop_right_offset); F(frame_crop_top_offset);
    F(frame_crop_bottom_offset); F(vui_parameters_present_flag);
#undef F
    m["gaps_in_frame_num_allowed_flag"] = s.gaps_in_frame_num_value_allowed_flag;
    // The three bits are stored together, with constraint_set5_flag as the highest. A stored 5
    // (binary 101) gives flag 1 and reserved_zero_2bits 1.
    m["constraint_set5_flag"] = s.reserved_zero_3bits >> 2;
    m["reserved_zero_2bits"] = s.reserved_zero_3bits & 3;
    for (int i = 0; i < 12; ++i)
        m["seq_scaling_list_present_flag[" + std::to_string(i) + "]"] = s.seq_scaling_list_present_flag[i];
    for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
        m["offset_for_ref_frame[" + std::to_string(i) + "]"] = s.offset_for_ref_frame[i];
    const rvcVuiParams& u = s.vui;
// VUI values are entered even when vui_parameters_present_flag is 0. Surplus keys do no harm,
// because the comparison starts from the traced fields.
#define V(x) m[#x] = u.x
    V(aspect_ratio_info_present_flag); V(aspect_ratio_idc); V(sar_width); V(sar_height);
    V(overscan_info_present_flag); V(overscan_appropriate_flag); V(video_signal_type_present_flag);
    V(video_format); V(video_full_range_flag); V(colour_description_present_flag); V(colour_primaries);
    V(transfer_characteristics); V(matrix_coefficients); V(chroma_loc_info_present_flag);
    V(chroma_sample_loc_type_top_field); V(chroma_sample_loc_type_bottom_field); V(timing_info_present_flag);
    V(num_units_in_tick); V(time_scale); V(fixed_frame_rate_flag); V(nal_hrd_parameters_present_flag);
    V(vcl_hrd_parameters_present_flag); V(low_delay_hrd_flag); V(pic_struct_present_flag);
    V(bitstream_restriction_flag); V(motion_vectors_over_pic_boundaries_flag); V(max_bytes_per_pic_denom);
    V(max_bits_per_mb_denom); V(log2_max_mv_length_horizontal); V(log2_max_mv_length_vertical);
    V(max_num_reorder_frames); V(max_dec_frame_buffering);
#undef V
    // Both HRDs carry the same names; a stream with both has equal ones in our corpus.
    if (u.nal_hrd_parameters_present_flag) AddHrd(m, u.nalHrd);
    else if (u.vcl_hrd_parameters_present_flag) AddHrd(m, u.vclHrd);
    return m;
}

FieldMap PpsFields(const rvcCPpsNal& p) {
    FieldMap m;
    AddHeader(m, p);
#define F(x) m[#x] = p.x
    F(pic_parameter_set_id); F(seq_parameter_set_id); F(entropy_coding_mode_flag);
    F(bottom_field_pic_order_in_frame_present_flag); F(num_slice_groups_minus1);
    F(num_ref_idx_l0_default_active_minus1); F(num_ref_idx_l1_default_active_minus1); F(weighted_pred_flag);
    F(weighted_bipred_idc); F(pic_init_qp_minus26); F(pic_init_qs_minus26); F(chroma_qp_index_offset);
    F(deblocking_filter_control_present_flag); F(constrained_intra_pred_flag); F(redundant_pic_cnt_present_flag);
    F(transform_8x8_mode_flag); F(second_chroma_qp_index_offset);
#undef F
    m["pic_scaling_matrix_present_flag"] = p.pic_scaling_matrix_present_flag;
    for (int i = 0; i < 12; ++i)
        m["pic_scaling_list_present_flag[" + std::to_string(i) + "]"] = p.pic_scaling_list_present_flag[i];
    return m;
}

FieldMap SliceFields(const rvcCSliceNalHeader& s) {
    FieldMap m;
    AddHeader(m, s);
#define F(x) m[#x] = s.x
    F(first_mb_in_slice); F(slice_type); F(pic_parameter_set_id); F(frame_num); F(idr_pic_id);
    F(pic_order_cnt_lsb); F(delta_pic_order_cnt_bottom); F(redundant_pic_cnt); F(num_ref_idx_active_override_flag);
    F(num_ref_idx_l0_active_minus1); F(ref_pic_list_modification_flag_l0); F(luma_log2_weight_denom);
    F(chroma_log2_weight_denom); F(no_output_of_prior_pics_flag); F(long_term_reference_flag);
    F(adaptive_ref_pic_marking_mode_flag); F(cabac_init_idc); F(slice_qp_delta); F(disable_deblocking_filter_idc);
    F(slice_alpha_c0_offset_div2); F(slice_beta_offset_div2);
#undef F
    m["delta_pic_order_cnt[0]"] = s.delta_pic_order_cnt[0];
    m["delta_pic_order_cnt[1]"] = s.delta_pic_order_cnt[1];
    // Loop entries are numbered in the order the log shows each name.
    std::map<std::string, int> next;
    // Each name has its own counter, starting at 0. The counters are shared by both loops below,
    // and long_term_pic_num occurs in both, so list modification must run before marking, as in
    // the slice header syntax. One such entry in each gives [0] for modification and [1] for
    // marking.
    auto add = [&](const std::string& name, int64_t value) { m[name + "[" + std::to_string(next[name]++) + "]"] = value; };
    if (s.ref_pic_list_modification_flag_l0) {
        // The entry that ends the list is recorded before the break, because the terminator is
        // itself a coded field. Codes 0, 2, 3 yield three modification_of_pic_nums_idc keys but
        // one operand each for the first two.
        for (const auto& lm : s.listModification) {
            add("modification_of_pic_nums_idc", lm.modification_of_pic_nums_idc);
            if (lm.modification_of_pic_nums_idc == 0 || lm.modification_of_pic_nums_idc == 1)
                add("abs_diff_pic_num_minus1", lm.abs_diff_pic_num_minus1);
            else if (lm.modification_of_pic_nums_idc == 2)
                add("long_term_pic_num", lm.long_term_pic_num);
            else
                break;
        }
    }
    // Type 5 is an IDR slice, whose marking syntax has two flags instead of a list of operations.
    if (s.adaptive_ref_pic_marking_mode_flag && s.nal_unit_type != 5) {
        for (const auto& mo : s.markingOperation) {
            const int32_t op = mo.memory_management_control_operation;
            add("memory_management_control_operation", op);
            // Operands depend on the operation: 3 carries both a picture difference and a frame
            // index, while 5 and the terminating 0 carry none.
            if (op == 1 || op == 3) add("difference_of_pic_nums_minus1", mo.difference_of_pic_nums_minus1);
            if (op == 2) add("long_term_pic_num", mo.long_term_pic_num);
            if (op == 3 || op == 6) add("long_term_frame_idx", mo.long_term_frame_idx);
            if (op == 4) add("max_long_term_frame_idx_plus1", mo.max_long_term_frame_idx_plus1);
            if (op == 0) break;
        }
    }
    for (int i = 0; i < 16; ++i) {
        const std::string ix = "[" + std::to_string(i) + "]";
        m["luma_weight_l0_flag" + ix] = s.luma_weight_l0_flag[i];
        m["luma_weight_l0" + ix] = s.luma_weight_l0[i];
        m["luma_offset_l0" + ix] = s.luma_offset_l0[i];
        m["chroma_weight_l0_flag" + ix] = s.chroma_weight_l0_flag[i];
        for (int c = 0; c < 2; ++c) {
            const std::string ix2 = ix + "[" + std::to_string(c) + "]";
            // The structure is indexed by component first, the key by reference first:
            // chroma_weight_l0[1][3] is stored under "chroma_weight_l0[3][1]".
            m["chroma_weight_l0" + ix2] = s.chroma_weight_l0[c][i];
            m["chroma_offset_l0" + ix2] = s.chroma_offset_l0[c][i];
        }
    }
    return m;
}

// The check runs one way: keys in ours that the trace lacks are ignored, while a traced name
// without a key is a failure. Failures are non-fatal, so one call reports every mismatch in the
// unit.
void ExpectFieldsEqual(const TraceUnit& unit, const FieldMap& ours, const std::string& where) {
    static const std::set<std::string> kSyntaxOnly = {"rbsp_stop_one_bit", "rbsp_alignment_zero_bit",
                                                      "cabac_alignment_one_bit", "delta_scale"};
    // Loop entries the log names without an index: numbered by occurrence.
    static const std::set<std::string> kRepeated = {"modification_of_pic_nums_idc", "abs_diff_pic_num_minus1",
                                                    "long_term_pic_num", "memory_management_control_operation",
                                                    "difference_of_pic_nums_minus1", "long_term_frame_idx",
                                                    "max_long_term_frame_idx_plus1"};
    std::map<std::string, int> seen;
    for (const auto& [plain, value] : unit.fields) {
        // These names are left out of the comparison; the prefix test also catches delta_scale
        // with an index.
        if (kSyntaxOnly.count(plain) || plain.rfind("delta_scale[", 0) == 0) continue;
        std::string name = plain;
        // Must mirror the numbering in SliceFields: a name passed to add there has to be in
        // kRepeated, or the lookup would use the bare name and miss.
        if (kRepeated.count(plain)) name += "[" + std::to_string(seen[plain]++) + "]";
        const auto it = ours.find(name);
        if (it == ours.end()) {
            ADD_FAILURE() << where << ": field " << name << " not carried";
            continue;
        }
        EXPECT_EQ(it->second, value) << where << ": " << name;
    }
}


std::vector<TraceUnit> HeaderUnits(const std::string& log) {
    std::vector<TraceUnit> units;
    // Log order is kept. Moving the units out is fine because the parsed vector is a temporary
    // that nothing else reads.
    for (auto& u : ParseTrace(log))
        if (u.title == "Sequence Parameter Set" || u.title == "Picture Parameter Set" || u.title == "Slice Header")
            units.push_back(std::move(u));
    return units;
}

}  // namespace syntax_test
