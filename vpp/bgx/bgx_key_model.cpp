// The key colour's history across frames, the green trend and the
// colour-screen state of the key pipeline.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include <cmath>
#include <cstdlib>

namespace ns_vpp {

using namespace bgx;

namespace {

// The rounded mean of the absolute changes counted so far.
int32_t mean_change(const rvcBgxSampleStats& s) {
    // Adding half the count before dividing rounds to nearest: a weighted sum of 10 over 4 changes
    // gives (2 + 10) / 4 = 3. An empty count divides by 1 instead of zero.
    const uint32_t total = s.deltas().m_uTotal;
    const int64_t n = total ? total : 1;
    return static_cast<int32_t>(((total >> 1) + static_cast<int64_t>(s.deltas().m_iWeighted)) / n);
}

}  // namespace

// Puts the hue, chroma, width and trend records back to their starting state. The accumulated
// colour sums, m_refStats and m_uHistoryFrames are not touched here.
rvcResult rvcCBackgroundExtraction::ResetKeyHistory() {
    m_bKeyUnsteady = 0;
    // Every record is reset, in this order, even when one fails for want
    // of memory; a failed record is left without bins (it takes no samples)
    // and the first failure is reported.
    struct Entry {
        rvcBgxSampleStats* stats;
        int32_t bins;
    };
    const Entry entries[10] = {{&m_keyChromaStats, 211},    {&m_keyHueStats, 361},       {&m_bgChromaStats[0], 211},
                               {&m_bgChromaStats[1], 211},  {&m_fgChromaStats[0], 211},  {&m_fgChromaStats[1], 211},
                               {&m_nearWidthStats[0], 361}, {&m_nearWidthStats[1], 361}, {&m_farEdgeStats[0], 361},
                               {&m_farEdgeStats[1], 361}};
    rvcResult first = 0;
    for (const Entry& e : entries) {
        const rvcResult r = e.stats->Reset(e.bins);
        // Keeps the earliest failure while the remaining records still get their reset.
        if (ns_util::rvcFailed(r) && !ns_util::rvcFailed(first)) first = r;
    }
    m_u8PrevKeyRgb[0] = m_u8PrevKeyRgb[1] = m_u8PrevKeyRgb[2] = 0;
    m_keyTrend[0] = m_keyTrend[1] = rvcBgxTrend{};
    m_iPrevKeyLight = 0;
    // Sum, frame count and bit history describe one window, so they must be cleared together.
    m_iGreenFrames = m_iGreenSum = 0;
    m_uGreenBits = 0;
    // IsGreenKey needs more than this many green frames among the last 32.
    m_iGreenThreshold = 20;
    return first;
}

// Restarts the 32-frame warm-up of UpdateScreenState. The sum counts the set bits of
// m_uScreenBits, so clearing one without the other would skew it for good.
void rvcCBackgroundExtraction::ClearScreenState() {
    m_bScreenSteady = m_iScreenSum = m_iScreenFrames = m_iScreenPrevHue = 0;
    m_uScreenBits = 0;
}

// Derives the key terms from m_u8AvrPureBgRgb. Run it after that colour changes and before the
// methods that read m_iKeyHue or m_iPureBgLight. The max and min terms are channel indices, not
// values.
void rvcCBackgroundExtraction::MeasureKeyTerms() {
    const uint8_t* k = m_u8AvrPureBgRgb;
    m_iKeyHue = rvcBgxHue(k[0], k[1], k[2]);
    m_iKeyMaxCh = MaxChannel(k);
    m_iKeyMinCh = MinChannel(k);
    m_iPureBgLight = BlockLight(k[0], k[1], k[2]);
    m_iKeyChroma = Chroma(m_pSqrt16.get(), k[0], k[1], k[2]);
}

void rvcCBackgroundExtraction::UpdateKeyHistory() {
    const uint8_t* k = m_u8AvrPureBgRgb;
    const int32_t x = rvcBgxHue(k[0], k[1], k[2]);
    // Hues outside 61..299 add no sample and clear the unsteady flag, so the histories hold only
    // colours from that range.
    if (x < 61 || x > 299) {
        m_bKeyUnsteady = 0;
        return;
    }
    const int32_t c = Chroma(m_pSqrt16.get(), k[0], k[1], k[2]);
    rvcBgxSampleStats& hue = m_keyHueStats;
    rvcBgxSampleStats& chroma = m_keyChromaStats;
    hue.AddSample(x, x);
    chroma.AddSample(c, c);
    // The limit is eight times the usual change but at least 16: a mean change of 1 still
    // tolerates a jump of 16, while a mean of 5 tolerates 40. While the flag is set, the history
    // limits are bypassed.
    m_bKeyUnsteady = (std::abs(chroma.delta()) > 8 * std::max(mean_change(chroma), 2) ||
                      std::abs(hue.delta()) > 8 * std::max(mean_change(hue), 2))
                         ? 1
                         : 0;
}

// Clamps a to within l of the last reference. The step l grows with the trend: for tol 40, no
// trend gives b = 48 >> 4 = 3, cut to 1; a trend of 3 gives b = 168 >> 4 = 10, then bounded by x,
// half the sum of the largest and mean change.
int32_t rvcCBackgroundExtraction::HistoryLimit(const rvcBgxSampleStats& s, int32_t a, int32_t tol) const {
    const int32_t m = mean_change(s);
    const int32_t t = std::abs(s.trend());
    const int32_t b = ((t + 1) * tol + 8) >> 4;
    const int32_t x = (s.deltas().m_iMax + 1 + m) >> 1;
    int32_t l;
    if (t == 0) l = b > 1 ? 1 : std::min(b, x);
    else if (t == 1) l = b > m ? m : std::min(b, x);
    else l = std::min(b, x);
    const int32_t r = s.last_reference();
    if (a > r + l) return r + l;
    if (a < r - l) return r - l;
    return a;
}

// Limits the near widths p, q and far widths r, s by their histories. Far widths are handled as
// hue positions, K + r and K - s, and turned back into widths at the end.
void rvcCBackgroundExtraction::LimitHalfWidths(int32_t* p, int32_t* q, int32_t* r, int32_t* s, int32_t half) {
    const int32_t K = m_iKeyHue;
    rvcBgxSampleStats& near0 = m_nearWidthStats[0];
    rvcBgxSampleStats& near1 = m_nearWidthStats[1];
    rvcBgxSampleStats& far0 = m_farEdgeStats[0];
    rvcBgxSampleStats& far1 = m_farEdgeStats[1];
    // Both halves share one set of widths. Half 1 reads back what half 0 recorded and adds no
    // sample, so half 0 must run first.
    if (half == 1) {
        *p = near0.last_reference();
        *q = near1.last_reference();
        *r = far0.last_reference() - K;
        *s = K - far1.last_reference();
        return;
    }
    const int32_t P = *p, Q = *q, U = K + *r, D = K - *s;
    int32_t l = P, c = Q, h = U, d = D;
    if (near0.count() > 0 && !m_bKeyUnsteady) {
        // The tolerance is the mean gap between near and far edge, at least 5. With K = 120, a far
        // mean of 165 and a near mean of 25 it is 20.
        const int32_t u = std::max(5, far0.mean() - near0.mean() - K);
        const int32_t v = std::max(5, K - far1.mean() - near1.mean());
        h = HistoryLimit(far0, U, u);
        d = HistoryLimit(far1, D, v);
        l = HistoryLimit(near0, P, u);
        c = HistoryLimit(near1, Q, v);
        // Separate limiting can make the edges cross. Swapping them keeps far outside near: K =
        // 120, l = 30, h = 145 becomes l = 25, h = 151.
        if (h <= K + l) {
            const int32_t old = l;
            l = std::max(0, h - K);
            h = K + old + 1;
        }
        if (d >= K - c) {
            const int32_t old = c;
            c = std::max(0, K - d);
            d = K - old - 1;
        }
    }
    // Beyond 175 degrees the raw values are recorded as their own references and the caller's
    // widths stay unchanged. BuildBoundary builds nothing for angles above 175.
    if (h - K > 175 || K - d > 175) {
        near0.AddSample(P, P);
        near1.AddSample(Q, Q);
        far0.AddSample(U, U);
        far1.AddSample(D, D);
        return;
    }
    near0.AddSample(P, l);
    near1.AddSample(Q, c);
    far0.AddSample(U, h);
    far1.AddSample(D, d);
    *p = l;
    *q = c;
    *r = h - K;
    *s = K - d;
}

void rvcCBackgroundExtraction::UpdateKeyColourHistory() {
    m_uAccCount += static_cast<uint32_t>(m_iRefCount);
    for (int k = 0; k < 3; ++k) AccSum(k) += static_cast<uint32_t>(RefSum(k));
    ++m_uHistoryFrames;
    // Only odd frames are sampled, though the slow colour below is refreshed on every call.
    if (m_uHistoryFrames & 1)
        for (int k = 0; k < 3; ++k) m_refStats[k].AddSample(m_u8AvrPureBgRgb[k], m_u8AvrPureBgRgb[k]);
    for (int k = 0; k < 3; ++k) m_u8SlowBgRgb[k] = static_cast<uint8_t>(m_refStats[k].mean());
    // Halving the count and the sums together keeps their ratio, and so the mean, while leaving
    // headroom in 32 bits.
    if (m_uAccCount > 0x3fffffff || m_uAccSumR > 0x3fffffff || m_uAccSumG > 0x3fffffff || m_uAccSumB > 0x3fffffff) {
        m_uAccCount >>= 1;
        for (int k = 0; k < 3; ++k) AccSum(k) >>= 1;
    }
    std::copy(m_u8AvrPureBgRgb, m_u8AvrPureBgRgb + 3, m_u8PrevKeyRgb);
    // Right after this the previous and current lightness are equal, so TrendFlag and BuildKeyHalf
    // would see no change if run before the key is measured again.
    m_iPrevKeyLight = m_iPureBgLight;
    const uint32_t g = (m_iKeyHue > 120 && m_iKeyHue < 240) ? 1 : 0;
    ++m_iGreenFrames;
    m_iGreenSum += static_cast<int32_t>(g);
    // Must precede the shift: bit 31 still holds the flag from 32 frames back. Frame 33 drops the
    // flag of frame 1.
    if (m_iGreenFrames > 32) m_iGreenSum -= static_cast<int32_t>(m_uGreenBits >> 31);
    m_uGreenBits = (m_uGreenBits << 1) | g;
}

int32_t rvcCBackgroundExtraction::IsGreenKey() const {
    // Early on, the cell counts decide: each outer sector may hold about a quarter of the middle
    // one, so 40 middle cells allow 10. Three empty sectors also give 1.
    if (m_uHistoryFrames <= 32)
        return (4 * m_iSectorCells[0] <= m_iSectorCells[1] + 2 && 4 * m_iSectorCells[2] <= m_iSectorCells[1] + 2) ? 1
                                                                                                                  : 0;
    const int32_t prev_hue = rvcBgxHue(m_u8PrevKeyRgb[0], m_u8PrevKeyRgb[1], m_u8PrevKeyRgb[2]);
    const bool newest = (m_uGreenBits & 1) != 0;
    const bool steady = std::abs(prev_hue - m_iBgHue) < 10 && newest;
    // ResetKeyHistory restarts m_iGreenFrames but not m_uHistoryFrames, so this covers the frames
    // after a reset.
    if (m_iGreenFrames <= 32) return newest ? 1 : 0;
    return (m_iGreenSum > m_iGreenThreshold || steady) ? 1 : 0;
}

// Projects the hue on axes at 60, 180 and 300 degrees and packs three signed bytes. Hue 60 gives
// 105, -52, -52, packed as 0x69cccc. The scale keeps each value inside a signed byte.
uint32_t rvcCBackgroundExtraction::HueDirection(int32_t h) {
    constexpr double kPi = 3.14159265358979323846;
    auto comp = [h](double centre) {
        const int32_t v = static_cast<int32_t>(std::floor(104.51 * std::cos((h - centre) * kPi / 180.0) + 0.5));
        return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(v)));
    };
    return (comp(60) << 16) | (comp(180) << 8) | comp(300);
}

