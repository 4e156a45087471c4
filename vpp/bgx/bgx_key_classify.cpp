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
    KeyClassState& s = kc_;
    const int32_t h = rvcBgxHue(rgb[0], rgb[1], rgb[2]);
    const int32_t mn = std::min({rgb[0], rgb[1], rgb[2]}), mx = std::max({rgb[0], rgb[1], rgb[2]});
    const int32_t l = (rgb[0] + rgb[1] + rgb[2] + 1) / 3;
    bg_hue_ = h;
    s.chroma = Chroma(m_pSqrt16.get(), rgb[0], rgb[1], rgb[2]);
    s.light = l;
    s.dark_bound = l - mn;
    s.light_bound = l - mx + 255;
    s.sat = h == 360 ? 0 : Saturation(rgb, h);
    s.pivot = HuePivot(std::min(h, 359));
}

rvcResult rvcCBackgroundExtraction::ClassifyKeyRegions() {
    // 1. Reset.
    ResetKeyAnalysis();
    bg_hue_ = 0;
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
        if (q->label == kLabelBackground && q->root == q.get()) GrowKeyRegion(*q, acc, work);
    MeasureKeyColour(acc);
    DecideHueLimits();
    DetectColourRamps();
    // 7. The window list (by chroma) and the two lightness tails.
    KeyClassState& s = kc_;
    int32_t w[2];
    for (int k = 0; k < 2; ++k) w[k] = std::min(s.hue_limit[k], s.m_iBgHueSpread[k] + 5);
    int32_t min_l = 0, max_l = 255;
    for (int c = 0; c < 3; ++c)
        if (s.darkest[c]) {
            min_l = s.darkest[c]->light;
            break;
        }
    for (int c = 2; c >= 0; --c)
        if (s.lightest[c]) {
            max_l = s.lightest[c]->light;
            break;
        }
    ChromaList window;
    TailList dark, light;
    int32_t count = 0;
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.label != kLabelFlat) continue;
        if (HueDistance(r.hue, bg_hue_) > w[HueSide(r.hue, bg_hue_)]) continue;
        ++count;
        window.Insert(&r, ChromaBefore);
        if (r.light < min_l || r.light > max_l) (r.light > s.light ? light : dark).Insert(&r, TailBefore);
    }
    SplitLightnessTails(window, dark, light, min_l, max_l);
    if (!window.empty()) {
        const rvcResult c = SplitByChroma(window, count);
        if (ns_util::rvcFailed(c)) return c;
    }
    const rvcResult c = ReclassifyBySide();
    if (ns_util::rvcFailed(c)) return c;
    // 11. The mark bytes, one per region.
    std::memset(m_pBlkMap1.get(), 0, m_regions.size());
    // 12. This frame's reference colour from the background regions.
    int64_t sum[4] = {0, 0, 0, 0};
    for (const auto& q : m_regions) {
        if (q->label != kLabelBackground) continue;
        for (int ch = 0; ch < 3; ++ch) sum[ch] += q->sum[ch];
        sum[3] += q->cells;
    }
    m_iRefCount = static_cast<int32_t>(sum[3]);
    for (int ch = 0; ch < 3; ++ch) RefSum(ch) = static_cast<int32_t>(sum[ch]);
    const uint32_t n = sum[3] ? static_cast<uint32_t>(sum[3]) : 1u;
    for (int ch = 0; ch < 3; ++ch)
        m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((static_cast<uint32_t>(sum[ch]) + n / 2) / n);
    UpdateKeyHistory();
    return 0;
}

