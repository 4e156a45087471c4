// Static-block selection of the temporal-spatial core: the blocks static in
// all four difference slots, less confirmed small motion at the edge of the
// still area, texture classes, colour regions, the pruning of regions,
// enclosed runs and edge blocks, and of small components.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns_vpp {

using namespace tsd;

namespace {

// Halves move away from zero: 2.5 gives 3, -2.5 gives -3. In float, adding 0.5 to the largest
// value below 0.5 would already give 1, hence the double.
int32_t round_half_away(float v) {
    const double d = static_cast<double>(v);
    return static_cast<int32_t>(d >= 0 ? d + 0.5 : d - 0.5);
}

}  // namespace

// The steps narrow the working map w in turn and each reads what the one before left, so their
// order is part of the result. PruneEdges fills m_pStaticBlocks from w and DropSmallComponents
// trims that in place; an early return leaves texture classes and region labels untouched.
void rvcCTemporalSpatialDenoise::SelectFlatBlocks() {
    analysis& s = *a_;
    int32_t w[kBlocks];
    const int32_t n = IntersectStaticMaps(w);
    // With 32 blocks or fewer the count is stored as 0 although the map keeps its ones: n = 20
    // gives flag 1, count 0 and twenty set blocks.
    if (n <= 32 || n == 144) {
        m_bNoBlockFilter = n <= 32 ? 1 : 0;
        m_u8StaticBlocks = n == 144 ? 144 : 0;
        std::memcpy(s.m_pStaticBlocks, w, sizeof w);
        return;
    }
    DropSmallMotion(w);
    ClassifyTexture(w);
    std::memset(s.m_pBlockRegion, 0, sizeof s.m_pBlockRegion);
    const float* N = m_afNoiseSigma[m_iDslot];
    // Three sigmas held within 3 to 12: sigma 0.5 gives 3, 2 gives 6, 5 gives 12. The luma limit
    // below follows the seed's mean instead: 40 gives 8, 100 is capped at 12.
    const float lu = std::min(12.f, std::max(3.f, 3.f * N[1])), lv = std::min(12.f, std::max(3.f, 3.f * N[2]));
    int32_t label = 0;
    for (int32_t j = 0; j < kBlocks; ++j) {
        if (s.m_pBlockRegion[j] != 0) continue;
        // Labels start at 1 because 0 marks a block not yet reached. A class 1 block takes a label
        // but is neither grown from nor joined, so it stays a region of its own.
        s.m_pBlockRegion[j] = static_cast<uint8_t>(++label);
        if (s.m_pBlockTexture[j] == 1) continue;
        const float limits[3] = {std::min(12.f, std::max(3.f, 0.2f * s.m_apfBlockStat[mean_of(m_iSlot, 0)][j])), lu,
                                 lv};
        GrowFlatRegion(j, label, limits);
    }
    // The argument is one past the highest label, index 0 being unused. From 143 labels on, at
    // most one region can hold two blocks.
    if (label + 1 < 144) PruneRegions(w, label + 1);
    PruneEdges(s.m_pStaticBlocks, w);
    DropSmallComponents(s.m_pStaticBlocks);
    int32_t c = 0;
    for (int32_t b = 0; b < kBlocks; ++b) c += s.m_pStaticBlocks[b] != 0;
    m_u8StaticBlocks = static_cast<uint8_t>(c);
    m_bNoBlockFilter = c < 32 ? 1 : 0;
}

// Map entries count when nonzero, but w receives exactly 0 or 1, which later steps need because
// they compare with 1 and 0.
int32_t rvcCTemporalSpatialDenoise::IntersectStaticMaps(int32_t* w) {
    const analysis& s = *a_;
    int32_t n = 0;
    for (int32_t b = 0; b < kBlocks; ++b) {
        w[b] = s.m_apStaticMap[0][b] && s.m_apStaticMap[1][b] && s.m_apStaticMap[2][b] && s.m_apStaticMap[3][b] ? 1 : 0;
        n += w[b];
    }
    return n;
}

