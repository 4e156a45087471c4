// The second pass of the key classification: regions outside the hue window
// are grouped by hue and decided from their mean hue, chroma and lightness
// against the background, re-measured from what the first pass labelled.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <algorithm>
#include <cstdlib>

namespace ns_vpp {

using namespace bgx;

namespace {

int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// The five hue sectors of the side limits; the wrap sector 321..20 counts
// as 60 wide.
struct Sector {
    int32_t lo, hi, width;
};
Sector FiveSector(int32_t h) {
    h = ((h % 360) + 360) % 360;
    static const Sector kSectors[5] = {{21, 90, 70}, {91, 140, 50}, {141, 220, 80}, {221, 250, 30}, {251, 320, 70}};
    for (const Sector& s : kSectors)
        if (h >= s.lo && h <= s.hi) return s;
    return {321, 20, 60};
}

void LabelAll(rvcBgxRegionGroup& g, int32_t label) {
    for (rvcBgxRegion* r : g.m_members) r->label = label;
}
void LabelSolid(rvcBgxRegionGroup& g) {
    for (rvcBgxRegion* r : g.m_members)
        if (!r->thin) r->label = kLabelBackground;
}
void LabelAbove(rvcBgxRegionGroup& g, int32_t c) {
    for (rvcBgxRegion* r : g.m_members)
        if (r->chroma > c) r->label = kLabelBackground;
}

}  // namespace

int32_t rvcCBackgroundExtraction::VividChroma() const {
    int32_t m = 0;
    for (const rvcBgxRegion* v : kc_.fg_vivid)
        if (v) m = std::max<int32_t>(m, v->chroma);
    return m;
}

rvcResult rvcCBackgroundExtraction::ReclassifyBySide() {
    KeyClassState& s = kc_;
    HueList hues;
    RemeasureKeyColour(hues);
    DecideSideLimits();
    // 3. Clear foreground first.
    {
        const int32_t fm = VividChroma();
        const int32_t lo = s.bg_min_chroma < fm ? -5 : fm - 5;
        const int32_t dark_l = s.dark_tail ? s.dark_tail->light : -1;
        const int32_t light_l = s.light_tail ? s.light_tail->light : 256;
        for (rvcBgxRegion* r = hues.head; r;) {
            rvcBgxRegion* next = HueList::next(r);
            if (r->chroma < lo || r->light < dark_l || r->light > light_l) {
                r->label = kLabelForeground;
                hues.Unlink(r);
                r->pending = 0;
            }
            r = next;
        }
    }
    if (hues.empty()) return 0;
    GroupLists lists;
    const rvcResult c = BuildHueGroups(lists, hues);
    if (ns_util::rvcFailed(c)) {
        for (rvcBgxRegion* r = hues.head; r; r = HueList::next(r)) r->pending = 0;
        return c;
    }
    // 5. Thresholds.
    const int32_t fm = VividChroma();
    int32_t v = s.bg_min_chroma;
    const int32_t A = v < fm ? 0 : fm;
    int32_t B = (v + A + 1) >> 1, C = (v + 2 * A + 2) / 3, D = (2 * v + A + 1) / 3;
    if (s.chroma <= v) {
        v = D;
        B = (v + A + 1) >> 1;
        C = (v + 2 * A + 2) / 3;
        D = (2 * v + A + 1) / 3;
    }
    auto where = [&](const rvcBgxRegionGroup& g, int32_t& h, int32_t& lim) {
        h = HueDistance(g.m_iMeanHue, bg_hue_);
        lim = s.side_limit[HueSide(g.m_iMeanHue, bg_hue_)];
    };
    DecideBgSideGroups(lists.list[1], A, D, C, B);
    for (auto& g : lists.list[2]) {
        int32_t h, lim;
        where(*g, h, lim);
        const int32_t f = g->m_iMeanChroma2;
        if (!(g->m_u8Flags & 0x6d)) {
            if (f < B || h > (3 * lim + 2) / 4) LabelAll(*g, kLabelForeground);
            else if (h <= (lim + 2) / 3 && f > D) LabelSolid(*g);
        } else {
            if (f <= C || h > (3 * lim + 2) / 4) LabelAll(*g, kLabelForeground);
            else if (h < (lim + 2) / 3 && f > v) LabelSolid(*g);
        }
    }
    for (auto& g : lists.list[3]) {
        int32_t h, lim;
        where(*g, h, lim);
        const int32_t f = g->m_iMeanChroma2;
        if (h > (3 * lim + 2) / 4 || f < A) LabelAll(*g, kLabelForeground);
        else if ((h <= (lim + 2) / 4 && f > (3 * C + 2) / 4) || (h <= (lim + 2) / 3 && f > D) || f > v)
            LabelAll(*g, kLabelBackground);
    }
    DecideFreeGroups(lists.list[0], A, v, D, C, B);
    return 0;
}

void rvcCBackgroundExtraction::RemeasureKeyColour(HueList& hues) {
    KeyClassState& s = kc_;
    int32_t w[2];
    for (int k = 0; k < 2; ++k) w[k] = std::min(s.hue_limit[k], s.m_iBgHueSpread[k] + 5);
    const int32_t dark_l = s.dark_tail ? s.dark_tail->light : -1;
    const int32_t light_l = s.light_tail ? s.light_tail->light : 256;
    const int32_t old_h = bg_hue_;
    int64_t sum[4] = {0, 0, 0, 0};
    int32_t max_l = -1, min_l = 1024, max_c = -1, min_c = 1024;
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        const int32_t side = HueSide(r.hue, old_h), d = HueDistance(r.hue, old_h);
        if (r.label == kLabelForeground) {
            if (d <= w[side] && dark_l < r.light && r.light < light_l)
                OfferVivid(r, LightClass(r.light, s.dark_bound, s.light_bound));
            r.pending = r.seen = 0;
        } else if (r.label == kLabelBackground) {
            for (int ch = 0; ch < 3; ++ch) sum[ch] += r.sum[ch];
            sum[3] += r.cells;
            s.m_iBgHueSpread[side] = std::max(s.m_iBgHueSpread[side], d);
            if (!r.thin) {
                max_l = std::max<int32_t>(max_l, r.light);
                min_l = std::min<int32_t>(min_l, r.light);
                max_c = std::max<int32_t>(max_c, r.chroma);
                min_c = std::min<int32_t>(min_c, r.chroma);
            }
            r.pending = r.seen = 0;
        } else if (r.label == kLabelFlat && d > w[side]) {
            hues.Insert(&r, HueBefore);
            r.pending = 1;
        }
    }
    const int64_t n = sum[3] ? sum[3] : 1;
    for (int ch = 0; ch < 3; ++ch) m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
    SetKeyColourTerms(m_u8AvrPureBgRgb);
    const int32_t new_h = bg_hue_;
    s.m_iBgHueSpread[0] = std::max(0, s.m_iBgHueSpread[0] + old_h - new_h);
    s.m_iBgHueSpread[1] = std::max(0, s.m_iBgHueSpread[1] + new_h - old_h);
    s.bg_max_light = max_l;
    s.bg_min_light = min_l;
    s.bg_max_chroma = max_c;
    s.bg_min_chroma = min_c;
}

