// Motion detection of the temporal-spatial core: moving blocks by their
// difference statistics, a pixel threshold per block, the luma motion
// masks against t-1 and t-3, the refined static maps, and the
// confirmation of blocks whose few moving pixels continue a neighbour's
// motion across the block border.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns_vpp {

using namespace tsd;

namespace {

// Halves round away from zero: 2.5 gives 3, while 1.2 gives 1.
uint8_t round_byte(float v) {
    const double d = static_cast<double>(v);
    return static_cast<uint8_t>(static_cast<int32_t>(d >= 0 ? d + 0.5 : d - 0.5));
}

// Border records of a block: corners and edge interiors.
enum : int { kTL, kTR, kT, kL, kR, kBL, kBR, kB };

}  // namespace

// Order matters: each MarkStaticBlocks count feeds the MeasureNoise of its slot, and
// MarkMovingBlocks and SetBlockThresholds read the resulting sigmas. The moving flags come before
// the thresholds because SetBlockThresholds caps flagged blocks at the sigma.
void rvcCTemporalSpatialDenoise::SelectStaticBlocks() {
    analysis& s = *a_;
    int32_t n = MarkStaticBlocks(m_iDslot);
    // A row of the map is 18 entries: 16 blocks and a border column on each side.
    MeasureNoise(s.m_apStaticMap[m_iDslot].at(), 18, m_iDslot, n, 0);
    n = MarkStaticBlocks(m_iDslotLong);
    MeasureNoise(s.m_apStaticMap[m_iDslotLong].at(), 18, m_iDslotLong, n, 1);
    MarkMovingBlocks();
    SetBlockThresholds(0);
    SetBlockThresholds(1);
    if (m_i64FrameIdx >= 3) {
        bool measured = true;
        // 0.4 is both the fallback sigma of MeasureNoise and its floor, so a plane sitting there
        // counts as unmeasured and the two slots keep their own thresholds.
        for (int p = 0; p < 3; ++p) measured = measured && std::fabs(m_afNoiseSigma[m_iDslot][p] - 0.4f) > 0.001f;
        if (measured)
            for (int32_t b = 0; b < kBlocks; ++b) {
                const uint8_t m = std::min(s.m_apMaskThresh[m_iDslot][b], s.m_apMaskThresh[m_iDslotLong][b]);
                s.m_apMaskThresh[m_iDslot][b] = s.m_apMaskThresh[m_iDslotLong][b] = m;
            }
    }
}

void rvcCTemporalSpatialDenoise::MarkMovingBlocks() {
    analysis& s = *a_;
    // Four sigmas, held to 4..12: a sigma of 1.5 gives 6. With small mean differences, an inner
    // block of mean luma 50, deviation 7 and range 1.2 is then moving (7 > 6 and 1.2 > 1), while a
    // border block with the same figures is not, its range limit being 3.
    const float e = std::min(12.f, std::max(4.f, 4.f * m_afNoiseSigma[m_iDslot][0]));
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t r = b >> 4, c = b & 15;
        const bool border = r == 0 || r == 8 || c == 0 || c == 15;
        const float g = border ? 4.f : 3.f, f = border ? 3.f : 1.f;
        const float q = s.m_apfBlockMaxDiff[0][b], x = s.m_apfBlockStat[kDDevMax][b], range = s.m_apfDiffStdRange[0][b];
        // In dark blocks (mean up to 10) kLumaScaled is at most 1, so the cap f has no effect
        // there.
        const float m = std::min(s.m_apfBlockStat[kLumaScaled][b], f);
        s.m_pBlockMoving[b] =
            (q > 6.f || x > 12.f || (x > e && range > m) || (s.m_pBlockBright[b] == 0 && (q > g || range > m))) ? 1 : 0;
    }
}

void rvcCTemporalSpatialDenoise::SetBlockThresholds(int32_t a) {
    analysis& s = *a_;
    const int32_t d = a == 0 ? m_iDslot : m_iDslotLong;
    const float N = m_afNoiseSigma[d][0];
    for (int32_t b = 0; b < kBlocks; ++b) {
        float v = std::max(0.4f, s.m_apfBlockStat[ddev_of(d, 0)][b]);
        // A moving block's own deviation contains the motion and would raise the threshold that
        // should detect it, so the noise sigma caps it.
        if (s.m_pBlockMoving[b] == 1) v = std::min(N, v);
        v = 3.f * v;
        const float w = 3.f * std::max(s.m_apfBlockStat[kLumaScaled][b], 1.f);
        // Blocks of mean luma up to 50 whose deviation varies over the slots get a cap from their
        // luma: mean 30 and deviation 5 give v = 15 and w = 9, so the threshold is 9.
        const float t = (s.m_pBlockBright[b] != 2 && v > w && s.m_apfDiffStdRange[0][b] > 1.f) ? w : v;
        s.m_apMaskThresh[d][b] = round_byte(t);
    }
}

