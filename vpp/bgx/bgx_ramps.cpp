// Colour ramps of the key classification: undecided regions whose colours
// lie between the key colour and the colour of a neighbouring foreground
// region (blended edges, motion blur, spill) are found by their offsets from
// the background mean and labelled as ramp regions.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

// Finds flat regions whose colours form a ramp between the background and a neighbouring
// foreground, and labels them kLabelBlend. DetectColourRamps measures the regions' offsets from
// the background mean, then repeatedly lets GatherOffsetGroup grow a group from the head of the
// offset list. MeasureRampEnds gives the group its two end colours, TestRamp trims and judges the
// members ordered by hue distance, and ConfirmRamp checks them against the line between the ends.
// The stages share m_u16HueKey, m_u16RampKey and the m_i16RampBgHue and m_u8RampBgChroma fields,
// so their order matters. The lists run through links inside the regions, which are cleared after
// a ramp has been examined.
int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// A hue key holds the side in bit 14 and the distance below it: side 1 at distance 20 is 16404,
// and the mask gives back 20.
int32_t Distance(const rvcBgxRegion& r) { return r.m_u16HueKey & 0x3fff; }

}  // namespace

// Stores the region's colour relative to ref, as a vector and as length, hue and angle. A region
// of (60, 160, 80) against (40, 180, 60) has the offset (20, -20, 20) and m_iOffSq 1200. The
// weight is the length times the number of blocks, so large regions count for more.
void rvcCBackgroundExtraction::MeasureOffset(rvcBgxRegion& r, const uint8_t ref[3]) {
    int32_t ss = 0;
    for (int k = 0; k < 3; ++k) {
        r.m_i16Off[k] = static_cast<int16_t>(r.m_u8Rgb[k] - ref[k]);
        ss += r.m_i16Off[k] * r.m_i16Off[k];
    }
    r.m_iOffSq = ss;
    const OffsetGeometry g = rvcBgxOffsetGeometry(r.m_u8Rgb, ref);
    r.m_i16OffLen = g.length;
    r.m_iOffWeight = g.length * static_cast<int32_t>(r.m_uCells);
    r.m_i16OffHue = g.hue;
    r.m_i16OffAngle = g.angle;
}

