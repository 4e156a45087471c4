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
    for (int k = 0; k < 3; ++k)
        out[k] = static_cast<uint8_t>((static_cast<uint32_t>(sum[k]) + n / 2) / n);
}

}  // namespace

bool rvcCBackgroundExtraction::ExceedsThresholds(const rvcBgxRegion& r) const {
    return m_pSqrt16[r.chroma_diff] > chroma_thresh_ || iabs(r.luma_diff) > luma_thresh_;
}

uint16_t rvcCBackgroundExtraction::PickBackgroundRegion() {
    const uint8_t* search[3] = {m_u8CurRefRgb, m_u8SlowBgRgb, m_u8BgRgb};
    const int32_t t = chroma_tol_avg_ + 4, lo = luma_low_avg_ - 8, hi = luma_high_avg_ + 8;
    uint32_t w[3] = {}, s[3] = {}, best_m[3] = {0x40000000, 0x40000000, 0x40000000};
    uint16_t best[3] = {kNoRegion, kNoRegion, kNoRegion};
    for (const auto& g : m_regions) {
        if (g->cells <= 4 || g->label == kLabelTextured) continue;
        for (int k = 0; k < 3; ++k) {
            const ColourDiff d = Diff(g->rgb, search[k]);
            if (m_pSqrt16[d.c2] > t || d.l < lo || d.l > hi) continue;
            w[k] += g->cells;
            s[k] += g->cells * m_pSqrt16[(d.m + 8) >> 4];
            if (d.m < best_m[k]) {
                best_m[k] = d.m;
                best[k] = static_cast<uint16_t>(g->index);
            }
        }
    }
    // k = 0 first, then 1 and 2 each only when strictly closer on average.
    int32_t taken = -1;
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
    return w[taken] > static_cast<uint32_t>(m_iBlkRows) ? best[taken] : kNoRegion;
}

void rvcCBackgroundExtraction::MeasureRegionSpread() {
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    int32_t max_c2 = 0;
    int64_t A = 0, a = 0, B = 0, b = 0;
    for (const auto& g : m_regions) {
        if (g.get() == &S || g->label == kLabelTextured) continue;
        const ColourDiff d = Diff(g->rgb, S.rgb);
        g->chroma_diff = d.c2;
        g->luma_diff = d.l;
        max_c2 = std::max(max_c2, d.c2);
        if (iabs(d.l) > 48) {
            A += int64_t{g->cells} * iabs(d.l);
            a += g->cells;
        }
        if (d.c2 > 110) {
            B += int64_t{g->cells} * m_pSqrt16[d.c2];
            b += g->cells;
        }
    }
    fg_luma_mean_ = a ? static_cast<int32_t>((A + a / 2) / a) : 0;
    const int32_t f = b ? static_cast<int32_t>((B + b / 2) / b) : 0;
    luma_thresh_ = 80;
    chroma_thresh_ = std::clamp(std::min<int32_t>(m_pSqrt16[max_c2] >> 1, f), 20, 50);
}

void rvcCBackgroundExtraction::AddColourToClusters(const uint8_t rgb[3], uint32_t weight) {
    rvcBgxCluster* best = nullptr;
    uint32_t best_m = 0x40000000;
    for (const auto& c : m_candList) {
        const ColourDiff d = Diff(rgb, c->rgb);
        if (!d.near()) continue;
        if (d.m < best_m) {
            best_m = d.m;
            best = c.get();
        }
    }
    if (best) {
        best->weight += weight;
        for (int k = 0; k < 3; ++k) best->sum[k] += static_cast<int32_t>(weight) * rgb[k];
        rounded_mean(best->sum, best->weight, best->rgb);
        return;
    }
    auto c = std::make_unique<rvcBgxCluster>();
    c->weight = weight;
    for (int k = 0; k < 3; ++k) {
        c->sum[k] = static_cast<int32_t>(weight) * rgb[k];
        c->rgb[k] = rgb[k];
    }
    m_candList.push_back(std::move(c));
}

