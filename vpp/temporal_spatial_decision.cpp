// The temporal decision of the temporal-spatial core: whether the last
// frames show a global change (brightness or colour shift, camera move,
// cut) that makes averaging over past frames unsafe. It sets the two flags
// the map and output stages obey and keeps a record of the last 32 frames
// with block filtering off.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>

namespace ns_vpp {

using namespace tsd;

bool rvcCTemporalSpatialDenoise::MovingBlockShare() const {
    // At least 60 % of the static blocks changed by more than a tenth of
    // their own brightness.
    const analysis& s = *a_;
    const float* mean = s.stat[mean_of(slot_, 0)];
    int32_t changed = 0;
    for (int32_t b = 0; b < kBlocks; ++b)
        if (s.static_blocks[b] != 0 && s.block_max_diff[0][b] > std::max(0.1f * mean[b], 0.1f)) ++changed;
    return 5 * changed >= 3 * static_count_;
}

void rvcCTemporalSpatialDenoise::DecideTemporal() {
    const analysis& s = *a_;
    const float* mean = s.stat[mean_of(slot_, 0)];
    float sum = 0.f;
    for (int32_t b = 0; b < kBlocks; ++b)
        if (s.static_blocks[b] == 1) sum += mean[b];
    float c = static_count_ ? sum / static_cast<float>(static_count_) : sum;
    c = std::min(0.1f * c, 3.f);
    for (int32_t d : {dslot_, kDslotLong, dslot_prev1_, dslot_prev2_})
        slot_moving_[d] = (mean_diff_[d][0] > c || mean_diff_[d][1] > 4.f || mean_diff_[d][2] > 4.f) ? 1 : 0;

    int32_t few = 1;
    if (!slot_moving_[dslot_]) {
        uint8_t set = 0;
        for (int32_t b = 0; b < kBlocks; ++b) set = static_cast<uint8_t>(set + (s.static_map[dslot_][b] != 0));
        few = set < 10 ? 1 : 0;
    }
    no_temporal_ = few;

    int32_t off = 0;
    if (no_block_filter_ == 1 || few == 1) {
        no_block_filter_ = 1, off = 1;
    } else {
        no_block_filter_ = 0;
        if (static_count_ != 144 && static_count_ != 0) {
            bool moving = slot_moving_[dslot_prev1_] || slot_moving_[dslot_prev2_] || slot_moving_[kDslotLong];
            if (!moving) moving = MovingBlockShare();
            if (moving) no_block_filter_ = 1, off = 1;
        }
    }

    // The record of the last 32 frames: the entry leaving it is the one
    // this frame overwrites, so the sum always equals the record's.
    const int32_t k = static_cast<int32_t>(frame_idx_ & 31);
    off_run_sum_ += off - off_history_[k];
    off_history_[k] = off;
    if (off_run_sum_ >= 21 && no_block_filter_ == 1) no_temporal_ = 1;
}

}  // namespace ns_vpp
