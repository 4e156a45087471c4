// What the encoder core writes around its slices: the SPS built from the
// stream configuration, the PPS variants, the set of variants a profile
// needs and the variant the current picture uses.
//
// PPS variants (the variant is the pic_parameter_set_id when several PPS are
// written):
//   0 CAVLC, 1 CAVLC + weighted, 2 CAVLC + weighted + 8x8 transform,
//   3 CABAC + weighted, 4 CABAC + weighted + 8x8, 5 CABAC.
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
};

inline constexpr int32_t kPpsVariantCount = 6;
const rvcPpsVariantFlags& rvcPpsVariant(int32_t variant);

// The SPS of the configuration (header nal_ref_idc 3, type 7).
void rvcEncFillSps(const rvcEncStreamConfig& cfg, rvcCSpsWriter* sps);

// The variants written after the SPS, in order; kBadProfile for a profile
// other than 66, 77 and 100.
ns_util::rvcResult rvcEncPpsVariants(const rvcEncStreamConfig& cfg, int32_t variants[kPpsVariantCount], int32_t* count);

// The PPS of one variant with the given id (header nal_ref_idc 3, type 8).
void rvcEncFillPps(const rvcEncStreamConfig& cfg, int32_t variant, int32_t id, rvcCPpsWriter* pps);

// The pic_parameter_set_id of the current picture: 0 with one PPS,
// otherwise the variant of its entropy mode, weighting and transform.
int32_t rvcEncChoosePpsVariant(const rvcEncStreamConfig& cfg, int32_t pictureWeighted);

}  // namespace ns_avc