void rvcCBackgroundExtraction::DetectColourRamps() {
    // The measured hue spread of the background widened by half, by 5 at most, and capped by the
    // limit. With a limit of 40, a spread of 8 gives 12 and a spread of 20 gives 25.
    int32_t inner[2];
    for (int k = 0; k < 2; ++k)
        inner[k] = std::min(m_iHueLimit[k], m_iBgHueSpread[k] + std::min(m_iBgHueSpread[k] >> 1, 5));
    OffsetList offsets;
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.m_iLabel == kLabelBackground || r.m_iLabel == kLabelForeground) {
            // Decided regions get their offsets too, because MeasureRampEnds compares the hue and
            // angle of neighbours with the seed's. Only flat regions enter the list.
            MeasureOffset(r, m_u8AvrPureBgRgb);
        } else if (r.m_iLabel == kLabelFlat) {
            MeasureOffset(r, m_u8AvrPureBgRgb);
            offsets.Insert(&r, OffsetBefore);
        }
    }
    rvcBgxRegionGroup g;
    // Ends because each pass unlinks at least the seed, whether or not its group turns into a
    // ramp.
    while (!offsets.empty()) {
        rvcBgxRegion* seed = offsets.head;
        g.Reset();
        int32_t min_d[2], max_d[2];
        GatherOffsetGroup(g, offsets, *seed, min_d, max_d);
        // A group needs 5 blocks in 3 regions, a member near enough to the background hue to be
        // under a limit, and a member beyond the inner spread. Without the last, the group is only
        // ordinary variation of the background.
        if (!(g.m_uMemberCells >= 5 && g.m_members.size() >= 3 &&
              (min_d[1] < m_iHueLimit[1] || min_d[0] < m_iHueLimit[0]) && (max_d[0] > inner[0] || max_d[1] > inner[1])))
            continue;
        uint8_t bg_end[3], fg_end[3] = {0, 0, 0};
        std::memcpy(bg_end, m_u8AvrPureBgRgb, 3);
        const int32_t kind = MeasureRampEnds(g, *seed, bg_end, fg_end);
        // The kind is tested first, because on 0 the ramp key and hue still belong to an earlier
        // group.
        if (kind <= 0 || m_u16RampKey == 0 ||
            (m_i16RampBgHue >= 181 && m_i16RampBgHue <= 239 && (m_u16RampKey >> 14) == 0))
            continue;
        const int32_t side = m_u16RampKey >> 14;
        // A blend can't lie further from the background hue than the foreground end does, so that
        // distance caps the limit.
        const int32_t lim = std::min<int32_t>(m_iHueLimit[side], m_u16RampKey & 0x3fff);
        // The margin is an eighth of the background chroma, at least 5. For a chroma of 80 it is
        // 10, and members must lie strictly between 10 and 70; outside that they are nearly grey
        // or nearly pure background.
        const int32_t mrg = std::max(5, (m_iBgChroma + 4) >> 3), hi_c = m_iBgChroma - mrg;
        RampList ramp;
        int32_t entered = 0;
        for (rvcBgxRegion* m : g.m_members) {
            if (m->m_i16Sat == 1000 || m->m_i16Chroma <= mrg || m->m_i16Chroma >= hi_c) continue;
            int32_t d, sd;
            // In kind 2 the ramp starts at m_iBgHue, against which the keys were already made. In
            // kind 3 the group has its own background end, so side and distance are taken again
            // from that hue.
            if (kind == 2) {
                d = m->m_u16HueKey & 0x3fff;
                sd = m->m_u16HueKey >> 14;
            } else {
                d = HueDistance(m->m_i16Hue, m_i16RampBgHue);
                sd = HueSide(m->m_i16Hue, m_i16RampBgHue);
            }
            if (d > lim || (sd != side && d != 0)) continue;
            // From here the key is the distance alone. It is stored before the insertion because
            // TrimRamp relies on the ramp running by rising distance.
            m->m_u16HueKey = static_cast<uint16_t>(d);
            ramp.Insert(m, RampBefore);
            ++entered;
        }
        // TestRamp returns 0 for a good ramp and also shortens the list, so ConfirmRamp sees only
        // the members that survived trimming.
        if (entered >= 3 && TestRamp(ramp, inner) == 0) ConfirmRamp(ramp, bg_end, fg_end);
        for (rvcBgxRegion* m : g.m_members) m->m_pPrev = m->m_pNext = m->m_pRampPrev = m->m_pRampNext = nullptr;
    }
}

