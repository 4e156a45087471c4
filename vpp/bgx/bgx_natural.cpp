// The colour stages of the natural pipeline: the background region, the
// frame's thresholds, the foreground colour clusters, region labels and the
// background colour with its spread.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// (sum + n/2) / n per channel, unsigned.
void rounded_mean(const int32_t sum[3], uint32_t n, uint8_t out[3]) {
    // n must not be zero; the callers pass a cluster weight or a count raised to at least 1. A sum
    // of 10 over 4 gives (10 + 2) / 4 = 3.
    for (int k = 0; k < 3; ++k)
        out[k] = static_cast<uint8_t>((static_cast<uint32_t>(sum[k]) + n / 2) / n);
}

}  // namespace

// Expects m_iChromaDiff to be a squared difference, used as a table index, and m_iLumaDiff to be
// signed. RejectBackgroundOutliers later stores other forms in both fields, so this test belongs
// before it.
bool rvcCBackgroundExtraction::ExceedsThresholds(const rvcBgxRegion& r) const {
    return m_pSqrt16[r.m_iChromaDiff] > m_iChromaThresh || iabs(r.m_iLumaDiff) > m_iLumaThresh;
}

// Looks for the region nearest to each of three reference colours and keeps the reference whose
// matching regions lie closest on average, weighted by cells. Returns kNoRegion when nothing
// matches or the match is too small.
uint16_t rvcCBackgroundExtraction::PickBackgroundRegion() {
    const uint8_t* search[3] = {m_u8CurRefRgb, m_u8SlowBgRgb, m_u8BgRgb};
    const int32_t t = m_iChromaTolAvg + 4, lo = m_iLumaLowAvg - 8, hi = m_iLumaHighAvg + 8;
    uint32_t w[3] = {}, s[3] = {}, best_m[3] = {0x40000000, 0x40000000, 0x40000000};
    uint16_t best[3] = {kNoRegion, kNoRegion, kNoRegion};
    for (const auto& g : m_regions) {
        // Regions of four cells or fewer and textured ones cannot become the background.
        if (g->m_uCells <= 4 || g->m_iLabel == kLabelTextured) continue;
        for (int k = 0; k < 3; ++k) {
            const ColourDiff d = Diff(g->m_u8Rgb, search[k]);
            if (m_pSqrt16[d.c2] > t || d.l < lo || d.l > hi) continue;
            w[k] += g->m_uCells;
            // The distance is rounded down to sixteenths before the lookup and weighted by area,
            // so a large region counts for more than a small one in the mean.
            s[k] += g->m_uCells * m_pSqrt16[(d.m + 8) >> 4];
            if (d.m < best_m[k]) {
                best_m[k] = d.m;
                best[k] = static_cast<uint16_t>(g->m_uIndex);
            }
        }
    }
    // k = 0 first, then 1 and 2 each only when strictly closer on average.
    int32_t taken = -1;
    // Starts above any mean expected from the table, so the first reference with matching cells is
    // taken, and on a tie the earlier one stays.
    uint32_t taken_mean = 0x40000000;
    for (int k = 0; k < 3; ++k) {
        if (w[k] == 0) continue;
        const uint32_t mean = (s[k] + w[k] / 2) / w[k];
        if (mean < taken_mean) {
            taken = k;
            taken_mean = mean;
        }
    }
    if (taken < 0) return kNoRegion;
    // The size test applies only to the winner, with no return to the second-best reference. With
    // 45 block rows the matching regions must hold at least 46 cells together.
    return w[taken] > static_cast<uint32_t>(m_iBlkRows) ? best[taken] : kNoRegion;
}

