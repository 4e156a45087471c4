// Key-colour block statistics: after the key classification, how far the
// key colour spreads over the frame's blocks (interior background blocks by
// lightness half, their chroma floor, hue and lightness spread, the block
// that deviates most, and the chroma of foreground and edge blocks of key
// hue). They feed the hue band and the boundary tables of the key model.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_region_lists.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

void rvcCBackgroundExtraction::ResetKeyModel() {
    m_iKeyHue = m_iPureBgLight = m_iKeyMinCh = m_iKeyMaxCh = 0;
    for (int h = 0; h < 2; ++h) {
        // reserve leaves the lists' contents alone; ListKeyBlocks is what empties them.
        m_bgBlocks[h].reserve(900);
        m_fgBlocks[h].reserve(450);
    }
    std::memset(m_u16LightHist, 0, sizeof m_u16LightHist);
    std::memset(m_u16ChromaHist, 0, sizeof m_u16ChromaHist);
    std::memset(m_u16HueHist, 0, sizeof m_u16HueHist);
    m_iBgLightMax = m_iBgLightMin = 0;
    for (int h = 0; h < 2; ++h) {
        m_iBgChromaCut[h] = m_iFgChromaTop[h] = 0;
        m_iEdgeChroma[h][0] = m_iEdgeChroma[h][1] = 0;
        m_iOuterRadius[h] = m_iInnerRadius[h] = 0;
        m_iNearHalfWidth[h][0] = m_iNearHalfWidth[h][1] = 0;
        m_iFarHalfWidth[h][0] = m_iFarHalfWidth[h][1] = 0;
        m_iNearLightAxis[h] = m_iFarLightAxis[h] = 0;
        m_refBlock[h][0] = m_refBlock[h][1] = m_refBlock[h][2] = 0;
        m_iLightAxisCap[h] = 0xffff;
    }
    std::memset(m_u8KeyNear, 4, sizeof m_u8KeyNear);
    std::memset(m_u8KeyFar, 8, sizeof m_u8KeyFar);
    m_bHaveBg = 1;
}

// Fails on the first of the four direct neighbours whose region has the opposite label, 1 - label,
// so label must be 0 or 1. Other labels do not disqualify the block.
bool rvcCBackgroundExtraction::IsInteriorBlock(const rvcBgxBlock& b, int32_t label) const {
    const rvcBgxBlock* around[4] = {b.m_pBottom, b.m_pTop, b.m_pRight, b.m_pLeft};
    for (const rvcBgxBlock* n : around) {
        // A null neighbour is replaced by the block itself, which has the label asked for, so a
        // missing side still counts as interior.
        const rvcBgxBlock& x = n ? *n : b;
        if (x.m_u16Region < m_regions.size() && m_regions[x.m_u16Region]->m_iLabel == 1 - label) return false;
    }
    return true;
}

// Sorts the blocks by region label and by lightness half: 0 at or above m_iPureBgLight, 1 below.
// The lists hold pointers into m_pBlocks and are valid only while that array stays in place.
void rvcCBackgroundExtraction::ListKeyBlocks() {
    for (int h = 0; h < 2; ++h) {
        m_bgBlocks[h].clear();
        m_fgBlocks[h].clear();
        m_edgeBlocks[h].clear();
    }
    m_undecidedBlocks.clear();
    m_excludedBlocks.clear();
    const int32_t K = m_iKeyChroma, L0 = m_iPureBgLight;
    const int32_t n = m_iBlkCols * m_iBlkRows;
    for (int32_t i = 0; i < n; ++i) {
        rvcBgxBlock& b = m_pBlocks[i];
        if (b.m_u16Region >= m_regions.size()) continue;
        const rvcBgxRegion& g = *m_regions[b.m_u16Region];
        const int32_t half = b.m_u8Light >= L0 ? 0 : 1;
        switch (g.m_iLabel) {
            case kLabelBackground: {
                // Drops weakly coloured blocks between the lightness bounds. With K = 90, chroma
                // 30 is dropped there and 31 goes on to the hue test.
                if (K >= 3 * b.m_u8Chroma && m_iBgDarkBound < b.m_u8Light && b.m_u8Light < m_iBgLightBound) break;
                const int32_t side = HueSide(b.m_i16Hue, m_iKeyHue);
                if (HueDistance(b.m_i16Hue, m_iKeyHue) <= m_iBgHueSpread[side] + 60 && IsInteriorBlock(b, 0)) {
                    m_bgBlocks[half].push_back(&b);
                    ++m_u16ChromaHist[half][std::min<int32_t>(b.m_u8Chroma, 209)];
                }
                break;
            }
            case kLabelForeground:
                if (IsInteriorBlock(b, 1)) m_fgBlocks[half].push_back(&b);
                break;
            case kLabelBlend: m_edgeBlocks[half].push_back(&b); break;
            case kLabelFlat:
                if (!g.m_bThin) m_undecidedBlocks.push_back(&b);
                break;
            default: m_excludedBlocks.push_back(&b); break;
        }
    }
}

