// Cell thresholds of the temporal-spatial core: colour regions grown over
// the 64 x 36 cell grid lend the measured noise thresholds of their static
// blocks to their moving cells; every cell gets one threshold per plane.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns_vpp {

using namespace tsd;

namespace {

// Noise thresholds travel from blocks to cells through a shared label map, in which 0 is
// unassigned, 1 marks cells of static blocks and 2 upwards are grown regions.
// ComputeCellThresholds runs the steps in a fixed order: extend the static map, label, grow,
// smooth, average per label, write. Regions start on unlabelled cells but may absorb static ones,
// and that overlap carries measured thresholds to moving cells. Labels must be final before
// averaging, since averaging and writing both index by them.
int32_t round_half_away(float v) {
    const double d = static_cast<double>(v);
    // The cast truncates toward zero, so the half is added away from zero first: 2.5 gives 3 and
    // -2.5 gives -3.
    return static_cast<int32_t>(d >= 0 ? d + 0.5 : d - 0.5);
}

}  // namespace

// Neighbours are looked up in the original static map, not in the extended copy being written, so
// the extension reaches one block out and cannot chain from one added block to the next.
void rvcCTemporalSpatialDenoise::MaxOfFourBlockMaps() {
    analysis& s = *a_;
    // The static map extended by bright, nearly still blocks next to a
    // static block of their region.
    std::memcpy(s.m_pStaticBlocksExt, s.m_pStaticBlocks, sizeof s.m_pStaticBlocksExt);
    for (int32_t k = 0; k < kBlocks; ++k) {
        if (s.m_pStaticBlocks[k]) continue;
        const int32_t m = std::max(std::max(s.m_apiMovingCount[0][k], s.m_apiMovingCount[1][k]),
                                   std::max(s.m_apiMovingCount[2][k], s.m_apiMovingCount[3][k]));
        // A count of 5 or more in a single one of the four maps is enough to rule the block out,
        // because the largest count is tested.
        if (m >= 5 || s.m_pBlockBright[k] != 2) continue;
        for (int j = 0; j < 4; ++j) {
            const int32_t nb = s.nb[j][k];
            // The kNoBlock test must come first, as that value is no valid index into the maps.
            if (nb != kNoBlock && s.m_pStaticBlocks[nb] && s.m_pBlockRegion[nb] == s.m_pBlockRegion[k]) {
                s.m_pStaticBlocksExt[k] = 1;
                break;
            }
        }
    }
}

// Breadth-first growth from a seed that the caller has already labelled with next. Cells labelled
// 0 or 1 can join, so static cells are taken over, while cells of grown regions stay put. A cell
// is labelled as it is queued, which keeps it from entering the queue twice; this relies on next
// being at least 2.
void rvcCTemporalSpatialDenoise::GrowRegion(uint16_t* label, const float* const mean[3], int32_t seed, int32_t next,
                                            const float tol[3]) {
    analysis& s = *a_;
    const float *mY = mean[0], *mU = mean[1], *mV = mean[2];
    int32_t* queue = s.grow_queue;
    int32_t qn = 0;
    queue[qn++] = seed;
    float n = 1.f, SY = mY[seed], SU = mU[seed], SV = mV[seed];
    // The queue grows while it is read; a cell joins while each of its means
    // lies strictly within the tolerance of the region's current mean.
    const uint16_t* const nb[4] = {s.m_pCellNbUp, s.m_pCellNbDown, s.m_pCellNbLeft, s.m_pCellNbRight};
    for (int32_t i = 0; i < qn; ++i)
        for (int dir = 0; dir < 4; ++dir) {
            // BuildTables stores 10000 where the grid ends, so it must be caught before it indexes
            // label.
            const int32_t q = nb[dir][queue[i]];
            if (q == 10000 || label[q] >= 2) continue;
            // Both sides are scaled by n to compare with the mean without dividing. With n = 2, SY
            // = 200 and a tolerance of 5, a cell of mean 104 gives |208 - 200| = 8 < 10 and passes
            // for luma; SY then becomes 304 and n 3.
            if (!(std::fabs(n * mY[q] - SY) < n * tol[0] && std::fabs(n * mU[q] - SU) < n * tol[1] &&
                  std::fabs(n * mV[q] - SV) < n * tol[2]))
                continue;
            label[q] = static_cast<uint16_t>(next);
            queue[qn++] = q;
            n += 1.f, SY += mY[q], SU += mU[q], SV += mV[q];
        }
}

void rvcCTemporalSpatialDenoise::SmoothLabels(uint16_t* label) {
    // One pass: a cell takes the label below it (above it on the last row)
    // when its other neighbours all carry that label.
    for (int32_t r = 0; r < kCellsY; ++r)
        for (int32_t c = 0; c < kCellsX; ++c) {
            const int32_t j = r * 64 + c;
            const uint16_t cand = r < 35 ? label[j + 64] : label[j - 64];
            if (label[j] == cand) continue;
            bool all = true;
            if (r < 35 && r > 0) all = all && label[j - 64] == cand;
            if (c > 0) all = all && label[j - 1] == cand;
            if (c < 63) all = all && label[j + 1] == cand;
            // The change is made in place, so cells visited later in the raster already see the
            // new label.
            if (all) label[j] = cand;
        }
}

