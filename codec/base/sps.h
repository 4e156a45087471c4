// Sequence parameter set: record with its VUI and HRD parameters, parser,
// writer, comparison, and the small size parser. The record owns its scaling
// lists and VUI by value, so a copy never shares a block with its source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec/base/nal_unit.h"
#include "codec/base/scaling_lists.h"

namespace ns_avc {

struct rvcHrdParams {
    int32_t bit_rate_scale = 0;
    int32_t cpb_size_scale = 0;
    int32_t cpb_cnt_minus1 = 0;
    std::array<uint32_t, 32> bit_rate_value_minus1{};
    std::array<uint32_t, 32> cpb_size_value_minus1{};
    std::array<int32_t, 32> cbr_flag{};
    int32_t initial_cpb_removal_delay_length_minus1 = 23;
    int32_t cpb_removal_delay_length_minus1 = 23;
    int32_t dpb_output_delay_length_minus1 = 23;
    int32_t time_offset_length = 24;
};

struct rvcVuiParams {
    int32_t aspect_ratio_info_present_flag = 0, aspect_ratio_idc = 0;
    int32_t sar_width = 0, sar_height = 0;
    int32_t overscan_info_present_flag = 0, overscan_appropriate_flag = 0;
    int32_t video_signal_type_present_flag = 0, video_format = 5, video_full_range_flag = 0;
    int32_t colour_description_present_flag = 0;
    int32_t colour_primaries = 2, transfer_characteristics = 2, matrix_coefficients = 2;
    int32_t chroma_loc_info_present_flag = 0;
    int32_t chroma_sample_loc_type_top_field = 0, chroma_sample_loc_type_bottom_field = 0;
    int32_t timing_info_present_flag = 0;
    uint32_t num_units_in_tick = 0, time_scale = 0;
    int32_t fixed_frame_rate_flag = 0;
    int32_t nal_hrd_parameters_present_flag = 0;
    rvcHrdParams nalHrd;
    int32_t vcl_hrd_parameters_present_flag = 0;
    rvcHrdParams vclHrd;
    int32_t low_delay_hrd_flag = 1;
    int32_t pic_struct_present_flag = 0;
    int32_t bitstream_restriction_flag = 0;
    int32_t motion_vectors_over_pic_boundaries_flag = 1;
    int32_t max_bytes_per_pic_denom = 2, max_bits_per_mb_denom = 1;
    int32_t log2_max_mv_length_horizontal = 16, log2_max_mv_length_vertical = 16;
    int32_t max_num_reorder_frames = 0, max_dec_frame_buffering = 0;
};

class rvcCSpsNal : public rvcCNalUnitHeader {
public:
    // 1 when the two records differ in a field that shapes decoding.
    int32_t IsDifferent(const rvcCSpsNal& other) const;
    // Copies the syntax fields (lists and VUI included, by value).
    void CopyFrom(const rvcCSpsNal& other);
    int32_t GetVuiPresent() const { return vui_parameters_present_flag; }
    const rvcVuiParams* GetVui() const { return vui_parameters_present_flag ? &vui : nullptr; }
    int32_t WidthInMbs() const { return pic_width_in_mbs_minus1 + 1; }
    int32_t HeightInMbs() const { return pic_height_in_map_units_minus1 + 1; }
    int32_t CroppedWidth() const;
    int32_t CroppedHeight() const;

    int32_t profile_idc = 66;
    int32_t constraint_set0_flag = 0, constraint_set1_flag = 0, constraint_set2_flag = 0;
    int32_t constraint_set3_flag = 0, constraint_set4_flag = 0;
    int32_t reserved_zero_3bits = 0;  // the screen-content level
    int32_t level_idc = 0;
    int32_t seq_parameter_set_id = -1;
    int32_t chroma_format_idc = 1;
    int32_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    int32_t qpprime_y_zero_transform_bypass_flag = 0;
    int32_t seq_scaling_matrix_present_flag = 0;
    std::array<int32_t, 12> seq_scaling_list_present_flag{};
    rvcScalingLists scalingList;
    int32_t log2_max_frame_num_minus4 = 12;
    int32_t pic_order_cnt_type = 0;
    int32_t log2_max_pic_order_cnt_lsb_minus4 = 12;
    int32_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
    int32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    std::array<int32_t, 255> offset_for_ref_frame{};
    int32_t max_num_ref_frames = 0;
    int32_t gaps_in_frame_num_value_allowed_flag = 1;
    int32_t pic_width_in_mbs_minus1 = 0, pic_height_in_map_units_minus1 = 0;
    int32_t frame_mbs_only_flag = 1;
    int32_t direct_8x8_inference_flag = 0;
    int32_t frame_cropping_flag = 0;
    int32_t frame_crop_left_offset = 0, frame_crop_right_offset = 0;
    int32_t frame_crop_top_offset = 0, frame_crop_bottom_offset = 0;
    int32_t vui_parameters_present_flag = 0;
    rvcVuiParams vui;
    int32_t sarWidth = 0, sarHeight = 0;
    int32_t displayAspectWidth = 0, displayAspectHeight = 0;
    int32_t colourRange = 1;  // 1 limited, 2 full
};

class rvcCSpsParser : public rvcCSpsNal {
public:
    explicit rvcCSpsParser(int32_t tag = 0) : instanceTag(tag) {}
    // Reads seq_parameter_set_rbsp from after the header byte.
    ns_util::rvcResult Process(rvcCBsReader* reader);

    int32_t instanceTag = 0;

private:
    ns_util::rvcResult ParseBody(rvcCBsReader& r);
    ns_util::rvcResult ParseScalingLists(rvcCBsReader& r);
    ns_util::rvcResult ParseVui(rvcCBsReader& r);
    ns_util::rvcResult ParseHrd(rvcCBsReader& r, rvcHrdParams& hrd);
    void DeriveShape();
};

class rvcCSpsWriter : public rvcCSpsNal {
public:
    // Writes the SPS payload (the caller writes the header and trailing bits).
    ns_util::rvcResult Process(rvcCBsWriter* writer) const;
};

// Picture size of a stream from its SPS NAL unit. Used by one thread at a time.
class rvcCSpsSizeParser {
public:
    struct SizeInfo {
        int32_t width = 0, height = 0, profile_idc = 0;
    };
    // Constructs and runs Init; null with Init's result when that fails,
    // 0xfa5effee when the object cannot be allocated.
    static std::unique_ptr<rvcCSpsSizeParser> Create(ns_util::rvcResult* result);
    virtual ns_util::rvcResult Init();
    virtual void Release();
    virtual ~rvcCSpsSizeParser() = default;

    // buffer starts with the NAL header byte, emulation prevention removed.
    // Before Init (or after Release): 0xfa56fff6.
    ns_util::rvcResult GetSize(const uint8_t* buffer, int32_t length, const SizeInfo** sizeInfo);

private:
    std::unique_ptr<rvcCBsReader> reader_;
    std::unique_ptr<rvcCNalHdrParser> header_;
    std::unique_ptr<rvcCSpsParser> sps_;
    SizeInfo info_;
};

}  // namespace ns_avc
