// Key region classification: labels every region of a colour-screen frame
// background (the key colour), foreground, ramp or undecided, and measures
// this frame's key colour from the background regions.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

int32_t HueSector3(int32_t h) { return h >= 360 ? 2 : h / 120; }

}  // namespace

void rvcCBackgroundExtraction::SetKeyColourTerms(const uint8_t rgb[3]) {
    const int32_t h = rvcBgxHue(rgb[0], rgb[1], rgb[2]);
    const int32_t mn = std::min({rgb[0], rgb[1], rgb[2]}), mx = std::max({rgb[0], rgb[1], rgb[2]});
    const int32_t l = (rgb[0] + rgb[1] + rgb[2] + 1) / 3;
    m_iBgHue = h;
    m_iBgChroma = Chroma(m_pSqrt16.get(), rgb[0], rgb[1], rgb[2]);
    m_iBgLight = l;
    // The bounds are the lightnesses at which an equal shift of all channels brings the smallest
    // to 0 or the largest to 255: for 20, 200, 50 the lightness is 90 and the bounds are 70 and
    // 145.
    m_iBgDarkBound = l - mn;
    m_iBgLightBound = l - mx + 255;
    m_iBgSat = h == 360 ? 0 : Saturation(rgb, h);
    m_iBgPivot = HuePivot(std::min(h, 359));
}

// Seeding and growth find the first background regions, their average gives the key terms, and the
// regions still undecided are split by lightness, chroma and side. The reference colour is then
// averaged again over the final labels, replacing the one MeasureKeyColour stored.
rvcResult rvcCBackgroundExtraction::ClassifyKeyRegions() {
    // 1. Reset.
    ResetKeyAnalysis();
    m_iBgHue = 0;
    if (m_regions.empty()) {
        m_iRefCount = 0;
        RefSum(0) = RefSum(1) = RefSum(2) = 0;
        m_u8AvrPureBgRgb[0] = m_u8AvrPureBgRgb[1] = m_u8AvrPureBgRgb[2] = 0;
        return 0;
    }
    SeedKeyLabels();
    uint32_t acc[4] = {0, 0, 0, 0};
    std::vector<rvcBgxRegion*> work;
    work.reserve(m_regions.size());
    for (const auto& q : m_regions)
        if (q->m_iLabel == kLabelBackground && q->m_pRoot == q.get()) GrowKeyRegion(*q, acc, work);
    MeasureKeyColour(acc);
    DecideHueLimits();
    DetectColourRamps();
    // 7. The window list (by chroma) and the two lightness tails.
    int32_t w[2];
    for (int k = 0; k < 2; ++k) w[k] = std::min(m_iHueLimit[k], m_iBgHueSpread[k] + 5);
    int32_t min_l = 0, max_l = 255;
    for (int c = 0; c < 3; ++c)
        if (m_pBgDarkest[c]) {
            min_l = m_pBgDarkest[c]->m_i16Light;
            break;
        }
    for (int c = 2; c >= 0; --c)
        if (m_pBgLightest[c]) {
            max_l = m_pBgLightest[c]->m_i16Light;
            break;
        }
    ChromaList window;
    TailList dark, light;
    int32_t count = 0;
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.m_iLabel != kLabelFlat) continue;
        if (HueDistance(r.m_i16Hue, m_iBgHue) > w[HueSide(r.m_i16Hue, m_iBgHue)]) continue;
        ++count;
        window.Insert(&r, ChromaBefore);
        // A region can sit in the window and in a tail at once, so SplitLightnessTails must unlink
        // from the window what it decides.
        if (r.m_i16Light < min_l || r.m_i16Light > max_l)
            (r.m_i16Light > m_iBgLight ? light : dark).Insert(&r, TailBefore);
    }
    SplitLightnessTails(window, dark, light, min_l, max_l);
    if (!window.empty()) {
        const rvcResult c = SplitByChroma(window, count);
        // A failure returns before the reference sums and the key history are updated.
        if (ns_util::rvcFailed(c)) return c;
    }
    const rvcResult c = ReclassifyBySide();
    if (ns_util::rvcFailed(c)) return c;
    // 11. The mark bytes, one per region.
    std::memset(m_pBlkMap1.get(), 0, m_regions.size());
    // 12. This frame's reference colour from the background regions.
    int64_t sum[4] = {0, 0, 0, 0};
    for (const auto& q : m_regions) {
        if (q->m_iLabel != kLabelBackground) continue;
        for (int ch = 0; ch < 3; ++ch) sum[ch] += q->Sum(ch);
        sum[3] += q->m_uCells;
    }
    m_iRefCount = static_cast<int32_t>(sum[3]);
    for (int ch = 0; ch < 3; ++ch) RefSum(ch) = static_cast<int32_t>(sum[ch]);
    const uint32_t n = sum[3] ? static_cast<uint32_t>(sum[3]) : 1u;
    for (int ch = 0; ch < 3; ++ch)
        m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((static_cast<uint32_t>(sum[ch]) + n / 2) / n);
    UpdateKeyHistory();
    return 0;
}