// Grows the group breadth first over flat neighbours, with m_members as the queue. The index loop
// is needed because join appends while it runs. Decided neighbours are collected on the side for
// the end colours, and min_d and max_d receive the range of hue distances for each side.
void rvcCBackgroundExtraction::GatherOffsetGroup(rvcBgxRegionGroup& g, OffsetList& offsets, rvcBgxRegion& seed,
                                                 int32_t min_d[2], int32_t max_d[2]) {
    uint8_t* mark = m_pBlkMap1.get();
    const uint16_t* sq16 = m_pSqrt16.get();
    min_d[0] = min_d[1] = 181;
    max_d[0] = max_d[1] = -1;
    auto join = [&](rvcBgxRegion& r) {
        offsets.Unlink(&r);
        g.AddMemberUnlinked(&r);
        mark[r.m_uIndex] = 1;
        const int32_t side = HueSide(r.m_i16Hue, m_iBgHue), d = HueDistance(r.m_i16Hue, m_iBgHue);
        r.m_u16HueKey = static_cast<uint16_t>((side << 14) + d);
        max_d[side] = std::max(max_d[side], d);
        min_d[side] = std::min(min_d[side], d);
    };
    join(seed);
    // L is kept at 1 or more because it divides below, and a is a sixteenth of it rounded up,
    // hence also at least 1.
    const int64_t L = seed.m_iOffSq ? seed.m_iOffSq : 1, a = (L + 15) >> 4;
    for (size_t i = 0; i < g.m_members.size(); ++i) {
        rvcBgxRegion& p = *g.m_members[i];
        for (rvcBgxRegion* n : p.m_neighbours) {
            if (mark[n->m_uIndex]) continue;
            if (n->m_iLabel == kLabelBackground) {
                g.AddBgNeighbour(n);
                mark[n->m_uIndex] = 1;
            } else if (n->m_iLabel == kLabelForeground) {
                g.AddFgNeighbour(n);
                mark[n->m_uIndex] = 1;
            } else if (n->m_iLabel == kLabelFlat) {
                // Either the direction agrees with the seed's, or it agrees more tightly with that
                // of the member it touches. The second test lets a group bend gradually.
                bool joins =
                    (HueDistance(n->m_i16OffHue, seed.m_i16OffHue) <= 15 &&
                     iabs(n->m_i16OffAngle - seed.m_i16OffAngle) <= 30) ||
                    (HueDistance(n->m_i16OffHue, p.m_i16OffHue) <= 5 && iabs(n->m_i16OffAngle - p.m_i16OffAngle) <= 15);
                if (!joins) {
                    const int64_t dot = int64_t{n->m_i16Off[0]} * seed.m_i16Off[0] +
                                        int64_t{n->m_i16Off[1]} * seed.m_i16Off[1] +
                                        int64_t{n->m_i16Off[2]} * seed.m_i16Off[2];
                    // Distance from the line along the seed's offset. Despite its name, perp is
                    // the squared length along that line. Seed (40, 0, 0) and neighbour (20, 10,
                    // 0): dot 800, h 200, a 100, perp 400, pos 128 in 256ths of the seed's length.
                    // The neighbour's square is 500, so dist is the root of 100, which is 10, and
                    // it joins.
                    const int64_t h = (dot + 2) >> 2;
                    const int64_t perp = (h * h + a / 2) / a;
                    const int64_t pos = (256 * dot + L / 2) / L;
                    const int32_t dist = perp >= n->m_iOffSq ? 0 : sq16[n->m_iOffSq - perp];
                    joins = dist <= 16 && pos > 84;
                }
                // A flat region that fails stays unmarked, so it can be tried again from another
                // member.
                if (joins) join(*n);
            } else {
                g.m_bOtherLabel = 1;
            }
        }
    }
    // Neighbours are unmarked so that later groups can collect them as well. Members keep their
    // marks and so can't be taken twice.
    for (rvcBgxRegion* n : g.m_bgNeighbours) mark[n->m_uIndex] = 0;
    for (rvcBgxRegion* n : g.m_fgNeighbours) mark[n->m_uIndex] = 0;
}

