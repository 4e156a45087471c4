/*
 * Turns the stream configuration into parameter sets. rvcEncPpsVariants lists the table rows to
 * write, rvcEncFillPps turns one row into a PPS under a given id, and rvcEncChoosePpsVariant later
 * names the id a picture refers to. The listing, the tables and the choice must agree on the
 * numbering, and each has a separate screen-content branch with its own numbers. Nothing is kept
 * between calls; all of it derives from the configuration passed in.
 */
#include "codec/enc_core/enc_param_sets.h"

#include <algorithm>

#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

namespace {

// Columns follow rvcPpsVariantFlags: entropy, weighting, 8x8 transform, scaling matrices. The row
// index is the variant number used as a literal below, so rows can't be reordered alone.
constexpr rvcPpsVariantFlags kVariants[kPpsVariantCount] = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 0, 0, 0},
};

// Entropy, weighting, 8x8 transform, scaling matrices.
constexpr rvcPpsVariantFlags kScVariants[kScPpsVariantCount] = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1},
    {1, 0, 1, 1}, {1, 0, 1, 0}, {1, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 0},
};

// Appends at *count without resetting it; rvcEncPpsVariants has set it to 0 before the call.
ns_util::rvcResult ScPpsVariants(const rvcEncStreamConfig& cfg, int32_t* variants, int32_t* count) {
    if (cfg.profile_idc == 66) {
        variants[(*count)++] = 0;
        return 0;
    }
    if (cfg.profile_idc != 77 && cfg.profile_idc != 100) return enc_core_error::kBadProfile;
    if (cfg.several_pps) {
        // Profile 77 has no 8x8 transform or scaling matrices, so just the rows without them are
        // listed.
        if (cfg.profile_idc == 77) {
            for (int32_t v : {0, 9}) variants[(*count)++] = v;
        } else {
            for (int32_t v : {0, 2, 3, 4, 5, 6, 7, 9}) variants[(*count)++] = v;
        }
        return 0;
    }
    if (cfg.entropy_cabac)
        variants[(*count)++] = cfg.weighted_pred ? 8 : 9;
    else
        variants[(*count)++] = cfg.weighted_pred ? 1 : 0;
    return 0;
}

// Returns a row of kScVariants, or 0 when a single PPS is written. CABAC with matrices and
// transform_mode 2, unweighted, gives s = 1 and t = true, hence 5, the row {1, 0, 1, 1}.
int32_t ScChoosePpsVariant(const rvcEncStreamConfig& cfg, int32_t weighted) {
    if (!cfg.several_pps) return 0;
    const int32_t s = cfg.scaling_matrix ? 1 : 0;
    const bool t = cfg.transform_mode == 2;
    if (!cfg.entropy_cabac) {
        if (weighted) return s == 0 && !t ? 1 : 0;
        if (s) return t ? 4 : 2;
        return t ? 3 : 0;
    }
    if (weighted) return s == 0 && !t ? 8 : 0;
    if (s) return t ? 5 : 7;
    return t ? 6 : 9;
}

}  // namespace

// Clamping keeps the index inside the table: -1 reads row 0 and 6 reads row 5. The reference is to
// static data and stays valid.
const rvcPpsVariantFlags& rvcPpsVariant(int32_t variant) {
    return kVariants[std::clamp(variant, 0, kPpsVariantCount - 1)];
}

const rvcPpsVariantFlags& rvcScPpsVariant(int32_t variant) {
    return kScVariants[std::clamp(variant, 0, kScPpsVariantCount - 1)];
}

void rvcEncFillSps(const rvcEncStreamConfig& cfg, rvcCSpsWriter* sps) {
    *sps = rvcCSpsWriter{};
    sps->SetHeader(3, 7);
    // A display size of 0 or less means no separate display size: the coded one is used and that
    // axis is not cropped.
    const int32_t w = cfg.displayWidth > 0 ? cfg.displayWidth : cfg.width;
    const int32_t h = cfg.displayHeight > 0 ? cfg.displayHeight : cfg.height;
    const int32_t dw = cfg.width - w, dh = cfg.height - h;
    // Crop offsets count units of two luma samples in 4:2:0 frames. A 1920x1080 display in a
    // 1920x1088 picture gives dh = 8 and a bottom offset of 4. If the display exceeds the coded
    // size on either axis, nothing is cropped.
    if (dw >= 0 && dh >= 0 && (dw > 0 || dh > 0)) {
        sps->frame_cropping_flag = 1;
        sps->frame_crop_left_offset = 0;
        sps->frame_crop_top_offset = 0;
        sps->frame_crop_right_offset = dw / 2;
        sps->frame_crop_bottom_offset = dh / 2;
    }
    sps->profile_idc = cfg.profile_idc;
    // The screen-content decoder reads its level here.
    sps->reserved_zero_3bits = cfg.screen_content ? cfg.sc_level & 7 : cfg.md_non_standard & 7;
    sps->level_idc = cfg.level_idc;
    sps->seq_parameter_set_id = 0;
    sps->log2_max_frame_num_minus4 = kEncLog2MaxFrameNumMinus4;
    sps->pic_order_cnt_type = 0;
    sps->log2_max_pic_order_cnt_lsb_minus4 = kEncLog2MaxFrameNumMinus4;
    sps->max_num_ref_frames = cfg.ref_frames;
    sps->gaps_in_frame_num_value_allowed_flag = cfg.gaps_in_frame_num_allowed ? 1 : 0;
    // Sizes are stored in macroblocks minus one: width 1920 gives 119. The max keeps a size below
    // 16 from going negative.
    sps->pic_width_in_mbs_minus1 = std::max(0, cfg.width / 16 - 1);
    sps->pic_height_in_map_units_minus1 = std::max(0, cfg.height / 16 - 1);
    sps->frame_mbs_only_flag = 1;
    sps->direct_8x8_inference_flag = cfg.direct_8x8_inference ? 1 : 0;
    rvcEncApplyVui(cfg, sps);
}

