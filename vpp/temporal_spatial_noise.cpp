// Noise estimation of the temporal-spatial core: per-cell and per-block
// statistics of the current 256 x 144 frame, block difference statistics
// against t-1 and t-3, their combinations over the four difference slots,
// the static-block candidates, the noise sigma and the per-block noise
// thresholds. Variances that rounding makes negative count as 0.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>
#include <cmath>

namespace ns_vpp {

using namespace tsd;

namespace {

// Sample variance from sums in single precision, never below 0.
float deviation(float sumsq_f, float mean) { return std::sqrt(std::max(0.f, sumsq_f - mean * mean)); }

}  // namespace

// The later stages use the earlier results: combined statistics, first sigmas and thresholds,
// masks, then refined maps. The measurements on m_pStaticBlocks replace the sigmas that
// SelectStaticBlocks left in both slots, so SetNoiseThresholds must come after them.
void rvcCTemporalSpatialDenoise::EstimateNoise() {
    for (int p = 0; p < 3; ++p) BlockStats(p);
    for (int a = 0; a < 2; ++a)
        for (int p = 0; p < 3; ++p) BlockDiffStats(p, a);
    CombineBlockStats();
    analysis& s = *a_;
    for (int32_t b = 0; b < kBlocks; ++b) {
        const float m = s.m_apfBlockStat[mean_of(m_iSlot, 0)][b];
        s.m_pBlockBright[b] = m <= 10.f ? 0 : m <= 50.f ? 1 : 2;
    }
    // The first frame has no predecessor to compare with, so maps, sigmas and thresholds stay as
    // they were.
    if (m_i64FrameIdx < 1) return;
    SelectStaticBlocks();
    BuildLumaMask(0);
    RefineStaticMap(0);
    BuildLumaMask(1);
    RefineStaticMap(1);
    SelectFlatBlocks();
    MeasureNoiseOnMap(s.m_pStaticBlocks, 0);
    MeasureNoiseOnMap(s.m_pStaticBlocks, 1);
    SetNoiseThresholds(s.m_pStaticBlocks);
    int32_t count = 0;
    for (int32_t b = 0; b < kBlocks; ++b) count += s.m_pStaticBlocks[b] != 0;
    // With fewer than 6 blocks the sigmas are only the fallback 0.4, so the old thresholds stay.
    // New ones reach MarkStaticBlocks at the next call, since it has already run in this one; a
    // sigma of 2.5 gives 7.5.
    if (count >= 6)
        for (int p = 0; p < 3; ++p) m_afSegThresh[p] = 3.f * m_afNoiseSigma[m_iDslot][p];
}

// A cell is 4 x 4 luma or 2 x 2 chroma samples and a block is 4 x 4 cells, so block sums are added
// up from integer cell sums without reading the samples again. The cell sum arrays are scratch
// space, overwritten for each plane.
void rvcCTemporalSpatialDenoise::BlockStats(int32_t p) {
    analysis& s = *a_;
    const uint8_t* cur = m_apSmallCur[p];
    const int64_t stride = kSmallStride[p];
    const int32_t n = p ? 2 : 4;
    for (int32_t i = 0; i < kCellsY; ++i)
        for (int32_t j = 0; j < kCellsX; ++j) {
            int32_t sum = 0, sq = 0;
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x) {
                    const int32_t v = cur[(n * i + y) * stride + n * j + x];
                    sum += v, sq += v * v;
                }
            s.m_piCellSum[i * 64 + j] = sum, s.m_piCellSumSq[i * 64 + j] = sq;
        }
    MeanDevFromSums(s.m_apfCellMean[p], s.m_apfCellStd[p], s.m_piCellSum, s.m_piCellSumSq, kCells,
                    p ? 0.25f : 1.f / 16.f);
    int32_t block_sum[kBlocks], block_sq[kBlocks];
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t r = b >> 4, c = b & 15;
        int32_t sum = 0, sq = 0;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                const int32_t cell = (4 * r + y) * 64 + 4 * c + x;
                sum += s.m_piCellSum[cell], sq += s.m_piCellSumSq[cell];
            }
        block_sum[b] = sum, block_sq[b] = sq;
    }
    MeanDevFromSums(s.m_apfBlockStat[mean_of(m_iSlot, p)], s.m_apfBlockStat[dev_of(m_iSlot, p)], block_sum, block_sq,
                    kBlocks, p ? 1.f / 64.f : 1.f / 256.f);
}

void rvcCTemporalSpatialDenoise::MeanDevFromSums(float* mean, float* dev, const int32_t* sum, const int32_t* sumsq,
                                                 int32_t n, float f) {
    // In single precision: each integer converted, scaled by f; the mean is
    // squared and subtracted in float.
    for (int32_t i = 0; i < n; ++i) {
        // Eight samples of 10 and eight of 14 have the sum 192 and the square sum 2368; with f =
        // 1/16 the mean is 12 and the deviation sqrt(148 - 144) = 2.
        const float m = static_cast<float>(sum[i]) * f;
        mean[i] = m;
        // The square sum of 256 samples is at most 256 * 255 * 255 = 16646400, below 2^24, so its
        // conversion to float is exact; rounding enters with the squared mean.
        dev[i] = deviation(static_cast<float>(sumsq[i]) * f, m);
    }
}