// Static blocks with small motion in any slot are suspects. Those with a non-static block among
// their eight neighbours are cleared first, then clearing spreads through adjoining suspects. A
// group ringed by unsuspected static blocks is kept, and the picture border does not count as
// non-static.
void rvcCTemporalSpatialDenoise::DropSmallMotion(int32_t* w) {
    const analysis& s = *a_;
    bool suspect[kBlocks];
    for (int32_t b = 0; b < kBlocks; ++b)
        suspect[b] = w[b] == 1 && (s.m_apSmallMotion[0][b] || s.m_apSmallMotion[1][b] || s.m_apSmallMotion[2][b] ||
                                   s.m_apSmallMotion[3][b]);
    int32_t queue[kBlocks], n = 0;
    for (int32_t b = 0; b < kBlocks; ++b) {
        if (!suspect[b] || w[b] != 1) continue;
        bool touches = false;
        for (int j = 0; j < 8; ++j)
            if (s.nb[j][b] != kNoBlock && w[s.nb[j][b]] == 0) touches = true;
        if (touches) w[b] = 0, queue[n++] = b;
    }
    // n grows while the loop runs. A block is cleared as it is queued, so none enters twice and
    // kBlocks entries suffice.
    for (int32_t i = 0; i < n; ++i)
        for (int j = 0; j < 8; ++j) {
            const int32_t nb = s.nb[j][queue[i]];
            if (nb != kNoBlock && suspect[nb] && w[nb] == 1) w[nb] = 0, queue[n++] = nb;
        }
}

void rvcCTemporalSpatialDenoise::ClassifyTexture(int32_t* w) {
    analysis& s = *a_;
    MeasureNoiseOnMap(w, 0);
    SetNoiseThresholds(w);
    for (int32_t b = 0; b < kBlocks; ++b) {
        float e[3];
        int32_t c[3];
        bool flat = true, strong = false;
        for (int p = 0; p < 3; ++p) {
            const float t = s.m_apfBlockDefThresh[p][b];
            // A threshold of 5 gives e 6 and c 16, both at their floors; 15 gives 15 and 20; 20
            // gives 16 and 24, both at their ceilings.
            e[p] = std::min(16.f, std::max(6.f, t));
            c[p] = std::min(24, std::max(16, round_half_away(1.3333f * t)));
            flat = flat && e[p] >= s.m_apfBlockStat[devmax_of(p)][b];
            strong = strong || s.m_apfBlockStat[devmax_of(p)][b] >= 24.f;
        }
        s.m_pBlockTexture[b] = flat ? 0 : strong ? 1 : 2;
        const int32_t r = b >> 4, col = b & 15;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                const int32_t cell = (4 * r + y) * 64 + 4 * col + x;
                bool tex = false;
                for (int p = 0; p < 3; ++p) tex = tex || s.m_apfCellStd[p][cell] > static_cast<float>(c[p]);
                s.m_pCellTexture[cell] = tex ? 1 : 0;
                // One cell above its bound makes the block class 1, even if the block-wide test
                // found it flat.
                if (tex) s.m_pBlockTexture[b] = 1;
            }
    }
}

// The seed must already carry the label, or a neighbour could queue it again. The static map is
// not consulted, so a region can mix static and non-static blocks.
void rvcCTemporalSpatialDenoise::GrowFlatRegion(int32_t seed, int32_t label, const float limits[3]) {
    analysis& s = *a_;
    int32_t queue[kBlocks], n = 0;
    queue[n++] = seed;
    float sm[3], sd[3];
    for (int p = 0; p < 3; ++p)
        sm[p] = s.m_apfBlockStat[mean_of(m_iSlot, p)][seed], sd[p] = s.m_apfBlockStat[dev_of(m_iSlot, p)][seed];
    int32_t members = 1;
    for (int32_t i = 0; i < n; ++i)
        for (int j = 0; j < 4; ++j) {
            const int32_t nb = s.nb[j][queue[i]];
            if (nb == kNoBlock || s.m_pBlockRegion[nb] != 0 || s.m_pBlockTexture[nb] == 1) continue;
            // Candidates are compared with the members' running mean, so a region can drift and
            // depends on visiting order. A seed mean of 50 gives a luma limit of 10: a neighbour
            // at 58 joins and moves the mean to 54, after which 63 can join although it is 13 from
            // the seed.
            const float k = 1.f / static_cast<float>(members);
            bool joins = true;
            for (int p = 0; p < 3 && joins; ++p)
                joins = limits[p] > std::fabs(s.m_apfBlockStat[mean_of(m_iSlot, p)][nb] - k * sm[p]) &&
                        std::fabs(s.m_apfBlockStat[dev_of(m_iSlot, p)][nb] - k * sd[p]) < 4.f &&
                        limits[p] > s.m_apfBlockMaxDiff[p][nb];
            if (!joins) continue;
            s.m_pBlockRegion[nb] = static_cast<uint8_t>(label);
            queue[n++] = nb;
            ++members;
            for (int p = 0; p < 3; ++p)
                sm[p] += s.m_apfBlockStat[mean_of(m_iSlot, p)][nb], sd[p] += s.m_apfBlockStat[dev_of(m_iSlot, p)][nb];
        }
}