// Measures every other untextured region against the background region and derives the frame's
// thresholds from the result. m_u16BgRegion must be a valid index, and the differences stored here
// are what ExceedsThresholds and ClassifyRegions read.
void rvcCBackgroundExtraction::MeasureRegionSpread() {
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    int32_t max_c2 = 0;
    int64_t A = 0, a = 0, B = 0, b = 0;
    for (const auto& g : m_regions) {
        if (g.get() == &S || g->m_iLabel == kLabelTextured) continue;
        const ColourDiff d = Diff(g->m_u8Rgb, S.m_u8Rgb);
        g->m_iChromaDiff = d.c2;
        g->m_iLumaDiff = d.l;
        max_c2 = std::max(max_c2, d.c2);
        // Only clear luma differences enter this mean, weighted by cells. If no region is beyond
        // 48, m_iFgLumaMean becomes 0.
        if (iabs(d.l) > 48) {
            A += int64_t{g->m_uCells} * iabs(d.l);
            a += g->m_uCells;
        }
        if (d.c2 > 110) {
            B += int64_t{g->m_uCells} * m_pSqrt16[d.c2];
            b += g->m_uCells;
        }
    }
    m_iFgLumaMean = a ? static_cast<int32_t>((A + a / 2) / a) : 0;
    const int32_t f = b ? static_cast<int32_t>((B + b / 2) / b) : 0;
    m_iLumaThresh = 80;
    // Takes the smaller of half the largest chroma distance and the mean of the distinct ones,
    // held within 20 to 50. A largest distance of 90 and a mean of 38 give min(45, 38) = 38; with
    // no distinct region the mean is 0 and the threshold is 20.
    m_iChromaThresh = std::clamp(std::min<int32_t>(m_pSqrt16[max_c2] >> 1, f), 20, 50);
}

// Merges the colour into the nearest cluster within the near() range, or starts a new one. Cluster
// colours move with each merge, so the outcome depends on the order in which colours arrive.
void rvcCBackgroundExtraction::AddColourToClusters(const uint8_t rgb[3], uint32_t weight) {
    rvcBgxCluster* best = nullptr;
    uint32_t best_m = 0x40000000;
    for (const auto& c : m_candList) {
        const ColourDiff d = Diff(rgb, c->m_u8Rgb);
        if (!d.near()) continue;
        if (d.m < best_m) {
            best_m = d.m;
            best = c.get();
        }
    }
    if (best) {
        best->m_uWeight += weight;
        for (int k = 0; k < 3; ++k) best->Sum(k) += static_cast<int32_t>(weight) * rgb[k];
        const int32_t sums[3] = {best->m_iSumR, best->m_iSumG, best->m_iSumB};
        // The mean is recomputed from the exact sums, so rounding does not build up. Weight 10 at
        // 200 joined by weight 5 at 215 gives (3075 + 7) / 15 = 205.
        rounded_mean(sums, best->m_uWeight, best->m_u8Rgb);
        return;
    }
    auto c = std::make_unique<rvcBgxCluster>();
    c->m_uWeight = weight;
    for (int k = 0; k < 3; ++k) {
        c->Sum(k) = static_cast<int32_t>(weight) * rgb[k];
        c->m_u8Rgb[k] = rgb[k];
    }
    m_candList.push_back(std::move(c));
}

// Rebuilds the cluster list from regions that exceed the thresholds, weighted by their cells, and
// then from single samples of the listed blocks. MeasureRegionSpread must have set the thresholds
// and region differences first.
rvcResult rvcCBackgroundExtraction::CollectForegroundColours() {
    DeleteAll(m_candList);
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    for (const auto& g : m_regions) {
        if (g.get() == &S || g->m_iLabel == kLabelTextured || !ExceedsThresholds(*g)) continue;
        AddColourToClusters(g->m_u8Rgb, g->m_uCells);
    }
    const int64_t s = m_pWorkPic->stride[0];
    // Offsets of the four corners and the centre of a 16 x 16 block. One stride serves all three
    // channels.
    const int64_t at[5] = {0, 15 * s, 15, 15 * s + 15, 8 * s + 8};
    for (const rvcBgxBlock* k : m_texBlocks) {
        uint8_t px[5][3];
        ColourDiff d[5];
        for (int i = 0; i < 5; ++i) {
            for (int ch = 0; ch < 3; ++ch) px[i][ch] = k->Src(ch)[at[i]];
            d[i] = Diff(px[i], S.m_u8Rgb);
        }
        // jc is the sample farthest from the background in chroma, with luma breaking ties, and jl
        // is the reverse.
        int jc = 0, jl = 0;
        for (int i = 1; i < 5; ++i) {
            if (d[i].c2 > d[jc].c2 || (d[i].c2 == d[jc].c2 && iabs(d[i].l) > iabs(d[jc].l))) jc = i;
            if (iabs(d[i].l) > iabs(d[jl].l) || (iabs(d[i].l) == iabs(d[jl].l) && d[i].c2 > d[jl].c2)) jl = i;
        }
        if (m_pSqrt16[d[jc].c2] > m_iChromaThresh || iabs(d[jl].l) > m_iLumaThresh) {
            // Each block adds at most one colour with weight 1. The luma extreme is used only when
            // its combined difference is strictly larger than that of the chroma extreme.
            const int j = (jl != jc && d[jc].m < d[jl].m) ? jl : jc;
            AddColourToClusters(px[j], 1);
        }
    }
    // Done after the last merge, because the cluster colours are still moving until then.
    // MarkBlendClusters works entirely on these difference vectors.
    for (const auto& c : m_candList) {
        c->m_iDiffSq = 0;
        for (int k = 0; k < 3; ++k) {
            c->m_i16Diff[k] = static_cast<int16_t>(c->m_u8Rgb[k] - S.m_u8Rgb[k]);
            c->m_iDiffSq += c->m_i16Diff[k] * c->m_i16Diff[k];
        }
    }
    return 0;
}