rvcResult rvcCBackgroundExtraction::CollectForegroundColours() {
    DeleteAll(m_candList);
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    for (const auto& g : m_regions) {
        if (g.get() == &S || g->label == kLabelTextured || !ExceedsThresholds(*g)) continue;
        AddColourToClusters(g->rgb, g->cells);
    }
    const int64_t s = m_pWorkPic->stride[0];
    const int64_t at[5] = {0, 15 * s, 15, 15 * s + 15, 8 * s + 8};
    for (const rvcBgxBlock* k : m_texBlocks) {
        uint8_t px[5][3];
        ColourDiff d[5];
        for (int i = 0; i < 5; ++i) {
            for (int ch = 0; ch < 3; ++ch) px[i][ch] = k->Src(ch)[at[i]];
            d[i] = Diff(px[i], S.rgb);
        }
        int jc = 0, jl = 0;
        for (int i = 1; i < 5; ++i) {
            if (d[i].c2 > d[jc].c2 || (d[i].c2 == d[jc].c2 && iabs(d[i].l) > iabs(d[jc].l))) jc = i;
            if (iabs(d[i].l) > iabs(d[jl].l) || (iabs(d[i].l) == iabs(d[jl].l) && d[i].c2 > d[jl].c2)) jl = i;
        }
        if (m_pSqrt16[d[jc].c2] > chroma_thresh_ || iabs(d[jl].l) > luma_thresh_) {
            const int j = (jl != jc && d[jc].m < d[jl].m) ? jl : jc;
            AddColourToClusters(px[j], 1);
        }
    }
    for (const auto& c : m_candList) {
        c->diff_sq = 0;
        for (int k = 0; k < 3; ++k) {
            c->diff[k] = static_cast<int16_t>(c->rgb[k] - S.rgb[k]);
            c->diff_sq += c->diff[k] * c->diff[k];
        }
    }
    return 0;
}

void rvcCBackgroundExtraction::MarkBlendClusters() {
    for (size_t i = 0; i < m_candList.size(); ++i)
        for (size_t j = i + 1; j < m_candList.size(); ++j) {
            rvcBgxCluster& s = *m_candList[i];
            rvcBgxCluster& p = *m_candList[j];
            const int32_t sR = s.diff[0], sG = s.diff[1], sB = s.diff[2];
            const int32_t pR = p.diff[0], pG = p.diff[1], pB = p.diff[2];
            const int32_t dot = sR * pR + sG * pG + sB * pB;
            if (dot < 0) continue;
            const int64_t xR = (int64_t{sG} * pB - int64_t{sB} * pG + 1) >> 1;
            const int64_t xG = (int64_t{sB} * pR - int64_t{sR} * pB + 1) >> 1;
            const int64_t xB = (int64_t{sR} * pG - int64_t{sG} * pR + 1) >> 1;
            const uint64_t X = static_cast<uint64_t>(xR * xR + xG * xG + xB * xB);
            if (dot < s.diff_sq) {
                const uint64_t g = static_cast<uint32_t>(s.diff_sq);
                const uint64_t t = (X + g / 2) / g;
                if (t < static_cast<uint64_t>(p.min_ratio)) {
                    p.min_ratio = static_cast<int32_t>(t);
                    p.blend = t < 18 ? 1 : 0;
                }
            }
            if (dot <= p.diff_sq) {
                uint64_t g = static_cast<uint32_t>(p.diff_sq);
                if (g == 0) {
                    if (m_pErrHelp)
                        m_pErrHelp->Print(0, "[VB]=%d, iDotPrdt = %d, difCur = %d %d %d", code(0xf2eeffb9), dot, pR, pG,
                                          pB);
                    g = 1;
                }
                const uint64_t t = (X + g / 2) / g;
                if (t < static_cast<uint64_t>(s.min_ratio)) {
                    s.min_ratio = static_cast<int32_t>(t);
                    s.blend = t < 18 ? 1 : 0;
                }
            }
        }
}

void rvcCBackgroundExtraction::BuildRegionNeighbours() {
    uint8_t* mark = m_pBlkMap1.get();
    for (const auto& g : m_regions) {
        if (g->label == kLabelTextured) continue;
        for (uint32_t run : g->spans) {
            const int32_t r = RunRow(run), c0 = RunCol(run);
            for (int32_t c = c0; c < c0 + RunLen(run); ++c) {
                const rvcBgxBlock& k = BlockAt(c, r);
                const int32_t dc[4] = {-1, 1, 0, 0}, dr[4] = {0, 0, -1, 1};
                for (int bit = 0; bit < 4; ++bit) {
                    if (!(k.m_u8EdgeFlags & (1 << bit))) continue;
                    const uint16_t q = BlockAt(c + dc[bit], r + dr[bit]).m_u16Region;
                    if (q == kNoRegion || mark[q]) continue;
                    g->neighbours.push_back(m_regions[q].get());
                    mark[q] = 1;
                }
            }
        }
        for (rvcBgxRegion* n : g->neighbours) mark[n->index] = 0;
    }
}

