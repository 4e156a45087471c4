#include "codec/base/slice_header.h"

#include <new>

namespace ns_avc {

using ns_base::rvcCode;
using ns_util::rvcResult;

// A failed allocation gives null instead of an exception; result may be null when the caller only
// tests the pointer.
std::unique_ptr<rvcCSliceHdrParser> rvcCSliceHdrParser::Create(int32_t instanceTag, const rvcCParamSetStore* store,
                                                               rvcResult* result) {
    std::unique_ptr<rvcCSliceHdrParser> p(new (std::nothrow) rvcCSliceHdrParser(instanceTag, store));
    if (result) *result = p ? 0 : rvcCode(0xfc09ffee);
    return p;
}

std::unique_ptr<rvcCSliceHdrWriter> rvcCSliceHdrWriter::Create(rvcResult* result) {
    std::unique_ptr<rvcCSliceHdrWriter> w(new (std::nothrow) rvcCSliceHdrWriter());
    if (result) *result = w ? 0 : rvcCode(0xfdfaffee);
    return w;
}

// The SPS is found through the id in the PPS and not through the reference the PPS holds, so what
// the store has under that id now is what counts. Both pointers are set or both are null, never
// one alone.
rvcResult rvcCSliceHdrParser::ActivateParameterSets() {
    pps = store_ ? store_->FindPps(pic_parameter_set_id) : nullptr;
    sps = pps && store_ ? store_->FindSps(pps->seq_parameter_set_id) : nullptr;
    if (!pps || !sps) {
        pps = nullptr;
        sps = nullptr;
        return rvcCode(0xfb49fff5);
    }
    return 0;
}

// A specific error from ParseBody wins over the general read failure. Fields are stored before
// they are checked, so the record's contents count only when the result is 0.
rvcResult rvcCSliceHdrParser::Process(rvcCBsReader* reader) {
    if (!reader) return rvcCode(0xfc07ffbf);
    const rvcResult res = ParseBody(*reader);
    if (res != 0) return res;
    if (reader->Failed()) return rvcCode(0xfc05ff80);  // cut short or a code beyond reach
    return 0;
}

rvcResult rvcCSliceHdrParser::ParseBody(rvcCBsReader& r) {
    const uint32_t firstMb = r.ReadUe();
    first_mb_in_slice = int32_t(firstMb);
    uint32_t v = r.ReadUe();
    slice_type = int32_t(v);
    if (v > 9) return rvcCode(0xfbffff66);
    // Types 5 to 9 repeat 0 to 4, so the remainder decides: 0 and 5 are P, 2 and 7 are I, and the
    // rest, such as 1 for B, is refused.
    if (v % 5 != 0 && v % 5 != 2) return rvcCode(0xfbfcff2f);
    v = r.ReadUe();
    pic_parameter_set_id = int32_t(v);
    if (v > 255) return rvcCode(0xfbf8ff70);
    pps = store_ ? store_->FindPps(pic_parameter_set_id) : nullptr;
    sps = pps && store_ ? store_->FindSps(pps->seq_parameter_set_id) : nullptr;
    if (!pps || !sps) {
        pps = nullptr;
        sps = nullptr;
        return rvcCode(0xfbf5ff7e);
    }
    // pps and sps are set from here on, as the helpers below require. A 120 by 68 frame has 8160
    // macroblocks, so the last accepted start is 8159.
    if (int64_t(firstMb) >= int64_t(sps->WidthInMbs()) * sps->HeightInMbs()) return rvcCode(0xfbefff67);
    const int frameNumBits = sps->log2_max_frame_num_minus4 + 4;
    frame_num = int32_t(r.ReadBits(frameNumBits));
    if (nal_unit_type == 5) {
        // An IDR picture restarts the numbering, so only 0 is accepted.
        if (frame_num != 0) return rvcCode(0xfbe6ff65);
        // 65535 is a legal identifier whose code has 16 leading zeros, one more
        // than the short form reaches: the long form reads it.
        v = r.ReadUeLong();
        idr_pic_id = int32_t(v);
        if (v > 65535) return rvcCode(0xfbe2ff64);
    }
    // Cleared first because the fields are conditional: a parser used for a second slice would
    // otherwise keep the deltas of the first.
    delta_pic_order_cnt_bottom = 0;
    delta_pic_order_cnt = {};
    if (sps->pic_order_cnt_type == 0) {
        pic_order_cnt_lsb = int32_t(r.ReadBits(sps->log2_max_pic_order_cnt_lsb_minus4 + 4));
        if (pps->bottom_field_pic_order_in_frame_present_flag) {
            delta_pic_order_cnt_bottom = r.ReadSeLong();
            // INT32_MIN lies outside the range of this syntax element, which ends at -2147483647.
            if (delta_pic_order_cnt_bottom == INT32_MIN) return rvcCode(0xfbd1ff63);
        }
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        delta_pic_order_cnt[0] = r.ReadSeLong();
        if (delta_pic_order_cnt[0] == INT32_MIN) return rvcCode(0xfbc8ff63);
        if (pps->bottom_field_pic_order_in_frame_present_flag) {
            delta_pic_order_cnt[1] = r.ReadSeLong();
            if (delta_pic_order_cnt[1] == INT32_MIN) return rvcCode(0xfbc2ff63);
        }
    }
    redundant_pic_cnt = 0;
    if (pps->redundant_pic_cnt_present_flag) {
        v = r.ReadUe();
        redundant_pic_cnt = int32_t(v);
        if (v > 127) return rvcCode(0xfbb9ff62);
    }
    // The PPS counts hold unless the slice overrides them. Only the l0 count can be replaced here,
    // since B slices are refused above.
    num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
    num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    if (IsP()) {
        num_ref_idx_active_override_flag = int32_t(r.ReadBit());
        // The weight arrays have 16 entries, so a larger PPS default is accepted only when the
        // slice replaces it; this and the check below keep ParseWeights within bounds.
        if (num_ref_idx_l0_active_minus1 > 15 && !num_ref_idx_active_override_flag) return rvcCode(0xfbb0ff6d);
        if (num_ref_idx_active_override_flag) {
            v = r.ReadUe();
            num_ref_idx_l0_active_minus1 = int32_t(v);
            if (v > 15) return rvcCode(0xfba9ff6d);
        }
        // More active references than max_num_ref_frames is legal: an encoder
        // lists one picture several times with different weights. The list's
        // own limit (16 entries for frames) is checked above.
    }
    ref_pic_list_modification_flag_l0 = 0;
    if (!IsI()) {
        ref_pic_list_modification_flag_l0 = int32_t(r.ReadBit());
        if (ref_pic_list_modification_flag_l0) {
            const rvcResult res = ParseListModification(r);
            if (res != 0) return res;
        }
    }
    // The flags are cleared even when no weight table follows, so that weights left from an
    // earlier slice are not taken as present.
    luma_weight_l0_flag = {};
    chroma_weight_l0_flag = {};
    if (IsP() && pps->weighted_pred_flag) {
        const rvcResult res = ParseWeights(r);
        if (res != 0) return res;
    }
    no_output_of_prior_pics_flag = 0;
    adaptive_ref_pic_marking_mode_flag = 0;
    // Marking fields are sent for reference pictures only; with nal_ref_idc 0 the two flags above
    // stay 0.
    if (nal_ref_idc != 0) {
        const rvcResult res = ParseMarking(r);
        if (res != 0) return res;
    }
    if (pps->entropy_coding_mode_flag && !IsI()) {
        v = r.ReadUe();
        cabac_init_idc = int32_t(v);
        if (v > 2) return rvcCode(0xfb8bff5e);
    }
    slice_qp_delta = r.ReadSe();
    // With pic_init_qp_minus26 = 2 and slice_qp_delta = -4 the result is 24. The 64-bit sum cannot
    // wrap on an extreme delta, and for 8-bit luma the accepted range is 0 to 51.
    const int64_t qp = 26 + int64_t(pps->pic_init_qp_minus26) + slice_qp_delta;
    sliceQp = static_cast<int32_t>(qp);
    if (qp < -6 * sps->bit_depth_luma_minus8 || qp > 51) return rvcCode(0xfb84ff5d);
    // These zeros hold when the PPS says that no control fields are sent: filter on, no offsets.
    disable_deblocking_filter_idc = slice_alpha_c0_offset_div2 = slice_beta_offset_div2 = 0;
    if (pps->deblocking_filter_control_present_flag) {
        v = r.ReadUe();
        disable_deblocking_filter_idc = int32_t(v);
        if (v > 2) return rvcCode(0xfb73ff5c);
        if (v != 1) {
            slice_alpha_c0_offset_div2 = r.ReadSe();
            slice_beta_offset_div2 = r.ReadSe();
            if (slice_alpha_c0_offset_div2 < -6 || slice_alpha_c0_offset_div2 > 6 || slice_beta_offset_div2 < -6 ||
                slice_beta_offset_div2 > 6)
                return rvcCode(0xfb73ff5c);
        }
    }
    return 0;
}

// Reads commands up to the closing 3 and keeps that 3 in the array, since the writer stops on it.
// cur is not cleared between commands, so an entry may carry numbers from earlier ones; only the
// field selected by its own idc has meaning.
rvcResult rvcCSliceHdrParser::ParseListModification(rvcCBsReader& r) {
    const int64_t maxPicNum = int64_t(1) << (sps->log2_max_frame_num_minus4 + 4);
    rvcListModification cur;
    int count = 0;
    for (int i = 0;; ++i) {
        // Allows 32 entries with the closing one, well inside the array of 64.
        if (i > 31) return rvcCode(0xfb30ff61);
        const uint32_t idc = r.ReadUe();
        cur.modification_of_pic_nums_idc = int32_t(idc);
        if (idc == 0 || idc == 1) {
            const uint32_t d = r.ReadUe();
            cur.abs_diff_pic_num_minus1 = int32_t(d);
            if (int64_t(d) >= maxPicNum) return rvcCode(0xfb20ff61);
        } else if (idc == 2) {
            cur.long_term_pic_num = int32_t(r.ReadUe());
        } else if (idc != 3) {
            return rvcCode(0xfb2bff61);
        }
        listModification[i] = cur;
        if (idc == 3) {
            // The flag announces a change, so an empty set of commands is refused, and so are more
            // commands than active references: with num_ref_idx_l0_active_minus1 = 1, one or two
            // pass.
            if (count == 0 || count > num_ref_idx_l0_active_minus1 + 1) return rvcCode(0xfb2bff61);
            return 0;
        }
        ++count;
        if (r.Failed()) return rvcCode(0xfc05ff80);
    }
}

// Relies on num_ref_idx_l0_active_minus1 being at most 15, which ParseBody has checked. An entry
// whose flag is 0 keeps weight 0 and not the implied 1 << denom, so users of the record must test
// the flag first.
rvcResult rvcCSliceHdrParser::ParseWeights(rvcCBsReader& r) {
    // Separate declarators are evaluated left to right, so luma is read before chroma as the
    // syntax requires.
    const uint32_t ld = r.ReadUe(), cd = r.ReadUe();
    luma_log2_weight_denom = int32_t(ld);
    chroma_log2_weight_denom = int32_t(cd);
    if (ld > 7 || cd > 7) return rvcCode(0xfb07ff60);
    auto inRange = [](int32_t x) { return x >= -128 && x <= 127; };
    for (int i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
        luma_weight_l0[i] = luma_offset_l0[i] = 0;
        luma_weight_l0_flag[i] = int32_t(r.ReadBit());
        if (luma_weight_l0_flag[i]) {
            luma_weight_l0[i] = r.ReadSe();
            luma_offset_l0[i] = r.ReadSe();
            if (!inRange(luma_weight_l0[i]) || !inRange(luma_offset_l0[i])) return rvcCode(0xfaf8ff60);
        }
        chroma_weight_l0_flag[i] = int32_t(r.ReadBit());
        for (int c = 0; c < 2; ++c) {
            chroma_weight_l0[c][i] = chroma_offset_l0[c][i] = 0;
            if (chroma_weight_l0_flag[i]) {
                chroma_weight_l0[c][i] = r.ReadSe();
                chroma_offset_l0[c][i] = r.ReadSe();
                if (!inRange(chroma_weight_l0[c][i]) || !inRange(chroma_offset_l0[c][i])) return rvcCode(0xfae5ff60);
            }
        }
    }
    return 0;
}

rvcResult rvcCSliceHdrParser::ParseMarking(rvcCBsReader& r) {
    if (nal_unit_type == 5) {
        no_output_of_prior_pics_flag = int32_t(r.ReadBit());
        long_term_reference_flag = int32_t(r.ReadBit());
        // A picture cannot be kept as long-term when the SPS allows no reference frames.
        if (long_term_reference_flag && sps->max_num_ref_frames == 0) return rvcCode(0xfacfff5f);
        return 0;
    }
    adaptive_ref_pic_marking_mode_flag = int32_t(r.ReadBit());
    if (!adaptive_ref_pic_marking_mode_flag) return 0;
    rvcMarkingOperation cur;
    int counts[7] = {};
    for (int i = 0;; ++i) {
        // 64 entries including the closing 0 fill markingOperation exactly.
        if (i > 63) return rvcCode(0xfac2ff5f);
        const uint32_t op = r.ReadUe();
        cur.memory_management_control_operation = int32_t(op);
        if (op > 6) return rvcCode(0xfabeff5f);
        // Operation 3 reads two numbers, the picture difference and then the long-term index, so
        // these tests are not exclusive and their order is the stream order.
        if (op == 1 || op == 3) cur.difference_of_pic_nums_minus1 = int32_t(r.ReadUe());
        if (op == 2) cur.long_term_pic_num = int32_t(r.ReadUe());
        if (op == 3 || op == 6) cur.long_term_frame_idx = int32_t(r.ReadUe());
        if (op == 4) cur.max_long_term_frame_idx_plus1 = int32_t(r.ReadUe());
        markingOperation[i] = cur;
        if (op == 0) return 0;
        ++counts[op];
        // At most one each of operations 4, 5 and 6, no 5 after a 6, and no 5 beside 1, 2 or 3.
        if (counts[4] > 1 || counts[5] > 1 || counts[6] > 1 || (op == 5 && counts[6]) ||
            (counts[5] && (counts[1] || counts[2] || counts[3])))
            return rvcCode(0xfaa2ff5f);
        if (r.Failed()) return rvcCode(0xfc05ff80);
    }
}

// Mirrors ParseBody field by field and must change together with it. Values go out as they stand,
// without range checks; a null SPS or PPS is refused because the conditions depend on both.
rvcResult rvcCSliceHdrWriter::Process(rvcCBsWriter* writer) const {
    if (!writer) return rvcCode(0xfdf8ffbf);
    if (!sps || !pps) return rvcCode(0xfdf6fff5);
    rvcCBsWriter& w = *writer;
    w.WriteUe(uint32_t(first_mb_in_slice));
    w.WriteUe(uint32_t(slice_type));
    w.WriteUe(uint32_t(pic_parameter_set_id));
    w.PutBits(sps->log2_max_frame_num_minus4 + 4, uint32_t(frame_num));
    if (nal_unit_type == 5) w.WriteUe(uint32_t(idr_pic_id));
    if (sps->pic_order_cnt_type == 0) {
        w.PutBits(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, uint32_t(pic_order_cnt_lsb));
        if (pps->bottom_field_pic_order_in_frame_present_flag) w.WriteSe(delta_pic_order_cnt_bottom);
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        w.WriteSe(delta_pic_order_cnt[0]);
        if (pps->bottom_field_pic_order_in_frame_present_flag) w.WriteSe(delta_pic_order_cnt[1]);
    }
    if (pps->redundant_pic_cnt_present_flag) w.WriteUe(uint32_t(redundant_pic_cnt));
    if (IsP()) {
        w.PutBit(uint32_t(num_ref_idx_active_override_flag));
        if (num_ref_idx_active_override_flag) w.WriteUe(uint32_t(num_ref_idx_l0_active_minus1));
    }
    if (!IsI()) {
        w.PutBit(uint32_t(ref_pic_list_modification_flag_l0));
        if (ref_pic_list_modification_flag_l0) {
            // The closing command goes out before the loop ends, so the entries must include it.
            for (const auto& m : listModification) {
                w.WriteUe(uint32_t(m.modification_of_pic_nums_idc));
                if (m.modification_of_pic_nums_idc == 0 || m.modification_of_pic_nums_idc == 1)
                    w.WriteUe(uint32_t(m.abs_diff_pic_num_minus1));
                else if (m.modification_of_pic_nums_idc == 2)
                    w.WriteUe(uint32_t(m.long_term_pic_num));
                else
                    break;
            }
        }
    }
    if (IsP() && pps->weighted_pred_flag) {
        w.WriteUe(uint32_t(luma_log2_weight_denom));
        w.WriteUe(uint32_t(chroma_log2_weight_denom));
        for (int i = 0; i <= num_ref_idx_l0_active_minus1 && i < 16; ++i) {
            w.PutBit(uint32_t(luma_weight_l0_flag[i]));
            if (luma_weight_l0_flag[i]) {
                w.WriteSe(luma_weight_l0[i]);
                w.WriteSe(luma_offset_l0[i]);
            }
            w.PutBit(uint32_t(chroma_weight_l0_flag[i]));
            if (chroma_weight_l0_flag[i]) {
                for (int c = 0; c < 2; ++c) {
                    w.WriteSe(chroma_weight_l0[c][i]);
                    w.WriteSe(chroma_offset_l0[c][i]);
                }
            }
        }
    }
    if (nal_ref_idc != 0) {
        if (nal_unit_type == 5) {
            w.PutBit(uint32_t(no_output_of_prior_pics_flag));
            w.PutBit(uint32_t(long_term_reference_flag));
        } else {
            w.PutBit(uint32_t(adaptive_ref_pic_marking_mode_flag));
            if (adaptive_ref_pic_marking_mode_flag) {
                // Untouched entries hold operation 0, so a record with no commands writes just the
                // closing 0.
                for (const auto& m : markingOperation) {
                    const int32_t op = m.memory_management_control_operation;
                    w.WriteUe(uint32_t(op));
                    if (op == 1 || op == 3) w.WriteUe(uint32_t(m.difference_of_pic_nums_minus1));
                    if (op == 2) w.WriteUe(uint32_t(m.long_term_pic_num));
                    if (op == 3 || op == 6) w.WriteUe(uint32_t(m.long_term_frame_idx));
                    if (op == 4) w.WriteUe(uint32_t(m.max_long_term_frame_idx_plus1));
                    if (op == 0) break;
                }
            }
        }
    }
    if (pps->entropy_coding_mode_flag && !IsI()) w.WriteUe(uint32_t(cabac_init_idc));
    w.WriteSe(slice_qp_delta);
    if (pps->deblocking_filter_control_present_flag) {
        w.WriteUe(uint32_t(disable_deblocking_filter_idc));
        if (disable_deblocking_filter_idc != 1) {
            w.WriteSe(slice_alpha_c0_offset_div2);
            w.WriteSe(slice_beta_offset_div2);
        }
    }
    // Overflow is asked for once, after the last field; on error the written header is incomplete.
    return w.Overflowed() ? rvcCode(0xfdf4ffba) : 0;
}

}  // namespace ns_avc
