// The hue band of the key colour: how far the band of key hues may reach on
// each side without taking in the person's hues. Hue histograms of the
// frame's blocks by class move last frame's band edges outward over hues
// only background occupies and inward to the nearest foreground hue; an
// outer (fringe) edge per side lies at the first valley beyond the band.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

// The C++ remainder keeps the sign of the dividend, so a negative angle needs 360 added: -10
// becomes 350, and 725 becomes 5. The searches below let their counters run under 0 or past 359
// and pass them through here before indexing a histogram.
int32_t Wrap(int32_t i) {
    i %= 360;
    return i < 0 ? i + 360 : i;
}

// The four hue sectors of the band search; the wrap sector 321..20 counts
// as 60 wide.
struct Sector {
    int32_t lo, hi, width;
};
// Hues 321..359 and 0..20 match no table row and reach the last return, the one sector whose lo is
// greater than its hi. Arithmetic on its bounds can cross 0, so callers have to wrap the result.
Sector FourSector(int32_t h) {
    h = Wrap(h);
    static const Sector kSectors[4] = {{21, 90, 70}, {91, 120, 30}, {121, 240, 120}, {241, 320, 80}};
    for (const Sector& s : kSectors)
        if (h >= s.lo && h <= s.hi) return s;
    return {321, 20, 60};
}

// From c, examines up to n bins in direction dir; the first for which
// pred holds, else the last examined.
template <class Pred>
int32_t MoveTo(int32_t c, int32_t dir, int32_t n, Pred pred) {
    // Counting starts at 1, so bin c itself is not tested; the callers test it before they move.
    for (int32_t k = 1; k <= n; ++k)
        if (pred(Wrap(c + dir * k))) return Wrap(c + dir * k);
    // A failed search returns the bin n steps away, which a caller cannot tell from a hit on the
    // last bin. With n of 0 or less, c comes back unchanged.
    return n > 0 ? Wrap(c + dir * n) : c;
}

}  // namespace

// Adds to counters that EstimateHueBand must have zeroed first. The array floor is indexed by
// lightness half, 0 for light at or above m_iPureBgLight and 1 below it, whereas hd is indexed by
// the side of the key hue.
void rvcCBackgroundExtraction::CollectHueHistograms(const int32_t floor[2], const int32_t hd[2]) {
    const uint16_t* sq16 = m_pSqrt16.get();
    const uint8_t* key = m_u8AvrPureBgRgb;
    const int32_t n = m_iPureBgLight, H = m_iKeyHue;
    // 0xffff stays in place when no block lowers the cap, so it stands for no limit found on that
    // half.
    m_iLightAxisCap[0] = m_iLightAxisCap[1] = 0xffff;
    struct Offset {
        int32_t f, s;
    };
    // For one block, f is the table entry for the squared RGB distance to the pure background
    // colour and s is the signed sum of the three differences, positive when the block is
    // brighter.
    auto offset = [&](const rvcBgxBlock& x) {
        const int32_t d0 = x.m_u8Rgb[0] - key[0], d1 = x.m_u8Rgb[1] - key[1], d2 = x.m_u8Rgb[2] - key[2];
        return Offset{sq16[d0 * d0 + d1 * d1 + d2 * d2], d0 + d1 + d2};
    };
    auto region_chroma = [&](const rvcBgxBlock& x) { return m_regions[x.m_u16Region]->m_i16Chroma; };
    // A grey block (hue 360) has no bin: the histograms cover hues 0..359.
    auto count = [](uint16_t* hist, int32_t hue) {
        if (hue >= 0 && hue < 360) ++hist[hue];
    };
    for (const rvcBgxBlock* x : m_fgBlocks[0]) {
        if (region_chroma(*x) <= floor[0]) continue;
        const Offset o = offset(*x);
        // Passes unless s exceeds about 1.72 times f, that is, unless the block differs from the
        // background mostly by being brighter. Such a block says little about hue, so it stays out
        // of the histogram and may lower the light cap instead.
        if (441 * o.f >= 256 * o.s)
            count(m_pHueHistFgLike, x->m_i16Hue);
        else if (x->m_u8Light > (m_iBgDarkBound + 2 * m_iBgLightBound) / 3 + 16)
            m_iLightAxisCap[0] = std::min(m_iLightAxisCap[0], o.f);
    }
    for (const rvcBgxBlock* x : m_fgBlocks[1]) {
        if (region_chroma(*x) <= floor[1]) continue;
        const Offset o = offset(*x);
        // The mirror of the light half: a block that is mostly darker fails here, and with bounds
        // 100 and 130 it lowers the dark cap only if its light is under 94.
        if (441 * o.f >= -256 * o.s)
            count(m_pHueHistFgLike, x->m_i16Hue);
        else if (x->m_u8Light < (m_iBgLightBound + 2 * m_iBgDarkBound) / 3 - 16)
            m_iLightAxisCap[1] = std::min(m_iLightAxisCap[1], o.f);
    }
    std::memcpy(m_pHueHistBg, m_u16HueHist, 360 * sizeof(uint16_t));
    for (const rvcBgxBlock* x : m_undecidedBlocks) {
        // The undecided list is not split by half as m_fgBlocks is, so each block picks its chroma
        // floor by its own light.
        const int32_t half = x->m_u8Light < n ? 1 : 0;
        if (region_chroma(*x) <= floor[half]) continue;
        const Offset o = offset(*x);
        // The absolute value rejects offsets along the grey direction both ways, brighter and
        // darker.
        if (441 * o.f >= 256 * std::abs(o.s)) count(m_pHueHistUndecided, x->m_i16Hue);
    }
    const int32_t stride = m_workPic.stride[0];
    // Row and column of the four corners and the centre of a 16 x 16 block. Excluded blocks are
    // sampled pixel by pixel here, not through their mean colour.
    static const int32_t kAt[5][2] = {{0, 0}, {15, 0}, {0, 15}, {15, 15}, {8, 8}};
    for (const rvcBgxBlock* x : m_excludedBlocks) {
        if (!x->m_pSrcR) continue;
        for (const auto& at : kAt) {
            const int64_t o = int64_t{at[0]} * stride + at[1];
            const int32_t R = x->m_pSrcR[o], G = x->m_pSrcG[o], B = x->m_pSrcB[o];
            const int32_t hue = rvcBgxHue(R, G, B);
            const int32_t C = Chroma(sq16, R, G, B), l = (R + G + B + 1) / 3;
            const int32_t half = l < n ? 1 : 0;
            // A sample counts only if it is coloured enough for its half and lies beyond the near
            // half-width on its own side of the key hue, so the key's own hues do not fill this
            // histogram.
            if (C > floor[half] && HueDistance(hue, H) > hd[HueSide(hue, H)]) count(m_pHueHistTextured, hue);
        }
    }
}