// Compares each region not labelled textured with region m_u16BgRegion, which must be a valid
// index. Close matches become background, clear misfits foreground, and the rest stay undecided
// for growth and the later splits. Background is tested first and wins where both would hold.
void rvcCBackgroundExtraction::SeedKeyLabels() {
    rvcBgxRegion& K = *m_regions[m_u16BgRegion];
    const int32_t hk = K.m_i16Hue, ck = K.m_i16Chroma, lk = K.m_i16Light, tk = K.m_i16HueTol;
    const int32_t kmin = std::min({K.m_u8Rgb[0], K.m_u8Rgb[1], K.m_u8Rgb[2]}),
                  kmax = std::max({K.m_u8Rgb[0], K.m_u8Rgb[1], K.m_u8Rgb[2]});
    const int32_t low_l = std::min(lk, lk - kmin + 9), high_l = std::max(lk, lk - kmax + 246);
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.m_iLabel == kLabelTextured) continue;
        const int32_t H = r.m_i16Hue, L = r.m_i16Light, C = r.m_i16Chroma;
        // The chroma must exceed 7/8 of the key region's or be at most 5 below it: for 80 it must
        // exceed 70, for 24 it may go down to 19. The key region itself passes whatever its
        // values.
        const bool bg_like = &r == &K || (HueDistance(H, hk) <= tk && iabs(L - lk) <= 32 && L >= 9 && L <= 246 &&
                                          (8 * C > 7 * ck || ck - C <= 5) && r.m_uCells > 3);
        if (bg_like) {
            r.m_iLabel = kLabelBackground;
            r.m_pRoot = &r;
            continue;
        }
        const bool fg = C <= 5 || L < 9 || L > 246 || r.m_u8MinCh == K.m_u8MaxCh || r.m_u8MaxCh == K.m_u8MinCh ||
                        (low_l <= L && L <= high_l && 8 * C < ck) || r.m_i16Sat < 64;
        if (fg) {
            r.m_iLabel = kLabelForeground;
            r.m_pRoot = &r;
        }
    }
    m_iBgHue = hk;
    m_iBgChroma = ck;
    m_iBgLight = lk;
    m_iBgDarkBound = lk - kmin;
    m_iBgLightBound = lk - kmax + 255;
}

// Breadth-first growth over neighbours, with work as the queue. A region is relabelled when it is
// queued, so it enters once and is summed into acc once.
void rvcCBackgroundExtraction::GrowKeyRegion(rvcBgxRegion& q, uint32_t acc[4], std::vector<rvcBgxRegion*>& work) {
    work.clear();
    work.push_back(&q);
    for (size_t i = 0; i < work.size(); ++i) {
        rvcBgxRegion& p = *work[i];
        for (int ch = 0; ch < 3; ++ch) acc[ch] += static_cast<uint32_t>(p.Sum(ch));
        acc[3] += p.m_uCells;
        for (rvcBgxRegion* n : p.m_neighbours) {
            if (n->m_iLabel != kLabelFlat || n->m_bThin) continue;
            // Each step may drift by the parent's tolerance, but the total stays within twice the
            // seed's: with tolerance 10 throughout, a chain of hues 100, 108, 116 joins and 124
            // does not.
            if (HueDistance(q.m_i16Hue, n->m_i16Hue) > 2 * q.m_i16HueTol) continue;
            if (HueDistance(p.m_i16Hue, n->m_i16Hue) > p.m_i16HueTol) continue;
            if (iabs(n->m_i16Light - p.m_i16Light) > 32) continue;
            // Chroma is compared with the parent, not the seed, so it may fall along a chain: from
            // 80 to 61, then to 46.
            if (!(n->m_i16Chroma > 12 && 4 * n->m_i16Chroma > 3 * p.m_i16Chroma)) continue;
            n->m_iLabel = kLabelBackground;
            n->m_pRoot = p.m_pRoot;
            work.push_back(n);
        }
    }
}

