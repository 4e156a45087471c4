// The boundary model of the key colour: for every offset hue of a pixel
// colour from the key colour, two radii in the chroma plane (near: key
// colour within it; far: foreground beyond it) bounded by a too-grey circle,
// two hue lines and the gamut, and two lightness semi-axes per half; slot 1
// joins them into the 361 x 181 shape table the mask looks offsets up in.
#include "vpp/bgx/background_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Trigonometric tables per whole degree: single-precision cosine and sine
// rounded to six decimals (with the few entries that sit one unit off the
// exact value), their squares for 0..89 (likewise, and two zeros after them
// for readers that load four entries at a time), and 4096-scaled integer sine and
// cosine (sine entries 0 and 180 hold 1, so they never divide by zero).
struct Trig {
    float cos[360], sin[360], cos2[92], sin2[92];  // the squares: 0..89, then two zeros
    int16_t isin[360], icos[360];
};

float SixDecimals(double v) { return static_cast<float>(std::round(v * 1e6) / 1e6); }

const Trig& Tables() {
    static const Trig t = [] {
        Trig x{};
        for (int i = 0; i < 360; ++i) {
            const double r = i * kPi / 180.0;
            x.cos[i] = SixDecimals(std::cos(r));
            x.sin[i] = SixDecimals(std::sin(r));
            x.isin[i] = static_cast<int16_t>(std::lround(4096.0 * std::sin(r)));
            x.icos[i] = static_cast<int16_t>(std::lround(4096.0 * std::cos(r)));
        }
        x.cos[90] = -0.000001f;
        x.cos[120] = -0.500001f;
        x.cos[270] = 0.000002f;
        x.sin[180] = -0.000001f;
        x.isin[0] = x.isin[180] = 1;
        for (int i = 0; i < 90; ++i) {
            const double r = i * kPi / 180.0;
            x.cos2[i] = SixDecimals(std::cos(r) * std::cos(r));
            x.sin2[i] = SixDecimals(std::sin(r) * std::sin(r));
        }
        // The squares at the multiples of 18 degrees sit one unit above or
        // below their rounding.
        x.cos2[18] = x.sin2[72] = 0.904509f;
        x.cos2[36] = x.sin2[54] = 0.654509f;
        x.cos2[72] = 0.095491f;
        x.sin2[36] = 0.345491f;
        return x;
    }();
    return t;
}

int32_t Wrap360(int32_t i) {
    i %= 360;
    return i < 0 ? i + 360 : i;
}

}  // namespace

const float* rvcCBackgroundExtraction::SquaredCosines() { return Tables().cos2; }
const float* rvcCBackgroundExtraction::SquaredSines() { return Tables().sin2; }
int32_t rvcCBackgroundExtraction::SineTable(int32_t i) { return Tables().isin[Wrap360(i)]; }

void rvcCBackgroundExtraction::Report(const char* text, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    // The messages carry the site's code first, then up to five values.
    if (m_pErrHelp) m_pErrHelp->Print(0, text, static_cast<int32_t>(0xebf2ffb9), a, b, c, d, e);
}

int32_t rvcCBackgroundExtraction::AngleToGamut(int32_t agl) {
    const Trig& t = Tables();
    const int32_t K = m_iKeyChroma;
    const float cq = static_cast<float>(t.icos[Wrap360(agl)]) / 4096.0f;
    float e = static_cast<float>(std::sqrt(static_cast<double>(K) * K + 43264.0 - 416.0 * K * static_cast<double>(cq)));
    if (std::fabs(e) < 1e-6f) {
        e += 1.0f;
        Report("[VB]=%d, b=%d, c=%d, agl=%d", 208, K, agl, 0, 0);
    }
    const int32_t x = static_cast<int32_t>((static_cast<float>(K) - 208.0f * cq) / e * 4096.0f + 0.5f);
    const int32_t v = AcosDegrees(std::min(std::abs(x), 4096));
    return x < 0 ? 180 - v : v;
}

