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
    // Both ends are inclusive. In the wrap sector lo is greater than hi, so a range test cannot
    // match it and FiveSector returns it as the fallback.
    int32_t lo, hi, width;
};
// Accepts any integer, since callers step over a sector's edge or below zero. The C++ remainder
// keeps the sign, hence the second step: -3 becomes 357, which no listed sector holds.
Sector FiveSector(int32_t h) {
    h = ((h % 360) + 360) % 360;
    static const Sector kSectors[5] = {{21, 90, 70}, {91, 140, 50}, {141, 220, 80}, {221, 250, 30}, {251, 320, 70}};
    for (const Sector& s : kSectors)
        if (h >= s.lo && h <= s.hi) return s;
    return {321, 20, 60};
}

void LabelAll(rvcBgxRegionGroup& g, int32_t label) {
    for (rvcBgxRegion* r : g.m_members) r->m_iLabel = label;
}
// Thin members keep the flat label they entered the group with.
void LabelSolid(rvcBgxRegionGroup& g) {
    for (rvcBgxRegion* r : g.m_members)
        if (!r->m_bThin) r->m_iLabel = kLabelBackground;
}
// Judges each member by its own chroma, though the group was chosen by its mean; members at or
// below c stay flat.
void LabelAbove(rvcBgxRegionGroup& g, int32_t c) {
    for (rvcBgxRegion* r : g.m_members)
        if (r->m_i16Chroma > c) r->m_iLabel = kLabelBackground;
}

}  // namespace

// Gives 0 when no vivid region is held. RemeasureKeyColour can offer new ones, so callers read
// this after it has run.
int32_t rvcCBackgroundExtraction::VividChroma() const {
    int32_t m = 0;
    for (const rvcBgxRegion* v : m_pFgVivid)
        if (v) m = std::max<int32_t>(m, v->m_i16Chroma);
    return m;
}