void rvcCTemporalSpatialDenoise::BuildLumaMask(int32_t a) {
    analysis& s = *a_;
    const int32_t d = a == 0 ? m_iDslot : m_iDslotLong;
    uint8_t* mask = s.m_aapMotionMask[d].plane(0);
    m_apfnKernel->box3(s.m_apDiffBoxSum[a].at(), 260, s.m_apSmallDiff[a].plane(0), 260, kSmallW, kSmallH);
    m_apfnKernel->mask_16(mask, 260, s.m_apSmallDiff[a].plane(0), s.m_apDiffBoxSum[a].at(), 260, s.m_apMaskThresh[d],
                          16, kSmallW, kSmallH);
    // These sums are taken before drop_lone edits the mask, so removing one sample does not change
    // the sums by which the others are judged.
    m_apfnKernel->box3(s.m_pMaskBoxSum.at(), 260, mask, 260, kSmallW, kSmallH);
    m_apfnKernel->drop_lone(mask, s.m_pMaskBoxSum.at(), 260, kSmallW, kSmallH);
}

void rvcCTemporalSpatialDenoise::RecheckStaticMap(bordered_map& map, const int32_t* counts, int32_t a) const {
    // Every entry judged again from the slot's statistics and moving counts.
    const analysis& s = *a_;
    const int32_t d = a == 0 ? m_iDslot : m_iDslotLong;
    // The deviation limits are looser than the 6 to 12 of MarkStaticBlocks, so a block rejected
    // there can come back if at most 20 of its 256 samples move.
    for (int32_t b = 0; b < kBlocks; ++b)
        map[b] = (counts[b] <= 20 && s.m_apfBlockStat[ddev_of(d, 0)][b] < 15.f &&
                  s.m_apfBlockStat[ddev_of(d, 1)][b] < 18.f && s.m_apfBlockStat[ddev_of(d, 2)][b] < 18.f &&
                  s.m_apfBlockStat[absdmean_of(d, 0)][b] < s.m_apfBlockStat[kLumaLimit][b] &&
                  s.m_apfBlockStat[absdmean_of(d, 1)][b] < 8.f && s.m_apfBlockStat[absdmean_of(d, 2)][b] < 8.f)
                     ? 1
                     : 0;
}

namespace {
// All four direct neighbours of block b are static (the border counts so).
bool four_static(const int32_t* m, int32_t b) {
    // For b = 0 the reads at -18 and -1 land in the border, so callers must run set_border(1)
    // first.
    const int32_t* c = m + (b >> 4) * 18 + (b & 15);
    return c[-18] == 1 && c[18] == 1 && c[-1] == 1 && c[1] == 1;
}
}  // namespace

void rvcCTemporalSpatialDenoise::ErodeStaticMap(bordered_map& map, const int32_t* counts) {
    // A static block with more than 9 moving samples stays static only
    // inside a static area; in place, so earlier blocks count as updated.
    map.set_border(1);
    // RecheckStaticMap has already dropped counts above 20, which leaves 10 to 20 here. Losses can
    // spread right and down: once a block falls, a right neighbour with 12 moving samples sees a 0
    // and falls too.
    for (int32_t b = 0; b < kBlocks; ++b)
        if (map[b] == 1 && counts[b] > 9 && !four_static(map.at(), b)) map[b] = 0;
}

void rvcCTemporalSpatialDenoise::FillStaticMap(bordered_map& map, const int32_t* counts) {
    // A nearly still block enclosed by static blocks becomes static.
    map.set_border(1);
    // Two adjacent non-static blocks keep each other from being filled, so fills cannot chain and
    // the scan order does not matter here.
    for (int32_t b = 0; b < kBlocks; ++b)
        if (map[b] == 0 && counts[b] <= 5 && four_static(map.at(), b)) map[b] = 1;
}