void rvcCBackgroundExtraction::MeasureKeyColour(const uint32_t acc[4]) {
    const uint32_t n = acc[3] ? acc[3] : 1u;
    for (int ch = 0; ch < 3; ++ch) m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((acc[ch] + n / 2) / n);
    SetKeyColourTerms(m_u8AvrPureBgRgb);
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.m_iLabel != kLabelBackground) continue;
        const int32_t side = HueSide(r.m_i16Hue, m_iBgHue), d = HueDistance(r.m_i16Hue, m_iBgHue);
        // Weighted by cells; bin 360 is left out of the sums in DecideHueLimits.
        m_u16BgHueHist[std::clamp<int32_t>(r.m_i16Hue, 0, 360)] += static_cast<uint16_t>(r.m_uCells);
        if (!m_pBgHueEdge[side] || d > m_iBgHueSpread[side] ||
            (d == m_iBgHueSpread[side] && r.m_i16Chroma > m_pBgHueEdge[side]->m_i16Chroma)) {
            m_iBgHueSpread[side] = d;
            m_pBgHueEdge[side] = &r;
        }
        const int32_t c = LightClass(r.m_i16Light, m_iBgDarkBound, m_iBgLightBound);
        if (!m_pBgDarkest[c] || r.m_i16Light < m_pBgDarkest[c]->m_i16Light) m_pBgDarkest[c] = &r;
        if (!m_pBgLightest[c] || r.m_i16Light > m_pBgLightest[c]->m_i16Light) m_pBgLightest[c] = &r;
        if (!m_pBgPalest[c] || r.m_i16Chroma < m_pBgPalest[c]->m_i16Chroma) m_pBgPalest[c] = &r;
    }
    // A separate pass, because the hue spreads it compares with are complete only after the first.
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.m_iLabel != kLabelForeground) continue;
        if (HueDistance(r.m_i16Hue, m_iBgHue) > m_iBgHueSpread[HueSide(r.m_i16Hue, m_iBgHue)]) continue;
        OfferVivid(r, LightClass(r.m_i16Light, m_iBgDarkBound, m_iBgLightBound));
    }
}

void rvcCBackgroundExtraction::OfferVivid(rvcBgxRegion& r, int32_t cls) {
    rvcBgxRegion*& v = m_pFgVivid[cls];
    if (!v || r.m_i16Chroma > v->m_i16Chroma) v = &r;
}

// Sets the hue reach below (entry 1) and above (entry 0) the key hue from how the background cells
// spread over three sectors of 120 degrees, and from whether the key hue shares a sector with
// m_u8SlowBgRgb.
void rvcCBackgroundExtraction::DecideHueLimits() {
    int32_t* n = m_iSectorCells;
    n[0] = n[1] = n[2] = 0;
    for (int32_t h = 0; h < 360; ++h) n[h / 120] += m_u16BgHueHist[h];
    int32_t dom = n[1] > n[0] ? 1 : 0;
    if (n[2] > n[0] && n[2] > n[1]) dom = 2;
    const int32_t smallest = n[2] < std::min(n[0], n[1]) ? 2 : (n[0] < n[1] ? 0 : 1);
    // Even with ties the dominant and smallest sectors differ, so the indices sum to 3 and this is
    // the one left.
    const int32_t mid = 3 - dom - smallest;
    const int32_t H = m_iBgHue;
    const int32_t h = HueSector3(H);
    const int32_t k = HueSector3(rvcBgxHue(m_u8SlowBgRgb[0], m_u8SlowBgRgb[1], m_u8SlowBgRgb[2]));
    int32_t* lim = m_iHueLimit;
    if (h == k) {
        // Distances to the start and end of the dominant sector, 120 in total: 10 and 110 for
        // sector 1 and H = 130.
        const int32_t g = H - 120 * dom, f = 120 * dom + 120 - H;
        if (n[mid] == 0) {
            lim[1] = g + 5;
            lim[0] = f + 5;
        } else if (3 * n[mid] < 2 * n[dom]) {
            lim[1] = std::max(g, m_iBgHueSpread[1] + 15);
            lim[0] = std::max(f, m_iBgHueSpread[0] + 15);
        } else if (g < f) {
            // With two well-filled sectors the range moves half a sector toward the nearer border:
            // 10 and 110 become 70 and 50, which covers hues 60 to 180.
            lim[1] = g + 60;
            lim[0] = f - 60;
        } else {
            lim[1] = g - 60;
            lim[0] = f + 60;
        }
        return;
    }
    const int32_t o = H - 120 * k;
    // The limit facing the sector of m_u8SlowBgRgb reaches its far end. For k = 1 and H = 250, a =
    // 130 and b = 10, so the lower limit extends down to 120.
    const int32_t a = HueDistance(o, 0), b = HueDistance(o - 120, 0);
    if (a > b) {
        lim[1] = a;
        lim[0] = m_iBgHueSpread[0] + 15;
    } else {
        lim[1] = m_iBgHueSpread[1] + 15;
        lim[0] = b;
    }
}