// Finds clusters that look like a mixture of the background and another cluster. With both colours
// taken as vectors from the background, a mixture lies close to the line toward the other colour
// and short of its end.
void rvcCBackgroundExtraction::MarkBlendClusters() {
    for (size_t i = 0; i < m_candList.size(); ++i)
        for (size_t j = i + 1; j < m_candList.size(); ++j) {
            rvcBgxCluster& s = *m_candList[i];
            rvcBgxCluster& p = *m_candList[j];
            const int32_t sR = s.m_i16Diff[0], sG = s.m_i16Diff[1], sB = s.m_i16Diff[2];
            const int32_t pR = p.m_i16Diff[0], pG = p.m_i16Diff[1], pB = p.m_i16Diff[2];
            const int32_t dot = sR * pR + sG * pG + sB * pB;
            // A negative product means the two colours lead away from the background in opposing
            // directions, so neither can be a mixture with the other.
            if (dot < 0) continue;
            // Each component of the cross product is halved, so X is about a quarter of its
            // squared length and X over a squared vector length is a quarter of the squared
            // distance from the line.
            const int64_t xR = (int64_t{sG} * pB - int64_t{sB} * pG + 1) >> 1;
            const int64_t xG = (int64_t{sB} * pR - int64_t{sR} * pB + 1) >> 1;
            const int64_t xB = (int64_t{sR} * pG - int64_t{sG} * pR + 1) >> 1;
            const uint64_t X = static_cast<uint64_t>(xR * xR + xG * xG + xB * xB);
            // The projection of p ends before s, so p is tested as a mixture with s. For s = (100,
            // 0, 0) and p = (50, 8, 0), X is 400 * 400 = 160000 and t is 16, below 18, so p is
            // marked; a green of 10 instead gives 25 and does not. As dot is not negative here,
            // the divisor is above zero.
            if (dot < s.m_iDiffSq) {
                const uint64_t g = static_cast<uint32_t>(s.m_iDiffSq);
                const uint64_t t = (X + g / 2) / g;
                // The flag follows the smallest ratio found so far, so a later, poorer pairing
                // cannot clear it.
                if (t < static_cast<uint64_t>(p.m_iMinRatio)) {
                    p.m_iMinRatio = static_cast<int32_t>(t);
                    p.m_bBlend = t < 18 ? 1 : 0;
                }
            }
            if (dot <= p.m_iDiffSq) {
                // This side can be zero: a cluster equal to the background has a zero vector and a
                // zero product. The divisor is then raised to 1.
                uint64_t g = static_cast<uint32_t>(p.m_iDiffSq);
                if (g == 0) {
                    if (m_pErrHelp)
                        m_pErrHelp->Print(0, "[VB]=%d, iDotPrdt = %d, difCur = %d %d %d", code(0xf2eeffb9), dot, pR, pG,
                                          pB);
                    g = 1;
                }
                const uint64_t t = (X + g / 2) / g;
                if (t < static_cast<uint64_t>(s.m_iMinRatio)) {
                    s.m_iMinRatio = static_cast<int32_t>(t);
                    s.m_bBlend = t < 18 ? 1 : 0;
                }
            }
        }
}