void rvcCBackgroundExtraction::UpdateScreenState() {
    const uint32_t g = (m_iKeyHue >= 121 && m_iKeyHue <= 239) ? 1 : 0;
    const uint32_t old_bits = m_uScreenBits;
    m_iScreenSum += static_cast<int32_t>(g);
    m_uScreenBits = (old_bits << 1) | g;
    int32_t state;
    // Until 32 flags are collected, the current frame alone decides and nothing leaves the sum.
    if (m_iScreenFrames < 32) {
        m_iScreenPrevHue = m_iKeyHue;
        ++m_iScreenFrames;
        state = static_cast<int32_t>(g);
    } else {
        m_iScreenSum -= static_cast<int32_t>(old_bits >> 31);
        // Turning on takes 21 green frames of 32. Once on, the state also holds while the hue
        // moves at most 7 degrees or the frame is green, which prevents flicker near the
        // threshold.
        state =
            (m_iScreenSum >= 21 || (m_bScreenSteady == 1 && (HueDistance(m_iKeyHue, m_iScreenPrevHue) <= 7 || g == 1)))
                ? 1
                : 0;
        m_iScreenPrevHue = m_iKeyHue;
    }
    m_bScreenSteady = state;
    // With the state off, m_clKeyParams keeps its former contents.
    if (!state) return;
    const int32_t L0 = m_iPureBgLight;
    const uint8_t* k = m_u8AvrPureBgRgb;
    // Masking keeps negative values as 16-bit two's complement: lo = -3, hi = 5 gives 0x0005fffd.
    auto pack = [](int32_t lo, int32_t hi) {
        return static_cast<int32_t>((static_cast<uint32_t>(hi & 0xffff) << 16) | static_cast<uint32_t>(lo & 0xffff));
    };
    // The third component is dropped; cosines 120 degrees apart sum to zero, so it follows from
    // the other two up to rounding.
    auto direction = [&](int32_t h) {
        const uint32_t d = HueDirection(((h % 360) + 360) % 360);
        const int32_t r = static_cast<int8_t>((d >> 16) & 0xff), gg = static_cast<int8_t>((d >> 8) & 0xff);
        return pack(r, gg);
    };
    m_clKeyParams[0] = m_iKeyHue;
    // These are the member widths; BuildKeyHalf keeps its history-limited ones in locals.
    m_clKeyParams[1] = pack(m_iFarHalfWidth[0][0], m_iFarHalfWidth[0][1]);
    m_clKeyParams[2] = pack(k[0] - L0, k[1] - L0);
    m_clKeyParams[3] = k[2] - L0;
    m_clKeyParams[4] = direction(m_iKeyHue + std::min(m_iFarHalfWidth[0][0], 120));
    m_clKeyParams[5] = direction(m_iKeyHue - std::min(m_iFarHalfWidth[0][1], 120));
    m_clKeyParams[6] = 81;
}

}  // namespace ns_vpp