void rvcCTemporalSpatialDenoise::RefineStaticMap(int32_t a) {
    analysis& s = *a_;
    const int32_t d = a == 0 ? m_iDslot : m_iDslotLong;
    const uint8_t* mask = s.m_aapMotionMask[d].plane(0);
    int32_t* counts = s.m_apiMovingCount[d];
    for (int32_t b = 0; b < kBlocks; ++b)
        counts[b] =
            static_cast<int32_t>(m_apfnKernel->plane_sum(mask + (b >> 4) * 16 * 260 + (b & 15) * 16, 260, 16, 16));

    bordered_map& map = s.m_apStaticMap[d];
    RecheckStaticMap(map, counts, a);
    ErodeStaticMap(map, counts);
    FillStaticMap(map, counts);

    // The records serve both slots in turn and the edge counts are accumulated, so the previous
    // call's values must be cleared.
    std::memset(s.m_pBorderCounts, 0, sizeof s.m_pBorderCounts);
    for (int32_t b = 0; b < kBlocks; ++b) {
        const uint8_t* o = mask + (b >> 4) * 16 * 260 + (b & 15) * 16;
        uint8_t* rec = s.m_pBorderCounts[b];
        rec[kTL] = o[0], rec[kTR] = o[15], rec[kBL] = o[15 * 260], rec[kBR] = o[15 * 260 + 15];
        for (int32_t i = 1; i <= 14; ++i) {
            rec[kT] = static_cast<uint8_t>(rec[kT] + o[i]);
            rec[kB] = static_cast<uint8_t>(rec[kB] + o[15 * 260 + i]);
            rec[kL] = static_cast<uint8_t>(rec[kL] + o[i * 260]);
            rec[kR] = static_cast<uint8_t>(rec[kR] + o[i * 260 + 15]);
        }
    }

    int32_t* small = s.m_apSmallMotion[d];
    for (int32_t b = 0; b < kBlocks; ++b) {
        small[b] = 0;
        const int32_t c = counts[b];
        if (c < 1 || c > 20) continue;
        const float r =
            std::max(std::max(s.m_apfDiffStdRange[0][b], s.m_apfDiffStdRange[1][b]), s.m_apfDiffStdRange[2][b]);
        if ((r > 2.f && s.m_pBlockTexture[b] != 1) || c > 5) {
            small[b] = 1;
            continue;
        }
        // Blocks with only 1 to 5 moving samples get here and need a neighbour with more than 5
        // whose motion meets theirs. The border records of all blocks must be complete by now,
        // since later neighbours are read as well.
        for (int32_t j = 0; j < 8 && !small[b]; ++j) {
            const int32_t nb = s.nb[j][b];
            if (nb != kNoBlock && counts[nb] > 5 && MotionContinues(b, nb, j)) small[b] = 1;
        }
    }
}

// j runs above, below, left, right, then the four diagonals, as in nb. An edge interior is a
// single count, so positions along it are not compared: a moving sample in column 3 of b's top row
// matches one in column 12 of the bottom row above.
int32_t rvcCTemporalSpatialDenoise::MotionContinues(int32_t b, int32_t nb, int32_t j) const {
    const uint8_t* o = a_->m_pBorderCounts[b];
    const uint8_t* x = a_->m_pBorderCounts[nb];
    auto any = [](int a, int b2 = 0, int c = 0) { return a + b2 + c != 0; };
    switch (j) {
        case 0:
            return (o[kTL] && any(x[kBL], x[kB])) || (o[kT] && any(x[kBL], x[kB], x[kBR])) ||
                   (o[kTR] && any(x[kB], x[kBR]));
        case 1:
            return (o[kBL] && any(x[kTL], x[kT])) || (o[kB] && any(x[kTL], x[kT], x[kTR])) ||
                   (o[kBR] && any(x[kT], x[kTR]));
        case 2:
            return (o[kTL] && any(x[kTR], x[kR])) || (o[kL] && any(x[kTR], x[kR], x[kBR])) ||
                   (o[kBL] && any(x[kR], x[kBR]));
        case 3:
            return (o[kTR] && any(x[kTL], x[kL])) || (o[kR] && any(x[kTL], x[kL], x[kBL])) ||
                   (o[kBR] && any(x[kL], x[kBL]));
        // Diagonal neighbours touch in one corner sample each, so both of these must be moving.
        case 4: return o[kTL] && x[kBR];
        case 5: return o[kTR] && x[kBL];
        case 6: return o[kBL] && x[kTR];
        default: return o[kBR] && x[kTL];
    }
}

}  // namespace ns_vpp