// The order of steps matters: histograms first, then provisional band edges in the members, the
// outer limits, the edge moves, the final band and last the fringes. Several helpers read
// m_iBandUpper and m_iBandLower, which hold different values before and after the edge moves.
void rvcCBackgroundExtraction::EstimateHueBand(int32_t* fringe_lower, int32_t* fringe_upper, int32_t* band_lower,
                                               int32_t* band_upper) {
    const int32_t H = m_iKeyHue;
    int32_t floor[2], hd[2];
    for (int s = 0; s < 2; ++s) {
        floor[s] = std::max(12, m_iBgChromaCut[s]);
        hd[s] = m_iNearHalfWidth[0][s] - 5;
    }
    // These may fall below 0 or above 359; the helpers wrap them.
    const int32_t u0 = H + hd[0], l0 = H - hd[1];
    std::fill_n(m_pHueHistFgLike, 360, uint16_t{0});
    std::fill_n(m_pHueHistBg, 360, uint16_t{0});
    std::fill_n(m_pHueHistUndecided, 360, uint16_t{0});
    std::fill_n(m_pHueHistAll, 360, uint16_t{0});
    std::fill_n(m_pHueHistTextured, 360, uint16_t{0});
    CollectHueHistograms(floor, hd);
    m_iSectorCells[0] = m_iSectorCells[1] = m_iSectorCells[2] = 0;
    int64_t total = 0;
    for (int32_t i = 0; i < 360; ++i) {
        // The textured histogram is left out of the sum and serves only as a stop in the edge
        // adjustments.
        m_pHueHistAll[i] =
            static_cast<uint16_t>(m_pHueHistAll[i] + m_pHueHistFgLike[i] + m_pHueHistBg[i] + m_pHueHistUndecided[i]);
        total += m_pHueHistAll[i];
        m_iSectorCells[i / 120] += m_pHueHistBg[i];
    }
    // FindUpperHueEdge and FindLowerHueEdge start their searches from these members, so they must
    // be set before FindHueBandEdges runs.
    m_iBandUpper = u0;
    m_iBandLower = l0;
    // Integer division gives 0 when fewer than 360 entries were counted; the thresholds built on
    // avg have their own minimums or react to the zero.
    const int32_t avg = static_cast<int32_t>(total / 360);
    const int32_t h = std::max(1, m_iCountedBlocks / 360);
    int32_t fu, fl;
    FindHueBandEdges(avg, &fu, &fl);
    const int32_t vw = ValleyWidth(m_pHueHistAll, Wrap(u0), h);
    int32_t m = fu;
    // With a green key and a valley 36 to 64 wide, the outer limit moves up to 30 further but not
    // past 260: 200 becomes 230, and 240 becomes 260.
    if (vw > 35 && vw < 65 && IsGreenKey()) m = std::min(260, fu + 30);
    int32_t edge[2] = {u0, l0};  // upper, lower
    const int32_t s = m_iBgHue;
    ExtendUpperEdge(s, edge, h);
    AdjustUpperEdge(m, edge, h, IsGreenKey() != 0);
    ExtendLowerEdge(s, edge, h);
    AdjustLowerEdge(fl, edge, h);
    // Each side is held to at most 60 from the key hue: key 120 with an edge at 200 gives 180. The
    // fringe searches below start from these final values.
    m_iBandUpper = Wrap(H + std::min(60, HueDistance(edge[0], H)));
    m_iBandLower = Wrap(H - std::min(60, HueDistance(H, edge[1])));
    const bool green = IsGreenKey() != 0;
    m_iFringeUpper = FindUpperFringe(m, avg, green);
    m_iFringeLower = FindLowerFringe(fl, avg, green);
    *fringe_lower = m_iFringeLower;
    *fringe_upper = m_iFringeUpper;
    *band_lower = m_iBandLower;
    *band_upper = m_iBandUpper;
}

