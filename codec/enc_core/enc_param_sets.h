// What the encoder core writes around its slices: the SPS built from the
// stream configuration, the PPS variants, the set of variants a profile
// needs and the variant the current picture uses.
//
// PPS variants (the variant is the pic_parameter_set_id when several PPS are
// written):
//   0 CAVLC, 1 CAVLC + weighted, 2 CAVLC + weighted + 8x8 transform,
//   3 CABAC + weighted, 4 CABAC + weighted + 8x8, 5 CABAC.
//
// The screen-content core (rvcEncStreamConfig::screen_content) has ten
// variants of its own, some with the codec's scaling matrices:
//   0 CAVLC, 1 CAVLC + weighted, 2 CAVLC + matrices, 3 CAVLC + 8x8,
//   4 CAVLC + 8x8 + matrices, 5 CABAC + 8x8 + matrices, 6 CABAC + 8x8,
//   7 CABAC + matrices, 8 CABAC + weighted, 9 CABAC.
// A PPS with matrices carries exactly the lists the quantiser and the
// reconstruction use (rvcInitDefaultScalingLists).
#pragma once

#include <cstdint>

#include "codec/base/pps.h"
#include "codec/base/sps.h"
#include "codec/enc_core/enc_stream_config.h"
#include "codec/util/result.h"

namespace ns_avc {

struct rvcPpsVariantFlags {
    int32_t entropy_coding_mode_flag;
    int32_t weighted_pred_flag;
    int32_t transform_8x8_mode_flag;
    int32_t scaling_matrices = 0;
};

// Every SPS of ours declares 16-bit frame_num and pic_order_cnt_lsb
// (log2_max_frame_num_minus4 and log2_max_pic_order_cnt_lsb_minus4 12); the
// counters and every picture-number difference wrap at kEncMaxFrameNum.
inline constexpr int32_t kEncLog2MaxFrameNumMinus4 = 12;
inline constexpr int32_t kEncMaxFrameNum = 1 << (kEncLog2MaxFrameNumMinus4 + 4);

inline constexpr int32_t kPpsVariantCount = 6;
inline constexpr int32_t kScPpsVariantCount = 10;
// Room for the PPS set of either core.
inline constexpr int32_t kMaxPpsVariants = kScPpsVariantCount;
const rvcPpsVariantFlags& rvcPpsVariant(int32_t variant);
const rvcPpsVariantFlags& rvcScPpsVariant(int32_t variant);

// The SPS of the configuration (header nal_ref_idc 3, type 7).
void rvcEncFillSps(const rvcEncStreamConfig& cfg, rvcCSpsWriter* sps);
// The configuration's VUI choices (aspect ratio, video signal) into an SPS:
// vui_parameters_present_flag and a VUI of those choices alone when there
// are any; otherwise the SPS is left as it is.
void rvcEncApplyVui(const rvcEncStreamConfig& cfg, rvcCSpsNal* sps);

// The variants written after the SPS, in order (the screen-content core's
// set when cfg.screen_content is on); kBadProfile for a profile other than
// 66, 77 and 100.
ns_util::rvcResult rvcEncPpsVariants(const rvcEncStreamConfig& cfg, int32_t variants[kMaxPpsVariants], int32_t* count);

// The PPS of one variant with the given id (header nal_ref_idc 3, type 8).
void rvcEncFillPps(const rvcEncStreamConfig& cfg, int32_t variant, int32_t id, rvcCPpsWriter* pps);

// The pic_parameter_set_id of the current picture: 0 with one PPS,
// otherwise the variant of its entropy mode, weighting and transform (and,
// in the screen-content core, the configuration's scaling-matrix switch).
// A screen-content variant the set did not write finds no PPS.
int32_t rvcEncChoosePpsVariant(const rvcEncStreamConfig& cfg, int32_t pictureWeighted);

}  // namespace ns_avc