// Finds the widest lightness jump in each tail, counted outward from the background's own extreme.
// If it exceeds gap_min, the regions beyond it become foreground; otherwise the tail stays
// undecided.
void rvcCBackgroundExtraction::SplitLightnessTails(ChromaList& window, TailList& dark, TailList& light, int32_t min_l,
                                                   int32_t max_l) {
    // A third of the span between the bounds, but at least 32: bounds 70 and 145 give 25, so 32
    // applies.
    const int32_t gap_min = std::max(32, (m_iBgLightBound - m_iBgDarkBound + 2) / 3);
    m_pDarkTail = m_pLightTail = nullptr;
    const int32_t c_t = (m_iBgChroma + 1) / 3, c_h = (m_iBgChroma + 1) >> 1, s_h = (m_iBgSat + 1) >> 1;
    auto cut = [&](rvcBgxRegion* from, bool toward_head, int32_t cls) {
        for (rvcBgxRegion* r = from; r;) {
            rvcBgxRegion* following = toward_head ? TailList::prev(r) : TailList::next(r);
            if (r->m_i16OffAngle >= 31 && r->m_i16OffAngle <= 149 &&
                (r->m_i16Chroma < c_t || (r->m_i16Chroma < c_h && r->m_i16Sat < s_h)))
                OfferVivid(*r, cls);
            window.Unlink(r);
            r->m_iLabel = kLabelForeground;
            r = following;
        }
    };
    // Dark tail: from its lightest region down.
    {
        int32_t best = -1, prev = min_l;
        rvcBgxRegion* at = nullptr;
        // With min_l 90 and lightnesses 80, 30 and 25 the gaps are 10, 50 and 5: 30 and 25 are
        // cut, 80 stays. Equal gaps keep the one nearest the background.
        for (rvcBgxRegion* r = dark.tail; r; r = TailList::prev(r)) {
            const int32_t gap = prev - r->m_i16Light;
            if (gap > best) {
                best = gap;
                at = r;
            }
            prev = r->m_i16Light;
        }
        if (at && best > gap_min) {
            m_pDarkTail = at;
            cut(at, true, LightClass(dark.head->m_i16Light, m_iBgDarkBound, m_iBgLightBound));
        }
    }
    // Light tail: from its darkest region up.
    {
        int32_t best = -1, prev = max_l;
        rvcBgxRegion* at = nullptr;
        for (rvcBgxRegion* r = light.head; r; r = TailList::next(r)) {
            const int32_t gap = r->m_i16Light - prev;
            if (gap > best) {
                best = gap;
                at = r;
            }
            prev = r->m_i16Light;
        }
        if (at && best > gap_min) {
            m_pLightTail = at;
            // The whole cut shares the lightness class of the tail's lightest region.
            cut(at, false, LightClass(light.tail->m_i16Light, m_iBgDarkBound, m_iBgLightBound));
        }
    }
}

}  // namespace ns_vpp