// Picks, for each side, the background region of more than 4 cells whose hue is farthest from the
// key. Starting at -1 lets a region at distance 0 qualify; a side without one passes null, and the
// edge search then falls back to m_iBgHue.
void rvcCBackgroundExtraction::FindHueBandEdges(int32_t avg, int32_t* fu, int32_t* fl) {
    const int32_t H = m_iKeyHue;
    const rvcBgxRegion* far[2] = {nullptr, nullptr};
    int32_t far_d[2] = {-1, -1};
    for (const auto& q : m_regions) {
        if (q->m_iLabel != kLabelBackground || q->m_uCells <= 4) continue;
        const int32_t side = HueSide(q->m_i16Hue, H), d = HueDistance(q->m_i16Hue, H);
        if (d > far_d[side]) {
            far_d[side] = d;
            far[side] = q.get();
        }
    }
    *fu = FindUpperHueEdge(far[0], avg);
    *fl = FindLowerHueEdge(far[1], avg);
}

int32_t rvcCBackgroundExtraction::FindUpperHueEdge(const rvcBgxRegion* r, int32_t avg) {
    const bool green = IsGreenKey() != 0;
    const int32_t base = r ? r->m_i16Hue : m_iBgHue;
    const int32_t c = base > 354 ? base + 5 - 360 : base + 5;
    const Sector sec = FourSector(c);
    int32_t hi = sec.hi;
    const int32_t wn = FourSector(hi + 1).width;
    // Near the top of its sector the limit takes in a third of the next one, and just past a
    // boundary two thirds of the width are taken off, so the limit does not jump. Hue 117 gives
    // 120 + 40 = 160, and hue 122 gives 240 - 80 = 160.
    if (HueDistance(c, hi) < 6) hi += (wn + 1) / 3;
    if (HueDistance(c, sec.lo) < 6) {
        hi -= (2 * sec.width + 1) / 3;
        if (hi < 0) hi += 360;
    }
    if (green) hi = std::min(hi, 260);
    const int32_t t = Wrap(m_iBandUpper + 10);
    int32_t w;
    // A gap of 180 or more means that 0 lies between the two hues. The larger one then comes first
    // going upward, and hi is lifted by 360 so that the walk stays monotonic.
    if (std::abs(hi - 1 - t) >= 180) {
        w = std::max(t, hi - 1);
        hi += 360;
    } else {
        w = std::min(t, hi - 1);
    }
    const int32_t thr = std::max(8, 2 * avg);
    while (m_pHueHistAll[Wrap(w)] < thr && w < hi) ++w;
    // A green key takes the whole sector limit when the walk met a populated bin 30 or more short
    // of it; otherwise the stopping bin is the edge.
    return Wrap(hi - w >= 30 && green ? hi : w);
}