// The lowest filled bin below K becomes the cut if it holds at least 4 blocks; with fewer it
// counts as stray and the next filled bin is taken whatever its count. With K = 100, 2 blocks at
// 20 and 1 at 45, the cut is 45; 4 blocks at 20 make it 20.
void rvcCBackgroundExtraction::FindChromaCut(int32_t half) {
    const uint16_t* hist = m_u16ChromaHist[half];
    const int32_t K = m_iKeyChroma;
    int32_t cut = K - 1;
    for (int32_t i = 0; i < K && i < 210; ++i) {
        if (!hist[i]) continue;
        if (hist[i] >= 4) {
            cut = i;
        } else {
            // Stands if no second bin is found; the final min turns it into K - 1.
            cut = K;
            for (int32_t j = i + 1; j < K && j < 210; ++j)
                if (hist[j]) {
                    cut = j;
                    break;
                }
        }
        break;
    }
    m_iBgChromaCut[half] = std::min(cut, K - 1);
}

// Needs the chroma cuts of both halves. One pass fills the hue and lightness histograms and picks
// each half's reference block; the histograms then give the lightness range and provisional hue
// widths.
void rvcCBackgroundExtraction::MeasureBgSpread() {
    const uint16_t* sq16 = m_pSqrt16.get();
    const uint8_t* key = m_u8AvrPureBgRgb;
    const int32_t L0 = m_iPureBgLight;
    m_iCountedBlocks = 0;
    for (int half = 0; half < 2; ++half) {
        // Starting below zero lets the first counted block win even with a product of 0; ties keep
        // the earlier block.
        int64_t best = -1;
        const rvcBgxBlock* ref = nullptr;
        int32_t ref_off = 0, ref_c = 0;
        for (const rvcBgxBlock* b : m_bgBlocks[half]) {
            if (b->m_u8Chroma < m_iBgChromaCut[half]) continue;
            ++m_u16HueHist[std::clamp<int32_t>(b->m_i16Hue, 0, 719)];
            ++m_u16LightHist[b->m_u8Light];
            ++m_iCountedBlocks;
            const int32_t dr = b->m_u8Rgb[0] - key[0], dg = b->m_u8Rgb[1] - key[1], db = b->m_u8Rgb[2] - key[2];
            // An equal shift of all channels cancels, so lightness does not enter: offsets 10, 10,
            // 10 give 0, 0, 0, while 10, 0, 0 give 20, -10, -10.
            const int32_t x = 2 * dr - dg - db, y = 2 * dg - dr - db, z = 2 * db - dr - dg;
            // Opposite offsets can reach 3 x 390150: the table saturates at
            // its last entry.
            const int32_t sq = std::min(x * x + y * y + z * z, kSqrt16Entries - 1);
            // Takes about a third of the table value, rounded: 300 gives 102812 >> 10 = 100.
            const int32_t c = (sq16[sq] * 341 + 512) >> 10;
            const int32_t off = half == 0 ? b->m_u8Light - L0 : L0 - b->m_u8Light;
            const int64_t v = int64_t{c} * off;
            if (v > best) {
                best = v;
                ref = b;
                ref_off = off;
                ref_c = c;
            }
        }
        if (ref) {
            int32_t hue = rvcBgxHue(ref->m_u8Rgb[0] - key[0], ref->m_u8Rgb[1] - key[1], ref->m_u8Rgb[2] - key[2]);
            if (hue == 360) hue = 0;
            m_refBlock[half][0] = ref_off;
            m_refBlock[half][1] = ref_c;
            m_refBlock[half][2] = hue;
        }
    }
    // The key lightness remains as the limit when no counted block lies on that side.
    m_iBgLightMin = L0;
    for (int32_t l = 0; l < L0 && l < 256; ++l)
        if (m_u16LightHist[l]) {
            m_iBgLightMin = l;
            break;
        }
    m_iBgLightMax = L0;
    for (int32_t l = 255; l > L0; --l)
        if (m_u16LightHist[l]) {
            m_iBgLightMax = l;
            break;
        }
    // Unrolls the hue circle into two turns so that a range across 0 can be scanned without
    // wrapping. The copy also overwrites bin 360, so counts of hue 360 drop out.
    std::memcpy(m_u16HueHist + 360, m_u16HueHist, 360 * sizeof m_u16HueHist[0]);
    // Adding a turn to low hues keeps H - 180 at or above 0. For key hue 10, H is 370; blocks at
    // hues 350 and 30 are found in bins 350 and 390, and both widths become 20 + 5 = 25.
    const int32_t H = m_iKeyHue < 180 ? m_iKeyHue + 360 : m_iKeyHue;
    int32_t lo = H, hi = H;
    for (int32_t i = H - 180; i <= H - 1; ++i)
        if (m_u16HueHist[i]) {
            lo = i;
            break;
        }
    for (int32_t i = std::min(H + 180, 719); i >= H + 1; --i)
        if (m_u16HueHist[i]) {
            hi = i;
            break;
        }
    m_iNearHalfWidth[0][0] = m_iNearHalfWidth[1][0] = hi - H + 5;
    m_iNearHalfWidth[0][1] = m_iNearHalfWidth[1][1] = H - lo + 5;
}