// The order matters: the re-measured hue and spreads feed the side limits, and both feed the
// grouping and the decisions. A region that no rule decides stays flat. A failure comes only from
// building the groups, before any group is labelled.
rvcResult rvcCBackgroundExtraction::ReclassifyBySide() {
    HueList hues;
    RemeasureKeyColour(hues);
    DecideSideLimits();
    // 3. Clear foreground first.
    {
        const int32_t fm = VividChroma();
        // With a vivid chroma of 40 and a background minimum of 50, regions below 35 go to the
        // foreground. When the minimum is below the vivid chroma, -5 switches the test off for any
        // chroma from 0 up.
        const int32_t lo = m_iBgMinChroma < fm ? -5 : fm - 5;
        const int32_t dark_l = m_pDarkTail ? m_pDarkTail->m_i16Light : -1;
        const int32_t light_l = m_pLightTail ? m_pLightTail->m_i16Light : 256;
        for (rvcBgxRegion* r = hues.head; r;) {
            rvcBgxRegion* next = HueList::next(r);
            if (r->m_i16Chroma < lo || r->m_i16Light < dark_l || r->m_i16Light > light_l) {
                r->m_iLabel = kLabelForeground;
                hues.Unlink(r);
                // A mark left set would make BuildHueGroups take this foreground region for a
                // neighbour it had already listed and skip it.
                r->m_bPending = 0;
            }
            r = next;
        }
    }
    if (hues.empty()) return 0;
    GroupLists lists;
    const rvcResult c = BuildHueGroups(lists, hues);
    if (ns_util::rvcFailed(c)) {
        // NewGroup is called before a group marks its neighbours, so only regions of this list can
        // still be pending here.
        for (rvcBgxRegion* r = hues.head; r; r = HueList::next(r)) r->m_bPending = 0;
        return c;
    }
    // 5. Thresholds.
    const int32_t fm = VividChroma();
    // A, C, B and D split the span up to v. With v = 60 and a vivid chroma of 30 they are 30, 40,
    // 45 and 50. If the minimum is below the vivid chroma, A is 0 and the span starts there.
    int32_t v = m_iBgMinChroma;
    const int32_t A = v < fm ? 0 : fm;
    int32_t B = (v + A + 1) >> 1, C = (v + 2 * A + 2) / 3, D = (2 * v + A + 1) / 3;
    // Here the whole scale moves down by one step: in the same example v becomes 50, and C, B and
    // D become 37, 40 and 43.
    if (m_iBgChroma <= v) {
        v = D;
        B = (v + A + 1) >> 1;
        C = (v + 2 * A + 2) / 3;
        D = (2 * v + A + 1) / 3;
    }
    auto where = [&](const rvcBgxRegionGroup& g, int32_t& h, int32_t& lim) {
        h = HueDistance(g.m_iMeanHue, m_iBgHue);
        lim = m_i16SideLimit[HueSide(g.m_iMeanHue, m_iBgHue)];
    };
    DecideBgSideGroups(lists.list[1], A, D, C, B);
    // Of the bits BuildHueGroups sets, mask 0x6d covers 0x01 and 0x40, a solid member touching
    // solid background. With a side limit of 40, a mean hue more than 30 away is foreground, and
    // background needs 14 or less.
    for (auto& g : lists.list[2]) {
        int32_t h, lim;
        where(*g, h, lim);
        const int32_t f = g->m_iMeanChroma2;
        if (!(g->m_u8Flags & 0x6d)) {
            if (f < B || h > (3 * lim + 2) / 4) LabelAll(*g, kLabelForeground);
            else if (h <= (lim + 2) / 3 && f > D) LabelSolid(*g);
        } else {
            // With such contact the undecided band is wider: C replaces B below and v replaces D
            // above.
            if (f <= C || h > (3 * lim + 2) / 4) LabelAll(*g, kLabelForeground);
            else if (h < (lim + 2) / 3 && f > v) LabelSolid(*g);
        }
    }
    for (auto& g : lists.list[3]) {
        int32_t h, lim;
        where(*g, h, lim);
        const int32_t f = g->m_iMeanChroma2;
        // The foreground test comes first, so a chroma above v wins background only within three
        // quarters of the side limit.
        if (h > (3 * lim + 2) / 4 || f < A) LabelAll(*g, kLabelForeground);
        else if ((h <= (lim + 2) / 4 && f > (3 * C + 2) / 4) || (h <= (lim + 2) / 3 && f > D) || f > v)
            LabelAll(*g, kLabelBackground);
    }
    DecideFreeGroups(lists.list[0], A, v, D, C, B);
    return 0;
}

void rvcCBackgroundExtraction::RemeasureKeyColour(HueList& hues) {
    int32_t w[2];
    // Fixed before the loop, because the loop widens the spreads and the window must be the same
    // for every region.
    for (int k = 0; k < 2; ++k) w[k] = std::min(m_iHueLimit[k], m_iBgHueSpread[k] + 5);
    const int32_t dark_l = m_pDarkTail ? m_pDarkTail->m_i16Light : -1;
    const int32_t light_l = m_pLightTail ? m_pLightTail->m_i16Light : 256;
    const int32_t old_h = m_iBgHue;
    int64_t sum[4] = {0, 0, 0, 0};
    // These start values survive when no solid background region exists, and the range fields then
    // receive -1 and 1024.
    int32_t max_l = -1, min_l = 1024, max_c = -1, min_c = 1024;
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        const int32_t side = HueSide(r.m_i16Hue, old_h), d = HueDistance(r.m_i16Hue, old_h);
        if (r.m_iLabel == kLabelForeground) {
            if (d <= w[side] && dark_l < r.m_i16Light && r.m_i16Light < light_l)
                OfferVivid(r, LightClass(r.m_i16Light, m_iBgDarkBound, m_iBgLightBound));
            r.m_bPending = r.m_bSeen = 0;
        } else if (r.m_iLabel == kLabelBackground) {
            // Thin regions count towards the mean colour and the hue spread but not towards the
            // lightness and chroma ranges.
            for (int ch = 0; ch < 3; ++ch) sum[ch] += r.Sum(ch);
            sum[3] += r.m_uCells;
            m_iBgHueSpread[side] = std::max(m_iBgHueSpread[side], d);
            if (!r.m_bThin) {
                max_l = std::max<int32_t>(max_l, r.m_i16Light);
                min_l = std::min<int32_t>(min_l, r.m_i16Light);
                max_c = std::max<int32_t>(max_c, r.m_i16Chroma);
                min_c = std::min<int32_t>(min_c, r.m_i16Chroma);
            }
            r.m_bPending = r.m_bSeen = 0;
        } else if (r.m_iLabel == kLabelFlat && d > w[side]) {
            hues.Insert(&r, HueBefore);
            r.m_bPending = 1;
        }
    }
    // Avoids a division by zero when nothing is background; the mean is then 0 in each channel.
    const int64_t n = sum[3] ? sum[3] : 1;
    for (int ch = 0; ch < 3; ++ch) m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
    SetKeyColourTerms(m_u8AvrPureBgRgb);
    const int32_t new_h = m_iBgHue;
    // The spreads were measured from the old hue and are moved to the new one, so their outer ends
    // stay put. From 120 to 124, spreads of 10 and 10 become 6 and 14; index 0 is thus the side of
    // higher hues.
    m_iBgHueSpread[0] = std::max(0, m_iBgHueSpread[0] + old_h - new_h);
    m_iBgHueSpread[1] = std::max(0, m_iBgHueSpread[1] + new_h - old_h);
    m_iBgMaxLight = max_l;
    m_iBgMinLight = min_l;
    m_iBgMaxChroma = max_c;
    m_iBgMinChroma = min_c;
}