void rvcCBackgroundExtraction::DecideSideLimits() {
    KeyClassState& s = kc_;
    const int32_t H = bg_hue_;
    const Sector sec = FiveSector(H);
    const int32_t f = sec.width;
    const int32_t wp = FiveSector(sec.lo - 1).width, wn = FiveSector(sec.hi + 1).width;
    const int32_t dl = HueDistance(H, sec.lo), dh = HueDistance(H, sec.hi);
    int32_t l0, l1;
    if (dl > 6 && dh > 6) {
        const int32_t u = (f + 1) / 2;
        l0 = s.m_iBgHueSpread[0] + std::min(u, dh + (wn + 2) / 3);
        l1 = s.m_iBgHueSpread[1] + std::min(u, dl + (wp + 2) / 3);
    } else {
        const int32_t w7 = FiveSector(H - 7).width;
        l0 = s.m_iBgHueSpread[0] + std::min(f / 2, w7 / 3);
        l1 = s.m_iBgHueSpread[1] + std::min(f / 2, w7 / 3);
    }
    l1 = std::max(l1, s.hue_limit[1]);
    if (IsGreenKey()) {
        l0 = std::max(l0, (981 - 4 * H) / 3);
        l1 = std::max(l1, (4 * H - 479) / 3);
    }
    s.side_limit[0] = static_cast<int16_t>(l0);
    s.side_limit[1] = static_cast<int16_t>(l1);
}

