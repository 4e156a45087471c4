/*
 * Parses and writes H.264 picture parameter sets and fills in default scaling lists. The parser
 * finds the SPS in the store first, because its profile, bit depth and scaling lists decide what
 * the rest may contain; that SPS must therefore be stored before the PPS is parsed. Fields are
 * assigned as they are read, so a failed parse leaves the record partly updated. The writer emits
 * the same syntax in the same order from a filled record, and the two must be changed together.
 */
#include "codec/base/pps.h"

#include <new>

namespace ns_avc {

using ns_base::rvcCode;
using ns_util::rvcResult;

std::unique_ptr<rvcCPpsParser> rvcCPpsParser::Create(int32_t instanceTag, const rvcCParamSetStore* store,
                                                     const rvcCNalHdrParser& header, rvcResult* result) {
    std::unique_ptr<rvcCPpsParser> p(new (std::nothrow) rvcCPpsParser(instanceTag, store));
    if (p) p->CopyHeader(header);
    if (result) *result = p ? 0 : rvcCode(0xfd35ffee);
    return p;
}

rvcResult rvcCPpsParser::ResolveSps() {
    // Looks the id up again, so an SPS replaced in the store since parsing is picked up. When none
    // is found, sps becomes null.
    sps = store_ ? store_->FindSps(seq_parameter_set_id) : nullptr;
    return sps ? 0 : rvcCode(0xfc37fff5);
}

rvcResult rvcCPpsParser::Process(rvcCBsReader* reader) {
    if (!reader) return rvcCode(0xfd33ffbf);
    const rvcResult res = ParseBody(*reader);
    if (res != 0) return res;
    // ParseBody does not check each read, so a stream that ends inside the optional tail shows up
    // here.
    if (reader->Failed()) return rvcCode(0xfd2eff80);  // cut short or a code beyond reach
    return 0;
}

rvcResult rvcCPpsParser::ParseBody(rvcCBsReader& r) {
    uint32_t v = r.ReadUe();
    pic_parameter_set_id = int32_t(v);
    // The unsigned value is tested, since a huge code would turn negative in the int32_t field.
    if (v > 255) return rvcCode(0xfd2cff70);
    v = r.ReadUe();
    seq_parameter_set_id = int32_t(v);
    if (v > 31) return rvcCode(0xfd28ff79);
    sps = store_ ? store_->FindSps(seq_parameter_set_id) : nullptr;
    if (!sps) return rvcCode(0xfd25ff7e);
    const int32_t p = sps->profile_idc;
    entropy_coding_mode_flag = int32_t(r.ReadBit());
    if (entropy_coding_mode_flag && p == 66) return rvcCode(0xfd1fff6f);
    bottom_field_pic_order_in_frame_present_flag = int32_t(r.ReadBit());
    v = r.ReadUe();
    num_slice_groups_minus1 = int32_t(v);
    // A nonzero count is refused for every profile; profile and range only select the code.
    if (p == 66) {
        if (v > 7) return rvcCode(0xfd19ff6e);
        if (v != 0) return rvcCode(0xfd17ff2f);
    } else if (v != 0) {
        return rvcCode(0xfd15ff6e);
    }
    v = r.ReadUe();
    num_ref_idx_l0_default_active_minus1 = int32_t(v);
    if (v > 31) return rvcCode(0xfcd3ff6d);
    v = r.ReadUe();
    num_ref_idx_l1_default_active_minus1 = int32_t(v);
    if (v > 31) return rvcCode(0xfccfff6d);
    weighted_pred_flag = int32_t(r.ReadBit());
    if (weighted_pred_flag && p == 66) return rvcCode(0xfccbff6c);
    weighted_bipred_idc = int32_t(r.ReadBits(2));
    if ((p == 66 && weighted_bipred_idc != 0) || weighted_bipred_idc > 2) return rvcCode(0xfcc6ff6c);
    pic_init_qp_minus26 = r.ReadSe();
    // The lower bound widens by 6 for each extra bit of luma depth: -26 at 8 bits, -38 at 10.
    if (pic_init_qp_minus26 < -(26 + 6 * sps->bit_depth_luma_minus8) || pic_init_qp_minus26 > 25)
        return rvcCode(0xfcc1ff6b);
    pic_init_qs_minus26 = r.ReadSe();
    if (pic_init_qs_minus26 < -26 || pic_init_qs_minus26 > 25) return rvcCode(0xfcbdff6b);
    chroma_qp_index_offset = r.ReadSe();
    if (chroma_qp_index_offset < -12 || chroma_qp_index_offset > 12) return rvcCode(0xfcb9ff6b);
    deblocking_filter_control_present_flag = int32_t(r.ReadBit());
    constrained_intra_pred_flag = int32_t(r.ReadBit());
    redundant_pic_cnt_present_flag = int32_t(r.ReadBit());
    if (redundant_pic_cnt_present_flag && p != 66) return rvcCode(0xfcb2ff6a);
    // Values for a PPS that ends before the optional tail.
    transform_8x8_mode_flag = 0;
    second_chroma_qp_index_offset = chroma_qp_index_offset;
    // Must come before MoreRbspData, so that a cut stream is not taken for a PPS without a tail.
    if (r.Failed()) return rvcCode(0xfd2eff80);
    if (!r.MoreRbspData()) return 0;
    // Syntax mode 2 admits the tail in other profiles, but the checks below still require both of
    // its flags to be 0 there.
    if (p != 100 && syntaxMode != 2) return rvcCode(0xfcaaff80);
    transform_8x8_mode_flag = int32_t(r.ReadBit());
    if (transform_8x8_mode_flag && p != 100) return rvcCode(0xfca6ff69);
    pic_scaling_matrix_present_flag = int32_t(r.ReadBit());
    if (pic_scaling_matrix_present_flag && p != 100) return rvcCode(0xfca1ff68);
    if (pic_scaling_matrix_present_flag) {
        // Six 4x4 lists, plus two 8x8 lists when the 8x8 transform is on.
        const int n = 6 + (transform_8x8_mode_flag ? 2 : 0);
        for (int i = 0; i < n; ++i) {
            pic_scaling_list_present_flag[i] = int32_t(r.ReadBit());
            if (pic_scaling_list_present_flag[i]) {
                bool useDefault = false;
                if (!ReadScalingList(r, scalingList.List(i), rvcScalingLists::Size(i), &useDefault))
                    return rvcCode(0xfc9dff58);
                if (useDefault) scalingList.Set(i, DefaultScalingList(i));
            } else if (i == 0 || i == 3 || i == 6 || i == 7) {
                scalingList.Set(i, sps->seq_scaling_matrix_present_flag ? sps->scalingList.List(i)
                                                                        : DefaultScalingList(i));
            } else {
                scalingList.Set(i, scalingList.List(i - 1));
            }
        }
    } else if (p == 100 && sps->seq_scaling_matrix_present_flag) {
        // The sequence-level matrices are in force for this PPS's pictures.
        pic_scaling_matrix_present_flag = 1;
        for (int i = 0; i < 6; ++i) scalingList.Set(i, sps->scalingList.List(i));
        // Without the 8x8 transform, lists 6 and 7 keep their earlier contents.
        if (transform_8x8_mode_flag)
            for (int i = 6; i < 8; ++i) scalingList.Set(i, sps->scalingList.List(i));
    }
    second_chroma_qp_index_offset = r.ReadSe();
    if (second_chroma_qp_index_offset < -12 || second_chroma_qp_index_offset > 12) return rvcCode(0xfc4eff6b);
    // After a successful parse both chroma offsets are equal; the profile only selects the code
    // for a difference.
    if (second_chroma_qp_index_offset != chroma_qp_index_offset)
        return p == 100 ? rvcCode(0xfc4aff2f) : rvcCode(0xfc4cff6b);
    return 0;
}

std::unique_ptr<rvcCPpsWriter> rvcCNalHdrWriter::CreatePpsWriter(rvcResult* result) const {
    std::unique_ptr<rvcCPpsWriter> w(new (std::nothrow) rvcCPpsWriter());
    if (w) w->CopyHeader(*this);
    if (result) *result = w ? 0 : rvcCode(0xfea7ffee);
    return w;
}

// Writes the parameter set body only: no header byte, stop bit or mark. Values are not validated,
// and a negative one in a ue(v) field would become a huge code.
rvcResult rvcCPpsWriter::Process(rvcCBsWriter* writer) const {
    if (!writer) return rvcCode(0xfea7ffbf);
    rvcCBsWriter& w = *writer;
    w.WriteUe(uint32_t(pic_parameter_set_id));
    w.WriteUe(uint32_t(seq_parameter_set_id));
    w.PutBit(uint32_t(entropy_coding_mode_flag));
    w.PutBit(uint32_t(bottom_field_pic_order_in_frame_present_flag));
    w.WriteUe(uint32_t(num_slice_groups_minus1));
    w.WriteUe(uint32_t(num_ref_idx_l0_default_active_minus1));
    w.WriteUe(uint32_t(num_ref_idx_l1_default_active_minus1));
    w.PutBit(uint32_t(weighted_pred_flag));
    w.PutBits(2, uint32_t(weighted_bipred_idc));
    w.WriteSe(pic_init_qp_minus26);
    w.WriteSe(pic_init_qs_minus26);
    w.WriteSe(chroma_qp_index_offset);
    w.PutBit(uint32_t(deblocking_filter_control_present_flag));
    w.PutBit(uint32_t(constrained_intra_pred_flag));
    w.PutBit(uint32_t(redundant_pic_cnt_present_flag));
    // The record decides whether the tail is sent. Without it the second chroma offset is not
    // written, and the parser takes it to equal the first.
    if (tailPresent) {
        w.PutBit(uint32_t(transform_8x8_mode_flag));
        w.PutBit(uint32_t(pic_scaling_matrix_present_flag));
        if (pic_scaling_matrix_present_flag) {
            const int n = 6 + (transform_8x8_mode_flag ? 2 : 0);
            for (int i = 0; i < n; ++i) {
                w.PutBit(uint32_t(pic_scaling_list_present_flag[i]));
                // An unflagged list is not sent, so its contents must match what the parser's
                // fallback would produce.
                if (pic_scaling_list_present_flag[i]) WriteScalingList(w, scalingList.List(i), rvcScalingLists::Size(i));
            }
        }
        w.WriteSe(second_chroma_qp_index_offset);
    }
    // One test covers all writes above because overflow is latched; it also reports an overflow
    // from before this call.
    return w.Overflowed() ? rvcCode(0xfea5ffba) : 0;
}

void rvcInitDefaultScalingLists(rvcCPpsNal& pps) {
    pps.pic_scaling_list_present_flag.fill(0);
    // Only the first list of each kind is flagged: the parser derives 1 and 2 from 0, and 4 and 5
    // from 3, which matches the values set below. pic_scaling_matrix_present_flag and tailPresent
    // are left to the caller.
    pps.pic_scaling_list_present_flag[0] = pps.pic_scaling_list_present_flag[3] = 1;
    pps.pic_scaling_list_present_flag[6] = pps.pic_scaling_list_present_flag[7] = 1;
    for (int i = 0; i < 3; ++i) pps.scalingList.Set(i, kCodecIntra4x4);
    for (int i = 3; i < 6; ++i) pps.scalingList.Set(i, kCodecInter4x4);
    // Even indexes take the intra table and odd ones the inter table. Lists 8 to 11 are filled but
    // not flagged, and the writer stops before them.
    for (int i = 6; i < 12; ++i) pps.scalingList.Set(i, i % 2 == 0 ? kCodecIntra8x8 : kCodecInter8x8);
}

}  // namespace ns_avc