void rvcCBackgroundExtraction::BuildBoundary(uint8_t* table, bool near, int32_t agl_a, int32_t agl_b, int32_t rr) {
    const Trig& t = Tables();
    int32_t K = m_iKeyChroma;
    if (agl_a > 175 || agl_b > 175 || K <= rr) return;
    if (K == 0) {
        // Only a negative radius gets here: the divisions below take 1.
        K = 1;
        Report("[VB]=%d,m_u8AvrPureBgRgb:%d %d %d", m_u8AvrPureBgRgb[0], m_u8AvrPureBgRgb[1], m_u8AvrPureBgRgb[2], 0,
               0);
    }
    const int32_t base = Wrap360(m_iKeyHue - 180);
    const int32_t e = AcosDegrees(static_cast<int32_t>(static_cast<float>(rr) / static_cast<float>(K) * 4096.0f + 0.5f));
    const int32_t tang = 90 - e;
    const int32_t plus = near ? 1 : 0;
    auto at = [&](int32_t i) -> uint8_t& { return table[Wrap360(i)]; };
    int32_t last[2] = {base, base};
    // Side A turns toward the hue line of hue side 1 (increasing index),
    // side B the other way.
    for (int side = 0; side < 2; ++side) {
        const int32_t agl = side == 0 ? agl_a : agl_b;
        const int32_t dir = side == 0 ? 1 : -1;
        const int32_t end = AngleToGamut(agl);
        int32_t m = tang;
        if (agl < e) {
            double s = static_cast<double>(K) * K + static_cast<double>(rr) * rr - static_cast<double>(t.cos[Wrap360(agl)]) * 2.0 * K * rr;
            float g = static_cast<float>(std::sqrt(std::max(s, 0.0)));
            if (std::fabs(g) < 1e-6f) {
                g += 1.0f;
                Report(side == 0 ? "[VB]=%d, aa=%d, rr=%d, ar2=%d, agl0=%d" : "[VB]=%d, aa=%d, rr=%d, ar2=%d, agl1=%d",
                       K * K, rr * rr, 2 * K * rr, agl, 0);
            }
            const int32_t idx = static_cast<int32_t>(static_cast<float>(rr) * t.sin[Wrap360(agl)] / g * 4096.0f + 0.5f);
            m = 90 - AcosDegrees(std::clamp(idx, 0, 4096));
        }
        // Circle part: the near side of the too-grey circle.
        int32_t a = 0;
        for (int32_t i = 1; i <= m; ++i) {
            const float s2 = i < 90 ? t.sin2[i] : 1.0f;
            const float inside = static_cast<float>(rr) * static_cast<float>(rr) -
                                 static_cast<float>(K) * static_cast<float>(K) * s2;
            const float c = i < 90 ? t.cos[i] : 0.0f;
            const float v = static_cast<float>(K) * c - std::sqrt(std::max(0.0f, inside));
            at(base + dir * i) = static_cast<uint8_t>(static_cast<int32_t>(v) + plus);
            a = i;
        }
        // Line part: the distance to the hue line by the law of sines.
        const int32_t f = SineTable(agl) * K;
        auto divisor = [&](int32_t j, bool corner) {
            int32_t d = SineTable(agl + j);
            if (d == 0) {
                d = 1;
                if (corner) Report(side == 0 ? "[VB]=%d, agl0=%d, mdfAgl0=%d" : "[VB]=%d, agl1=%d, mdfAgl1=%d", agl, j, 0, 0, 0);
                else Report(side == 0 ? "[VB]=%d, agl0=%d, i=%d" : "[VB]=%d, agl1=%d, i=%d", agl, j, 0, 0, 0);
            }
            return d;
        };
        const int32_t tt = f / divisor(m, true) + 1;
        int32_t lastj = a;
        for (int32_t j = m + 1; j <= end; ++j) {
            at(base + dir * j) = static_cast<uint8_t>(f / divisor(j, false) + plus);
            lastj = j;
        }
        // Corner smoothing where the hue line passes outside the tangent.
        if (e < agl) {
            uint8_t& ta = at(base + dir * a);
            const int32_t v = (ta + 1 + tt) >> 1;
            ta = static_cast<uint8_t>(v);
            const int32_t w = (tt - v + 1) >> 1, x = (tt - v + 2) >> 2;
            at(base + dir * (a + 1)) = static_cast<uint8_t>(at(base + dir * (a + 1)) - w);
            at(base + dir * (a + 2)) = static_cast<uint8_t>(at(base + dir * (a + 2)) - x);
            at(base + dir * (a - 1)) = static_cast<uint8_t>(at(base + dir * (a - 1)) + w);
            at(base + dir * (a - 2)) = static_cast<uint8_t>(at(base + dir * (a - 2)) + x);
        }
        last[side] = base + dir * lastj;
    }
    at(base) = static_cast<uint8_t>((K - rr) & 0xff);
    // Far side, between the two hue lines' ends.
    const int32_t end_a = AngleToGamut(agl_a), end_b = AngleToGamut(agl_b);
    const int32_t G = 360 - end_a - end_b;
    const int32_t ta = at(last[0]), tb = at(last[1]);
    const int32_t I = std::abs(ta - tb), sign = ta >= tb ? 1 : -1;
    for (int32_t m = 1; m <= 359 - end_a - end_b; ++m) {
        int32_t v;
        if (near) v = std::max(ta, tb);
        else v = tb + sign * ((G / 2 + m * I) / std::max(G, 1));
        at(last[1] - m) = static_cast<uint8_t>(v);
    }
}

