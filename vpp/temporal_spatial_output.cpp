// The output stage of the temporal-spatial core: a plain four-frame mean
// when every analysis block is still, block-wise filtering steered by the
// weight maps, a two-frame median filter, or a copy of the input.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns_vpp {

using namespace tsd;

void rvcCTemporalSpatialDenoise::CopyInput() {
    for (int p = 0; p < 3; ++p) {
        const int32_t w = p ? m_iWidth >> 1 : m_iWidth, h = p ? m_iHeight >> 1 : m_iHeight;
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(m_apOutPlane[p] + y * out_stride_[p], m_apInPlane[p] + y * in_stride_[p],
                        static_cast<size_t>(w));
    }
}

void rvcCTemporalSpatialDenoise::UpdateBlockSigma() {
    const analysis& s = *a_;
    int32_t found = -1;
    if (m_u8StaticBlocks >= 6)
        for (int32_t k = 0; k < kBlocks; ++k) {
            if (s.m_pStaticBlocks[k] != 1) continue;
            found = k;
            if (std::fabs(m_afSegThresh[0] - static_cast<float>(s.m_apiBlockThresh[0][k])) < 0.5f) break;
        }
    if (found < 0) {
        m_fBlockSigma = std::min(10.f, std::max(0.4f, m_fBlockSigma));
        return;
    }
    const int32_t r = found >> 4, c = found & 15;
    const int64_t x0 = (int64_t{c} * m_iWidth) >> 4, y0 = (int64_t{r} * m_iHeight) / 9;
    const int64_t o = y0 * m_i64PadStride + x0;
    m_fBlockSigma = BlockSigma(m_apFrameRing[m_iSlot][0] + o, m_apFrameRing[m_iSlotPrev1][0] + o, m_i64PadStride);
}

float rvcCTemporalSpatialDenoise::BlockSigma(const uint8_t* cur, const uint8_t* prev, int64_t stride) const {
    // 16 x 16 points spread over a block of the full picture; a variance
    // that rounds below zero counts as 0.
    const int64_t step = m_iWidth / 256, rstep = m_iHeight / 144;
    int32_t s1 = 0, s2 = 0;
    for (int32_t j = 0; j < 16; ++j)
        for (int32_t i = 0; i < 16; ++i) {
            const int64_t o = j * rstep * stride + i * step;
            const int32_t d = cur[o] - prev[o];
            s1 += d, s2 += d * d;
        }
    const float mean = static_cast<float>(s1) * (1.f / 256.f);
    const float var = std::max(0.f, static_cast<float>(s2) * (1.f / 256.f) - mean * mean);
    return std::min(10.f, std::max(0.4f, std::sqrt(var)));
}

void rvcCTemporalSpatialDenoise::WriteOutput() {
    const int64_t n = m_i64FrameIdx;
    const bool p = m_bPassThrough != 0;
    if (n >= 3 && m_u8StaticBlocks == 144 && !p)
        last_path_ = 'A';
    else if (n >= 3 && !m_bNoBlockFilter && !p)
        last_path_ = 'B';
    else if (n >= 1 && !m_bNoTemporal && !p)
        last_path_ = 'C';
    else
        last_path_ = 'D';
    if (last_path_ == 'D') {
        CopyInput();
        return;
    }
    UpdateBlockSigma();
    if (last_path_ == 'A') {
        for (int q = 0; q < 3; ++q) {
            const int64_t st = q ? m_i64PadStride >> 1 : m_i64PadStride;
            m_apfnKernel->mean4(m_apOutPlane[q], out_stride_[q], m_apFrameRing[0][q], m_apFrameRing[1][q],
                                m_apFrameRing[2][q], m_apFrameRing[3][q], st, q ? m_iWidth >> 1 : m_iWidth,
                                q ? m_iHeight >> 1 : m_iHeight);
        }
    } else if (last_path_ == 'B') {
        WriteBlockFiltered();
    } else {
        WriteTwoFrame();
    }
}

void rvcCTemporalSpatialDenoise::FilterLumaBlocks() {
    const int64_t ps = m_i64PadStride;
    const int32_t T = static_cast<int32_t>(4.f * m_fBlockSigma);
    const uint8_t* f3 = m_apFrameRing[m_iSlotPrev3][0];
    const uint8_t* f2 = m_apFrameRing[m_iSlotPrev2][0];
    const uint8_t* f1 = m_apFrameRing[m_iSlotPrev1][0];
    const uint8_t* cur = m_apFrameRing[m_iSlot][0];
    const uint8_t* map = luma_map_ + 16 * ps + 16;
    const block_origin* origins = block_origins();
    const int64_t ds = out_stride_[0];
    // Each 64 x 16 block by its weight map's extremes: still (four-frame
    // mean), moving (frame t), mixed (per-pixel weights) or moderate
    // (two-frame median). Overlapping last blocks: the later one stands.
    for (int32_t b = 0; b < m_iBlocksX * m_iBlocksY; ++b) {
        const int64_t o = origins[b].y * ps + origins[b].x;
        uint8_t mx = 0, mn = 255;
        m_apfnKernel->max_min(&mx, &mn, map + o, ps, 64, 16);
        uint8_t* dst = m_apOutPlane[0] + origins[b].y * ds + origins[b].x;
        if (mx < 20) {
            m_apfnKernel->mean4(dst, ds, f3 + o, f2 + o, f1 + o, cur + o, ps, 64, 16);
        } else if (mn >= 200) {
            for (int32_t r = 0; r < 16; ++r) std::memcpy(dst + r * ds, cur + o + r * ps, 64);
        } else if (mx >= 200 || mn < 20) {
            m_apfnKernel->weighted(dst, ds, f3 + o, f2 + o, f1 + o, cur + o, map + o, ps, 64, 16, T);
        } else {
            m_apfnKernel->median2(dst, ds, f1 + o, cur + o, ps, 64, 16, T);
        }
    }
}

void rvcCTemporalSpatialDenoise::WriteBlockFiltered() {
    FilterLumaBlocks();
    const int64_t ps = m_i64PadStride;
    const int64_t cs = ps >> 1;
    const uint8_t* cmap = chroma_map_ + 8 * cs + 8;
    for (int q = 1; q < 3; ++q)
        m_apfnKernel->chroma_pick(m_apOutPlane[q], out_stride_[q], m_apFrameRing[m_iSlotPrev3][q],
                                  m_apFrameRing[m_iSlotPrev2][q], m_apFrameRing[m_iSlotPrev1][q],
                                  m_apFrameRing[m_iSlot][q], cmap, cs, m_iWidth >> 1, m_iHeight >> 1);
}

void rvcCTemporalSpatialDenoise::WriteTwoFrame() {
    const int32_t T = static_cast<int32_t>(4.f * m_fBlockSigma) & 255;
    m_apfnKernel->median2(m_apOutPlane[0], out_stride_[0], m_apFrameRing[m_iSlotPrev1][0], m_apFrameRing[m_iSlot][0],
                          m_i64PadStride, m_iWidth, m_iHeight, T);
    for (int q = 1; q < 3; ++q)
        for (int32_t y = 0; y < (m_iHeight >> 1); ++y)
            std::memcpy(m_apOutPlane[q] + y * out_stride_[q], m_apInPlane[q] + y * in_stride_[q],
                        static_cast<size_t>(m_iWidth >> 1));
}

}  // namespace ns_vpp