void rvcCBackgroundExtraction::SeedKeyLabels() {
    rvcBgxRegion& K = *m_regions[m_u16BgRegion];
    const int32_t hk = K.hue, ck = K.chroma, lk = K.light, tk = K.hue_tol;
    const int32_t kmin = std::min({K.rgb[0], K.rgb[1], K.rgb[2]}), kmax = std::max({K.rgb[0], K.rgb[1], K.rgb[2]});
    const int32_t low_l = std::min(lk, lk - kmin + 9), high_l = std::max(lk, lk - kmax + 246);
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.label == kLabelTextured) continue;
        const int32_t H = r.hue, L = r.light, C = r.chroma;
        const bool bg_like = &r == &K || (HueDistance(H, hk) <= tk && iabs(L - lk) <= 32 && L >= 9 && L <= 246 &&
                                          (8 * C > 7 * ck || ck - C <= 5) && r.cells > 3);
        if (bg_like) {
            r.label = kLabelBackground;
            r.root = &r;
            continue;
        }
        const bool fg = C <= 5 || L < 9 || L > 246 || r.min_ch == K.max_ch || r.max_ch == K.min_ch ||
                        (low_l <= L && L <= high_l && 8 * C < ck) || r.sat < 64;
        if (fg) {
            r.label = kLabelForeground;
            r.root = &r;
        }
    }
    bg_hue_ = hk;
    kc_.chroma = ck;
    kc_.light = lk;
    kc_.dark_bound = lk - kmin;
    kc_.light_bound = lk - kmax + 255;
}

void rvcCBackgroundExtraction::GrowKeyRegion(rvcBgxRegion& q, uint32_t acc[4], std::vector<rvcBgxRegion*>& work) {
    work.clear();
    work.push_back(&q);
    for (size_t i = 0; i < work.size(); ++i) {
        rvcBgxRegion& p = *work[i];
        for (int ch = 0; ch < 3; ++ch) acc[ch] += static_cast<uint32_t>(p.sum[ch]);
        acc[3] += p.cells;
        for (rvcBgxRegion* n : p.neighbours) {
            if (n->label != kLabelFlat || n->thin) continue;
            if (HueDistance(q.hue, n->hue) > 2 * q.hue_tol) continue;
            if (HueDistance(p.hue, n->hue) > p.hue_tol) continue;
            if (iabs(n->light - p.light) > 32) continue;
            if (!(n->chroma > 12 && 4 * n->chroma > 3 * p.chroma)) continue;
            n->label = kLabelBackground;
            n->root = p.root;
            work.push_back(n);
        }
    }
}

void rvcCBackgroundExtraction::MeasureKeyColour(const uint32_t acc[4]) {
    KeyClassState& s = kc_;
    const uint32_t n = acc[3] ? acc[3] : 1u;
    for (int ch = 0; ch < 3; ++ch) m_u8AvrPureBgRgb[ch] = static_cast<uint8_t>((acc[ch] + n / 2) / n);
    SetKeyColourTerms(m_u8AvrPureBgRgb);
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.label != kLabelBackground) continue;
        const int32_t side = HueSide(r.hue, bg_hue_), d = HueDistance(r.hue, bg_hue_);
        s.bg_hue_hist[std::clamp<int32_t>(r.hue, 0, 360)] += static_cast<uint16_t>(r.cells);
        if (!s.hue_edge[side] || d > s.m_iBgHueSpread[side] ||
            (d == s.m_iBgHueSpread[side] && r.chroma > s.hue_edge[side]->chroma)) {
            s.m_iBgHueSpread[side] = d;
            s.hue_edge[side] = &r;
        }
        const int32_t c = LightClass(r.light, s.dark_bound, s.light_bound);
        if (!s.darkest[c] || r.light < s.darkest[c]->light) s.darkest[c] = &r;
        if (!s.lightest[c] || r.light > s.lightest[c]->light) s.lightest[c] = &r;
        if (!s.palest[c] || r.chroma < s.palest[c]->chroma) s.palest[c] = &r;
    }
    for (const auto& q : m_regions) {
        rvcBgxRegion& r = *q;
        if (r.label != kLabelForeground) continue;
        if (HueDistance(r.hue, bg_hue_) > s.m_iBgHueSpread[HueSide(r.hue, bg_hue_)]) continue;
        OfferVivid(r, LightClass(r.light, s.dark_bound, s.light_bound));
    }
}

void rvcCBackgroundExtraction::OfferVivid(rvcBgxRegion& r, int32_t cls) {
    rvcBgxRegion*& v = kc_.fg_vivid[cls];
    if (!v || r.chroma > v->chroma) v = &r;
}