void rvcCBackgroundExtraction::DecideSideLimits() {
    const int32_t H = m_iBgHue;
    const Sector sec = FiveSector(H);
    const int32_t f = sec.width;
    const int32_t wp = FiveSector(sec.lo - 1).width, wn = FiveSector(sec.hi + 1).width;
    const int32_t dl = HueDistance(H, sec.lo), dh = HueDistance(H, sec.hi);
    int32_t l0, l1;
    // Away from the sector's edges, each side gains half the sector width, or less if the edge
    // plus a third of the next sector is nearer. Hue 213 gains min(40, 7 + 10) = 17 above and 40
    // below.
    if (dl > 6 && dh > 6) {
        const int32_t u = (f + 1) / 2;
        l0 = m_iBgHueSpread[0] + std::min(u, dh + (wn + 2) / 3);
        l1 = m_iBgHueSpread[1] + std::min(u, dl + (wp + 2) / 3);
    } else {
        // Close to an edge both sides gain the same amount: hue 95 gives min(25, 70 / 3) = 23.
        const int32_t w7 = FiveSector(H - 7).width;
        l0 = m_iBgHueSpread[0] + std::min(f / 2, w7 / 3);
        l1 = m_iBgHueSpread[1] + std::min(f / 2, w7 / 3);
    }
    l1 = std::max(l1, m_iHueLimit[1]);
    if (IsGreenKey()) {
        // These floors move against each other as the hue rises; hue 150 gives 127 and 40.
        l0 = std::max(l0, (981 - 4 * H) / 3);
        l1 = std::max(l1, (4 * H - 479) / 3);
    }
    m_i16SideLimit[0] = static_cast<int16_t>(l0);
    m_i16SideLimit[1] = static_cast<int16_t>(l1);
}

