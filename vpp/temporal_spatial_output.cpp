// The output stage of the temporal-spatial core: a plain four-frame mean
// when every analysis block is still, block-wise filtering steered by the
// weight maps, a two-frame median filter, or a copy of the input.
#include "vpp/temporal_spatial_denoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ns_vpp {

using namespace tsd;

// Measures the sigma at full resolution on one static block, preferably the first whose own
// threshold lies within 0.5 of the global one. Without such a match the loop runs to its end and
// the last static block is taken; with no static block the previous sigma is kept, clamped.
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
    // The 16 x 9 grid is mapped onto the full picture: at 1920 x 1080, block 37 is row 2, column 5
    // and starts at x = 600, y = 240.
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

// Paths A and B need four frames, hence n >= 3, and C needs two. m_bNoBlockFilter rules out only
// B, so such frames can still take C; m_bPassThrough forces the copy.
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
        CopyPicture(m_apOutPlane, out_stride_);
        return;
    }
    // Run for path A too, although mean4 takes no threshold, so that a later frame without a
    // static block falls back on a recent sigma. The copy path returns earlier and leaves the
    // sigma alone.
    UpdateBlockSigma();
    if (last_path_ == 'A') {
        for (int q = 0; q < 3; ++q) {
            const int64_t st = q ? m_i64PadStride >> 1 : m_i64PadStride;
            // The ring slots go in by index, not by age, since the order makes no difference to a
            // plain mean.
            m_apfnKernel->mean4(m_apOutPlane[q], out_stride_[q], m_apFrameRing[0][q], m_apFrameRing[1][q],
                                m_apFrameRing[2][q], m_apFrameRing[3][q], st, q ? m_iWidth >> 1 : m_iWidth,
                                q ? m_iHeight >> 1 : m_iHeight);
        }
    } else if (last_path_ == 'B') {
        WriteBlockFiltered(*m_pOutDesc);
    } else {
        WriteTwoFrame(m_apOutPlane);
    }
}

void rvcCTemporalSpatialDenoise::FilterLumaBlocks() {
    const int64_t ps = m_i64PadStride;
    // UpdateBlockSigma keeps the sigma in 0.4..10, so T is 1 to 40; 1.6 is cut down to 1.
    const int32_t T = static_cast<int32_t>(4.f * m_fBlockSigma);
    const int32_t blocks = m_iBlocksX * m_iBlocksY;
    const block_ptrs* ptrs = block_pointers();
    auto* classes = reinterpret_cast<block_class*>(m_pBlockClass.data());
    // Each 64 x 16 block by its weight map's extremes: still (four-frame
    // mean), moving (frame t), mixed (per-pixel weights) or moderate
    // (two-frame median). Every block is classed before any is filtered.
    for (int32_t b = 0; b < blocks; ++b) {
        uint8_t mx = 0, mn = 255;
        // A map spanning 10 to 150 is mixed because its minimum is below 20, while one spanning 30
        // to 150 is moderate.
        m_apfnKernel->max_min(&mx, &mn, classes[b].map, ps, 64, 16);
        if (mx < 20)
            classes[b].cls = kStill;
        else if (mn >= 200)
            classes[b].cls = kMoving;
        else if (mx >= 200 || mn < 20)
            classes[b].cls = kMixed;
        else
            classes[b].cls = kModerate;
    }
    // Overlapping last blocks: the later one stands.
    const int64_t ds = out_stride_[0];
    for (int32_t b = 0; b < blocks; ++b) {
        const block_ptrs& p = ptrs[b];
        // The frame pointers are indexed by ring slot, so as the ring advances only the slot
        // numbers change and the pointers can stay; WriteBlockFiltered renews just the output
        // pointer.
        const uint8_t* f3 = p.frame[m_iSlotPrev3];
        const uint8_t* f2 = p.frame[m_iSlotPrev2];
        const uint8_t* f1 = p.frame[m_iSlotPrev1];
        const uint8_t* cur = p.frame[m_iSlot];
        switch (classes[b].cls) {
            case kStill: m_apfnKernel->mean4(p.out, ds, f3, f2, f1, cur, ps, 64, 16); break;
            case kMoving:
                // Picture and ring have different strides, so the 64 bytes are copied row by row.
                for (int32_t r = 0; r < 16; ++r) std::memcpy(p.out + r * ds, cur + r * ps, 64);
                break;
            case kMixed: m_apfnKernel->weighted(p.out, ds, f3, f2, f1, cur, classes[b].map, ps, 64, 16, T); break;
            default: m_apfnKernel->median2(p.out, ds, f1, cur, ps, 64, 16, T); break;
        }
    }
}

void rvcCTemporalSpatialDenoise::WriteBlockFiltered(const rvcVppPicDesc& out) {
    // Each block's place in the output luma: the crop origin plus the block's.
    uint8_t* const crop = out.plane[0] + int64_t{out.cropY} * out.stride[0] + out.cropX;
    auto* ptrs = reinterpret_cast<block_ptrs*>(m_pBlockPtrs.data());
    for (int32_t b = 0; b < m_iBlocksX * m_iBlocksY; ++b) {
        const block_origin o = origin_of(b);
        // Must be set before FilterLumaBlocks, which writes through these pointers; they follow
        // the descriptor of the current output picture.
        ptrs[b].out = crop + o.y * out.stride[0] + o.x;
    }
    FilterLumaBlocks();
    const int64_t ps = m_i64PadStride;
    const int64_t cs = ps >> 1;
    // Skips a margin of 8 rows and 8 columns, so that cmap points at the first picture sample of
    // the chroma map.
    const uint8_t* cmap = chroma_map_ + 8 * cs + 8;
    for (int q = 1; q < 3; ++q)
        m_apfnKernel->chroma_pick(m_apOutPlane[q], out_stride_[q], m_apFrameRing[m_iSlotPrev3][q],
                                  m_apFrameRing[m_iSlotPrev2][q], m_apFrameRing[m_iSlotPrev1][q],
                                  m_apFrameRing[m_iSlot][q], cmap, cs, m_iWidth >> 1, m_iHeight >> 1);
}

void rvcCTemporalSpatialDenoise::WriteTwoFrame(uint8_t* const out[3]) {
    // With the sigma at most 10, T is at most 40 and the mask with 255 leaves it unchanged.
    const int32_t T = static_cast<int32_t>(4.f * m_fBlockSigma) & 255;
    m_apfnKernel->median2(out[0], out_stride_[0], m_apFrameRing[m_iSlotPrev1][0], m_apFrameRing[m_iSlot][0],
                          m_i64PadStride, m_iWidth, m_iHeight, T);
    // Chroma is not filtered on this path: it is copied from the input planes, with the input's
    // strides, not from the ring.
    for (int q = 1; q < 3; ++q)
        for (int32_t y = 0; y < (m_iHeight >> 1); ++y)
            std::memcpy(out[q] + y * out_stride_[q], m_apInPlane[q] + y * in_stride_[q],
                        static_cast<size_t>(m_iWidth >> 1));
}

}  // namespace ns_vpp