void rvcCTemporalSpatialDenoise::DropSmallComponents(int32_t* map) {
    const analysis& s = *a_;
    int32_t comp[kBlocks] = {};
    int32_t count = 0;
    for (int32_t start = 0; start < kBlocks; ++start) {
        if (map[start] == 0 || comp[start] != 0) continue;
        const int32_t id = ++count;
        int32_t queue[kBlocks], n = 0;
        queue[n++] = start;
        comp[start] = id;
        float luma = 0.f;
        bool top = false, bottom = false, left = false, right = false;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t b = queue[i], r = b >> 4, c = b & 15;
            luma += s.m_apfBlockStat[mean_of(m_iSlot, 0)][b];
            // Corner blocks count for the left or right side only, so a lone corner block touches
            // one side, not two.
            if (r == 0 && c >= 1 && c <= 14) top = true;
            if (r == 8 && c >= 1 && c <= 14) bottom = true;
            if (c == 0) left = true;
            if (c == 15) right = true;
            for (int j = 0; j < 4; ++j) {
                const int32_t nb = s.nb[j][b];
                if (nb != kNoBlock && map[nb] != 0 && comp[nb] == 0) comp[nb] = id, queue[n++] = nb;
            }
        }
        // The more picture sides a component touches, the smaller it may be. Five blocks away from
        // the sides are dropped; five touching top and left stay if their mean luma is at least
        // 10; with three sides any size stays.
        const int32_t edges = top + bottom + left + right;
        const float mean = luma / static_cast<float>(n);
        const bool drop =
            (edges <= 1 && (n <= 6 || (n <= 10 && mean < 10.f))) || (edges == 2 && (n <= 4 || (n <= 6 && mean < 10.f)));
        if (drop)
            for (int32_t i = 0; i < n; ++i) map[queue[i]] = 0;
    }
}

// Flags every set block that lacks a set neighbour in one of the four directions, so it marks the
// outline of static areas as well as lone blocks.
void rvcCTemporalSpatialDenoise::MarkIsolatedBlocks(int32_t* flags, const int32_t* map) {
    bordered_map copy;
    copy.set_border(1);
    for (int32_t b = 0; b < kBlocks; ++b) copy[b] = map[b];
    for (int32_t b = 0; b < kBlocks; ++b) {
        flags[b] = 0;
        if (map[b] == 0) continue;
        const int32_t* c = copy.at() + (b >> 4) * 18 + (b & 15);
        const int32_t set = (c[-18] != 0) + (c[18] != 0) + (c[-1] != 0) + (c[1] != 0);
        flags[b] = set < 4 ? 1 : 0;
    }
}

// A run counts only if zeros bound it on both ends within the row: 0 1 1 0 1 marks the two ones in
// the middle but not the last. out is only ever set to 1, so the caller must clear it first.
void rvcCTemporalSpatialDenoise::FindEnclosedRuns(uint8_t* out, const int32_t* map, const uint8_t* labels,
                                                  const uint8_t* texture, int32_t width, int32_t height,
                                                  int32_t stride) {
    for (int32_t i = 0; i < height; ++i) {
        const int32_t* row = map + i * stride;
        int32_t start = -1;
        for (int32_t j = 1; j < width; ++j) {
            if (row[j - 1] == 0 && row[j] == 1) start = j;
            if (row[j - 1] == 1 && row[j] == 0 && start >= 0) {
                const int32_t e = j;
                bool skip = false;
                for (int32_t k = start; k < e; ++k) skip = skip || texture[i * stride + k] == 1;
                // The label test can only reject runs of four or more: labels 5 5 7 9 pass with
                // three distinct, 5 6 7 9 are skipped with four.
                if (!skip && e - start > 2) {
                    int32_t distinct = 0;
                    for (int32_t k = start; k < e; ++k) {
                        bool seen = false;
                        for (int32_t q = start; q < k; ++q)
                            seen = seen || labels[i * stride + q] == labels[i * stride + k];
                        distinct += !seen;
                    }
                    skip = distinct > 3;
                }
                if (!skip)
                    for (int32_t k = start; k < e; ++k) out[i * stride + k] = 1;
                start = -1;
            }
        }
    }
}

