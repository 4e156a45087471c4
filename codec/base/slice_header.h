// Slice header: record, parser (I and P slices of frames, no slice groups)
// and writer. The parser holds the PPS and SPS it found (shared) so that they
// stay valid while the slice decodes, whatever the store receives meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec/base/nal_unit.h"
#include "codec/base/param_set_store.h"
#include "codec/base/pps.h"
#include "codec/base/sps.h"

namespace ns_avc {

struct rvcListModification {
    int32_t modification_of_pic_nums_idc = 0;
    int32_t abs_diff_pic_num_minus1 = 0;
    int32_t long_term_pic_num = 0;
    bool operator==(const rvcListModification&) const = default;
};

struct rvcMarkingOperation {
    int32_t memory_management_control_operation = 0;
    int32_t difference_of_pic_nums_minus1 = 0;
    int32_t long_term_pic_num = 0;
    int32_t long_term_frame_idx = 0;
    int32_t max_long_term_frame_idx_plus1 = 0;
    bool operator==(const rvcMarkingOperation&) const = default;
};

class rvcCSliceNalHeader : public rvcCNalUnitHeader {
public:
    rvcCSliceNalHeader() { SetHeader(3, 5); }
    bool IsP() const { return slice_type % 5 == 0; }
    bool IsI() const { return slice_type % 5 == 2; }

    int32_t first_mb_in_slice = 0;
    int32_t slice_type = 0;
    int32_t pic_parameter_set_id = -1;
    int32_t frame_num = -1;
    int32_t field_pic_flag = 0;
    int32_t idr_pic_id = -1;
    int32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    std::array<int32_t, 2> delta_pic_order_cnt{};
    int32_t redundant_pic_cnt = 0;
    int32_t num_ref_idx_active_override_flag = 1;
    int32_t num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0;
    int32_t ref_pic_list_modification_flag_l0 = 0;
    std::array<rvcListModification, 64> listModification{};
    int32_t luma_log2_weight_denom = 0, chroma_log2_weight_denom = 0;
    std::array<int32_t, 16> luma_weight_l0_flag{}, luma_weight_l0{}, luma_offset_l0{};
    std::array<int32_t, 16> chroma_weight_l0_flag{};
    std::array<std::array<int32_t, 16>, 2> chroma_weight_l0{}, chroma_offset_l0{};
    int32_t no_output_of_prior_pics_flag = 0, long_term_reference_flag = 0;
    int32_t adaptive_ref_pic_marking_mode_flag = 0;
    std::array<rvcMarkingOperation, 64> markingOperation{};
    int32_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    int32_t disable_deblocking_filter_idc = 0, slice_alpha_c0_offset_div2 = 0, slice_beta_offset_div2 = 0;
    int32_t sliceQp = 0;
};

class rvcCSliceHdrParser : public rvcCSliceNalHeader {
public:
    rvcCSliceHdrParser(int32_t tag, const rvcCParamSetStore* store) : instanceTag(tag), store_(store) {}
    // A parser with the record defaults (header nal_ref_idc 3, nal_unit_type
    // 5) looking its parameter sets up in `store`; null and 0xfc09ffee when
    // it cannot be allocated, else result 0.
    static std::unique_ptr<rvcCSliceHdrParser> Create(int32_t instanceTag, const rvcCParamSetStore* store,
                                                      ns_util::rvcResult* result);
    ns_util::rvcResult Process(rvcCBsReader* reader);
    // Looks the PPS and its SPS up again: 0 or 0xfb49fff5 (both null).
    ns_util::rvcResult ActivateParameterSets();

    int32_t instanceTag = 0;
    std::shared_ptr<const rvcCSpsNal> sps;
    std::shared_ptr<const rvcCPpsNal> pps;

private:
    ns_util::rvcResult ParseBody(rvcCBsReader& r);
    ns_util::rvcResult ParseListModification(rvcCBsReader& r);
    ns_util::rvcResult ParseWeights(rvcCBsReader& r);
    ns_util::rvcResult ParseMarking(rvcCBsReader& r);
    const rvcCParamSetStore* store_;
};

class rvcCSliceHdrWriter : public rvcCSliceNalHeader {
public:
    // A writer with the record defaults (header nal_ref_idc 3, nal_unit_type
    // 5) and no parameter sets; null and 0xfdfaffee when it cannot be
    // allocated, else result 0.
    static std::unique_ptr<rvcCSliceHdrWriter> Create(ns_util::rvcResult* result);
    ns_util::rvcResult Process(rvcCBsWriter* writer) const;
    const rvcCSpsNal* GetSps() const { return sps; }
    const rvcCPpsNal* GetPps() const { return pps; }

    const rvcCSpsNal* sps = nullptr;
    const rvcCPpsNal* pps = nullptr;
};

}  // namespace ns_avc
