// The seed of the key colour: the region that carries the remembered key
// colour in a frame, the green-to-blue screen of a sample, and the key-screen
// test of a background region.
#include "vpp/bgx/background_extraction.h"

#include <algorithm>
#include <cstdlib>

namespace ns_vpp {

using namespace bgx;

// The bound of 23 is inclusive and lies just above the highest chroma floor PickKeyRegion can set,
// 22.
int32_t rvcCBackgroundExtraction::IsSaturatedColour(const uint8_t rgb[3]) const {
    return Chroma(m_pSqrt16.get(), rgb[0], rgb[1], rgb[2]) >= 23 ? 1 : 0;
}

// Finds the largest untextured region with a hue of 120..240 and enough colour. Type 5 is
// stricter: on a 45 x 80 grid it needs 900 cells, other types 22. Returns kNoRegion when the
// largest candidate is too small.
uint16_t rvcCBackgroundExtraction::FindKeyScreenRegion(int32_t type) const {
    const uint32_t min_cells =
        type == 5 ? static_cast<uint32_t>(m_iBlkRows * m_iBlkCols) >> 2 : static_cast<uint32_t>(m_iBlkRows >> 1);
    const int32_t min_chroma = type == 5 ? 30 : 17;
    const rvcBgxRegion* best = nullptr;
    for (const auto& g : m_regions) {
        if (g->m_iLabel == kLabelTextured || g->m_i16Sat <= 100 || g->m_i16Chroma < min_chroma || g->m_i16Hue < 120 ||
            g->m_i16Hue > 240)
            continue;
        // On equal size the earlier region stays.
        if (!best || g->m_uCells > best->m_uCells) best = g.get();
    }
    return best && best->m_uCells >= min_cells ? static_cast<uint16_t>(best->m_uIndex) : kNoRegion;
}

// Searches the regions for one resembling sample x in hue, lightness and chroma. best and
// best_cells carry over between calls, so a later sample must find a larger region to replace the
// choice. m_iKeyChromaFloor must be set beforehand.
void rvcCBackgroundExtraction::MatchKeyRegions(uint16_t& best, uint32_t& best_cells, const uint8_t x[3],
                                               MatchVariant variant) const {
    const int32_t h = rvcBgxHue(x[0], x[1], x[2]);
    const int32_t I = (x[0] + x[1] + x[2] + 1) / 3;
    const int32_t F = Chroma(m_pSqrt16.get(), x[0], x[1], x[2]);
    const int32_t mn = std::min({x[0], x[1], x[2]}), mx = std::max({x[0], x[1], x[2]});
    const int32_t t0 = I - mn, u0 = I - mx + 255;
    // t0 and u0 are the lightness at which the sample, shifted evenly, would reach 0 or 255 in a
    // channel; the range is then widened by up to 32. For (40, 180, 60), I = 93, t0 = 53 and u0 =
    // 168, giving 40..190.
    const int32_t lo = t0 - std::min((t0 + 2) >> 2, 32), hi = u0 + std::min((257 - u0) >> 2, 32);
    const HueSector s = rvcBgxHueSector(h);
    // Near a sector border the same-sector test would reject close hues, so a smaller hue distance
    // is used there instead.
    const bool edge = std::abs(h - s.high) < 3 || std::abs(h - s.low) < 3;
    uint32_t total = 0;
    for (const auto& r : m_regions) {
        if (r->m_iLabel == kLabelTextured) continue;
        // kMatchOther takes only regions that were not background before; the other two variants
        // take only those that were.
        if ((variant == kMatchOther) != (r->m_bPrevBg == 0)) continue;
        const int32_t e = HueDistance(h, r->m_i16Hue);
        const HueSector sr = rvcBgxHueSector(r->m_i16Hue);
        const bool same = sr.index == s.index;
        bool hue_ok;
        // An index difference of 5 joins the first and last sector across the hue wrap.
        if (variant == kMatchWide)
            hue_ok = e < 5 || (e <= 60 && same && !edge) || (e <= 25 && edge) ||
                     (e <= 30 && (std::abs(sr.index - s.index) == 1 || std::abs(sr.index - s.index) == 5));
        else
            hue_ok = e < 5 || (e <= 40 && same && !edge) || (e <= 15 && edge);
        const bool light_ok = std::abs(r->m_i16Light - I) < 5 || (r->m_i16Light >= lo && r->m_i16Light <= hi);
        // For F = 40 a region must exceed chroma 30, or 20 in the wide variant.
        const int32_t floor2 = variant == kMatchWide ? (F + 1) >> 1 : (3 * F + 2) >> 2;
        const bool chroma_ok = (std::abs(r->m_i16Chroma - F) < 3 && r->m_i16Chroma > 16) ||
                               (r->m_i16Chroma > m_iKeyChromaFloor && r->m_i16Chroma > floor2);
        if (!hue_ok || !light_ok || !chroma_ok) continue;
        total += r->m_uCells;
        if (r->m_uCells > best_cells) {
            best_cells = r->m_uCells;
            best = static_cast<uint16_t>(r->m_uIndex);
        }
    }
    // The total covers all matching regions, so a screen split into pieces can pass: with 45 rows,
    // pieces of 20, 15 and 10 cells suffice. Below that, best is cleared, even if an earlier
    // sample set it.
    if (total < static_cast<uint32_t>(m_iBlkRows)) best = kNoRegion;
}

// Tries three sample colours in stages: former background, then other regions, then former
// background with wider limits. It also updates m_iKeyChromaFloor and may replace m_u8CurRefRgb.
uint16_t rvcCBackgroundExtraction::PickKeyRegion() {
    const uint16_t* sq16 = m_pSqrt16.get();
    const int32_t slow_chroma = Chroma(sq16, m_u8SlowBgRgb[0], m_u8SlowBgRgb[1], m_u8SlowBgRgb[2]);
    // Must be set before matching, which reads it. A slow chroma of 30 gives 22, one of 12 gives
    // 16.
    m_iKeyChromaFloor = std::clamp(slow_chroma - 3, 16, 22);
    const int32_t cur_hue = rvcBgxHue(m_u8CurRefRgb[0], m_u8CurRefRgb[1], m_u8CurRefRgb[2]);
    const int32_t slow_hue = rvcBgxHue(m_u8SlowBgRgb[0], m_u8SlowBgRgb[1], m_u8SlowBgRgb[2]);
    const int32_t ana_hue = rvcBgxHue(m_u8BgRgb[0], m_u8BgRgb[1], m_u8BgRgb[2]);
    const int32_t cur_chroma = Chroma(sq16, m_u8CurRefRgb[0], m_u8CurRefRgb[1], m_u8CurRefRgb[2]);
    // A current reference that is too grey or far in hue from either other sample gives way to the
    // slow colour.
    if (!rvcBgxHueSectorsAdjacent(cur_hue, ana_hue) || !rvcBgxHueSectorsAdjacent(cur_hue, slow_hue) ||
        cur_chroma <= m_iKeyChromaFloor)
        std::copy(m_u8SlowBgRgb, m_u8SlowBgRgb + 3, m_u8CurRefRgb);
    uint16_t best = kNoRegion;
    // Starting at 4 means a region needs at least 5 cells.
    uint32_t best_cells = 4;
    for (const uint8_t* x : {m_u8BgRgb, m_u8SlowBgRgb, m_u8CurRefRgb})
        MatchKeyRegions(best, best_cells, x, kMatchPrevBg);
    if (best != kNoRegion) return best;
    best_cells = 4;
    for (const uint8_t* x : {m_u8CurRefRgb, m_u8SlowBgRgb, m_u8BgRgb})
        MatchKeyRegions(best, best_cells, x, kMatchOther);
    if (best != kNoRegion) return best;
    best_cells = 4;
    for (const uint8_t* x : {m_u8CurRefRgb, m_u8SlowBgRgb, m_u8BgRgb}) {
        MatchKeyRegions(best, best_cells, x, kMatchWide);
        // Unlike the stages above, the first sample that finds a region ends the search, so the
        // order matters.
        if (best != kNoRegion) break;
    }
    return best;
}

// Chroma below 12 or above 35 decides at once. In between, S is grown over similar flat neighbours
// and the group's mean colour and hue spread decide. S must have at least one cell, since the mean
// divides by the cell count.
int32_t rvcCBackgroundExtraction::IsKeyScreen(rvcBgxRegion& S) {
    const int32_t c = S.m_i16Chroma;
    if (c < 12) return 0;
    if (c > 35) return 1;
    const int32_t L = (S.m_u8Rgb[0] + S.m_u8Rgb[1] + S.m_u8Rgb[2] + 1) / 3;
    const int32_t mn = std::min({S.m_u8Rgb[0], S.m_u8Rgb[1], S.m_u8Rgb[2]}),
                  mx = std::max({S.m_u8Rgb[0], S.m_u8Rgb[1], S.m_u8Rgb[2]});
    const int32_t a = L - mn, lo = a - std::min(32, (a + 2) >> 2);
    const int32_t b = L - mx + 255, hi = b + std::min(32, (257 - b) >> 2);
    std::vector<rvcBgxRegion*> set{&S};
    // m_bUndecided serves as the visited mark, so no region joins twice; regions already carrying
    // it are passed over.
    S.m_bUndecided = 1;
    int64_t sum[3] = {0, 0, 0}, cells = 0;
    int32_t hmin = 360, hmax = 0;
    // The set grows during the loop, so it is walked by index; push_back may move the storage and
    // would invalidate iterators.
    for (size_t i = 0; i < set.size(); ++i) {
        rvcBgxRegion& m = *set[i];
        for (int ch = 0; ch < 3; ++ch) sum[ch] += m.Sum(ch);
        cells += m.m_uCells;
        hmin = std::min<int32_t>(hmin, m.m_i16Hue);
        hmax = std::max<int32_t>(hmax, m.m_i16Hue);
        for (rvcBgxRegion* p : m.m_neighbours) {
            if (p->m_iLabel != kLabelFlat || p->m_bThin || p->m_bUndecided) continue;
            // The second test compares with the seed, so a chain of small steps cannot drift far
            // from S.
            if (Diff(p->m_u8Rgb, m.m_u8Rgb).c2 >= 100 || Diff(p->m_u8Rgb, S.m_u8Rgb).c2 >= 243) continue;
            if (std::abs(p->m_i16Light - m.m_i16Light) >= 32 || !(lo < p->m_i16Light && p->m_i16Light < hi)) continue;
            p->m_bUndecided = 1;
            set.push_back(p);
        }
    }
    uint8_t mean[3];
    for (int ch = 0; ch < 3; ++ch) mean[ch] = static_cast<uint8_t>((sum[ch] + cells / 2) / cells);
    const int32_t D = rvcBgxHue(mean[0], mean[1], mean[2]);
    int32_t answer = 0;
    if (D != 360) {
        const int32_t J = Chroma(m_pSqrt16.get(), mean[0], mean[1], mean[2]);
        const int32_t N = Saturation(mean, D);
        int32_t O = 0;
        for (rvcBgxRegion* m : set) O = std::max(O, MaxHueDeviation(m->m_spans, D));
        int32_t P = std::abs(hmax - hmin);
        // Hues 350 and 10 differ by 340, which folds to 20.
        if (P > 180) P = 360 - P;
        // Weak colour needs support: a mean chroma of 18 passes only with saturation of at least
        // 101.
        answer = (P <= 64 && O <= 49 && (J >= 20 || (J >= 17 && N >= 101))) ? 1 : 0;
    }
    // A mark left behind would keep the region out of later searches.
    for (rvcBgxRegion* m : set) m->m_bUndecided = 0;
    return answer;
}

}  // namespace ns_vpp