void rvcCTemporalSpatialDenoise::BlockDiffStats(int32_t p, int32_t a) {
    analysis& s = *a_;
    const int32_t d = a == 0 ? m_iDslot : m_iDslotLong;
    const uint8_t* ref = a == 0 ? m_apSmallPrev1[p] : m_apSmallPrev3[p];
    const uint8_t* cur = m_apSmallCur[p];
    // BuildLumaMask reads the luma plane written here with a stride of 260, so kSmallStride[0] has
    // to agree with that.
    uint8_t* out = s.m_apSmallDiff[a].plane(p);
    const int64_t stride = kSmallStride[p];
    const int32_t n = p ? 8 : 16;
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int64_t o = (b >> 4) * n * stride + (b & 15) * n;
        (p ? m_apfnKernel->diff8 : m_apfnKernel->diff16)(&s.m_aapiDiffSum[a][p][b], &s.m_aapiDiffSumSq[a][p][b],
                                                         out + o, ref + o, cur + o, stride);
    }
    MeanDevFromSums(s.m_apfBlockStat[dmean_of(d, p)], s.m_apfBlockStat[ddev_of(d, p)], s.m_aapiDiffSum[a][p],
                    s.m_aapiDiffSumSq[a][p], kBlocks, p ? 1.f / 64.f : 1.f / 256.f);
}

void rvcCTemporalSpatialDenoise::CombineBlockStats() {
    analysis& s = *a_;
    for (int p = 0; p < 3; ++p)
        for (int32_t b = 0; b < kBlocks; ++b) {
            // Only the two slots refreshed for this frame need new absolute means, and they must
            // be ready before the loop below takes maxima over all four.
            s.m_apfBlockStat[absdmean_of(m_iDslot, p)][b] = std::fabs(s.m_apfBlockStat[dmean_of(m_iDslot, p)][b]);
            s.m_apfBlockStat[absdmean_of(m_iDslotLong, p)][b] =
                std::fabs(s.m_apfBlockStat[dmean_of(m_iDslotLong, p)][b]);
        }
    for (int p = 0; p < 3; ++p)
        for (int32_t b = 0; b < kBlocks; ++b) {
            float mx = 0.f, dmx = s.m_apfBlockStat[ddev_of(0, p)][b], dmn = dmx,
                  devmx = s.m_apfBlockStat[dev_of(0, p)][b];
            for (int d = 0; d < 4; ++d) {
                mx = std::max(mx, s.m_apfBlockStat[absdmean_of(d, p)][b]);
                dmx = std::max(dmx, s.m_apfBlockStat[ddev_of(d, p)][b]);
                dmn = std::min(dmn, s.m_apfBlockStat[ddev_of(d, p)][b]);
                devmx = std::max(devmx, s.m_apfBlockStat[dev_of(d, p)][b]);
            }
            s.m_apfBlockMaxDiff[p][b] = mx;
            s.m_apfBlockStat[devmax_of(p)][b] = devmx;
            // Deviations of 1.0, 1.5, 3.2 and 1.2 give a range of 2.2. A constant noise level
            // keeps it small, while motion that comes or goes between the slots raises it.
            s.m_apfDiffStdRange[p][b] = dmx - dmn;
            if (p == 0) s.m_apfBlockStat[kDDevMax][b] = dmx;
        }
    for (int32_t b = 0; b < kBlocks; ++b) {
        // Mean luma 20 gives 2 and a limit of 3; 60 gives 6 for both; 120 gives 12 and a limit of
        // 8.
        const float scaled = std::max(0.4f, 0.1f * s.m_apfBlockStat[mean_of(m_iSlot, 0)][b]);
        s.m_apfBlockStat[kLumaScaled][b] = scaled;
        s.m_apfBlockStat[kLumaLimit][b] = std::min(8.f, std::max(3.f, scaled));
        for (int p = 0; p < 3; ++p) {
            // 0.75 times the sum is three times the average deviation, the scale of m_afSegThresh,
            // with which UpdateBlockSigma compares it. Deviations of 1.0, 1.5, 3.2 and 1.2 sum to
            // 6.9, which gives 5.175 and is stored as 5.
            const float sum = s.m_apfBlockStat[ddev_of(1, p)][b] + s.m_apfBlockStat[ddev_of(0, p)][b] +
                              s.m_apfBlockStat[ddev_of(2, p)][b] + s.m_apfBlockStat[ddev_of(3, p)][b];
            const double v = static_cast<double>(0.75f * sum);
            s.m_apiBlockThresh[p][b] = static_cast<int16_t>(static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5));
        }
    }
}

