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
    key_hue_ = m_iPureBgLight = key_min_ch_ = key_max_ch_ = 0;
    KeyBlockState& k = kb_;
    for (int h = 0; h < 2; ++h) {
        k.bg_blocks[h].reserve(900);
        k.fg_blocks[h].reserve(450);
    }
    std::memset(k.light_hist, 0, sizeof k.light_hist);
    std::memset(k.chroma_hist, 0, sizeof k.chroma_hist);
    std::memset(k.hue_hist, 0, sizeof k.hue_hist);
    k.bg_light_max = k.bg_light_min = 0;
    for (int h = 0; h < 2; ++h) {
        k.bg_chroma_cut[h] = k.fg_chroma_top[h] = 0;
        k.edge_chroma[h][0] = k.edge_chroma[h][1] = 0;
        k.outer_radius[h] = k.inner_radius[h] = 0;
        k.near_half_width[h][0] = k.near_half_width[h][1] = 0;
        far_half_width_[h][0] = far_half_width_[h][1] = 0;
        k.near_light_axis[h] = k.far_light_axis[h] = 0;
        k.ref_block[h][0] = k.ref_block[h][1] = k.ref_block[h][2] = 0;
        k.light_axis_cap[h] = 0xffff;
    }
    std::memset(k.key_near, 4, sizeof k.key_near);
    std::memset(k.key_far, 8, sizeof k.key_far);
    m_bHaveBg = 1;
}

bool rvcCBackgroundExtraction::IsInteriorBlock(const rvcBgxBlock& b, int32_t label) const {
    const rvcBgxBlock* around[4] = {b.m_pBottom, b.m_pTop, b.m_pRight, b.m_pLeft};
    for (const rvcBgxBlock* n : around) {
        const rvcBgxBlock& x = n ? *n : b;
        if (x.m_u16Region < m_regions.size() && m_regions[x.m_u16Region]->m_iLabel == 1 - label) return false;
    }
    return true;
}

void rvcCBackgroundExtraction::ListKeyBlocks() {
    KeyBlockState& k = kb_;
    for (int h = 0; h < 2; ++h) {
        k.bg_blocks[h].clear();
        k.fg_blocks[h].clear();
        k.edge_blocks[h].clear();
    }
    k.undecided_blocks.clear();
    k.excluded_blocks.clear();
    const int32_t K = key_chroma_, L0 = m_iPureBgLight;
    const int32_t n = m_iBlkCols * m_iBlkRows;
    for (int32_t i = 0; i < n; ++i) {
        rvcBgxBlock& b = m_pBlocks[i];
        if (b.m_u16Region >= m_regions.size()) continue;
        const rvcBgxRegion& g = *m_regions[b.m_u16Region];
        const int32_t half = b.m_u8Light >= L0 ? 0 : 1;
        switch (g.m_iLabel) {
            case kLabelBackground: {
                if (K >= 3 * b.m_u8Chroma && kc_.dark_bound < b.m_u8Light && b.m_u8Light < kc_.light_bound) break;
                const int32_t side = HueSide(b.m_i16Hue, key_hue_);
                if (HueDistance(b.m_i16Hue, key_hue_) <= kc_.m_iBgHueSpread[side] + 60 && IsInteriorBlock(b, 0)) {
                    k.bg_blocks[half].push_back(&b);
                    ++k.chroma_hist[half][std::min<int32_t>(b.m_u8Chroma, 209)];
                }
                break;
            }
            case kLabelForeground:
                if (IsInteriorBlock(b, 1)) k.fg_blocks[half].push_back(&b);
                break;
            case kLabelBlend:
                k.edge_blocks[half].push_back(&b);
                break;
            case kLabelFlat:
                if (!g.m_bThin) k.undecided_blocks.push_back(&b);
                break;
            default:
                k.excluded_blocks.push_back(&b);
                break;
        }
    }
}

void rvcCBackgroundExtraction::FindChromaCut(int32_t half) {
    const uint16_t* hist = kb_.chroma_hist[half];
    const int32_t K = key_chroma_;
    int32_t cut = K - 1;
    for (int32_t i = 0; i < K && i < 210; ++i) {
        if (!hist[i]) continue;
        if (hist[i] >= 4) {
            cut = i;
        } else {
            cut = K;
            for (int32_t j = i + 1; j < K && j < 210; ++j)
                if (hist[j]) {
                    cut = j;
                    break;
                }
        }
        break;
    }
    kb_.bg_chroma_cut[half] = std::min(cut, K - 1);
}