int32_t rvcCBackgroundExtraction::FindLowerHueEdge(const rvcBgxRegion* r, int32_t avg) {
    const bool green = IsGreenKey() != 0;
    const int32_t base = m_iBgHue;
    int32_t c = (r ? r->m_i16Hue : base) - 5;
    if (c < 0) c += 360;
    const Sector sec = FourSector(c);
    int32_t lo = sec.lo;
    const int32_t wp = FourSector(lo - 1).width;
    // The same smoothing downward: hue 93 gives 91 - 23 = 68, and hue 88 gives 21 + 47 = 68.
    if (HueDistance(c, lo) < 6) lo -= (wp + 1) / 3;
    if (HueDistance(c, sec.hi) < 6) lo += (2 * sec.width + 1) / 3;
    // The limit lies at most 120 below m_iBgHue, even when the region that chose the sector is
    // farther away.
    int32_t bp = base - std::min(120, HueDistance(lo, base));
    if (bp < 0) bp += 360;
    const int32_t t = Wrap(m_iBandLower - 10);
    const int32_t w = bp + 1;
    int32_t start;
    if (std::abs(w - t) >= 180) {
        bp -= 360;
        start = std::min(w, t);
    } else {
        start = std::max(w, t);
    }
    const int32_t thr = std::max(8, 2 * avg);
    while (m_pHueHistAll[Wrap(start)] < thr && start > bp) --start;
    return Wrap(start - bp >= 30 && green ? bp : start);
}

// Measures upward from the start in two walks: up to ten bins while background is present, or
// within the first five while foreground is sparse, then up to 60 bins of at most min(a, 4)
// entries. The result is the hue distance covered.
int32_t rvcCBackgroundExtraction::ValleyWidth(const uint16_t* hist, int32_t from, int32_t a) const {
    int32_t i = Wrap(from);
    const int32_t i5 = from > 354 ? from + 5 - 360 : from + 5;
    const int32_t i10 = from > 349 ? from + 10 - 360 : from + 10;
    while (i < i10 && (m_pHueHistBg[Wrap(i)] > 0 || (i < i5 && m_pHueHistFgLike[Wrap(i)] < 2))) ++i;
    for (int32_t k = 0; k < 60 && hist[Wrap(i)] <= std::min(a, 4); ++k) ++i;
    return HueDistance(Wrap(i), Wrap(from));
}

// Moves the edge inward or leaves it. It looks between the edge and the outermost strong
// background bin for gaps of at least four nearly empty bins and takes the inner end of the
// innermost gap. With bins 130 to 139 empty and an edge of 140, the result is 130.
void rvcCBackgroundExtraction::ExtendUpperEdge(int32_t s, int32_t edge[2], int32_t a) {
    int32_t u = Wrap(edge[0]);
    if (s - u > 180) u += 360;
    int32_t c = s;
    for (int32_t i = s; i <= u; ++i)
        if (m_pHueHistBg[Wrap(i)] > std::max(2, 2 * a)) c = i;
    int32_t run = 0, longest = 0, kept = 0;
    bool four = false;
    for (int32_t i = u - 1; i >= c; --i) {
        if (m_pHueHistBg[Wrap(i)] <= 1) {
            ++run;
            if (run > longest || run >= 4) {
                longest = std::max(longest, run);
                kept = i - 1;
                if (run >= 4) four = true;
            }
        } else {
            run = 0;
        }
    }
    int32_t e;
    if (four) {
        e = kept + 1;
    } else {
        // Without such a gap only the last five bins up to the edge are checked, and the edge
        // stops one short of the first with strong foreground.
        const int32_t lim = std::max(u - 5, s + 5);
        e = u;
        for (int32_t j = lim + 1; j <= u; ++j)
            if (m_pHueHistFgLike[Wrap(j)] > std::max(4, a)) {
                e = j - 1;
                break;
            }
    }
    edge[0] = Wrap(e);
}

