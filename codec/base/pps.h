// Picture parameter set: record, parser (with the scaling-matrix fall-back and
// inheritance rules) and writer. The record owns its lists by value; the
// parser holds the SPS it was parsed against (shared) and can resolve it again
// by id.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec/base/nal_unit.h"
#include "codec/base/param_set_store.h"
#include "codec/base/scaling_lists.h"
#include "codec/base/sps.h"

namespace ns_avc {

class rvcCPpsNal : public rvcCNalUnitHeader {
public:
    int32_t pic_parameter_set_id = -1;
    int32_t seq_parameter_set_id = -1;
    int32_t entropy_coding_mode_flag = 0;
    int32_t bottom_field_pic_order_in_frame_present_flag = 0;
    int32_t num_slice_groups_minus1 = 0;
    int32_t num_ref_idx_l0_default_active_minus1 = 0, num_ref_idx_l1_default_active_minus1 = 0;
    int32_t weighted_pred_flag = 0;
    int32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    int32_t deblocking_filter_control_present_flag = 1;
    int32_t constrained_intra_pred_flag = 0;
    int32_t redundant_pic_cnt_present_flag = 0;
    int32_t tailPresent = 0;
    int32_t transform_8x8_mode_flag = 0;
    int32_t pic_scaling_matrix_present_flag = 0;
    std::array<int32_t, 12> pic_scaling_list_present_flag{};
    rvcScalingLists scalingList;
    int32_t second_chroma_qp_index_offset = 0;
    // The SPS this PPS was parsed against (shared with the store).
    std::shared_ptr<const rvcCSpsNal> sps;
};

class rvcCPpsParser : public rvcCPpsNal {
public:
    rvcCPpsParser(int32_t tag, const rvcCParamSetStore* store) : instanceTag(tag), store_(store) {}
    // A parser with the record defaults, syntax mode 1 and the header fields
    // of `header`, looking SPS records up in `store`; null and 0xfd35ffee
    // when it cannot be allocated, else result 0.
    static std::unique_ptr<rvcCPpsParser> Create(int32_t instanceTag, const rvcCParamSetStore* store,
                                                 const rvcCNalHdrParser& header, ns_util::rvcResult* result);
    void SetSyntaxMode(int32_t mode) override { syntaxMode = mode; }
    ns_util::rvcResult Process(rvcCBsReader* reader);
    // Looks seq_parameter_set_id up again: 0 or 0xfc37fff5 (sps null).
    ns_util::rvcResult ResolveSps();

    int32_t instanceTag = 0;
    int32_t syntaxMode = 1;

private:
    ns_util::rvcResult ParseBody(rvcCBsReader& r);
    const rvcCParamSetStore* store_;
};

class rvcCPpsWriter : public rvcCPpsNal {
public:
    ns_util::rvcResult Process(rvcCBsWriter* writer) const;
};

// Makes a PPS record carry the codec's own matrix set.
void rvcInitDefaultScalingLists(rvcCPpsNal& pps);

}  // namespace ns_avc