void rvcCTemporalSpatialDenoise::RegionStats(const int32_t* w, int32_t label_count, region_stats& r) const {
    const analysis& s = *a_;
    const int32_t dk[4] = {m_iDslot, m_iDslotPrev1, m_iDslotPrev2, m_iDslotLong};
    r = region_stats{};
    int32_t kmax[kBlocks + 1] = {}, kmin[kBlocks + 1] = {}, up[kBlocks + 1] = {}, down[kBlocks + 1] = {};
    float S[4][kBlocks + 1] = {};
    const int32_t L = std::min(label_count, kBlocks + 1);
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t l = s.m_pBlockRegion[b];
        if (w[b] == 1) {
            ++r.A[l];
            for (int k = 0; k < 4; ++k) S[k][l] += s.m_apfBlockStat[ddev_of(dk[k], 0)][b];
        } else {
            ++r.B[l];
        }
    }
    // The range of the region's summed luma difference deviation over the
    // four comparisons, per static block; ties go to the later slot.
    for (int32_t l = 0; l < L; ++l) {
        // Sums of 8, 12, 10 and 9 over four static blocks give C = (12 - 8) / 4 = 1, kmax 1 and
        // kmin 0. The equality tests are exact because mx and mn are copies of entries of S.
        float mx = S[0][l], mn = S[0][l];
        for (int k = 0; k < 4; ++k) mx = std::max(mx, S[k][l]), mn = std::min(mn, S[k][l]);
        for (int k = 0; k < 4; ++k) {
            if (S[k][l] == mx) kmax[l] = k;
            if (S[k][l] == mn) kmin[l] = k;
        }
        r.C[l] = r.A[l] ? (mx - mn) / static_cast<float>(r.A[l]) : 0.f;
    }
    // Whether the region's static blocks agree on the direction of change.
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t l = s.m_pBlockRegion[b];
        // Skipped regions end with K = 1, which has no effect in DropInconsistentRegions, as that
        // also asks for two static blocks.
        if (w[b] != 1 || r.A[l] < 2) continue;
        const float x = s.m_apfBlockStat[ddev_of(dk[kmax[l]], 0)][b] - s.m_apfBlockStat[ddev_of(dk[kmin[l]], 0)][b];
        if (static_cast<double>(x) > 0.01) ++up[l];
        if (static_cast<double>(x) < -0.01) ++down[l];
    }
    for (int32_t l = 0; l < L; ++l) r.K[l] = (up[l] == 0 || down[l] == 0) ? 1 : 0;
}

// The test uses region values alone, so a region loses all its static blocks or none. One without
// non-static blocks is kept whatever its spread; a mixed one with C = 1 goes only if K is 1.
void rvcCTemporalSpatialDenoise::DropInconsistentRegions(int32_t* w, const region_stats& r) const {
    const analysis& s = *a_;
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t l = s.m_pBlockRegion[b];
        if (r.B[l] != 0 && r.A[l] >= 2 && (r.C[l] > 2.f || (r.C[l] > 0.6f && r.K[l] == 1))) w[b] = 0;
    }
}

// P is complete before w changes, so block order does not matter. With T = 10 and C = 0.4, P = 5
// drops the region's enclosed blocks and P = 4 keeps them.
void rvcCTemporalSpatialDenoise::DropEnclosedRuns(int32_t* w, const uint8_t* E, const float* C) const {
    const analysis& s = *a_;
    int32_t T[kBlocks + 1] = {}, P[kBlocks + 1] = {};
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t l = s.m_pBlockRegion[b];
        ++T[l];
        if (E[b] == 1 || w[b] == 0) ++P[l];
    }
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t l = s.m_pBlockRegion[b];
        if (E[b] != 1) continue;
        const double c = C[l];
        if (c > 0.6 || (2 * P[l] >= T[l] && c > 0.3)) w[b] = 0;
    }
}