void rvcEncApplyVui(const rvcEncStreamConfig& cfg, rvcCSpsNal* sps) {
    if (cfg.vui_aspect || cfg.vui_video_signal) {
        sps->vui_parameters_present_flag = 1;
        // Starts from an empty VUI, so anything the SPS held there before is dropped.
        sps->vui = rvcVuiParams{};
        if (cfg.vui_aspect) {
            sps->vui.aspect_ratio_info_present_flag = 1;
            sps->vui.aspect_ratio_idc = 1;
        }
        if (cfg.vui_video_signal) {
            sps->vui.video_signal_type_present_flag = 1;
            sps->vui.video_format = 5;
            sps->vui.video_full_range_flag = cfg.full_range ? 1 : 0;
            sps->vui.colour_description_present_flag = 0;
        }
    }
}

ns_util::rvcResult rvcEncPpsVariants(const rvcEncStreamConfig& cfg, int32_t variants[kMaxPpsVariants],
                                     int32_t* count) {
    *count = 0;
    if (cfg.screen_content) return ScPpsVariants(cfg, variants, count);
    // Profile 66 allows neither CABAC, weighting nor the 8x8 transform, so the configuration's
    // switches are not consulted.
    if (cfg.profile_idc == 66) {
        variants[(*count)++] = 0;
        return 0;
    }
    if (cfg.profile_idc != 77 && cfg.profile_idc != 100) return enc_core_error::kBadProfile;
    if (cfg.several_pps) {
        if (cfg.profile_idc == 77) {
            for (int32_t v : {0, 1, 3, 5}) variants[(*count)++] = v;
        } else {
            for (int32_t v = 0; v < kPpsVariantCount; ++v) variants[(*count)++] = v;
        }
        return 0;
    }
    // With a single PPS, entropy mode and weighting alone pick the row; transform_mode is not
    // looked at.
    if (cfg.entropy_cabac)
        variants[(*count)++] = cfg.weighted_pred ? 3 : 5;
    else
        variants[(*count)++] = cfg.weighted_pred ? 1 : 0;
    return 0;
}

void rvcEncFillPps(const rvcEncStreamConfig& cfg, int32_t variant, int32_t id, rvcCPpsWriter* pps) {
    *pps = rvcCPpsWriter{};
    pps->SetHeader(3, 8);
    const rvcPpsVariantFlags& f = cfg.screen_content ? rvcScPpsVariant(variant) : rvcPpsVariant(variant);
    pps->pic_parameter_set_id = id;
    pps->seq_parameter_set_id = 0;
    pps->entropy_coding_mode_flag = f.entropy_coding_mode_flag;
    pps->weighted_pred_flag = f.weighted_pred_flag;
    // Stored minus one, with ref_frames 0 treated like 1.
    pps->num_ref_idx_l0_default_active_minus1 = std::max(0, cfg.ref_frames - 1);
    pps->deblocking_filter_control_present_flag = 1;
    // The 8x8 and matrix flags belong to the PPS tail, which is filled for profile 100 only; under
    // other profiles those columns of the row have no effect.
    if (cfg.profile_idc == 100) {
        pps->tailPresent = 1;
        pps->transform_8x8_mode_flag = f.transform_8x8_mode_flag;
        if (f.scaling_matrices) {
            // The codec's own matrices: what the quantiser divides by.
            pps->pic_scaling_matrix_present_flag = 1;
            rvcInitDefaultScalingLists(*pps);
        }
    }
}

// The result is an id, not always a table row: a lone PPS may be built from row 5 and is still
// referred to as 0. With several, a weighted CABAC picture with transform_mode 2 gets 4.
int32_t rvcEncChoosePpsVariant(const rvcEncStreamConfig& cfg, int32_t pictureWeighted) {
    if (cfg.screen_content) return ScChoosePpsVariant(cfg, pictureWeighted);
    if (!cfg.several_pps || cfg.scaling_matrix) return 0;
    const bool t8 = cfg.transform_mode == 2;
    if (!cfg.entropy_cabac) {
        if (!pictureWeighted) return 0;
        return t8 ? 2 : 1;
    }
    if (pictureWeighted) return t8 ? 4 : 3;
    return t8 ? 0 : 5;
}

}  // namespace ns_avc