rvcResult rvcCBackgroundExtraction::BuildHueGroups(GroupLists& lists, HueList& hues) {
    KeyClassState& s = kc_;
    const int32_t c_sim = (std::max(s.chroma, 23) + 1) / 3;
    const int32_t fm = VividChroma();
    const int32_t c_split = std::max(12, s.bg_min_chroma >= fm ? fm : 0);
    auto in_limit = [&](const rvcBgxRegion& x) {
        return HueDistance(x.hue, bg_hue_) <= s.side_limit[HueSide(x.hue, bg_hue_)] + 5;
    };
    auto similar = [&](const rvcBgxRegion& n, const rvcBgxRegion& p) {
        return HueDistance(n.hue, p.hue) < 15 && iabs(n.chroma - p.chroma) < c_sim && in_limit(n) == in_limit(p);
    };
    for (rvcBgxRegion* first = hues.head; first; first = HueList::next(first)) {
        if (!first->pending) continue;
        std::unique_ptr<rvcBgxRegionGroup> g;
        const rvcResult c = NewGroup(g, code(0xd221ffee));
        if (ns_util::rvcFailed(c)) return c;
        int64_t sh = 0, sc = 0, sl = 0;
        auto take = [&](rvcBgxRegion* r) {
            g->AddMember(r);
            r->pending = 0;
            sh += int64_t{r->hue} * r->cells;
            sc += int64_t{r->chroma} * r->cells;
            sl += int64_t{r->light} * r->cells;
        };
        take(first);
        int32_t all_thin = 1;
        uint32_t max_cells = 0;
        uint8_t flags = 0;
        auto count_once = [&](rvcBgxRegion* n, std::vector<rvcBgxRegion*>& v, uint32_t& cells) {
            if (n->seen) return;
            v.push_back(n);
            cells += n->cells;
            g->m_uTotalCells += n->cells;
            n->seen = 1;
        };
        for (size_t i = 0; i < g->m_members.size(); ++i) {
            rvcBgxRegion& p = *g->m_members[i];
            all_thin &= p.thin ? 1 : 0;
            max_cells = std::max(max_cells, p.cells);
            for (rvcBgxRegion* n : p.neighbours) {
                if (n->label == kLabelBackground) {
                    if (n->pending) continue;
                    if (!n->thin && !p.thin) {
                        n->pending = 1;
                        g->AddBgNeighbour(n);
                        flags |= similar(*n, p) ? 0x01 : 0x40;
                    }
                    count_once(n, g->m_bgNeighbours, g->m_uBgCells);
                } else if (n->label == kLabelForeground) {
                    if (n->pending) continue;
                    if (similar(*n, p) && !n->thin) {
                        n->pending = 1;
                        g->AddFgNeighbour(n);
                        flags |= p.thin ? 0x80 : 0x02;
                    }
                    count_once(n, g->m_fgNeighbours, g->m_uFgCells);
                } else if (n->label == kLabelFlat) {
                    if (n->pending && similar(*n, p) && ((n->chroma > c_split) == (p.chroma > c_split))) take(n);
                } else {
                    flags |= 0x10;
                }
            }
        }
        for (rvcBgxRegion* n : g->m_bgNeighbours) n->pending = n->seen = 0;
        for (rvcBgxRegion* n : g->m_fgNeighbours) n->pending = n->seen = 0;
        g->m_u8Flags = flags;
        g->m_bSmallThin = all_thin && (g->m_uMemberCells <= 8 || max_cells <= 4) ? 1 : 0;
        const int64_t m = g->m_uMemberCells;
        g->m_iMeanLight = static_cast<int32_t>((sl + m / 2) / m);
        g->m_iMeanHue = static_cast<int32_t>((sh + m / 2) / m);
        g->m_iMeanChroma2 = static_cast<int32_t>((sc + m / 2) / m);
        lists.Insert(std::move(g));
    }
    return 0;
}