// Turns the block thresholds into one rounded mean per label, left in sums. Each cell adds its
// block's threshold, so a block weighs by how many of its cells a region took: 16 cells at 3 and
// 16 at 4 give 112 / 32 = 3.5, stored as 4. A label with count 0 has no mean, and the writer must
// test for that.
void rvcCTemporalSpatialDenoise::AccumulateRegions(float* const sums[3], int32_t* count, const uint16_t* label,
                                                   const int32_t* ext, const int32_t* edge, int32_t labels) {
    const analysis& s = *a_;
    for (int p = 0; p < 3; ++p) std::fill(sums[p], sums[p] + labels, 0.f);
    std::fill(count, count + labels, 0);
    // Inner static blocks lend their thresholds to the regions of their cells.
    for (int32_t k = 0; k < kBlocks; ++k) {
        if (!ext[k] || edge[k]) continue;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                // Block k covers 4 x 4 cells: for k = 18, y = 1, x = 3 the index is 5 * 64 + 8 + 3
                // = 331.
                const int32_t L = label[(4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x];
                ++count[L];
                for (int p = 0; p < 3; ++p) sums[p][L] += static_cast<float>(std::max(1, s.m_apiBlockThresh[p][k]));
            }
    }
    for (int32_t L = 0; L < labels; ++L)
        if (count[L] > 0)
            for (int p = 0; p < 3; ++p)
                sums[p][L] = static_cast<float>(
                    static_cast<int16_t>(round_half_away(sums[p][L] * (1.f / static_cast<float>(count[L])))));
}

// The choice is made per cell, so one moving block can mix means of several regions with its own
// defaults where a region met no lending block.
void rvcCTemporalSpatialDenoise::WriteCellThresholdsFromRegions(uint8_t* const out[3], int32_t k,
                                                                const uint8_t defaults[3], const float* const means[3],
                                                                const uint16_t* label, const int32_t* count) {
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const int32_t j = (4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x;
            const int32_t L = label[j];
            for (int p = 0; p < 3; ++p)
                out[p][j] = count[L] > 0 ? static_cast<uint8_t>(static_cast<int32_t>(means[p][L])) : defaults[p];
        }
}

void rvcCTemporalSpatialDenoise::WriteCellThresholds(uint8_t* const out[3], const float* const means[3],
                                                     const uint16_t* label, const int32_t* count, const int32_t* ext) {
    const analysis& s = *a_;
    for (int32_t k = 0; k < kBlocks; ++k) {
        uint8_t d[3];
        if (ext[k]) {
            // A static block keeps its own measured threshold in every cell.
            for (int p = 0; p < 3; ++p) d[p] = static_cast<uint8_t>(std::max(1, s.m_apiBlockThresh[p][k]));
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x)
                    for (int p = 0; p < 3; ++p) out[p][(4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x] = d[p];
            continue;
        }
        for (int p = 0; p < 3; ++p) d[p] = static_cast<uint8_t>(round_half_away(s.m_apfBlockDefThresh[p][k]));
        WriteCellThresholdsFromRegions(out, k, d, means, label, count);
    }
}

void rvcCTemporalSpatialDenoise::ComputeCellThresholds() {
    analysis& s = *a_;
    MaxOfFourBlockMaps();
    MarkIsolatedBlocks(s.m_pEdgeBlocks, s.m_pStaticBlocksExt);

    uint16_t* label = s.cell_label;
    std::memset(label, 0, sizeof s.cell_label);
    for (int32_t k = 0; k < kBlocks; ++k)
        if (s.m_pStaticBlocksExt[k])
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) label[(4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x] = 1;

    const float tU = std::min(12.f, std::max(3.f, m_afSegThresh[1])),
                tV = std::min(12.f, std::max(3.f, m_afSegThresh[2]));
    const float* const means[3] = {s.m_apfCellMean[0], s.m_apfCellMean[1], s.m_apfCellMean[2]};
    int32_t next = 1;
    for (int32_t j = 0; j < kCells; ++j) {
        // Static cells already carry 1 and never seed a region; after this loop no cell is left at
        // 0.
        if (label[j] != 0) continue;
        ++next;
        label[j] = static_cast<uint16_t>(next);
        // The luma tolerance follows the seed's brightness within 3 to 12: with m_afSegThresh[0]
        // at 12, a mean of 10 gives 3, 40 gives 8 and 100 gives 12.
        const float tol[3] = {std::min(12.f, std::max(3.f, std::min(0.2f * means[0][j], m_afSegThresh[0]))), tU, tV};
        GrowRegion(label, means, j, next, tol);
    }
    SmoothLabels(label);

    const int32_t labels = std::min(next + 1, kLabels);
    float* const sums[3] = {s.m_apfRegionMean[0], s.m_apfRegionMean[1], s.m_apfRegionMean[2]};
    AccumulateRegions(sums, s.region_count, label, s.m_pStaticBlocksExt, s.m_pEdgeBlocks, labels);
    uint8_t* const out[3] = {s.m_apCellThresh[0], s.m_apCellThresh[1], s.m_apCellThresh[2]};
    const float* const region_means[3] = {s.m_apfRegionMean[0], s.m_apfRegionMean[1], s.m_apfRegionMean[2]};
    WriteCellThresholds(out, region_means, label, s.region_count, s.m_pStaticBlocksExt);
}

}  // namespace ns_vpp