// Collects for each untextured region the distinct regions touching it. m_pBlkMap1 is shared
// scratch indexed by region number; it must be all zero on entry and is left that way.
void rvcCBackgroundExtraction::BuildRegionNeighbours() {
    uint8_t* mark = m_pBlkMap1.get();
    for (const auto& g : m_regions) {
        if (g->m_iLabel == kLabelTextured) continue;
        for (uint32_t run : g->m_spans) {
            const int32_t r = RunRow(run), c0 = RunCol(run);
            for (int32_t c = c0; c < c0 + RunLen(run); ++c) {
                const rvcBgxBlock& k = BlockAt(c, r);
                const int32_t dc[4] = {-1, 1, 0, 0}, dr[4] = {0, 0, -1, 1};
                for (int bit = 0; bit < 4; ++bit) {
                    // A neighbour is looked up only across flagged sides, in the bit order left,
                    // right, top, bottom. A flag on an outer side of the picture would lead
                    // outside the block grid.
                    if (!(k.m_u8EdgeFlags & (1 << bit))) continue;
                    const uint16_t q = BlockAt(c + dc[bit], r + dr[bit]).m_u16Region;
                    if (q == kNoRegion || mark[q]) continue;
                    g->m_neighbours.push_back(m_regions[q].get());
                    mark[q] = 1;
                }
            }
        }
        // Undoes only the marks this region set, which is cheaper than clearing the whole map for
        // each region.
        for (rvcBgxRegion* n : g->m_neighbours) mark[n->m_uIndex] = 0;
    }
}

// Walks outward from the foreground regions in f and places neighbouring flat or blend regions on
// the line between the background kc and the foreground colour. Regions that turn into blends are
// appended and walked in turn, then dropped at the end so the caller gets its list back unchanged.
void rvcCBackgroundExtraction::UnmixForegroundEdges(std::vector<rvcBgxRegion*>& f, const uint8_t kc[3]) {
    const size_t entry = f.size();
    const uint8_t* mark = m_pBlkMap1.get();
    for (size_t i = 0; i < f.size(); ++i) {
        rvcBgxRegion& fr = *f[i];
        const int32_t vR = fr.m_u8PureRgb[0] - kc[0], vG = fr.m_u8PureRgb[1] - kc[1], vB = fr.m_u8PureRgb[2] - kc[2];
        int64_t e = int64_t{vR} * vR + int64_t{vG} * vG + int64_t{vB} * vB;
        if (e == 0) {
            if (m_pErrHelp)
                m_pErrHelp->Print(0, "[VB]=%d, pFgRgb:%d %d %d, bgRgb:%d %d %d", code(0xf195ffb9), fr.m_u8PureRgb[0],
                                  fr.m_u8PureRgb[1], fr.m_u8PureRgb[2], kc[0], kc[1], kc[2]);
            e = 1;
        }
        for (rvcBgxRegion* qp : fr.m_neighbours) {
            rvcBgxRegion& q = *qp;
            // Only regions marked by the current flood in ClassifyRegions qualify, so the marks
            // must still be set when this runs.
            if ((q.m_iLabel != kLabelBlend && q.m_iLabel != kLabelFlat) || !mark[q.m_uIndex]) continue;
            // From a blend region the walk continues only to regions with a lower position, that
            // is, toward the background.
            if (!(fr.m_iLabel == kLabelForeground || q.m_i16BlendPos < fr.m_i16BlendPos)) continue;
            const int32_t wR = q.m_u8Rgb[0] - kc[0], wG = q.m_u8Rgb[1] - kc[1], wB = q.m_u8Rgb[2] - kc[2];
            const int64_t yR = (int64_t{vB} * wG - int64_t{vG} * wB + 1) >> 1;
            const int64_t yG = (int64_t{vR} * wB - int64_t{vB} * wR + 1) >> 1;
            const int64_t yB = (int64_t{vG} * wR - int64_t{vR} * wG + 1) >> 1;
            // A quarter of the squared distance from the line, rounded, as in MarkBlendClusters;
            // more than 18 is too far off to be a mixture.
            const uint64_t res = (static_cast<uint64_t>(e / 2) + static_cast<uint64_t>(yR * yR + yG * yG + yB * yB)) /
                                 static_cast<uint64_t>(e);
            // Position along the line in 256ths, 0 at the background and 256 at the foreground. A
            // difference of 50 against 100 in one channel gives (256 * 5000 + 5000) / 10000 = 128.
            const int64_t pos = (256 * (int64_t{vR} * wR + int64_t{vG} * wG + int64_t{vB} * wB) + e / 2) / e;
            if (res > 18) continue;
            const int64_t cur_res = q.m_i16BlendResidual;
            // A region reached from several sides keeps the fit with the smallest residual; on
            // equal residuals the position nearer the foreground wins.
            if (!(static_cast<int64_t>(res) < cur_res ||
                  (static_cast<int64_t>(res) == cur_res && pos > q.m_i16BlendPos)))
                continue;
            q.m_i16BlendPos = static_cast<int16_t>(pos);
            q.m_i16BlendResidual = static_cast<int16_t>(res);
            // Positions outside 1 to 254 are recorded but leave the label alone; ClassifyRegions
            // decides those afterwards. The lower bound also keeps the divisions by pos defined.
            if (pos >= 1 && pos <= 254) {
                if (q.m_iLabel == kLabelFlat) {
                    q.m_iLabel = kLabelBlend;
                    f.push_back(&q);
                }
                for (int ch = 0; ch < 3; ++ch) {
                    const int64_t x = 256 * int64_t{fr.m_u8PureRgb[ch] - kc[ch]};
                    const int64_t div = x >= 0 ? (x + pos / 2) / pos : -((pos / 2 - x) / pos);
                    q.m_u8PureRgb[ch] = static_cast<uint8_t>(std::clamp<int64_t>(kc[ch] + div, 0, 255));
                }
            }
        }
    }
    f.resize(entry);
}