void rvcCTemporalSpatialDenoise::PruneRegions(int32_t* w, int32_t label_count) {
    const analysis& s = *a_;
    region_stats r;
    RegionStats(w, label_count, r);
    DropInconsistentRegions(w, r);

    uint8_t F[kBlocks] = {}, G[kBlocks] = {};
    FindEnclosedRuns(F, w, s.m_pBlockRegion, s.m_pBlockTexture, 16, 9, 16);
    int32_t wt[kBlocks];
    uint8_t lt[kBlocks], tt[kBlocks];
    for (int32_t b = 0; b < kBlocks; ++b) {
        const int32_t row = b >> 4, col = b & 15;
        // Transposing turns columns into rows of nine, so one run search serves both directions:
        // block 35, at row 2 and column 3, goes to 9 * 3 + 2 = 29.
        wt[9 * col + row] = w[b], lt[9 * col + row] = s.m_pBlockRegion[b], tt[9 * col + row] = s.m_pBlockTexture[b];
    }
    FindEnclosedRuns(G, wt, lt, tt, 9, 16, 9);
    uint8_t E[kBlocks];
    for (int32_t b = 0; b < kBlocks; ++b) E[b] = (F[b] || G[9 * (b & 15) + (b >> 4)]) ? 1 : 0;
    DropEnclosedRuns(w, E, r.C);
}

void rvcCTemporalSpatialDenoise::EdgeRangeLimits(const int32_t* edge, const int32_t* w, float limits[3]) const {
    // From the interior static blocks' deviation ranges: the second largest
    // luma and the largest chroma ranges, within bounds, once there are
    // more than 20 of them.
    const analysis& s = *a_;
    // With 20 or fewer interior blocks these stand, and PruneEdges drops an outline block whose
    // range exceeds 0.1 in any plane.
    limits[0] = limits[1] = limits[2] = 0.1f;
    float lists[3][kBlocks];
    int32_t n = 0;
    for (int32_t b = 0; b < kBlocks; ++b)
        if (w[b] != 0 && !edge[b]) {
            for (int p = 0; p < 3; ++p) lists[p][n] = s.m_apfDiffStdRange[p][b];
            ++n;
        }
    if (n <= 20) return;
    for (auto& l : lists) std::sort(l, l + n);
    // Passing over the largest luma range keeps a single outlier from loosening the limit: 1.2 and
    // 3.5 at the top give 1.2.
    limits[0] = std::min(2.f, std::max(0.5f, lists[0][n - 2]));
    limits[1] = std::min(3.f, std::max(0.5f, lists[1][n - 1]));
    limits[2] = std::min(3.f, std::max(0.5f, lists[2][n - 1]));
}

void rvcCTemporalSpatialDenoise::PruneEdges(int32_t* dst, const int32_t* w) {
    const analysis& s = *a_;
    std::memcpy(dst, w, sizeof(int32_t) * kBlocks);
    int32_t edge[kBlocks];
    MarkIsolatedBlocks(edge, w);
    float lim[3];
    EdgeRangeLimits(edge, w, lim);
    // The outline comes from w and is not updated as blocks drop, so removal goes one block deep
    // and does not cascade.
    for (int32_t b = 0; b < kBlocks; ++b)
        if (edge[b] && (s.m_apfDiffStdRange[0][b] > lim[0] || s.m_apfDiffStdRange[1][b] > lim[1] ||
                        s.m_apfDiffStdRange[2][b] > lim[2]))
            dst[b] = 0;
    bordered_map copy;
    copy.set_border(1);
    for (int32_t b = 0; b < kBlocks; ++b) copy[b] = dst[b];
    for (int32_t b = 0; b < kBlocks; ++b) {
        // Only blocks removed just above may return, when exactly three direct neighbours
        // survived. Neighbours are read from the copy, so one restored block cannot help restore
        // another.
        if (dst[b] != 0 || w[b] != 1) continue;
        const int32_t* c = copy.at() + (b >> 4) * 18 + (b & 15);
        if ((c[-18] == 1) + (c[18] == 1) + (c[-1] == 1) + (c[1] == 1) == 3) dst[b] = 1;
    }
}

}  // namespace ns_vpp