// Returns 0 when no foreground neighbour points the seed's way, 2 when the group touches no
// background and the caller's bg_end stands, and 3 when bg_end is measured from the neighbours.
// The means are weighted by blocks, since they divide summed colours by block counts.
int32_t rvcCBackgroundExtraction::MeasureRampEnds(const rvcBgxRegionGroup& g, const rvcBgxRegion& seed,
                                                  uint8_t bg_end[3], uint8_t fg_end[3]) {
    auto matches = [&seed](const rvcBgxRegion& n) {
        return HueDistance(n.m_i16OffHue, seed.m_i16OffHue) <= 15 && iabs(n.m_i16OffAngle - seed.m_i16OffAngle) <= 30;
    };
    auto mean = [](const std::vector<rvcBgxRegion*>& v, bool only_matching, auto& match, uint8_t out[3]) {
        int64_t sum[3] = {0, 0, 0}, n = 0;
        for (const rvcBgxRegion* r : v) {
            if (only_matching && !match(*r)) continue;
            for (int k = 0; k < 3; ++k) sum[k] += r->Sum(k);
            n += r->m_uCells;
        }
        if (n == 0) return false;
        for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>((sum[k] + (n >> 1)) / n);
        return true;
    };
    if (!mean(g.m_fgNeighbours, true, matches, fg_end)) return 0;
    int32_t kind = 2;
    const int32_t hf = rvcBgxHue(fg_end[0], fg_end[1], fg_end[2]);
    if (g.m_bgNeighbours.empty()) {
        m_u8RampBgChroma = static_cast<uint8_t>(m_iBgChroma);
        m_i16RampBgHue = static_cast<int16_t>(m_iBgHue);
    } else {
        kind = 3;
        // Background neighbours in the seed's direction are preferred. If none match, the mean is
        // taken over them all, which can't be empty here.
        if (!mean(g.m_bgNeighbours, true, matches, bg_end)) mean(g.m_bgNeighbours, false, matches, bg_end);
        m_i16RampBgHue = static_cast<int16_t>(rvcBgxHue(bg_end[0], bg_end[1], bg_end[2]));
        m_u8RampBgChroma = static_cast<uint8_t>(Chroma(m_pSqrt16.get(), bg_end[0], bg_end[1], bg_end[2]));
    }
    m_u16RampKey = static_cast<uint16_t>((HueSide(hf, m_i16RampBgHue) << 14) + HueDistance(hf, m_i16RampBgHue));
    return kind;
}

// Trims a ramp: a hue gap wider than max(7, E / 4) ends it; then, walking
// down its members by chroma, a chroma step above a quarter of the
// background's chroma cuts every member below the step. `span` gets what is
// left: blocks, members, the highest chroma and its distance, the lowest.
void rvcCBackgroundExtraction::TrimRamp(RampList& ramp, int32_t E, RampSpan* span) {
    // E = 60 allows a gap of 15, while E = 20 would give 5 and is raised to 7.
    const int32_t hue_gap = std::max(7, E >> 2);
    for (rvcBgxRegion* m = ramp.head; m && RampList::next(m); m = RampList::next(m)) {
        if (Distance(*RampList::next(m)) - Distance(*m) > hue_gap) {
            while (RampList::next(m)) ramp.Unlink(RampList::next(m));
            break;
        }
    }
    ChromaList by_chroma;
    int64_t n = 0, cnt = 0;
    for (rvcBgxRegion* m = ramp.head; m; m = RampList::next(m)) {
        by_chroma.Insert(m, ChromaBefore);
        n += m->m_uCells;
        ++cnt;
    }
    // Needs a ramp with at least one member; the caller enters three or more, and the gap cut
    // keeps the head. g_max is the distance of the most colourful member, not the largest
    // distance.
    int32_t c_max = by_chroma.tail->m_i16Chroma, g_max = Distance(*by_chroma.tail), c_min = by_chroma.head->m_i16Chroma;
    const int32_t cg = (m_iBgChroma + 2) >> 2;
    for (rvcBgxRegion* m = by_chroma.tail; m && ChromaList::prev(m); m = ChromaList::prev(m)) {
        if (m->m_i16Chroma - ChromaList::prev(m)->m_i16Chroma > cg) {
            c_min = m->m_i16Chroma;
            for (rvcBgxRegion* x = ChromaList::prev(m); x; x = ChromaList::prev(x)) {
                ramp.Unlink(x);
                n -= x->m_uCells;
                --cnt;
            }
            break;
        }
    }
    *span = RampSpan{n, cnt, c_max, g_max, c_min};
}