// Mirrors ExtendUpperEdge. Here u may go negative so that the walk up to s does not break at 0,
// and the break in the first loop keeps the outermost strong bin, as the missing break does on the
// upper side.
void rvcCBackgroundExtraction::ExtendLowerEdge(int32_t s, int32_t edge[2], int32_t a) {
    int32_t u = edge[1] % 360;
    if (u < 0) u += 360;
    if (u - s > 180) u -= 360;
    int32_t c = s;
    for (int32_t i = u; i <= s; ++i)
        if (m_pHueHistBg[Wrap(i)] > std::max(2, 2 * a)) {
            c = i;
            break;
        }
    int32_t run = 0, longest = 0, kept = 0;
    bool four = false;
    for (int32_t i = u + 1; i <= c; ++i) {
        if (m_pHueHistBg[Wrap(i)] <= 1) {
            ++run;
            if (run > longest || run >= 4) {
                longest = std::max(longest, run);
                kept = i + 1;
                if (run >= 4) four = true;
            }
        } else {
            run = 0;
        }
    }
    int32_t e;
    if (four) {
        e = kept - 1;
    } else {
        const int32_t lim = std::min(u + 5, m_iKeyHue - 5);
        e = u;
        for (int32_t j = lim - 1; j >= u; --j)
            if (m_pHueHistFgLike[Wrap(j)] > std::max(4, a)) {
                e = j + 1;
                break;
            }
    }
    edge[1] = Wrap(e);
}

// Moves the edge outward by an amount that depends on the valley beyond it: a third of the width,
// at most 15, for wide valleys (20 gives 7), and at most 5 for narrower ones. The move stops at
// the first bin with enough foreground or, in the last branch, textured samples.
void rvcCBackgroundExtraction::AdjustUpperEdge(int32_t m, int32_t edge[2], int32_t a, bool green) {
    int32_t c = Wrap(edge[0]);
    const int32_t v = ValleyWidth(m_pHueHistAll, c, a);
    const bool near = HueDistance(m, c) < 10;
    const int32_t t4 = std::min(a, 4);
    if (v >= 15 && (!near || green)) {
        if (m_pHueHistFgLike[c] < t4)
            c = MoveTo(c, 1, std::min(15, (v + 2) / 3), [&](int32_t i) { return m_pHueHistFgLike[i] >= t4; });
        edge[0] = c;
    } else if (v >= 10 && v < 15 && (!near || green)) {
        if (m_pHueHistFgLike[c] < t4) c = MoveTo(c, 1, 5, [&](int32_t i) { return m_pHueHistFgLike[i] >= t4; });
        edge[0] = c;
    } else if (v < 10 && !near && green) {
        if (m_pHueHistFgLike[c] <= 4) c = MoveTo(c, 1, 5, [&](int32_t i) { return m_pHueHistFgLike[i] > 4; });
        edge[0] = c;
    } else if (!near) {
        if (m_pHueHistTextured[c] <= 4) c = MoveTo(c, 1, 5, [&](int32_t i) { return m_pHueHistTextured[i] > 4; });
        edge[0] = c;
    }
    // The limit m applies only when both hues lie on the same side of 0; otherwise the plain
    // minimum would pick the wrong one.
    if (std::abs(c - m) < 180) edge[0] = std::min(c, m);
}

void rvcCBackgroundExtraction::AdjustLowerEdge(int32_t fl, int32_t edge[2], int32_t a) {
    int32_t c = Wrap(edge[1]);
    int32_t i = c;
    const int32_t c10 = Wrap(c - 10), c5 = Wrap(c - 5);
    while (i > c10 && (m_pHueHistBg[Wrap(i)] > 0 || i > c5)) --i;
    // This valley tolerates bins below max(a, 4), a looser test than the min(a, 4) in ValleyWidth.
    for (int32_t k = 0; k < 60 && m_pHueHistAll[Wrap(i)] < std::max(a, 4); ++k) --i;
    const int32_t v = HueDistance(Wrap(i), c);
    const int32_t t4 = std::max(a, 4), m4 = std::min(a, 4);
    if (v >= 15) {
        if (m_pHueHistFgLike[c] < t4)
            c = MoveTo(c, -1, std::min(15, (v + 2) / 3), [&](int32_t x) { return m_pHueHistFgLike[x] >= t4; });
    } else if (v >= 10) {
        if (m_pHueHistFgLike[c] < m4) c = MoveTo(c, -1, 5, [&](int32_t x) { return m_pHueHistFgLike[x] >= m4; });
    } else {
        if (m_pHueHistTextured[c] <= 4) c = MoveTo(c, -1, 5, [&](int32_t x) { return m_pHueHistTextured[x] > 4; });
    }
    edge[1] = c;
    if (std::abs(c - fl) < 180) edge[1] = std::max(c, fl);
}