// Refills the half's chroma histogram from another list, within the near hue width. The former
// counts are lost, so each result must be read out before the next call.
void rvcCBackgroundExtraction::CountKeyHueChroma(const std::vector<rvcBgxBlock*>& list, int32_t half) {
    uint16_t* hist = m_u16ChromaHist[half];
    std::memset(hist, 0, sizeof m_u16ChromaHist[half]);
    for (const rvcBgxBlock* b : list) {
        const int32_t side = HueSide(b->m_i16Hue, m_iKeyHue);
        if (HueDistance(b->m_i16Hue, m_iKeyHue) <= m_iNearHalfWidth[half][side])
            ++hist[std::min<int32_t>(b->m_u8Chroma, 209)];
    }
}

// Per half, the strongest chroma of interior foreground blocks of key hue
// below a ceiling (0 when none).
void rvcCBackgroundExtraction::FindFgChromaTop() {
    const int32_t K = m_iKeyChroma;
    // The larger of K - 70 and half of K rounded up: 50 for K = 100, 130 for K = 200.
    const int32_t ceiling = std::min(std::max(K - 70, (K + 1) >> 1), 209);
    for (int half = 0; half < 2; ++half) {
        CountKeyHueChroma(m_fgBlocks[half], half);
        m_iFgChromaTop[half] = 0;
        for (int32_t c = ceiling; c >= 1; --c)
            if (m_u16ChromaHist[half][c]) {
                m_iFgChromaTop[half] = c;
                break;
            }
    }
}

// Per half, the chroma range of the edge blocks of key hue: the strongest
// below K (K when none) and the weakest below the chroma cut (0 when none).
void rvcCBackgroundExtraction::FindEdgeChroma() {
    const int32_t K = m_iKeyChroma;
    for (int half = 0; half < 2; ++half) {
        CountKeyHueChroma(m_edgeBlocks[half], half);
        const uint16_t* hist = m_u16ChromaHist[half];
        m_iEdgeChroma[half][1] = K;
        for (int32_t c = std::min(K - 1, 209); c >= 1; --c)
            if (hist[c]) {
                m_iEdgeChroma[half][1] = c;
                break;
            }
        m_iEdgeChroma[half][0] = 0;
        // Bin 0 is skipped, so a result of 0 can only mean that nothing was found.
        for (int32_t c = 1; c < m_iBgChromaCut[half] && c < 210; ++c)
            if (hist[c]) {
                m_iEdgeChroma[half][0] = c;
                break;
            }
    }
}

// The order matters: the cuts need the chroma counts of the listed blocks, MeasureBgSpread needs
// the cuts, and the foreground and edge scans need its hue widths and overwrite the chroma
// histogram.
void rvcCBackgroundExtraction::MeasureKeyBlocks() {
    MeasureKeyTerms();
    std::memset(m_u16LightHist, 0, sizeof m_u16LightHist);
    std::memset(m_u16ChromaHist, 0, sizeof m_u16ChromaHist);
    std::memset(m_u16HueHist, 0, sizeof m_u16HueHist);
    ListKeyBlocks();
    FindChromaCut(0);
    FindChromaCut(1);
    MeasureBgSpread();
    FindFgChromaTop();
    FindEdgeChroma();
    int32_t fringe_lower, fringe_upper, band_lower, band_upper;
    EstimateHueBand(&fringe_lower, &fringe_upper, &band_lower, &band_upper);
    // The estimated band replaces the provisional near widths only now, after both chroma scans
    // have used them.
    for (int half = 0; half < 2; ++half) {
        m_iNearHalfWidth[half][0] = HueDistance(band_upper, m_iKeyHue);
        m_iNearHalfWidth[half][1] = HueDistance(m_iKeyHue, band_lower);
        m_iFarHalfWidth[half][0] = HueDistance(fringe_upper, m_iKeyHue);
        m_iFarHalfWidth[half][1] = HueDistance(m_iKeyHue, fringe_lower);
    }
}

}  // namespace ns_vpp