int32_t rvcCBackgroundExtraction::TestRamp(RampList& ramp, const int32_t inner[2]) {
    const int32_t a = HueDistance(m_i16RampBgHue, m_iBgHue), s0 = HueSide(m_i16RampBgHue, m_iBgHue);
    if (a >= m_iHueLimit[s0]) return 1;
    const int32_t k = m_u16RampKey >> 14;
    // The limits are relative to m_iBgHue but the distances to the ramp's own background hue, so
    // they are shifted by the difference. With limit 40, inner 20 and a difference of 6, a ramp on
    // the same side gets E = 34 and V = 14, one on the other side 46 and 26.
    const int32_t a2 = s0 != k ? a : -a;
    const int32_t E = m_iHueLimit[k] + a2, V = inner[k] + a2;
    RampSpan span;
    TrimRamp(ramp, E, &span);
    const int64_t n = span.n, cnt = span.cnt;
    const int32_t c_max = span.c_max, g_max = span.g_max, c_min = span.c_min;
    if (ramp.head == ramp.tail) return 1;
    const int32_t f = Distance(*ramp.head), g = Distance(*ramp.tail);
    const int32_t bc = m_iBgChroma;
    // The ramp must start before three quarters of E, end beyond V and cover a fair span. Its
    // chroma must reach both sides of half the background's, and its most colourful member must
    // lie in the first third: from f = 8 to g = 30, g_max may be 15 at most. An average above 20
    // blocks per member is refused as too solid for an edge.
    if (f >= E - (E >> 2) || g <= V || 4 * (g - f) < std::min(E, 60) || bc < 2 * c_min || bc > 2 * c_max ||
        bc > 6 * (c_max - c_min) || g - f < 3 * (g_max - f) || n > 20 * cnt || TestRampSteps(ramp, E, V))
        return 1;
    // Chroma spread.
    const int64_t u = m_u8RampBgChroma;
    int64_t s1 = 0, s2 = 0, cnt_m = 0, n_m = 0;
    for (rvcBgxRegion* m = ramp.head; m; m = RampList::next(m)) {
        const int64_t c = m->m_i16Chroma, b = m->m_uCells;
        s1 += c * b;
        s2 += c * c * b;
        if (u < 3 * c && 3 * c < 2 * u) {
            ++cnt_m;
            n_m += b;
        }
    }
    // A quarter of the blocks and of the members must have middling chroma, and the mean must lie
    // between a quarter and three quarters of u. For u = 60 that is 21 to 39 for a member and
    // between 15 and 45 for the mean. The last term asks for a variance above 16.
    const bool accept = 4 * n_m >= n && 4 * cnt_m >= cnt && cnt_m != 1 && u * n < 4 * s1 && 4 * s1 < 3 * u * n &&
                        n * s2 - s1 * s1 > 16 * n * n;
    return accept ? 0 : 1;
}

// Groups members of equal distance, which relies on the ramp's rising order, and returns 1 when
// the part beyond V or the part before three quarters of E carries too little weight.
int32_t rvcCBackgroundExtraction::TestRampSteps(const RampList& ramp, int32_t E, int32_t V) {
    struct Step {
        int32_t d;
        int64_t blocks;
    };
    Step steps[181];
    int32_t count = 0;
    if (!ramp.head) return 1;
    steps[count++] = {Distance(*ramp.head), ramp.head->m_uCells};
    for (const rvcBgxRegion* m = ramp.head; m; m = RampList::next(m)) {
        if (Distance(*m) != steps[count - 1].d) {
            if (count == 181) break;
            steps[count++] = {Distance(*m), 0};
        }
        steps[count - 1].blocks += m->m_uCells;
    }
    if (count < 2) return 1;
    const int32_t e2 = E - (E >> 2);
    auto weak = [&](auto minor) {
        int64_t x = 0, y = 0;
        int32_t k = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (minor(steps[i].d)) {
                x += steps[i].blocks;
                ++k;
            } else {
                y += steps[i].blocks;
            }
        }
        // With 5 blocks against 41 the part is weak, since 41 > 40 and 5 < 8. With 8 against 100
        // it passes if spread over two distances, but not if all at one, since 100 > 48. An empty
        // part is weak too.
        return (y > 8 * x && x < 8) || x == 1 || (k == 1 && y > 6 * x);
    };
    if (weak([V](int32_t d) { return d > V; }) || weak([e2](int32_t d) { return d < e2; })) return 1;
    return 0;
}