// Slides a window outward from the band while its content stays low, and returns the last bin
// before one with three or more entries. The first window spans two thirds of the distance to the
// limit, so 30 gives 20.
int32_t rvcCBackgroundExtraction::FindUpperFringe(int32_t m, int32_t a, bool green) {
    const int32_t band = m_iBandUpper;
    int32_t x = m;
    const int32_t c = std::max(1, (2 * HueDistance(x, band) + 2) / 3);
    int32_t st;
    if (x - band > 60 && green) {
        st = std::min(x + 5, std::min(std::max(240, band), band + 30));
    } else {
        const int32_t e = band + 5;
        int32_t g;
        if (std::abs(x - e) <= 180) {
            g = std::min(x, e);
        } else {
            g = std::max(e, x);
            x += 360;
        }
        st = std::max(band + 1, g + 1);
    }
    int32_t end = std::min(x + 5, st + c);
    int64_t kept = -1, sum = 0;
    int32_t o = st, r = end, w = end - st;
    while (end < x) {
        const int64_t limit = int64_t{a} * w >= 80 ? int64_t{a} * w / 2 : 40;
        // With an average of 0 this holds at once, so only the first window is searched. Otherwise
        // the slide ends at a populated bin or when the previous window held half the average
        // content, with 40 as the least limit.
        if (m_pHueHistAll[Wrap(st)] >= std::min(2 * a, 6) || sum >= limit) break;
        sum = 0;
        for (int32_t i = st; i < end; ++i) sum += m_pHueHistAll[Wrap(i)];
        // An empty window grows until it meets an entry or the limit, so a long empty valley is
        // taken in whole.
        while (sum == 0 && end < x) {
            sum += m_pHueHistAll[Wrap(end)];
            ++end;
            ++w;
            o = st;
            kept = 0;
            r = end;
        }
        if (end == x) break;
        // A window may exceed the last accepted one by less than max(a, 4); a larger rise marks
        // the far slope and restores the previous end.
        if (kept == -1 || sum < kept + std::max(a, 4)) {
            kept = sum;
            o = st;
        } else {
            end = r;
            break;
        }
        r = end;
        ++st;
        ++end;
    }
    for (int32_t i = o; i <= r; ++i)
        if (m_pHueHistAll[Wrap(i)] >= 3) {
            r = i - 1;
            break;
        }
    return Wrap(r);
}

// Mirrors FindUpperFringe downward. The window excludes end and includes st, hence the sum from
// end + 1, and x drops by 360 when 0 lies between it and the band.
int32_t rvcCBackgroundExtraction::FindLowerFringe(int32_t fl, int32_t a, bool green) {
    const int32_t band = m_iBandLower;
    int32_t x = fl;
    const int32_t c = std::max(1, (2 * HueDistance(x, band) + 2) / 3);
    int32_t st;
    if (band - x > 60 && green) {
        st = std::max(x - 5, std::max(std::min(band, 120), band - 30));
    } else {
        const int32_t e = band - 5;
        int32_t g;
        if (std::abs(x - e) <= 180) {
            g = std::max(x, e);
        } else {
            g = std::min(x, e);
            x -= 360;
        }
        st = std::min(band - 1, g - 1);
    }
    int32_t end = std::max(x - 5, st - c);
    int64_t kept = -1, sum = 0;
    int32_t o = st, r = end, w = st - end;
    while (end > x) {
        const int64_t limit = int64_t{a} * w >= 80 ? int64_t{a} * w / 2 : 40;
        if (m_pHueHistAll[Wrap(st)] >= std::min(2 * a, 6) || sum >= limit) break;
        sum = 0;
        for (int32_t i = end + 1; i <= st; ++i) sum += m_pHueHistAll[Wrap(i)];
        while (sum == 0 && end > x) {
            sum += m_pHueHistAll[Wrap(end)];
            --end;
            ++w;
            o = st;
            kept = 0;
            r = end;
        }
        if (end == x) break;
        if (kept == -1 || sum < kept + std::max(a, 4)) {
            kept = sum;
            o = st;
        } else {
            end = r;
            break;
        }
        r = end;
        --st;
        --end;
    }
    for (int32_t i = o; i >= r; --i)
        if (m_pHueHistAll[Wrap(i)] >= 3) {
            r = i + 1;
            break;
        }
    return Wrap(r);
}

}  // namespace ns_vpp