int32_t rvcCBackgroundExtraction::TrendFlag(int32_t half, int32_t flag) {
    rvcBgxTrend& t = m_keyTrend[half];
    const uint32_t old = t.m_uBits;
    ++t.m_iCount;
    t.m_iSum += flag;
    if (t.m_iCount > 32) t.m_iSum -= static_cast<int32_t>(old >> 31);
    t.m_uBits = (old << 1) + static_cast<uint32_t>(flag);
    const bool recent = (std::abs(m_iPrevKeyLight - m_iPureBgLight) < 20 || flag) && (old & 1);
    if (t.m_iCount <= 32) return flag;
    return (t.m_iSum > t.m_iThreshold || recent) ? 1 : 0;
}

int32_t rvcCBackgroundExtraction::NearLightAxis(int32_t half, int32_t hr, int32_t flag) {
    const int32_t K = m_iKeyChroma;
    const int32_t u = K - m_iOuterRadius[half];
    int32_t c0 = m_u8KeyNear[half][Wrap360(m_refBlock[half][2])];
    if (c0 == 0) {
        c0 = 1;
        Report("[VB]=%d, refHue=%d, bgAbsCd=%d, bgRgb:%d %d %d", m_refBlock[half][2], K, m_u8AvrPureBgRgb[0],
               m_u8AvrPureBgRgb[1], m_u8AvrPureBgRgb[2]);
    }
    int32_t v = (u * m_refBlock[half][1] + c0 / 2) / c0;
    int32_t hr2 = std::min(hr, m_refBlock[half][0] + 32);
    if (flag) {
        v = K - m_iBgChromaCut[half];
        hr2 = std::max(hr, LightReach(half, v));
    }
    const int32_t w = std::min(v, u - 2);
    return EllipseAxis(u, hr2, w) + 1;
}

int32_t rvcCBackgroundExtraction::LightReach(int32_t half, int32_t u) {
    int32_t K = m_iKeyChroma;
    const int32_t L0 = m_iPureBgLight;
    if (K == 0) {
        K = 1;
        Report("[VB]=%d, BgRgb=%d %d %d", m_u8AvrPureBgRgb[0], m_u8AvrPureBgRgb[1], m_u8AvrPureBgRgb[2], 0, 0);
    }
    const int32_t c = m_u8AvrPureBgRgb[half == 0 ? m_iKeyMaxCh : m_iKeyMinCh];
    if (half == 0) return (K / 2 + (c - L0) * u) / K + std::max(255 - c, 32);
    return (K / 2 + (L0 - c) * u) / K + std::max(c, 32);
}