// Handles a region that looks like the background made evenly darker or brighter, except that one
// channel could not follow because it ran into the end of the range. That channel is rebuilt from
// the shift of the other two. The differences are background minus region, so positive means
// darker.
void rvcCBackgroundExtraction::CorrectShading(rvcBgxRegion& s, const uint8_t k[3], int32_t i_min, int32_t i_max,
                                              int32_t i_mid) {
    for (int ch = 0; ch < 3; ++ch) s.m_u16FixedRgb[ch] = s.m_u8Rgb[ch];
    const int32_t d_max = k[i_max] - s.m_u8Rgb[i_max], d_min = k[i_min] - s.m_u8Rgb[i_min],
                  d_mid = k[i_mid] - s.m_u8Rgb[i_mid];
    int32_t a = 0;
    if (d_max > 48 && d_mid > 0 && d_min > 0) {
        // The two channels that still had room must have shifted by nearly the same amount,
        // otherwise this is not even shading.
        if (iabs(d_max - d_mid) > 9) return;
        a = (d_mid + d_max + 1) >> 1;
        // With background 20, 200, 60 and region 5, 140, 2 the drops are 15, 60 and 58, so a is
        // 59. 20 - 60 is below 16 and 59 - 15 is above 10, so the shading counts as confirmed and
        // the lowest channel becomes max(20 - 59, 0) = 0.
        s.m_bShadeFixed = (k[i_min] - d_max < 16 && a - d_min > 10) ? 1 : 0;
        s.m_u16FixedRgb[i_min] = static_cast<uint16_t>(std::max(k[i_min] - a, 0));
    } else if (-d_min > 48 && d_mid < 0 && d_max < 0 && iabs(d_min - d_mid) <= 9) {
        a = (d_mid + d_min + 1) >> 1;
        s.m_bShadeFixed = (k[i_max] - d_min > 239 && d_max - a > 10) ? 1 : 0;
        s.m_u16FixedRgb[i_max] = static_cast<uint16_t>(std::min(k[i_max] - a, 255));
    }
    if (s.m_bShadeFixed) {
        // Replaces the measured differences with moderate ones, so the caller's comparison with
        // the colour clusters judges the region as a shaded background.
        s.m_iChromaDiff = 110;
        // Within the foreground luma mean; with a mean of 0 or 1 the bounds
        // cross and the first one that applies is taken.
        const int32_t f = m_iFgLumaMean;
        s.m_iLumaDiff = a <= -f ? 1 - f : (a >= f ? f - 1 : a);
    }
}