int32_t rvcCTemporalSpatialDenoise::MarkStaticBlocks(int32_t d) {
    analysis& s = *a_;
    float t[3];
    // m_afSegThresh comes from an earlier frame here. The clamp bounds its influence: 3 becomes 6
    // and 15 becomes 12.
    for (int p = 0; p < 3; ++p) t[p] = std::min(12.f, std::max(6.f, m_afSegThresh[p]));
    int32_t count = 0;
    for (int32_t b = 0; b < kBlocks; ++b) {
        const bool still = s.m_apfBlockStat[ddev_of(d, 0)][b] < t[0] && s.m_apfBlockStat[ddev_of(d, 1)][b] < t[1] &&
                           s.m_apfBlockStat[ddev_of(d, 2)][b] < t[2] &&
                           s.m_apfBlockStat[absdmean_of(d, 0)][b] < s.m_apfBlockStat[kLumaLimit][b] &&
                           s.m_apfBlockStat[absdmean_of(d, 1)][b] < 6.f && s.m_apfBlockStat[absdmean_of(d, 2)][b] < 6.f;
        s.m_apStaticMap[d][b] = still ? 1 : 0;
        count += still;
    }
    return count;
}

// d and a must name the same reference frame, because BlockDiffStats files the sums under a while
// the results go to slot d. The samples of all marked blocks are pooled, so differences between
// block means also add to the sigma.
void rvcCTemporalSpatialDenoise::MeasureNoise(const int32_t* map, int32_t map_stride, int32_t d, int32_t count,
                                              int32_t a) {
    if (count <= 5) {
        for (int p = 0; p < 3; ++p) m_afMeanDiff[d][p] = 0.f, m_afNoiseSigma[d][p] = 0.4f;
        return;
    }
    const analysis& s = *a_;
    for (int p = 0; p < 3; ++p) {
        int32_t n = 0;
        // 64 bits are needed: 144 luma blocks of up to 16646400 make 2397081600, more than an
        // int32_t holds.
        int64_t S = 0, Q = 0;
        for (int32_t b = 0; b < kBlocks; ++b)
            if (map[(b >> 4) * map_stride + (b & 15)] != 0) {
                ++n;
                S += s.m_aapiDiffSum[a][p][b];
                Q += s.m_aapiDiffSumSq[a][p][b];
            }
        // Ten luma blocks give g = 1/2560; with S = 2560 and Q = 12800 the mean is 1 and the sigma
        // sqrt(5 - 1) = 2.
        const float g = 1.f / static_cast<float>(std::max(n, 1) * (p ? 64 : 256));
        const float mean = static_cast<float>(S) * g;
        m_afMeanDiff[d][p] = std::fabs(mean);
        m_afNoiseSigma[d][p] = std::min(10.f, std::max(0.4f, deviation(static_cast<float>(Q) * g, mean)));
    }
}

void rvcCTemporalSpatialDenoise::MeasureNoiseOnMap(const int32_t* map, int32_t a) {
    int32_t count = 0;
    for (int32_t b = 0; b < kBlocks; ++b) count += map[b] != 0;
    // This map has no border, hence 16 entries per row instead of 18.
    MeasureNoise(map, 16, a == 0 ? m_iDslot : m_iDslotLong, count, a);
}

void rvcCTemporalSpatialDenoise::SetNoiseThresholds(const int32_t* map) {
    analysis& s = *a_;
    const float* N = m_afNoiseSigma[m_iDslot];
    float k[3];
    // A neighbour counts as similar when its mean differs by less than three sigmas, held to
    // 3..10, in each plane.
    for (int p = 0; p < 3; ++p) k[p] = std::min(10.f, std::max(3.f, 3.f * N[p]));
    for (int32_t b = 0; b < kBlocks; ++b) {
        bool ring = false;
        if (map[b] == 0)
            for (int j = 0; j < 4; ++j)
                if (s.nb[j][b] != kNoBlock && map[s.nb[j][b]] != 0) ring = true;
        float t[3];
        bool ranged = false;
        for (int p = 0; p < 3; ++p) {
            const float dv = s.m_apfBlockStat[ddev_of(m_iDslot, p)][b];
            // A static block keeps its own deviation; others may contain motion and are capped at
            // the sigma.
            t[p] = map[b] == 1 ? dv : std::min(dv, N[p]);
            ranged = ranged || s.m_apfDiffStdRange[p][b] > 1.f;
        }
        if (ring || (map[b] == 0 && ranged))
            for (int j = 0; j < 4; ++j) {
                const int32_t nb = s.nb[j][b];
                if (nb == kNoBlock) continue;
                bool similar = true;
                for (int p = 0; p < 3; ++p)
                    similar = similar && std::fabs(s.m_apfBlockStat[mean_of(m_iSlot, p)][b] -
                                                   s.m_apfBlockStat[mean_of(m_iSlot, p)][nb]) < k[p];
                if (similar)
                    for (int p = 0; p < 3; ++p) t[p] = std::min(t[p], s.m_apfBlockStat[ddev_of(m_iDslot, p)][nb]);
            }
        // The floors keep the thresholds at 1.2 or more for luma and 3 or more for chroma.
        s.m_apfBlockDefThresh[0][b] = 3.f * std::max(t[0], 0.4f);
        s.m_apfBlockDefThresh[1][b] = 3.f * std::max(t[1], 1.f);
        s.m_apfBlockDefThresh[2][b] = 3.f * std::max(t[2], 1.f);
    }
}

}  // namespace ns_vpp