// Grows each group by flood fill from a pending region, through neighbours that resemble the
// member they touch. On failure the groups built so far stay in the lists and the rest stay
// pending, which the caller clears.
rvcResult rvcCBackgroundExtraction::BuildHueGroups(GroupLists& lists, HueList& hues) {
    const int32_t c_sim = (std::max(m_iBgChroma, 23) + 1) / 3;
    const int32_t fm = VividChroma();
    // Two regions on different sides of this chroma are not joined, however close their hues are.
    const int32_t c_split = std::max(12, m_iBgMinChroma >= fm ? fm : 0);
    auto in_limit = [&](const rvcBgxRegion& x) {
        return HueDistance(x.m_i16Hue, m_iBgHue) <= m_i16SideLimit[HueSide(x.m_i16Hue, m_iBgHue)] + 5;
    };
    auto similar = [&](const rvcBgxRegion& n, const rvcBgxRegion& p) {
        return HueDistance(n.m_i16Hue, p.m_i16Hue) < 15 && iabs(n.m_i16Chroma - p.m_i16Chroma) < c_sim &&
               in_limit(n) == in_limit(p);
    };
    for (rvcBgxRegion* first = hues.head; first; first = HueList::next(first)) {
        if (!first->m_bPending) continue;
        std::unique_ptr<rvcBgxRegionGroup> g;
        const rvcResult c = NewGroup(g, code(0xd221ffee));
        if (ns_util::rvcFailed(c)) return c;
        int64_t sh = 0, sc = 0, sl = 0;
        auto take = [&](rvcBgxRegion* r) {
            g->AddMember(r);
            r->m_bPending = 0;
            sh += int64_t{r->m_i16Hue} * r->m_uCells;
            sc += int64_t{r->m_i16Chroma} * r->m_uCells;
            sl += int64_t{r->m_i16Light} * r->m_uCells;
        };
        take(first);
        int32_t all_thin = 1;
        uint32_t max_cells = 0;
        uint8_t flags = 0;
        // A neighbour may touch several members; m_bSeen lets its cells count once per group.
        auto count_once = [&](rvcBgxRegion* n, std::vector<rvcBgxRegion*>& v, uint32_t& cells) {
            if (n->m_bSeen) return;
            v.push_back(n);
            cells += n->m_uCells;
            g->m_uTotalCells += n->m_uCells;
            n->m_bSeen = 1;
        };
        // The member vector is also the work queue: take() appends to it during the loop, so it is
        // walked by index and its size is read anew each time.
        for (size_t i = 0; i < g->m_members.size(); ++i) {
            rvcBgxRegion& p = *g->m_members[i];
            all_thin &= p.m_bThin ? 1 : 0;
            max_cells = std::max(max_cells, p.m_uCells);
            for (rvcBgxRegion* n : p.m_neighbours) {
                if (n->m_iLabel == kLabelBackground) {
                    // On a labelled neighbour m_bPending means already listed for this group,
                    // unlike on a flat region, where it means not yet grouped.
                    if (n->m_bPending) continue;
                    if (!n->m_bThin && !p.m_bThin) {
                        n->m_bPending = 1;
                        g->AddBgNeighbour(n);
                        flags |= similar(*n, p) ? 0x01 : 0x40;
                    }
                    count_once(n, g->m_bgNeighbours, g->m_uBgCells);
                } else if (n->m_iLabel == kLabelForeground) {
                    if (n->m_bPending) continue;
                    if (similar(*n, p) && !n->m_bThin) {
                        n->m_bPending = 1;
                        g->AddFgNeighbour(n);
                        // The bit depends on the first member that reaches this neighbour, since
                        // later contacts are skipped.
                        flags |= p.m_bThin ? 0x80 : 0x02;
                    }
                    count_once(n, g->m_fgNeighbours, g->m_uFgCells);
                } else if (n->m_iLabel == kLabelFlat) {
                    // Likeness is tested against the touching member, not the seed, so hues can
                    // drift: 100, 112 and 124 may join in a chain although the ends are 24 apart.
                    if (n->m_bPending && similar(*n, p) && ((n->m_i16Chroma > c_split) == (p.m_i16Chroma > c_split)))
                        take(n);
                } else {
                    flags |= 0x10;
                }
            }
        }
        // Every region marked above also passed through count_once, so these lists reach all the
        // marks. Clearing them lets the next group count the same neighbours.
        for (rvcBgxRegion* n : g->m_bgNeighbours) n->m_bPending = n->m_bSeen = 0;
        for (rvcBgxRegion* n : g->m_fgNeighbours) n->m_bPending = n->m_bSeen = 0;
        g->m_u8Flags = flags;
        g->m_bSmallThin = all_thin && (g->m_uMemberCells <= 8 || max_cells <= 4) ? 1 : 0;
        // The member cell count must not be zero. The means are weighted by cells and rounded: hue
        // 100 on 3 cells and 110 on 1 give (410 + 2) / 4 = 103.
        const int64_t m = g->m_uMemberCells;
        g->m_iMeanLight = static_cast<int32_t>((sl + m / 2) / m);
        g->m_iMeanHue = static_cast<int32_t>((sh + m / 2) / m);
        g->m_iMeanChroma2 = static_cast<int32_t>((sc + m / 2) / m);
        lists.Insert(std::move(g));
    }
    return 0;
}