int32_t rvcCBackgroundExtraction::EllipseAxis(int32_t t, int32_t hr, int32_t u) {
    // The lightness semi-axis of the ellipse with chroma semi-axis t through
    // (u, hr * sqrt(3)); single precision, the root in double.
    const float hs = static_cast<float>(hr) * std::sqrt(3.0f);
    int32_t den = t * t - u * u;
    if (den == 0) {
        den = 1;
        Report("[VB]=%d, y0=%d, y1=%d", t, u, 0, 0, 0);
    }
    const float q = static_cast<float>(t) * (hs * hs) * static_cast<float>(t) / static_cast<float>(den);
    return static_cast<int32_t>(std::sqrt(static_cast<double>(q)));
}

void rvcCBackgroundExtraction::FitLightAxes(int32_t half, int32_t* lim1, int32_t* lim2) {
    const int32_t K = m_iKeyChroma, L0 = m_iPureBgLight;
    int32_t hr, flag;
    if (half == 0) {
        const int32_t p = ((m_iBgDarkBound + 2 * m_iBgLightBound) * 341 + 512) >> 10;
        hr = std::min(m_iBgLightMax + 32, std::max(m_iBgLightMax + 16, p)) - L0;
        flag = p <= m_iBgLightMax ? 1 : 0;
    } else {
        const int32_t p = ((m_iBgLightBound + 2 * m_iBgDarkBound) * 341 + 512) >> 10;
        hr = L0 - std::max(m_iBgLightMin - 32, std::min(m_iBgLightMin - 16, p));
        flag = m_iBgLightMin <= p ? 1 : 0;
    }
    flag = TrendFlag(half, flag);
    int32_t l1 = NearLightAxis(half, hr, flag);
    const int32_t u = K - m_iOuterRadius[half], t = K - m_iInnerRadius[half];
    if (flag) hr = std::max(hr, LightReach(half, u));
    int32_t a = EllipseAxis(t, hr, u);
    if (!flag) {
        const int32_t E = static_cast<int32_t>((m_iBgLightBound - L0) * std::sqrt(3.0) + 0.5);
        if (l1 < E) l1 = std::min(std::max(l1, 3 * u), E);
        if (a < E) a = std::min(std::max(a, l1 + 28), E);
        if (a >= m_iLightAxisCap[half]) {
            l1 = std::min(m_iLightAxisCap[half] - 28, l1);
            a = m_iLightAxisCap[half];
        }
    }
    *lim1 = l1;
    *lim2 = std::max(l1, a);
}

