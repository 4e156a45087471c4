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

int32_t round_half_away(float v) {
    const double d = static_cast<double>(v);
    return static_cast<int32_t>(d >= 0 ? d + 0.5 : d - 0.5);
}

}  // namespace

void rvcCTemporalSpatialDenoise::ComputeCellThresholds() {
    analysis& s = *a_;
    // The static map extended by bright, nearly still blocks next to a
    // static block of their region.
    std::memcpy(s.static_ext, s.static_blocks, sizeof s.static_ext);
    for (int32_t k = 0; k < kBlocks; ++k) {
        if (s.static_blocks[k]) continue;
        const int32_t m = std::max(std::max(s.moving_count[0][k], s.moving_count[1][k]),
                                   std::max(s.moving_count[2][k], s.moving_count[3][k]));
        if (m >= 5 || s.block_bright[k] != 2) continue;
        for (int j = 0; j < 4; ++j) {
            const int32_t nb = s.nb[j][k];
            if (nb != kNoBlock && s.static_blocks[nb] && s.block_region[nb] == s.block_region[k]) {
                s.static_ext[k] = 1;
                break;
            }
        }
    }
    MarkIsolatedBlocks(s.edge_blocks, s.static_ext);

    uint16_t* label = s.cell_label;
    std::memset(label, 0, sizeof s.cell_label);
    for (int32_t k = 0; k < kBlocks; ++k)
        if (s.static_ext[k])
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) label[(4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x] = 1;

    const float tU = std::min(12.f, std::max(3.f, seg_thresh_[1])), tV = std::min(12.f, std::max(3.f, seg_thresh_[2]));
    const float* mY = s.cell_mean[0];
    const float* mU = s.cell_mean[1];
    const float* mV = s.cell_mean[2];
    int32_t next = 1;
    for (int32_t j = 0; j < kCells; ++j) {
        if (label[j] != 0) continue;
        ++next;
        label[j] = static_cast<uint16_t>(next);
        const float tY = std::min(12.f, std::max(3.f, std::min(0.2f * mY[j], seg_thresh_[0])));
        int32_t* queue = s.grow_queue;
        int32_t qn = 0;
        queue[qn++] = j;
        float n = 1.f, SY = mY[j], SU = mU[j], SV = mV[j];
        for (int32_t i = 0; i < qn; ++i)
            for (int dir = 0; dir < 4; ++dir) {
                const int32_t q = s.cell_nb[dir][queue[i]];
                if (q == 10000 || label[q] >= 2) continue;
                if (!(std::fabs(n * mY[q] - SY) < n * tY && std::fabs(n * mU[q] - SU) < n * tU &&
                      std::fabs(n * mV[q] - SV) < n * tV))
                    continue;
                label[q] = static_cast<uint16_t>(next);
                queue[qn++] = q;
                n += 1.f, SY += mY[q], SU += mU[q], SV += mV[q];
            }
    }

    // One smoothing pass: a cell takes the label below it (above it on the
    // last row) when its other neighbours all carry that label.
    for (int32_t r = 0; r < kCellsY; ++r)
        for (int32_t c = 0; c < kCellsX; ++c) {
            const int32_t j = r * 64 + c;
            const uint16_t cand = r < 35 ? label[j + 64] : label[j - 64];
            if (label[j] == cand) continue;
            bool all = true;
            if (r < 35 && r > 0) all = all && label[j - 64] == cand;
            if (c > 0) all = all && label[j - 1] == cand;
            if (c < 63) all = all && label[j + 1] == cand;
            if (all) label[j] = cand;
        }

    const int32_t labels = std::min(next + 1, kLabels);
    for (int p = 0; p < 3; ++p) std::fill(s.region_mean[p], s.region_mean[p] + labels, 0.f);
    std::fill(s.region_count, s.region_count + labels, 0);
    for (int32_t k = 0; k < kBlocks; ++k) {
        if (!s.static_ext[k] || s.edge_blocks[k]) continue;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                const int32_t L = label[(4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x];
                ++s.region_count[L];
                for (int p = 0; p < 3; ++p) s.region_mean[p][L] += static_cast<float>(std::max(1, s.block_thresh[p][k]));
            }
    }
    for (int32_t L = 0; L < labels; ++L)
        if (s.region_count[L] > 0)
            for (int p = 0; p < 3; ++p)
                s.region_mean[p][L] = static_cast<float>(static_cast<int16_t>(
                    round_half_away(s.region_mean[p][L] * (1.f / static_cast<float>(s.region_count[L])))));

    for (int32_t k = 0; k < kBlocks; ++k) {
        uint8_t d[3];
        for (int p = 0; p < 3; ++p)
            d[p] = s.static_ext[k] ? static_cast<uint8_t>(std::max(1, s.block_thresh[p][k]))
                                   : static_cast<uint8_t>(round_half_away(s.stat[def_thresh_of(p)][k]));
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                const int32_t j = (4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x;
                const int32_t L = label[j];
                for (int p = 0; p < 3; ++p)
                    s.cell_thresh[p][j] = (!s.static_ext[k] && s.region_count[L] > 0)
                                              ? static_cast<uint8_t>(static_cast<int32_t>(s.region_mean[p][L]))
                                              : d[p];
            }
    }
}

}  // namespace ns_vpp
