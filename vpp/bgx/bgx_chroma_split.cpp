// The chroma split of the key classification: within the hue window of the
// key colour, regions are decided by chroma. Clear cases are labelled at
// once, the rest is gathered into connected groups decided as a whole or
// split at a chroma jump, and the middle band is settled last.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <algorithm>
#include <cstdlib>

namespace ns_vpp {

using namespace bgx;

namespace {

// Sorts the window's regions into foreground (low chroma) and background (high chroma).
// SplitByChroma labels the clear ones, BuildChromaGroups floods the rest into groups of similar
// neighbours, DecideChromaGroups labels whole groups or hands them to the Resolve methods, and
// SettleChromaBand goes over the undecided regions once more. Two bounds run through these steps:
// M, the highest chroma held to be foreground, which can only rise, and T, the lowest held to be
// background, which can only fall. Both follow the regions offered to one shared BestRegions.
int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// Chroma bounds are worked in 64 bits: the pale-background reference
// starts at 0x40000000 when there is none.
using Wide = int64_t;

// Does not touch the best regions, so callers offer one end member of the group themselves.
void LabelAll(rvcBgxRegionGroup& g, int32_t label) {
    for (rvcBgxRegion* r : g.m_members) r->m_iLabel = label;
}

// A downward walk labels background, an upward one foreground; a member
// that does not pass is stepped over when thin and ends the walk otherwise.
template <class Pass>
void WalkDown(rvcBgxRegionGroup& g, BestRegions& best, Pass pass) {
    // The walks rely on members being linked in rising chroma. With a pass bound of 45 and members
    // 30, 40 (thin) and 50, the walk labels 50, steps over 40, which keeps its label, and stops at
    // 30.
    for (rvcBgxRegion* r = g.m_pLast; r; r = ChromaList::prev(r)) {
        if (pass(*r)) {
            r->m_iLabel = kLabelBackground;
            best.OfferBg(r);
        } else if (!r->m_bThin) {
            break;
        }
    }
}
template <class Pass>
void WalkUp(rvcBgxRegionGroup& g, BestRegions& best, Pass pass) {
    for (rvcBgxRegion* r = g.m_pFirst; r; r = ChromaList::next(r)) {
        if (pass(*r)) {
            r->m_iLabel = kLabelForeground;
            best.OfferFg(r);
        } else if (!r->m_bThin) {
            break;
        }
    }
}

}  // namespace

// fail_group_after_ forces a failure: at 2, two groups are made, the third call fails and the
// counter drops to -1, which turns it off. A real allocation failure gives the same result code,
// as nothrow new returns null.
rvcResult rvcCBackgroundExtraction::NewGroup(std::unique_ptr<rvcBgxRegionGroup>& g, rvcResult failure) {
    if (fail_group_after_ == 0) {
        fail_group_after_ = -1;
        return failure;
    }
    if (fail_group_after_ > 0) --fail_group_after_;
    g.reset(new (std::nothrow) rvcBgxRegionGroup);
    return g ? 0 : failure;
}

// Gives the starting bounds: m0 is the highest chroma among the vivid foreground regions, or 0,
// and t0 the lowest among the palest background ones, or 0x40000000. Empty slots are skipped.
// Doubling that large t0 would overflow 32 bits, hence the wide type in the later formulas.
void rvcCBackgroundExtraction::ChromaRefs(int32_t& m0, int64_t& t0) const {
    m0 = 0;
    t0 = 0x40000000;
    for (const rvcBgxRegion* v : m_pFgVivid)
        if (v) m0 = std::max<int32_t>(m0, v->m_i16Chroma);
    for (const rvcBgxRegion* p : m_pBgPalest)
        if (p) t0 = std::min<int64_t>(t0, p->m_i16Chroma);
}

rvcResult rvcCBackgroundExtraction::SplitByChroma(ChromaList& window, int32_t count) {
    int32_t m0;
    Wide t0;
    ChromaRefs(m0, t0);
    const int32_t cb = std::max(m_iBgChroma, 23);
    // With cb = 60 the chroma limits are c1 = 20, c2 = 40 and c0 = 8. The floor of 23 keeps them
    // apart when the background has little colour.
    const int32_t c1 = (cb + 1) / 3, c2 = cb - c1, c0 = (cb + 4) >> 3;
    const int32_t s1 = (m_iBgSat + 1) / 3, s2 = (2 * m_iBgSat + 1) / 3;
    BestRegions best;
    std::vector<rvcBgxRegion*> undecided;
    undecided.reserve(static_cast<size_t>(std::max(count, 0)));
    int64_t total = 0, total_w = 0, und_w = 0;
    int64_t und_blocks[4] = {0, 0, 0, 0};
    // Gives 1 below lo, 0 above hi and 3 between, both limits included: for 20 and 40, a value of
    // 19 gives 1, 40 gives 3 and 41 gives 0.
    auto cls = [](int32_t v, int32_t lo, int32_t hi) -> uint8_t { return v < lo ? 1 : (v > hi ? 0 : 3); };
    for (rvcBgxRegion* r = window.head; r; r = ChromaList::next(r)) {
        const int32_t C = r->m_i16Chroma, S = r->m_i16Sat, n = static_cast<int32_t>(r->m_uCells);
        r->m_u8ChromaClass = cls(C, c1, c2);
        r->m_u8SatClass = cls(S, s1, s2);
        total += n;
        total_w += int64_t{C} * n;
        // A thin region is decided here only by C >= cb or C <= m0; the class tests need a region
        // that is not thin. With cb = 60 and m0 = 0, such a region of chroma 7 is foreground,
        // while one of chroma 12 stays undecided.
        if (C >= cb || (!r->m_bThin && r->m_u8ChromaClass == 0 && r->m_u8SatClass == 0)) {
            r->m_iLabel = kLabelBackground;
            best.OfferBg(r);
        } else if (C <= m0 ||
                   (!r->m_bThin && (C < c0 || (r->m_u8ChromaClass == 1 && r->m_u8SatClass == 1 && C <= 10)))) {
            r->m_iLabel = kLabelForeground;
            best.OfferFg(r);
        } else {
            undecided.push_back(r);
            r->m_bUndecided = 1;
            // m_bPending means not yet in a group, while m_bUndecided stays set until finish(), so
            // the flood can tell a grouped region from one that was never undecided.
            r->m_bPending = 1;
            r->m_bInBand = 1;
            und_blocks[r->m_u8ChromaClass] += n;
            und_w += int64_t{C} * n;
        }
    }
    auto finish = [&undecided] {
        for (rvcBgxRegion* r : undecided) r->m_bPending = r->m_bUndecided = 0;
    };
    // Also taken when nothing is undecided, so past this point both und and total are above zero
    // and the divisions below are valid.
    if (und_blocks[3] == 0) {
        for (rvcBgxRegion* r = window.head; r; r = ChromaList::next(r)) {
            r->m_iLabel = r->m_u8ChromaClass;
            r->m_bInBand = 0;
        }
        finish();
        return 0;
    }
    GroupLists lists;
    const rvcResult c = BuildChromaGroups(lists, window, undecided);
    if (ns_util::rvcFailed(c)) {
        finish();
        return c;
    }
    const int64_t und = und_blocks[0] + und_blocks[1] + und_blocks[3];
    const Wide mu = (und_w + und / 2) / und;
    const Wide ma = (total_w + total / 2) / total;
    Wide M = std::max<Wide>(m0, best.fg ? best.fg->m_i16Chroma : 0);
    Wide T = best.bg ? std::min<Wide>(t0, best.bg->m_i16Chroma) : t0;
    // F lies two thirds and G one third of the way from M to T. With M = 10 and T = 70 they are 50
    // and 30: means mu = 55 and ma = 35 lean to background (mode 0), 25 and 45 to foreground (mode
    // 1), and 40 and 40 give mode 3. With no background reference T is huge, both means fall below
    // G and the mode is 1.
    const Wide F = (2 * T + M + 1) / 3, G = (2 * M + T + 1) / 3;
    int32_t mode;
    if ((mu > F && ma >= G) || (mu >= G && ma > F)) mode = 0;
    else if (mu < G && ma <= F) mode = 1;
    else mode = (mu > F || ma >= G) ? 3 : 1;
    DecideChromaGroups(lists, best, m0, t0, mode);
    // The group stage may have offered new best regions, so both bounds are brought up to date
    // before the band is settled.
    M = std::max<Wide>(M, best.fg ? best.fg->m_i16Chroma : 0);
    if (best.bg) T = std::min<Wide>(T, best.bg->m_i16Chroma);
    SettleChromaBand(best, M, T, undecided);
    lists.Clear();
    finish();
    return 0;
}

// Each pending region seeds a group that grows over similar undecided neighbours. Similarity is
// tested against the member being expanded, not the seed, so a chain such as 20, 35, 50 can form
// one group when c_sim is 20. On failure the groups built so far stay in lists, and the caller
// clears the marks.
rvcResult rvcCBackgroundExtraction::BuildChromaGroups(GroupLists& lists, ChromaList& window,
                                                      const std::vector<rvcBgxRegion*>& undecided) {
    const int32_t gap_l = std::max(32, (m_iBgLightBound - m_iBgDarkBound + 2) / 3);
    const int32_t c_sim = (std::max(m_iBgChroma, 23) + 1) / 3;
    for (rvcBgxRegion* first : undecided) {
        if (!first->m_bPending) continue;
        std::unique_ptr<rvcBgxRegionGroup> g;
        const rvcResult c = NewGroup(g, code(0xe1e7ffee));
        if (ns_util::rvcFailed(c)) return c;
        // The region must leave the window before it joins the group, since both lists run through
        // the same links. Clearing m_bPending stops it from being taken twice.
        auto take = [&](rvcBgxRegion* r) {
            window.Unlink(r);
            g->AddMember(r);
            r->m_bPending = 0;
        };
        take(first);
        int64_t wsum = int64_t{first->m_i16Chroma} * first->m_uCells;
        int32_t all_thin = 1;
        uint32_t max_cells = 0;
        // Indexed on purpose: take() appends to m_members during the loop, which could invalidate
        // iterators, and the new members must be visited too.
        for (size_t i = 0; i < g->m_members.size(); ++i) {
            rvcBgxRegion& p = *g->m_members[i];
            all_thin &= p.m_bThin ? 1 : 0;
            max_cells = std::max(max_cells, p.m_uCells);
            // Bits by neighbour: 0x01 similar background, 0x40 other background, 0x02 similar
            // foreground of near hue, 0x80 other foreground, 0x20 similar flat of near hue, 0x08
            // other flat, 0x10 any other label. Undecided neighbours set none. The masks in the
            // later stages test these bits.
            uint8_t flags = 0;
            for (rvcBgxRegion* n : p.m_neighbours) {
                const bool sim =
                    iabs(n->m_i16Light - p.m_i16Light) < gap_l && iabs(n->m_i16Chroma - p.m_i16Chroma) < c_sim;
                if (n->m_iLabel == kLabelBackground) {
                    // On a decided neighbour m_bPending serves as an already-listed mark, so one
                    // touching several members is added once. The marks are removed after the
                    // flood so that the next group can list it again.
                    if (sim && !n->m_bPending) {
                        g->AddBgNeighbour(n);
                        n->m_bPending = 1;
                    }
                    flags |= sim ? 0x01 : 0x40;
                } else if (n->m_iLabel == kLabelForeground) {
                    const bool close = sim && HueDistance(n->m_i16Hue, p.m_i16Hue) <= 15;
                    if (close && !n->m_bPending) {
                        g->AddFgNeighbour(n);
                        n->m_bPending = 1;
                    }
                    flags |= close ? 0x02 : 0x80;
                } else if (n->m_iLabel == kLabelFlat) {
                    if (n->m_bUndecided) {
                        if (n->m_bPending && sim) {
                            take(n);
                            wsum += int64_t{n->m_i16Chroma} * n->m_uCells;
                        }
                    } else {
                        flags |= (sim && HueDistance(n->m_i16Hue, p.m_i16Hue) <= 15) ? 0x20 : 0x08;
                    }
                } else {
                    flags |= 0x10;
                }
            }
            p.m_u8NbFlags = flags;
            g->m_u8Flags |= flags;
        }
        for (rvcBgxRegion* n : g->m_bgNeighbours) n->m_bPending = 0;
        for (rvcBgxRegion* n : g->m_fgNeighbours) n->m_bPending = 0;
        // Thin throughout, and either at most 8 cells in total or no member above 4. Later rules
        // hold back from labelling such groups.
        g->m_bSmallThin = all_thin && (g->m_uMemberCells <= 8 || max_cells <= 4) ? 1 : 0;
        g->m_iMeanChroma =
            static_cast<int32_t>((static_cast<uint64_t>(wsum) + g->m_uMemberCells / 2) / g->m_uMemberCells);
        lists.Insert(std::move(g));
    }
    return 0;
}

// Runs from the surest decisions to the least sure. M and T are refreshed between passes, not
// within one, so the groups of a pass are judged by the same bounds whatever their order. Mode 0
// resolves the background side early and mode 1 the foreground side, so that the favoured side
// moves its bound first.
void rvcCBackgroundExtraction::DecideChromaGroups(GroupLists& lists, BestRegions& best, int32_t m0, int64_t t0,
                                                  int32_t mode) {
    Wide M = std::max<Wide>(m0, best.fg ? best.fg->m_i16Chroma : 0);
    Wide T = best.bg ? std::min<Wide>(t0, best.bg->m_i16Chroma) : t0;
    auto refresh = [&] {
        if (best.bg) T = std::min<Wide>(T, best.bg->m_i16Chroma);
        if (best.fg) M = std::max<Wide>(M, best.fg->m_i16Chroma);
    };
    auto& l0 = lists.list[0];
    auto& l1 = lists.list[1];
    auto& l2 = lists.list[2];
    auto& l3 = lists.list[3];
    // 1. Groups beside similar background.
    for (auto& g : l1) {
        // The lowest member speaks for the group. Mask 0xbe leaves out the two background bits, so
        // a group touching only background is taken whole. Otherwise, with M = 10 and T = 70, the
        // mean must exceed 50 and the lowest chroma 30 in mode 0, or 40 in other modes if the
        // group is not small and thin.
        const Wide c = g->m_pFirst->m_i16Chroma;
        bool take;
        if (!(g->m_u8Flags & 0xbe))
            take = true;
        else if (g->m_iMeanChroma <= (2 * T + M + 1) / 3)
            take = false;
        else if (mode == 0 && c > std::max<Wide>(22, (T + 2 * M + 2) / 3)) take = true;
        else
            take = !(g->m_bSmallThin || c <= std::max<Wide>(22, (M + T + 1) >> 1));
        if (take) {
            best.OfferBg(g->m_pFirst);
            LabelAll(*g, kLabelBackground);
        }
    }
    refresh();
    auto resolve_bg_side = [&](int32_t m) {
        for (auto& g : l1) {
            if (g->m_pFirst->m_iLabel == kLabelBackground) continue;
            if (g->m_iMeanChroma < (2 * M + T + 2) / 3)
                ResolveMixedGroup(*g, best, M, T, m);
            else ResolveTowardBackground(*g, best, M, T, m);
        }
        refresh();
    };
    // 2.
    if (mode == 0) resolve_bg_side(0);
    // 3. Groups beside similar foreground.
    for (auto& g : l2) {
        // The mirror case: the highest member speaks for the group, and it may not exceed half the
        // background chroma. Mask 0x7d leaves out the two foreground bits, so in mode 1 a group
        // touching only foreground is taken whole.
        const Wide c = g->m_pLast->m_i16Chroma, m = g->m_iMeanChroma;
        bool take;
        if (c > (m_iBgChroma + 1) >> 1)
            take = false;
        else if (mode == 1 && (!(g->m_u8Flags & 0x7d) || (m < (2 * M + T + 2) / 3 && c < (2 * T + M + 1) / 3)))
            take = true;
        else
            take = !g->m_bSmallThin && m < (2 * M + T + 2) / 3 && c <= (M + T + 1) >> 1;
        if (take) {
            best.OfferFg(g->m_pLast);
            LabelAll(*g, kLabelForeground);
        }
    }
    refresh();
    // 4.
    if (mode == 1) {
        for (auto& g : l2) {
            if (g->m_pLast->m_iLabel == kLabelForeground) continue;
            if (g->m_pLast->m_i16Chroma < T)
                ResolveTowardForeground(*g, best, M, T, 1);
            else ResolveMixedGroup(*g, best, M, T, 1);
        }
        refresh();
    }
    // 5.
    if (mode == 1 || mode == 3) resolve_bg_side(mode);
    // 6.
    if (mode == 0 || mode == 3) {
        for (auto& g : l2) {
            if (g->m_pLast->m_iLabel == kLabelForeground) continue;
            const Wide c = g->m_pLast->m_i16Chroma, m = g->m_iMeanChroma;
            if (c < T && m < (2 * T + M + 1) / 3 && (mode == 3 || m < (M + T + 1) >> 1))
                ResolveTowardForeground(*g, best, M, T, mode);
            else
                ResolveMixedGroup(*g, best, M, T, mode);
        }
        refresh();
    }
    // 7., 8.
    for (auto& g : l3) ResolveMixedGroup(*g, best, M, T, mode);
    refresh();
    // No refresh follows, because SplitByChroma reads the best regions again itself.
    for (auto& g : l0) ResolveMixedGroup(*g, best, M, T, mode);
}

void rvcCBackgroundExtraction::ResolveTowardBackground(rvcBgxRegionGroup& g, BestRegions& best, int64_t M, int64_t T,
                                                       int32_t mode) {
    const Wide e = g.m_iMeanChroma, D = m_iBgChroma - 70;
    const Wide f = (T + 2 * M + 2) / 3, gg = (T + M + 1) >> 1, h3 = (2 * T + D + 1) / 3;
    // 1. The jump search.
    rvcBgxRegion *r = nullptr, *s = nullptr;
    // Looks for the widest chroma step upward from M. With M = 10, T = 70 and members 14, 18, 36
    // and 42, the step of 18 makes 36 the start of the upper part. Between equal steps r keeps the
    // lower start and s the higher. A widest step under 5 counts as no jump, and if no member
    // exceeds M the whole group is foreground.
    if (g.m_pFirst->m_i16Chroma < f) {
        rvcBgxRegion* x = g.m_pFirst;
        while (x && x->m_i16Chroma <= M) x = ChromaList::next(x);
        if (!x) {
            LabelAll(g, kLabelForeground);
            best.OfferFg(g.m_pLast);
            return;
        }
        r = s = x;
        Wide gap = x->m_i16Chroma - M;
        rvcBgxRegion* p = nullptr;
        for (rvcBgxRegion* cur = x; cur->m_i16Chroma < gg && ChromaList::next(cur); cur = ChromaList::next(cur)) {
            rvcBgxRegion* succ = ChromaList::next(cur);
            const Wide step = succ->m_i16Chroma - cur->m_i16Chroma;
            if (step >= gap) {
                s = succ;
                if (step > gap) {
                    r = succ;
                    gap = step;
                }
            }
            if (2 * step >= cur->m_i16Chroma - M) p = succ;
        }
        if (gap < 5) r = s = nullptr;
        else if (p && p->m_i16Chroma > s->m_i16Chroma)
            s = p;
    }
    // A thin member needs more than 22 and, outside mode 0, no neighbours but background.
    auto pass2 = [&](const rvcBgxRegion& m, Wide lo) {
        return m.m_i16Chroma >= lo && (!m.m_bThin || (m.m_i16Chroma > 22 && (!(m.m_u8NbFlags & 0xbe) || mode == 0)));
    };
    // 2.
    if (!(g.m_u8Flags & 0xae)) {
        // No foreground or flat neighbours here, so the jump alone sets the limit, capped at the
        // midpoint gg and kept at least 5 above M. In the example above, 42 and 36 become
        // background.
        Wide l = M + 5;
        if (s && (e <= gg || mode == 1))
            l = std::min<Wide>(gg, s->m_i16Chroma);
        else if (s && e > gg && mode != 1 && r)
            l = std::min<Wide>(gg, r->m_i16Chroma);
        const Wide lo = std::max({D, M + 5, l});
        WalkDown(g, best, [&](const rvcBgxRegion& m) { return pass2(m, lo); });
        return;
    }
    // 3.
    if (g.m_bSmallThin) return;
    if (mode != 1 && e > h3 && e > f) {
        Wide f2 = f;
        if (s && std::min<Wide>(gg, s->m_i16Chroma) > f2) f2 = std::min<Wide>(gg, s->m_i16Chroma);
        const Wide lo = std::max({D, f2, M + 5});
        WalkDown(g, best, [&](const rvcBgxRegion& m) { return pass2(m, lo); });
    } else {
        // With a lower mean or in mode 1 the jump is not capped at the midpoint and the limit is
        // at least 23, so fewer members turn background.
        const Wide f2 = s ? Wide{s->m_i16Chroma} : f;
        const Wide lo = std::max({D, M + 5, std::max<Wide>(23, f2)});
        WalkDown(g, best,
                 [&](const rvcBgxRegion& m) { return m.m_i16Chroma >= lo && !(m.m_bThin && (m.m_u8NbFlags & 0xae)); });
    }
    // 4. Below the jump: foreground.
    if (r && ChromaList::prev(r)) {
        // The walk above may have offered a lower background region, so T is read afresh. In the
        // example hi is at most 18, the member just below the jump, and 14 and 18 become
        // foreground unless thin beside similar background.
        const Wide t2 = best.bg ? std::min<Wide>(T, best.bg->m_i16Chroma) : T;
        const Wide hi = std::min<Wide>((2 * M + t2 + 1) / 3, ChromaList::prev(r)->m_i16Chroma);
        for (rvcBgxRegion* m = g.m_pFirst; m && m->m_i16Chroma <= hi; m = ChromaList::next(m)) {
            if (m->m_bThin && (m->m_u8NbFlags & 0x01)) continue;
            m->m_iLabel = kLabelForeground;
            best.OfferFg(m);
        }
    }
}

void rvcCBackgroundExtraction::ResolveTowardForeground(rvcBgxRegionGroup& g, BestRegions& best, int64_t M, int64_t T,
                                                       int32_t mode) {
    const Wide cH = (m_iBgChroma + 1) >> 1, gg = (T + M + 1) >> 1;
    Wide lim;
    if (g.m_pLast->m_i16Chroma <= (2 * T + M + 1) / 3) {
        lim = T - 5;
    } else {
        // The search runs downward from T. With M = 10, T = 70 and members 15, 20, 48 and 62, the
        // step of 28 from 48 to 20 is widest; the limit is then the midpoint 40, so 15 and 20 can
        // turn foreground while 48 cannot. If no member lies below T the whole group is
        // background.
        rvcBgxRegion* y = g.m_pLast;
        while (y && y->m_i16Chroma >= T) y = ChromaList::prev(y);
        if (!y) {
            LabelAll(g, kLabelBackground);
            best.OfferBg(g.m_pFirst);
            return;
        }
        rvcBgxRegion *s = y, *p2 = y, *p3 = nullptr;
        Wide gap = T - y->m_i16Chroma;
        for (rvcBgxRegion* cur = y; cur->m_i16Chroma > gg && ChromaList::prev(cur); cur = ChromaList::prev(cur)) {
            rvcBgxRegion* pred = ChromaList::prev(cur);
            const Wide step = cur->m_i16Chroma - pred->m_i16Chroma;
            if (step >= gap) {
                s = pred;
                if (step > gap) {
                    p2 = pred;
                    gap = step;
                }
            }
            if (2 * step >= T - cur->m_i16Chroma) p3 = pred;
        }
        if (gap < 5) {
            lim = T - 5;
        } else {
            if (p3 && p3->m_i16Chroma > p2->m_i16Chroma) p2 = p3;
            // s is never above the widest jump's lower end, so a high mean or mode 0 labels less
            // foreground.
            if (g.m_iMeanChroma >= gg || mode == 0) p2 = s;
            lim = std::max<Wide>(gg, p2->m_i16Chroma);
        }
    }
    lim = std::min(lim, T - 5);
    WalkUp(g, best, [&](const rvcBgxRegion& m) {
        return m.m_i16Chroma <= cH &&
               (m.m_i16Chroma <= M || (m.m_i16Chroma < lim && !(m.m_bThin && (m.m_u8NbFlags & 0x01))));
    });
}

// Sends the group to one side when its mean is clear, and otherwise labels only the end that
// stands out. With M = 10 and T = 70, l = 50, t = 40 and u = 30: a mean of 25 goes toward
// foreground, as does 35 with members from 25 to 38. Whatever no rule reaches keeps its label, and
// in mode 3 the last two branches do nothing.
void rvcCBackgroundExtraction::ResolveMixedGroup(rvcBgxRegionGroup& g, BestRegions& best, int64_t M, int64_t T,
                                                 int32_t mode) {
    const Wide e = g.m_iMeanChroma, cL = g.m_pFirst->m_i16Chroma, cU = g.m_pLast->m_i16Chroma;
    const Wide cH = (m_iBgChroma + 1) >> 1, D = m_iBgChroma - 70, hh = (2 * T + D + 1) / 3;
    const Wide l = (M + 2 * T + 1) / 3, u = (T + 2 * M + 2) / 3, t = (T + M + 1) >> 1;
    const Wide o = mode == 1 ? l : t, m = mode == 0 ? u : t;
    if (e > hh && e > l) return ResolveTowardBackground(g, best, M, T, mode);
    if (e < u || (e < t && cL < u && cU < o)) return ResolveTowardForeground(g, best, M, T, mode);
    if (e > hh && e > t && cU > l && cL > m && cL > T - 48) return ResolveTowardBackground(g, best, M, T, mode);
    if (e > hh && e >= t && cU > l && cL >= u) {
        const Wide lo = std::max<Wide>(M + 5, std::max<Wide>(23, o));
        WalkDown(g, best, [&](const rvcBgxRegion& r) {
            return r.m_i16Chroma > lo &&
                   (r.m_i16Chroma >= T || !r.m_bThin || (!(r.m_u8NbFlags & 0xae) && !(g.m_u8Flags & 0x02)));
        });
        return;
    }
    if (cL < u) {
        if (e <= t || e <= D) {
            const Wide hi = std::min({cH, std::max(D, m), T - 5});
            WalkUp(g, best, [&](const rvcBgxRegion& r) {
                return r.m_i16Chroma < hi &&
                       (r.m_i16Chroma <= M || !r.m_bThin || (!(r.m_u8NbFlags & 0x6d) && !(g.m_u8Flags & 0x01)));
            });
        }
        return;
    }
    if (cU > l || g.m_bSmallThin) return;
    if (mode == 0) {
        if (e <= hh || e <= (l + t + 1) >> 1) return;
        const Wide lo = std::max<Wide>(M + 5, std::max<Wide>(23, t));
        WalkDown(g, best, [&](const rvcBgxRegion& r) {
            return r.m_i16Chroma > lo &&
                   !((r.m_bThin && (r.m_u8NbFlags & 0xae)) || (r.m_bThin && (g.m_u8Flags & 0x02)));
        });
    } else if (mode == 1) {
        if (!(e < (t + u + 1) >> 1 || e < D)) return;
        const Wide hi = std::max(D, std::min({t, T - 5, m}));
        WalkUp(g, best, [&](const rvcBgxRegion& r) {
            return r.m_i16Chroma < hi &&
                   !((r.m_bThin && (r.m_u8NbFlags & 0x6d)) || (r.m_bThin && (g.m_u8Flags & 0x01)));
        });
    }
}

void rvcCBackgroundExtraction::SettleChromaBand(BestRegions& best, int64_t M, int64_t T,
                                                const std::vector<rvcBgxRegion*>& undecided) {
    // Chroma up to 100 below the background's counts as foreground even above M. With background
    // chroma 160 and M = 20, lo is 60, so a region of 45 is foreground but keeps m_bInBand set.
    const Wide lo = std::max<Wide>(m_iBgChroma - 100, M);
    std::vector<rvcBgxRegion*> band;
    band.reserve(undecided.size());
    int64_t wsum = 0, blocks = 0;
    for (rvcBgxRegion* r : undecided) {
        r->m_bInBand = 0;
        r->m_pPrev = r->m_pNext = nullptr;
        if (r->m_i16Chroma >= T) {
            r->m_iLabel = kLabelBackground;
        } else if (r->m_i16Chroma <= lo) {
            r->m_iLabel = kLabelForeground;
            r->m_bInBand = r->m_i16Chroma > M ? 1 : 0;
        } else {
            r->m_bInBand = 1;
            band.push_back(r);
            wsum += int64_t{r->m_i16Chroma} * r->m_uCells;
            blocks += r->m_uCells;
        }
    }
    // In a band of 15 or less, the labels from the group stage stand.
    if (T - lo <= 15 || band.empty()) return;
    const size_t n = band.size();
    // From index `from` on, regions thin beside similar foreground are
    // stepped over; the first other one and all after it become background.
    auto background_from = [&](size_t from) {
        size_t i = from;
        while (i < n && band[i]->m_bThin && (band[i]->m_u8NbFlags & 0x02)) ++i;
        if (i >= n) return;
        best.OfferBg(band[i]);
        for (; i < n; ++i) band[i]->m_iLabel = kLabelBackground;
    };
    // Down to index `from`, the mirror toward foreground.
    auto foreground_to = [&](size_t from) {
        size_t i = from + 1;
        while (i > 0 && band[i - 1]->m_bThin && (band[i - 1]->m_u8NbFlags & 0x01)) --i;
        if (i == 0) return;
        best.OfferFg(band[i - 1]);
        for (size_t j = 0; j < i; ++j) band[j]->m_iLabel = kLabelForeground;
    };
    const Wide hd = band.front()->m_i16Chroma, tl = band.back()->m_i16Chroma;
    // With lo = 10 and T = 70 these are 40, 30 and 50: a band from 42 to 55 goes to background,
    // one from 20 to 35 to foreground.
    const Wide mid = (T + lo + 1) >> 1, a3 = (T + 2 * lo + 1) / 3, b3 = (2 * T + lo + 1) / 3;
    if (hd > mid && tl > b3) {
        background_from(0);
    } else if (hd < a3 && tl < mid) {
        foreground_to(n - 1);
    } else if (wsum > 22 * blocks) {
        Wide prev = T;
        size_t p = n, r = n - 1;
        // Scans down from T for steps of at least 5. For equal-sized regions 20, 25 and 60 with
        // the same bounds, the step of 35 sets p and r to index 1, so 60 becomes background and 25
        // and 20 foreground.
        for (size_t i = n; i-- > 0;) {
            const Wide c = band[i]->m_i16Chroma, step = prev - c;
            if (step >= 5) {
                if (p == n && 2 * step >= c - lo) p = i;
                if (2 * step >= T - prev) r = i;
            }
            prev = c;
        }
        // Set when the lowest region is itself well clear of lo, at 35 for instance; then nothing
        // is turned to foreground.
        const bool low = hd - lo >= 5 && 2 * (hd - lo) >= T - hd;
        if ((p != n && band[r]->m_i16Chroma <= band[p]->m_i16Chroma) || (low && p != n))
            background_from(p + 1);
        else if (low) background_from(0);
        else return;
        if (!low) foreground_to(r);
    }
}

}  // namespace ns_vpp