void rvcCBackgroundExtraction::BuildKeyHalf(int32_t half) {
    const int32_t K = m_iKeyChroma;
    rvcBgxSampleStats& bg_stats = m_bgChromaStats[half];
    rvcBgxSampleStats& fg_stats = m_fgChromaStats[half];
    // 1.-2. Chroma cut and foreground top limited by their histories.
    const int32_t cut = m_iBgChromaCut[half], top = m_iFgChromaTop[half];
    int32_t cut2 = cut, top2 = top;
    if (bg_stats.count() >= 1 && !m_bKeyUnsteady) {
        const int32_t f = std::max(5, bg_stats.mean() - fg_stats.mean());
        const int32_t g = HistoryLimit(fg_stats, top, f), kk = HistoryLimit(bg_stats, cut, f);
        cut2 = std::min(K - 1, std::max(g, kk));
        top2 = std::min(std::max(std::min(g, kk), 0), cut2 - 2);
    }
    bg_stats.AddSample(cut, cut2);
    fg_stats.AddSample(top, top2);
    m_iBgChromaCut[half] = cut2;
    m_iFgChromaTop[half] = top2;
    // 3. The two chroma radii.
    const int32_t e = std::max(top2, 5);
    int32_t outer, inner;
    if (e < cut2) {
        const int32_t s = ((cut2 - e) * 341 + 512) >> 10;
        outer = cut2 - s;
        inner = e + s;
        if (m_iEdgeChroma[half][0] != 0) {
            inner = std::min(inner, (m_iEdgeChroma[half][0] + 1 + e) >> 1);
            outer = std::max(outer, (m_iEdgeChroma[half][1] + 1 + cut2) >> 1);
        }
    } else {
        const int32_t m = (cut2 + 1 + e) >> 1;
        outer = m + 1;
        inner = m - 1;
    }
    outer = std::min(outer, K - 3);
    inner = std::min(inner, outer - 2);
    m_iOuterRadius[half] = outer;
    m_iInnerRadius[half] = inner;
    // 4.-5. Hue half-widths (through their history) and the two tables.
    int32_t wn0 = m_iNearHalfWidth[half][0], wn1 = m_iNearHalfWidth[half][1];
    int32_t wf0 = m_iFarHalfWidth[half][0], wf1 = m_iFarHalfWidth[half][1];
    if (m_iKeyHue >= 61 && m_iKeyHue <= 299) LimitHalfWidths(&wn0, &wn1, &wf0, &wf1, half);
    BuildBoundary(m_u8KeyNear[half], true, wn1, wn0, outer);
    BuildBoundary(m_u8KeyFar[half], false, wf1, wf0, inner);
    // 6.-8. Lightness semi-axes with the jump guard.
    int32_t lim1, lim2;
    FitLightAxes(half, &lim1, &lim2);
    if (m_uHistoryFrames > 32 && std::abs(m_iPrevKeyLight - m_iPureBgLight) < 10) {
        auto keep = [](int32_t old, int32_t v) {
            const int32_t d = std::abs(old - v);
            return (d > 20 || d > (old >> 3)) ? old : v;
        };
        lim1 = keep(m_iNearLightAxis[half], lim1);
        lim2 = keep(m_iFarLightAxis[half], lim2);
        lim2 = std::max(lim2, lim1);
    }
    m_iNearLightAxis[half] = std::min(lim1, 1023);
    m_iFarLightAxis[half] = std::min(lim2, 1023);
}

void rvcCBackgroundExtraction::BuildKeyTables() {
    m_iKeyChroma = std::max(m_iKeyChroma, 10);
    BuildKeyHalf(0);
    BuildKeyHalf(1);
    const Trig& t = Tables();
    uint32_t* table = m_pKeyShapeTable.get();
    int16_t near[181], far[181];
    for (int32_t r = 0; r < 360; ++r) {
        for (int h = 0; h < 2; ++h)
            if (m_u8KeyFar[h][r] < m_u8KeyNear[h][r] + 2)
                m_u8KeyFar[h][r] = static_cast<uint8_t>(m_u8KeyNear[h][r] + 2);
        m_pfnKernel.radius_row(near, m_u8KeyNear[0][r], m_iNearLightAxis[0], m_u8KeyNear[1][r], m_iNearLightAxis[1],
                               t.cos2, t.sin2);
        m_pfnKernel.radius_row(far, m_u8KeyFar[0][r], m_iFarLightAxis[0], m_u8KeyFar[1][r], m_iFarLightAxis[1], t.cos2,
                               t.sin2);
        uint32_t* row = table + r * 181;
        for (int32_t e = 0; e < 181; ++e)
            row[e] = (static_cast<uint32_t>(static_cast<uint16_t>(far[e])) << 16) | static_cast<uint16_t>(near[e]);
    }
    std::memcpy(table + 360 * 181, table, 181 * sizeof(uint32_t));
    m_bKeyModelReady = 1;
}

}  // namespace ns_vpp