// Labels clear cases by threshold, then floods outward from each background region to settle the
// flat regions it reaches, and finally sums all background cells into the reference colour. It
// needs the region differences, the neighbour lists and the blend flags of the clusters to be
// ready.
void rvcCBackgroundExtraction::ClassifyRegions() {
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    const uint8_t* K = S.m_u8Rgb;
    const int32_t i_min = S.m_u8MinCh, i_max = S.m_u8MaxCh, i_mid = 3 - i_max - i_min;
    const int32_t span = K[i_max] - K[i_min];
    // The allowance shrinks by the gap between the background's highest and middle channels. A
    // tolerance of 12 gives 62 >> 2 = 15, and channels of 200 and 190 leave 5.
    const int32_t tol =
        std::clamp((m_iChromaTolAvg >= 20 ? 20 : (5 * m_iChromaTolAvg + 2) >> 2) + K[i_mid] - K[i_max], 0, 255);

    // The background region itself is labelled first, whatever its stored differences say. A
    // region that passes none of the tests keeps its earlier label and may be settled by the flood
    // below.
    for (const auto& g : m_regions) {
        if (g->m_iLabel == kLabelTextured) continue;
        bool within = true;
        for (int ch = 0; ch < 3; ++ch) within = within && iabs(g->m_u8Rgb[ch] - K[ch]) <= 15;
        if (g->m_uIndex == m_u16BgRegion || (iabs(g->m_iLumaDiff) <= 24 && g->m_iChromaDiff <= 30))
            g->m_iLabel = kLabelBackground;
        else if (within)
            g->m_iLabel = kLabelBackground;
        else if (ExceedsThresholds(*g))
            g->m_iLabel = kLabelForeground;
    }

    uint8_t* mark = m_pBlkMap1.get();
    int64_t bg_cells = 0, bg_sum[3] = {0, 0, 0};
    std::vector<rvcBgxRegion*> comp, fg;
    for (const auto& start : m_regions) {
        if (start->m_iLabel != kLabelBackground || mark[start->m_uIndex]) continue;
        comp.assign(1, start.get());
        fg.clear();
        mark[start->m_uIndex] = 1;
        int64_t n = 0, sum[3] = {0, 0, 0};
        // Background and near-coloured flat regions join the component and extend the flood, but
        // only background regions enter its mean. Foreground neighbours are gathered without being
        // flooded through.
        for (size_t i = 0; i < comp.size(); ++i) {
            rvcBgxRegion& m = *comp[i];
            if (m.m_iLabel == kLabelBackground) {
                n += m.m_uCells;
                for (int ch = 0; ch < 3; ++ch) sum[ch] += m.Sum(ch);
            }
            for (rvcBgxRegion* q : m.m_neighbours) {
                if (mark[q->m_uIndex]) continue;
                if (q->m_iLabel == kLabelBackground) {
                    mark[q->m_uIndex] = 1;
                    comp.push_back(q);
                } else if (q->m_iLabel == kLabelForeground) {
                    mark[q->m_uIndex] = 1;
                    fg.push_back(q);
                } else if (q->m_iLabel == kLabelFlat && Diff(q->m_u8Rgb, m.m_u8Rgb).near()) {
                    mark[q->m_uIndex] = 1;
                    comp.push_back(q);
                }
            }
        }
        uint8_t kc[3];
        // The component starts with a background region, so n is above zero as long as that region
        // has cells.
        for (int ch = 0; ch < 3; ++ch) kc[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
        if (!fg.empty()) {
            UnmixForegroundEdges(fg, kc);
            // Foreground marks are released so the next component can use the same regions;
            // component marks stay, so no region is flooded twice.
            for (rvcBgxRegion* f : fg) mark[f->m_uIndex] = 0;
        }
        for (rvcBgxRegion* sp : comp) {
            rvcBgxRegion& s = *sp;
            // Flat regions that fitted a mixture line but fell outside its inner part: at or just
            // behind the background end they are background, beyond 254 they are foreground.
            if (s.m_i16BlendResidual <= 18 && s.m_iLabel == kLabelFlat) {
                if (s.m_i16BlendPos >= -16 && s.m_i16BlendPos <= 0)
                    s.m_iLabel = kLabelBackground;
                else if (s.m_i16BlendPos > 254)
                    s.m_iLabel = kLabelForeground;
            }
            if (s.m_iLabel == kLabelFlat) {
                // Shading is tried only for a strongly coloured background, on a region with a
                // moderate chroma difference whose highest and lowest channels are the same as the
                // background's.
                if (span > 84 && s.m_iChromaDiff >= 31 && s.m_iChromaDiff <= 1640 && s.m_u8MinCh == i_min &&
                    s.m_u8MaxCh == i_max)
                    CorrectShading(s, K, i_min, i_max, i_mid);
                uint8_t x[3];
                for (int ch = 0; ch < 3; ++ch)
                    x[ch] = s.m_bShadeFixed ? static_cast<uint8_t>(s.m_u16FixedRgb[ch]) : s.m_u8Rgb[ch];
                // Read after CorrectShading on purpose, since that call may have replaced
                // m_iLumaDiff.
                const int32_t h = iabs(s.m_iLumaDiff);
                if (h > m_iFgLumaMean) {
                    s.m_iLabel = kLabelForeground;
                } else if (m_bKeyPipeline && s.m_u8MaxCh != m_u8MaxCh &&
                           s.m_u8Rgb[s.m_u8MaxCh] - s.m_u8Rgb[i_max] > tol) {
                    s.m_iLabel = kLabelForeground;
                } else {
                    // Finds two rivals among the clusters that are not blends: the closest by
                    // chroma and the closest by luma, each using the other measure to break ties.
                    bool any = false;
                    int32_t c1 = 0, l1 = 0, c2 = 0, l2 = 0;
                    for (const auto& c : m_candList) {
                        if (c->m_bBlend) continue;
                        const ColourDiff d = Diff(c->m_u8Rgb, x);
                        const int32_t al = iabs(d.l);
                        if (!any) {
                            c1 = c2 = d.c2;
                            l1 = l2 = al;
                            any = true;
                            continue;
                        }
                        if (d.c2 < c1 || (d.c2 == c1 && al < l1)) c1 = d.c2, l1 = al;
                        if (al < l2 || (al == l2 && d.c2 < c2)) l2 = al, c2 = d.c2;
                    }
                    // With no genuine foreground colour to compare against, the region goes to the
                    // background.
                    if (!any) {
                        s.m_iLabel = kLabelBackground;
                    } else {
                        // The background must be strictly closer than both rivals. A luma
                        // difference of 30 and a squared chroma difference of 40 give 900 + 640 =
                        // 1540, which beats a cluster at 30 and 60 with 900 + 960 = 1860.
                        const int64_t q = int64_t{h} * h + 16 * int64_t{s.m_iChromaDiff};
                        s.m_iLabel =
                            (q < 16 * int64_t{c1} + int64_t{l1} * l1 && q < 16 * int64_t{c2} + int64_t{l2} * l2)
                                ? kLabelBackground
                                : kLabelForeground;
                    }
                }
            }
            // Counts regions that were background from the start as well as those just settled;
            // blend regions contribute nothing.
            if (s.m_iLabel == kLabelBackground) {
                bg_cells += s.m_uCells;
                for (int ch = 0; ch < 3; ++ch) bg_sum[ch] += s.Sum(ch);
            }
        }
    }
    // Hands the shared map back zeroed, as BuildRegionNeighbours requires.
    std::memset(mark, 0, static_cast<size_t>(m_iBlkCols) * m_iBlkRows);
    m_iRefCount = static_cast<int32_t>(bg_cells);
    for (int ch = 0; ch < 3; ++ch) RefSum(ch) = static_cast<int32_t>(bg_sum[ch]);
    rounded_mean(RefSums().data(), static_cast<uint32_t>(std::max(m_iRefCount, 1)), m_u8AvrPureBgRgb);
}

// Drops background regions whose colour lies too far from the mean and recomputes that mean. One
// histogram array serves both measures, chroma from entry 0 and absolute luma from entry 260.
void rvcCBackgroundExtraction::RejectBackgroundOutliers() {
    std::memset(m_pSpreadHist, 0, sizeof m_pSpreadHist);
    int32_t max_c = -1, max_a = -1;
    for (const auto& g : m_regions) {
        if (g->m_iLabel != kLabelBackground) continue;
        const ColourDiff d = Diff(g->m_u8Rgb, m_u8AvrPureBgRgb);
        const int32_t c = m_pSqrt16[d.c2], a = iabs(d.l);
        m_pSpreadHist[c] = static_cast<uint16_t>(m_pSpreadHist[c] + g->m_uCells);
        m_pSpreadHist[260 + a] = static_cast<uint16_t>(m_pSpreadHist[260 + a] + g->m_uCells);
        // From here on the fields hold a looked-up distance and an absolute luma difference, both
        // against the mean colour, no longer the forms ExceedsThresholds expects.
        g->m_iChromaDiff = c;
        g->m_iLumaDiff = a;
        max_c = std::max(max_c, c);
        max_a = std::max(max_a, a);
    }
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    // Walks down from the largest difference to the first bin with at least 17 cells once 33 or
    // more have been passed in total, but not below g. With 5 cells at 30, 20 at 25 and 40 at 18
    // and a floor of 10, the cut is 18, because only 25 cells have been seen at 25.
    auto cut = [&](int32_t base, int32_t top, int32_t g) {
        int32_t acc = 0;
        for (int32_t i = top; i > g; --i) {
            acc += m_pSpreadHist[base + i];
            if (m_pSpreadHist[base + i] >= 17 && acc >= 33) return i;
        }
        return g;
    };
    // The floors include the background region's own differences, so that region cannot be
    // rejected.
    const int32_t cut_c = cut(0, max_c, std::max(S.m_iChromaDiff, 10));
    const int32_t cut_l = cut(260, max_a, std::max(S.m_iLumaDiff, 24));
    for (const auto& g : m_regions) {
        if (g->m_iLabel != kLabelBackground || (g->m_iLumaDiff <= cut_l && g->m_iChromaDiff <= cut_c)) continue;
        // The label and the running sums change together, so the reference count and colour still
        // match the regions labelled background.
        g->m_iLabel = kLabelTextured;
        m_iRefCount -= static_cast<int32_t>(g->m_uCells);
        for (int ch = 0; ch < 3; ++ch) RefSum(ch) -= g->Sum(ch);
    }
    rounded_mean(RefSums().data(), static_cast<uint32_t>(std::max(m_iRefCount, 1)), m_u8AvrPureBgRgb);
}

// Measures block by block how far the remaining background strays from the final mean, so it
// belongs after RejectBackgroundOutliers. If no block is in a background region, the luma limits
// keep their start values and the maximum lies below the minimum.
void rvcCBackgroundExtraction::MeasureBackgroundSpread() {
    int32_t max_c2 = 0, max_l = -(1 << 30), min_l = 1 << 30;
    for (int32_t i = 0; i < m_iBlkCols * m_iBlkRows; ++i) {
        const rvcBgxBlock& k = m_pBlocks[i];
        if (k.m_u16Region == kNoRegion || m_regions[k.m_u16Region]->m_iLabel != kLabelBackground) continue;
        const ColourDiff d = Diff(k.m_u8Rgb, m_u8AvrPureBgRgb);
        max_c2 = std::max(max_c2, d.c2);
        max_l = std::max(max_l, d.l);
        min_l = std::min(min_l, d.l);
    }
    // A margin of 4 is added before squaring, so a looked-up distance of 12 gives 16 * 16 = 256.
    // The luma limits get no margin.
    const int32_t c = m_pSqrt16[max_c2] + 4;
    m_iBgChromaTolSq = c * c;
    m_iBgLumaMax = max_l;
    m_iBgLumaMin = min_l;
}

}  // namespace ns_vpp