void rvcCBackgroundExtraction::DecideHueLimits() {
    KeyClassState& s = kc_;
    int32_t* n = m_iSectorCells;
    n[0] = n[1] = n[2] = 0;
    for (int32_t h = 0; h < 360; ++h) n[h / 120] += s.bg_hue_hist[h];
    int32_t dom = n[1] > n[0] ? 1 : 0;
    if (n[2] > n[0] && n[2] > n[1]) dom = 2;
    const int32_t smallest = n[2] < std::min(n[0], n[1]) ? 2 : (n[0] < n[1] ? 0 : 1);
    const int32_t mid = 3 - dom - smallest;
    const int32_t H = bg_hue_;
    const int32_t h = HueSector3(H);
    const int32_t k = HueSector3(rvcBgxHue(m_u8SlowBgRgb[0], m_u8SlowBgRgb[1], m_u8SlowBgRgb[2]));
    int32_t* lim = s.hue_limit;
    if (h == k) {
        const int32_t g = H - 120 * dom, f = 120 * dom + 120 - H;
        if (n[mid] == 0) {
            lim[1] = g + 5;
            lim[0] = f + 5;
        } else if (3 * n[mid] < 2 * n[dom]) {
            lim[1] = std::max(g, s.m_iBgHueSpread[1] + 15);
            lim[0] = std::max(f, s.m_iBgHueSpread[0] + 15);
        } else if (g < f) {
            lim[1] = g + 60;
            lim[0] = f - 60;
        } else {
            lim[1] = g - 60;
            lim[0] = f + 60;
        }
        return;
    }
    const int32_t o = H - 120 * k;
    const int32_t a = HueDistance(o, 0), b = HueDistance(o - 120, 0);
    if (a > b) {
        lim[1] = a;
        lim[0] = s.m_iBgHueSpread[0] + 15;
    } else {
        lim[1] = s.m_iBgHueSpread[1] + 15;
        lim[0] = b;
    }
}

void rvcCBackgroundExtraction::SplitLightnessTails(ChromaList& window, TailList& dark, TailList& light, int32_t min_l,
                                                   int32_t max_l) {
    KeyClassState& s = kc_;
    const int32_t gap_min = std::max(32, (s.light_bound - s.dark_bound + 2) / 3);
    s.dark_tail = s.light_tail = nullptr;
    const int32_t c_t = (s.chroma + 1) / 3, c_h = (s.chroma + 1) >> 1, s_h = (s.sat + 1) >> 1;
    auto cut = [&](rvcBgxRegion* from, bool toward_head, int32_t cls) {
        for (rvcBgxRegion* r = from; r;) {
            rvcBgxRegion* following = toward_head ? TailList::prev(r) : TailList::next(r);
            if (r->off_angle >= 31 && r->off_angle <= 149 && (r->chroma < c_t || (r->chroma < c_h && r->sat < s_h)))
                OfferVivid(*r, cls);
            window.Unlink(r);
            r->label = kLabelForeground;
            r = following;
        }
    };
    // Dark tail: from its lightest region down.
    {
        int32_t best = -1, prev = min_l;
        rvcBgxRegion* at = nullptr;
        for (rvcBgxRegion* r = dark.tail; r; r = TailList::prev(r)) {
            const int32_t gap = prev - r->light;
            if (gap > best) {
                best = gap;
                at = r;
            }
            prev = r->light;
        }
        if (at && best > gap_min) {
            s.dark_tail = at;
            cut(at, true, LightClass(dark.head->light, s.dark_bound, s.light_bound));
        }
    }
    // Light tail: from its darkest region up.
    {
        int32_t best = -1, prev = max_l;
        rvcBgxRegion* at = nullptr;
        for (rvcBgxRegion* r = light.head; r; r = TailList::next(r)) {
            const int32_t gap = r->light - prev;
            if (gap > best) {
                best = gap;
                at = r;
            }
            prev = r->light;
        }
        if (at && best > gap_min) {
            s.light_tail = at;
            cut(at, false, LightClass(light.tail->light, s.dark_bound, s.light_bound));
        }
    }
}

}  // namespace ns_vpp