void rvcCBackgroundExtraction::MeasureBgSpread() {
    KeyBlockState& k = kb_;
    const uint16_t* sq16 = m_pSqrt16.get();
    const uint8_t* key = m_u8AvrPureBgRgb;
    const int32_t L0 = m_iPureBgLight;
    k.counted_blocks = 0;
    for (int half = 0; half < 2; ++half) {
        int64_t best = -1;
        const rvcBgxBlock* ref = nullptr;
        int32_t ref_off = 0, ref_c = 0;
        for (const rvcBgxBlock* b : k.bg_blocks[half]) {
            if (b->m_u8Chroma < k.bg_chroma_cut[half]) continue;
            ++k.hue_hist[std::clamp<int32_t>(b->m_i16Hue, 0, 719)];
            ++k.light_hist[b->m_u8Light];
            ++k.counted_blocks;
            const int32_t dr = b->m_u8Rgb[0] - key[0], dg = b->m_u8Rgb[1] - key[1], db = b->m_u8Rgb[2] - key[2];
            const int32_t x = 2 * dr - dg - db, y = 2 * dg - dr - db, z = 2 * db - dr - dg;
            // Opposite offsets can reach 3 x 390150: the table saturates at
            // its last entry.
            const int32_t sq = std::min(x * x + y * y + z * z, kSqrt16Entries - 1);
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
            k.ref_block[half][0] = ref_off;
            k.ref_block[half][1] = ref_c;
            k.ref_block[half][2] = hue;
        }
    }
    k.bg_light_min = L0;
    for (int32_t l = 0; l < L0 && l < 256; ++l)
        if (k.light_hist[l]) {
            k.bg_light_min = l;
            break;
        }
    k.bg_light_max = L0;
    for (int32_t l = 255; l > L0; --l)
        if (k.light_hist[l]) {
            k.bg_light_max = l;
            break;
        }
    std::memcpy(k.hue_hist + 360, k.hue_hist, 360 * sizeof k.hue_hist[0]);
    const int32_t H = key_hue_ < 180 ? key_hue_ + 360 : key_hue_;
    int32_t lo = H, hi = H;
    for (int32_t i = H - 180; i <= H - 1; ++i)
        if (k.hue_hist[i]) {
            lo = i;
            break;
        }
    for (int32_t i = std::min(H + 180, 719); i >= H + 1; --i)
        if (k.hue_hist[i]) {
            hi = i;
            break;
        }
    k.near_half_width[0][0] = k.near_half_width[1][0] = hi - H + 5;
    k.near_half_width[0][1] = k.near_half_width[1][1] = H - lo + 5;
}

void rvcCBackgroundExtraction::CountKeyHueChroma(const std::vector<rvcBgxBlock*>& list, int32_t half) {
    uint16_t* hist = kb_.chroma_hist[half];
    std::memset(hist, 0, sizeof kb_.chroma_hist[half]);
    for (const rvcBgxBlock* b : list) {
        const int32_t side = HueSide(b->m_i16Hue, key_hue_);
        if (HueDistance(b->m_i16Hue, key_hue_) <= kb_.near_half_width[half][side])
            ++hist[std::min<int32_t>(b->m_u8Chroma, 209)];
    }
}

// Per half, the strongest chroma of interior foreground blocks of key hue
// below a ceiling (0 when none).
void rvcCBackgroundExtraction::FindFgChromaTop() {
    KeyBlockState& k = kb_;
    const int32_t K = key_chroma_;
    const int32_t ceiling = std::min(std::max(K - 70, (K + 1) >> 1), 209);
    for (int half = 0; half < 2; ++half) {
        CountKeyHueChroma(k.fg_blocks[half], half);
        k.fg_chroma_top[half] = 0;
        for (int32_t c = ceiling; c >= 1; --c)
            if (k.chroma_hist[half][c]) {
                k.fg_chroma_top[half] = c;
                break;
            }
    }
}

// Per half, the chroma range of the edge blocks of key hue: the strongest
// below K (K when none) and the weakest below the chroma cut (0 when none).
void rvcCBackgroundExtraction::FindEdgeChroma() {
    KeyBlockState& k = kb_;
    const int32_t K = key_chroma_;
    for (int half = 0; half < 2; ++half) {
        CountKeyHueChroma(k.edge_blocks[half], half);
        const uint16_t* hist = k.chroma_hist[half];
        k.edge_chroma[half][1] = K;
        for (int32_t c = std::min(K - 1, 209); c >= 1; --c)
            if (hist[c]) {
                k.edge_chroma[half][1] = c;
                break;
            }
        k.edge_chroma[half][0] = 0;
        for (int32_t c = 1; c < k.bg_chroma_cut[half] && c < 210; ++c)
            if (hist[c]) {
                k.edge_chroma[half][0] = c;
                break;
            }
    }
}

void rvcCBackgroundExtraction::MeasureKeyBlocks() {
    KeyBlockState& k = kb_;
    MeasureKeyTerms();
    std::memset(k.light_hist, 0, sizeof k.light_hist);
    std::memset(k.chroma_hist, 0, sizeof k.chroma_hist);
    std::memset(k.hue_hist, 0, sizeof k.hue_hist);
    ListKeyBlocks();
    FindChromaCut(0);
    FindChromaCut(1);
    MeasureBgSpread();
    FindFgChromaTop();
    FindEdgeChroma();
    int32_t fringe_lower, fringe_upper, band_lower, band_upper;
    EstimateHueBand(&fringe_lower, &fringe_upper, &band_lower, &band_upper);
    for (int half = 0; half < 2; ++half) {
        k.near_half_width[half][0] = HueDistance(band_upper, key_hue_);
        k.near_half_width[half][1] = HueDistance(key_hue_, band_lower);
        far_half_width_[half][0] = HueDistance(fringe_upper, key_hue_);
        far_half_width_[half][1] = HueDistance(key_hue_, fringe_lower);
    }
}

}  // namespace ns_vpp