// Labels members first and judges the ramp afterwards. Position p runs from 0 at the background
// end to 256 at the foreground end, and resid is the distance from the line. For dir (80, 0, 0)
// and v (40, 12, 0), p is 128 and resid 12, so the member becomes a blend.
void rvcCBackgroundExtraction::ConfirmRamp(const RampList& ramp, const uint8_t bg_end[3], const uint8_t fg_end[3]) {
    const uint16_t* sq16 = m_pSqrt16.get();
    int64_t dir[3];
    for (int k = 0; k < 3; ++k) dir[k] = fg_end[k] - bg_end[k];
    int64_t L = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
    if (L == 0) L = 1;
    const int64_t a = (L + 15) >> 4;
    std::vector<int32_t> pos, dist;
    pos.reserve(200);
    dist.reserve(200);
    int32_t neg = 0, members = 0;
    for (rvcBgxRegion* m = ramp.head; m; m = RampList::next(m)) {
        int64_t v[3], vv = 0, dot = 0;
        for (int k = 0; k < 3; ++k) {
            v[k] = m->m_u8Rgb[k] - bg_end[k];
            vv += v[k] * v[k];
            dot += v[k] * dir[k];
        }
        const int64_t h = (dot + 2) >> 2;
        const int64_t perp = (h * h + a / 2) / a;
        const int64_t p = (256 * dot + L / 2) / L;
        const int32_t resid = perp < vv ? sq16[vv - perp] : 0;
        if (p < 0) ++neg;
        if (p >= 16 && p <= 239 && resid < 28) m->m_iLabel = kLabelBlend;
        pos.push_back(static_cast<int32_t>(p));
        dist.push_back(Distance(*m));
        ++members;
    }
    // Correlation is consulted only when fewer than an eighth of the members lie behind the
    // background end, and the bar drops from 650 to 550 when none do.
    if (members > 8 * neg) {
        const int32_t r = RampCorrelation(pos.data(), dist.data(), members);
        if (r > 650 || (neg == 0 && r > 550)) return;
    }
    // Reached when the ramp isn't confirmed. The members were flat on entry, so this undoes the
    // labels given above.
    for (rvcBgxRegion* m = ramp.head; m; m = RampList::next(m)) m->m_iLabel = kLabelFlat;
}

// Squared correlation of position and hue distance in thousandths. Positions 64, 128, 192 at
// distances 10, 20, 30 give vd 600, vp 24576 and slope 6.4, hence 1000. No variation in either
// gives 0.
int32_t rvcCBackgroundExtraction::RampCorrelation(const int32_t* pos, const int32_t* dist, int32_t n) {
    int64_t sp = 0, sd = 0, spp = 0, sdd = 0, spd = 0;
    for (int32_t i = 0; i < n; ++i) {
        sp += pos[i];
        sd += dist[i];
        spp += int64_t{pos[i]} * pos[i];
        sdd += int64_t{dist[i]} * dist[i];
        spd += int64_t{pos[i]} * dist[i];
    }
    const int64_t vd = n * sdd - sd * sd, vp = n * spp - sp * sp;
    if (vd <= 0 || vp <= 0) return 0;
    const float slope = static_cast<float>(n * spd - sp * sd) / static_cast<float>(vd);
    const uint32_t r = static_cast<uint32_t>(
        static_cast<int32_t>(slope * slope * static_cast<float>(vd) / static_cast<float>(vp) * 1000.0f + 0.5f));
    // A slope that doesn't rise sets the top bit, which makes the result negative, so it fails the
    // caller's thresholds however strong the correlation is.
    return static_cast<int32_t>(slope <= 0 ? r + 0x80000000u : r);
}

}  // namespace ns_vpp