// The masks sort the groups by contact: first those touching neither like foreground nor other
// labels, then those touching other labels, then those with like solid foreground, where only
// members above a chroma bar are labelled.
void rvcCBackgroundExtraction::DecideBgSideGroups(GroupList& list, int32_t A, int32_t D, int32_t C, int32_t B) {
    for (auto& g : list) {
        const int32_t f = g->m_iMeanChroma2, h = HueDistance(g->m_iMeanHue, m_iBgHue);
        const int32_t lim = m_i16SideLimit[HueSide(g->m_iMeanHue, m_iBgHue)];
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
    const int32_t r = std::max(65, (m_iBgMaxLight - m_iBgMinLight + 1) / 2);
    const int32_t lim30 = std::max(30, m_iBgMaxChroma - v);
    const bool green = IsGreenKey() != 0;
    const int32_t c8 = std::max(6, (m_iBgChroma + 4) >> 3);
    for (auto& g : list) {
        const int32_t u = g->m_iMeanChroma2, lg = g->m_iMeanLight;
        const int32_t h = HueDistance(g->m_iMeanHue, m_iBgHue);
        const int32_t lim = m_i16SideLimit[HueSide(g->m_iMeanHue, m_iBgHue)];
        // Distance of the mean lightness from the background's range, 0 inside it.
        const int32_t out = lg < m_iBgMinLight ? m_iBgMinLight - lg : (lg > m_iBgMaxLight ? lg - m_iBgMaxLight : 0);
        const bool beyond = lg < m_iBgDarkBound || lg > m_iBgLightBound;
        const bool green_band =
            green && g->m_iMeanHue >= 116 && g->m_iMeanHue <= 244 && m_iBgHue > 115 && m_iBgHue < 245;
        const bool near = out < r || (iabs(m_iBgChroma - u) <= c8 && h < 40 && green_band);
        const bool ok = h <= 60 && near && v - u < lim30;
        const int32_t d4 = (3 * lim + 2) / 4;
        const bool E = h >= (2 * lim + 2) / 3;
        const bool G = u > std::max((3 * B + 2) / 4, C + 1);
        const bool I = u > std::max((3 * C + 2) / 4, A + 1);
        if (h >= lim) {
            LabelAll(*g, kLabelForeground);
        } else if (u <= (4 * C + 3) / 5 && !g->m_bSmallThin) {
            // Small thin groups are spared here and reach the cell-count rules below, unless a
            // contact bit claims them first.
            LabelAll(*g, kLabelForeground);
        } else if (g->m_u8Flags & 0x40) {
            if (ok && !E && (u > C || (I && beyond))) LabelAll(*g, kLabelBackground);
            else if (ok && h < d4) {
                // A group that passes the outer test but fails G stays flat; it does not go on to
                // the foreground test.
                if (G) LabelAll(*g, kLabelBackground);
            } else if (h > d4 && u < m_iBgChroma) {
                LabelAll(*g, kLabelForeground);
            }
        } else if (g->m_u8Flags & 0x80) {
            if ((h < (lim + 2) / 3 && G && ok) || (!E && u > D && ok)) LabelAll(*g, kLabelBackground);
            else if (h > d4 && u < m_iBgChroma)
                LabelAll(*g, kLabelForeground);
        } else if (g->m_bSmallThin) {
            // A small thin group beside nothing but other labels is left; one
            // among background only (or foreground only) takes that side.
            if (g->m_u8Flags & ~0x10) continue;
            // Background contact sets no bit for a thin member, so the cell counts are the
            // evidence here. D is not below A while v is at least A, so both tests cannot then
            // hold.
            if (!E && u > D && g->m_uBgCells >= 4 && g->m_uFgCells == 0) LabelAll(*g, kLabelBackground);
            if (u <= A && g->m_uFgCells >= 4 && g->m_uBgCells == 0) LabelAll(*g, kLabelForeground);
        }
    }
}

}  // namespace ns_vpp
