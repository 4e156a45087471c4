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
    const float* mean = s.m_apfBlockStat[mean_of(m_iSlot, 0)];
    int32_t changed = 0;
    for (int32_t b = 0; b < kBlocks; ++b)
        if (s.m_pStaticBlocks[b] != 0 && s.m_apfBlockMaxDiff[0][b] > std::max(0.1f * mean[b], 0.1f)) ++changed;
    return 5 * changed >= 3 * m_u8StaticBlocks;
}

void rvcCTemporalSpatialDenoise::DecideTemporal() {
    const analysis& s = *a_;
    const float* mean = s.m_apfBlockStat[mean_of(m_iSlot, 0)];
    float sum = 0.f;
    for (int32_t b = 0; b < kBlocks; ++b)
        if (s.m_pStaticBlocks[b] == 1) sum += mean[b];
    float c = m_u8StaticBlocks ? sum / static_cast<float>(m_u8StaticBlocks) : sum;
    c = std::min(0.1f * c, 3.f);
    for (int32_t d : {m_iDslot, m_iDslotLong, m_iDslotPrev1, m_iDslotPrev2})
        m_abSlotMoving[d] = (m_afMeanDiff[d][0] > c || m_afMeanDiff[d][1] > 4.f || m_afMeanDiff[d][2] > 4.f) ? 1 : 0;

    int32_t few = 1;
    if (!m_abSlotMoving[m_iDslot]) {
        uint8_t set = 0;
        for (int32_t b = 0; b < kBlocks; ++b) set = static_cast<uint8_t>(set + (s.m_apStaticMap[m_iDslot][b] != 0));
        few = set < 10 ? 1 : 0;
    }
    m_bNoTemporal = few;

    int32_t off = 0;
    if (m_bNoBlockFilter == 1 || few == 1) {
        m_bNoBlockFilter = 1, off = 1;
    } else {
        m_bNoBlockFilter = 0;
        if (m_u8StaticBlocks != 144 && m_u8StaticBlocks != 0) {
            bool moving =
                m_abSlotMoving[m_iDslotPrev1] || m_abSlotMoving[m_iDslotPrev2] || m_abSlotMoving[m_iDslotLong];
            if (!moving) moving = MovingBlockShare();
            if (moving) m_bNoBlockFilter = 1, off = 1;
        }
    }

    // The record of the last 32 frames: the entry leaving it is the one
    // this frame overwrites, so the sum always equals the record's.
    const int32_t k = static_cast<int32_t>(m_i64FrameIdx & 31);
    m_iOffRunSum += off - m_aiOffHistory[k];
    m_aiOffHistory[k] = off;
    if (m_iOffRunSum >= 21 && m_bNoBlockFilter == 1) m_bNoTemporal = 1;
}

}  // namespace ns_vpp