void rvcCBackgroundExtraction::UnmixForegroundEdges(std::vector<rvcBgxRegion*>& f, const uint8_t kc[3]) {
    const size_t entry = f.size();
    const uint8_t* mark = m_pBlkMap1.get();
    for (size_t i = 0; i < f.size(); ++i) {
        rvcBgxRegion& fr = *f[i];
        const int32_t vR = fr.pure_rgb[0] - kc[0], vG = fr.pure_rgb[1] - kc[1], vB = fr.pure_rgb[2] - kc[2];
        int64_t e = int64_t{vR} * vR + int64_t{vG} * vG + int64_t{vB} * vB;
        if (e == 0) {
            if (m_pErrHelp)
                m_pErrHelp->Print(0, "[VB]=%d, pFgRgb:%d %d %d, bgRgb:%d %d %d", code(0xf195ffb9), fr.pure_rgb[0],
                                  fr.pure_rgb[1], fr.pure_rgb[2], kc[0], kc[1], kc[2]);
            e = 1;
        }
        for (rvcBgxRegion* qp : fr.neighbours) {
            rvcBgxRegion& q = *qp;
            if ((q.label != kLabelBlend && q.label != kLabelFlat) || !mark[q.index]) continue;
            if (!(fr.label == kLabelForeground || q.blend_pos < fr.blend_pos)) continue;
            const int32_t wR = q.rgb[0] - kc[0], wG = q.rgb[1] - kc[1], wB = q.rgb[2] - kc[2];
            const int64_t yR = (int64_t{vB} * wG - int64_t{vG} * wB + 1) >> 1;
            const int64_t yG = (int64_t{vR} * wB - int64_t{vB} * wR + 1) >> 1;
            const int64_t yB = (int64_t{vG} * wR - int64_t{vR} * wG + 1) >> 1;
            const uint64_t res = (static_cast<uint64_t>(e / 2) + static_cast<uint64_t>(yR * yR + yG * yG + yB * yB)) /
                                 static_cast<uint64_t>(e);
            const int64_t pos = (256 * (int64_t{vR} * wR + int64_t{vG} * wG + int64_t{vB} * wB) + e / 2) / e;
            if (res > 18) continue;
            const int64_t cur_res = q.blend_residual;
            if (!(static_cast<int64_t>(res) < cur_res || (static_cast<int64_t>(res) == cur_res && pos > q.blend_pos)))
                continue;
            q.blend_pos = static_cast<int16_t>(pos);
            q.blend_residual = static_cast<int16_t>(res);
            if (pos >= 1 && pos <= 254) {
                if (q.label == kLabelFlat) {
                    q.label = kLabelBlend;
                    f.push_back(&q);
                }
                for (int ch = 0; ch < 3; ++ch) {
                    const int64_t x = 256 * int64_t{fr.pure_rgb[ch] - kc[ch]};
                    const int64_t div = x >= 0 ? (x + pos / 2) / pos : -((pos / 2 - x) / pos);
                    q.pure_rgb[ch] = static_cast<uint8_t>(std::clamp<int64_t>(kc[ch] + div, 0, 255));
                }
            }
        }
    }
    f.resize(entry);
}

void rvcCBackgroundExtraction::CorrectShading(rvcBgxRegion& s, const uint8_t k[3], int32_t i_min, int32_t i_max,
                                              int32_t i_mid) {
    for (int ch = 0; ch < 3; ++ch) s.fixed_rgb[ch] = s.rgb[ch];
    const int32_t d_max = k[i_max] - s.rgb[i_max], d_min = k[i_min] - s.rgb[i_min], d_mid = k[i_mid] - s.rgb[i_mid];
    int32_t a = 0;
    if (d_max > 48 && d_mid > 0 && d_min > 0) {
        if (iabs(d_max - d_mid) > 9) return;
        a = (d_mid + d_max + 1) >> 1;
        s.shade_fixed = (k[i_min] - d_max < 16 && a - d_min > 10) ? 1 : 0;
        s.fixed_rgb[i_min] = static_cast<uint16_t>(std::max(k[i_min] - a, 0));
    } else if (-d_min > 48 && d_mid < 0 && d_max < 0 && iabs(d_min - d_mid) <= 9) {
        a = (d_mid + d_min + 1) >> 1;
        s.shade_fixed = (k[i_max] - d_min > 239 && d_max - a > 10) ? 1 : 0;
        s.fixed_rgb[i_max] = static_cast<uint16_t>(std::min(k[i_max] - a, 255));
    }
    if (s.shade_fixed) {
        s.chroma_diff = 110;
        s.luma_diff = std::clamp(a, 1 - fg_luma_mean_, fg_luma_mean_ - 1);
    }
}