void rvcCBackgroundExtraction::DecideBgSideGroups(GroupList& list, int32_t A, int32_t D, int32_t C, int32_t B) {
    const KeyClassState& s = kc_;
    for (auto& g : list) {
        const int32_t f = g->m_iMeanChroma2, h = HueDistance(g->m_iMeanHue, bg_hue_);
        const int32_t lim = s.side_limit[HueSide(g->m_iMeanHue, bg_hue_)];
        if (f < A || h > lim + 5) {
            LabelAll(*g, kLabelForeground);
        } else if (!(g->m_u8Flags & 0xbe)) {
            if (h < (2 * lim + 2) / 3 && f > std::max(A, (3 * C + 2) / 4)) LabelAll(*g, kLabelBackground);
            else LabelAbove(*g, B);
        } else if (!(g->m_u8Flags & 0xae)) {
            if ((h <= (lim + 2) / 3 && f > std::max(A, (2 * C + 2) / 3)) || (h <= (2 * lim + 2) / 3 && f > B) ||
                (h <= lim && f > D))
                LabelAll(*g, kLabelBackground);
        } else {
            if (h < (lim + 1) / 2 && f > (2 * D + 2) / 3) LabelAbove(*g, (2 * C + 2) / 3);
            else if (h < (2 * lim + 1) / 3 && f > D) LabelAbove(*g, C);
        }
    }
}

void rvcCBackgroundExtraction::DecideFreeGroups(GroupList& list, int32_t A, int32_t v, int32_t D, int32_t C,
                                                int32_t B) {
    const KeyClassState& s = kc_;
    const int32_t r = std::max(65, (s.bg_max_light - s.bg_min_light + 1) / 2);
    const int32_t lim30 = std::max(30, s.bg_max_chroma - v);
    const bool green = IsGreenKey() != 0;
    const int32_t c8 = std::max(6, (s.chroma + 4) >> 3);
    for (auto& g : list) {
        const int32_t u = g->m_iMeanChroma2, lg = g->m_iMeanLight;
        const int32_t h = HueDistance(g->m_iMeanHue, bg_hue_);
        const int32_t lim = s.side_limit[HueSide(g->m_iMeanHue, bg_hue_)];
        const int32_t out = lg < s.bg_min_light ? s.bg_min_light - lg : (lg > s.bg_max_light ? lg - s.bg_max_light : 0);
        const bool beyond = lg < s.dark_bound || lg > s.light_bound;
        const bool green_band = green && g->m_iMeanHue >= 116 && g->m_iMeanHue <= 244 && bg_hue_ > 115 && bg_hue_ < 245;
        const bool near = out < r || (iabs(s.chroma - u) <= c8 && h < 40 && green_band);
        const bool ok = h <= 60 && near && v - u < lim30;
        const int32_t d4 = (3 * lim + 2) / 4;
        const bool E = h >= (2 * lim + 2) / 3;
        const bool G = u > std::max((3 * B + 2) / 4, C + 1);
        const bool I = u > std::max((3 * C + 2) / 4, A + 1);
        if (h >= lim) {
            LabelAll(*g, kLabelForeground);
        } else if (u <= (4 * C + 3) / 5 && !g->m_bSmallThin) {
            LabelAll(*g, kLabelForeground);
        } else if (g->m_u8Flags & 0x40) {
            if (ok && !E && (u > C || (I && beyond))) LabelAll(*g, kLabelBackground);
            else if (ok && h < d4) {
                if (G) LabelAll(*g, kLabelBackground);
            } else if (h > d4 && u < s.chroma) {
                LabelAll(*g, kLabelForeground);
            }
        } else if (g->m_u8Flags & 0x80) {
            if ((h < (lim + 2) / 3 && G && ok) || (!E && u > D && ok)) LabelAll(*g, kLabelBackground);
            else if (h > d4 && u < s.chroma) LabelAll(*g, kLabelForeground);
        } else if (g->m_bSmallThin) {
            // A small thin group beside nothing but other labels is left; one
            // among background only (or foreground only) takes that side.
            if (g->m_u8Flags & ~0x10) continue;
            if (!E && u > D && g->m_uBgCells >= 4 && g->m_uFgCells == 0) LabelAll(*g, kLabelBackground);
            if (u <= A && g->m_uFgCells >= 4 && g->m_uBgCells == 0) LabelAll(*g, kLabelForeground);
        } else {
            const bool J = h < (lim + 3) / 5 && I;
            const bool K = h < (lim + 2) / 4 && G;
            const bool N = !E && u > std::max((3 * D + 2) / 4, B + 1);
            const bool P = h < d4 && u > std::max((3 * v + 2) / 4, D + 1);
            if (ok && (J || K || N || P))
                LabelAll(*g, kLabelBackground);
            else if (h > (4 * lim + 3) / 5 && u < s.chroma)
                LabelAll(*g, kLabelForeground);
        }
    }
}

}  // namespace ns_vpp