void rvcCBackgroundExtraction::ClassifyRegions() {
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    const uint8_t* K = S.rgb;
    const int32_t i_min = S.min_ch, i_max = S.max_ch, i_mid = 3 - i_max - i_min;
    const int32_t span = K[i_max] - K[i_min];
    const int32_t tol =
        std::clamp((chroma_tol_avg_ >= 20 ? 20 : (5 * chroma_tol_avg_ + 2) >> 2) + K[i_mid] - K[i_max], 0, 255);

    for (const auto& g : m_regions) {
        if (g->label == kLabelTextured) continue;
        bool within = true;
        for (int ch = 0; ch < 3; ++ch) within = within && iabs(g->rgb[ch] - K[ch]) <= 15;
        if (g->index == m_u16BgRegion || (iabs(g->luma_diff) <= 24 && g->chroma_diff <= 30))
            g->label = kLabelBackground;
        else if (within) g->label = kLabelBackground;
        else if (ExceedsThresholds(*g)) g->label = kLabelForeground;
    }

    uint8_t* mark = m_pBlkMap1.get();
    int64_t bg_cells = 0, bg_sum[3] = {0, 0, 0};
    std::vector<rvcBgxRegion*> comp, fg;
    for (const auto& start : m_regions) {
        if (start->label != kLabelBackground || mark[start->index]) continue;
        comp.assign(1, start.get());
        fg.clear();
        mark[start->index] = 1;
        int64_t n = 0, sum[3] = {0, 0, 0};
        for (size_t i = 0; i < comp.size(); ++i) {
            rvcBgxRegion& m = *comp[i];
            if (m.label == kLabelBackground) {
                n += m.cells;
                for (int ch = 0; ch < 3; ++ch) sum[ch] += m.sum[ch];
            }
            for (rvcBgxRegion* q : m.neighbours) {
                if (mark[q->index]) continue;
                if (q->label == kLabelBackground) {
                    mark[q->index] = 1;
                    comp.push_back(q);
                } else if (q->label == kLabelForeground) {
                    mark[q->index] = 1;
                    fg.push_back(q);
                } else if (q->label == kLabelFlat && Diff(q->rgb, m.rgb).near()) {
                    mark[q->index] = 1;
                    comp.push_back(q);
                }
            }
        }
        uint8_t kc[3];
        for (int ch = 0; ch < 3; ++ch) kc[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
        if (!fg.empty()) {
            UnmixForegroundEdges(fg, kc);
            for (rvcBgxRegion* f : fg) mark[f->index] = 0;
        }
        for (rvcBgxRegion* sp : comp) {
            rvcBgxRegion& s = *sp;
            if (s.blend_residual <= 18 && s.label == kLabelFlat) {
                if (s.blend_pos >= -16 && s.blend_pos <= 0) s.label = kLabelBackground;
                else if (s.blend_pos > 254) s.label = kLabelForeground;
            }
            if (s.label == kLabelFlat) {
                if (span > 84 && s.chroma_diff >= 31 && s.chroma_diff <= 1640 && s.min_ch == i_min && s.max_ch == i_max)
                    CorrectShading(s, K, i_min, i_max, i_mid);
                uint8_t x[3];
                for (int ch = 0; ch < 3; ++ch)
                    x[ch] = s.shade_fixed ? static_cast<uint8_t>(s.fixed_rgb[ch]) : s.rgb[ch];
                const int32_t h = iabs(s.luma_diff);
                if (h > fg_luma_mean_) {
                    s.label = kLabelForeground;
                } else if (m_bKeyPipeline && s.max_ch != m_u8MaxCh && s.rgb[s.max_ch] - s.rgb[i_max] > tol) {
                    s.label = kLabelForeground;
                } else {
                    bool any = false;
                    int32_t c1 = 0, l1 = 0, c2 = 0, l2 = 0;
                    for (const auto& c : m_candList) {
                        if (c->blend) continue;
                        const ColourDiff d = Diff(c->rgb, x);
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
                    if (!any) {
                        s.label = kLabelBackground;
                    } else {
                        const int64_t q = int64_t{h} * h + 16 * int64_t{s.chroma_diff};
                        s.label = (q < 16 * int64_t{c1} + int64_t{l1} * l1 && q < 16 * int64_t{c2} + int64_t{l2} * l2)
                                      ? kLabelBackground
                                      : kLabelForeground;
                    }
                }
            }
            if (s.label == kLabelBackground) {
                bg_cells += s.cells;
                for (int ch = 0; ch < 3; ++ch) bg_sum[ch] += s.sum[ch];
            }
        }
    }
    std::memset(mark, 0, static_cast<size_t>(m_iBlkCols) * m_iBlkRows);
    m_iRefCount = static_cast<int32_t>(bg_cells);
    for (int ch = 0; ch < 3; ++ch) RefSum(ch) = static_cast<int32_t>(bg_sum[ch]);
    rounded_mean(RefSums().data(), static_cast<uint32_t>(std::max(m_iRefCount, 1)), m_u8AvrPureBgRgb);
}

void rvcCBackgroundExtraction::RejectBackgroundOutliers() {
    std::memset(m_pSpreadHist, 0, sizeof m_pSpreadHist);
    int32_t max_c = -1, max_a = -1;
    for (const auto& g : m_regions) {
        if (g->label != kLabelBackground) continue;
        const ColourDiff d = Diff(g->rgb, m_u8AvrPureBgRgb);
        const int32_t c = m_pSqrt16[d.c2], a = iabs(d.l);
        m_pSpreadHist[c] = static_cast<uint16_t>(m_pSpreadHist[c] + g->cells);
        m_pSpreadHist[260 + a] = static_cast<uint16_t>(m_pSpreadHist[260 + a] + g->cells);
        g->chroma_diff = c;
        g->luma_diff = a;
        max_c = std::max(max_c, c);
        max_a = std::max(max_a, a);
    }
    const rvcBgxRegion& S = *m_regions[m_u16BgRegion];
    auto cut = [&](int32_t base, int32_t top, int32_t g) {
        int32_t acc = 0;
        for (int32_t i = top; i > g; --i) {
            acc += m_pSpreadHist[base + i];
            if (m_pSpreadHist[base + i] >= 17 && acc >= 33) return i;
        }
        return g;
    };
    const int32_t cut_c = cut(0, max_c, std::max(S.chroma_diff, 10));
    const int32_t cut_l = cut(260, max_a, std::max(S.luma_diff, 24));
    for (const auto& g : m_regions) {
        if (g->label != kLabelBackground || (g->luma_diff <= cut_l && g->chroma_diff <= cut_c)) continue;
        g->label = kLabelTextured;
        m_iRefCount -= static_cast<int32_t>(g->cells);
        for (int ch = 0; ch < 3; ++ch) RefSum(ch) -= g->sum[ch];
    }
    rounded_mean(RefSums().data(), static_cast<uint32_t>(std::max(m_iRefCount, 1)), m_u8AvrPureBgRgb);
}

void rvcCBackgroundExtraction::MeasureBackgroundSpread() {
    int32_t max_c2 = 0, max_l = -(1 << 30), min_l = 1 << 30;
    for (int32_t i = 0; i < m_iBlkCols * m_iBlkRows; ++i) {
        const rvcBgxBlock& k = m_pBlocks[i];
        if (k.m_u16Region == kNoRegion || m_regions[k.m_u16Region]->label != kLabelBackground) continue;
        const ColourDiff d = Diff(k.m_u8Rgb, m_u8AvrPureBgRgb);
        max_c2 = std::max(max_c2, d.c2);
        max_l = std::max(max_l, d.l);
        min_l = std::min(min_l, d.l);
    }
    const int32_t c = m_pSqrt16[max_c2] + 4;
    m_iBgChromaTolSq = c * c;
    m_iBgLumaMax = max_l;
    m_iBgLumaMin = min_l;
}

}  // namespace ns_vpp
