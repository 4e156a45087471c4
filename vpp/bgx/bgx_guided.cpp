// Colour-guided alphas of the mask stage. The local filter fits, around
// each quarter-resolution sample of an edge block, the coarse alpha as a
// linear function of R, G and B over a 5 x 5 window. The key pipeline also
// fits one model per block over 15 x 15 blocks of block-resolution means
// and applies it to the block's samples (the guided alpha), from which the
// spill weights of the key colour follow.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_border.h"

#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

// 1/N of the two window sizes, one entry per column of a block (the solve
// kernels read up to 8).
constexpr float kScale25[8] = {1.0f / 25, 1.0f / 25, 1.0f / 25, 1.0f / 25, 1.0f / 25, 1.0f / 25, 1.0f / 25, 1.0f / 25};
constexpr float kScale225[8] = {1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225,
                                1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225};

// The two planes of each product: R, G, B and the alpha A (planes 0..3).
constexpr int kProducts[9][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}};

}  // namespace

uint16_t* rvcCBackgroundExtraction::ProductPlane(int32_t t) const {
    return reinterpret_cast<uint16_t*>(m_pB16Buf.get()) + int64_t{t} * m_iBPlaneSize;
}

uint32_t* rvcCBackgroundExtraction::SumPlanes() const { return reinterpret_cast<uint32_t*>(m_pB32Buf.get()); }

float* rvcCBackgroundExtraction::CoefficientPlanes() const { return reinterpret_cast<float*>(m_pB32Buf2.get()); }

void rvcCBackgroundExtraction::BuildBlockGuide() {
    const int32_t C = m_iBlkCols, R = m_iBlkRows, C16 = m_iBlkColsPad;
    const int64_t bs = m_iBStride;
    m_pfnKernel.down4(QPlane(3), m_iQStride, BPlane(3), bs, C, R);
    for (int k = 0; k < 4; ++k) {
        for (int32_t y = 0; y < R; ++y) {
            uint8_t* row = BPlane(k) + y * bs;
            std::memset(row + C, row[C - 1], static_cast<size_t>(C16 - C));
        }
        ReplicateBorder(BPlane(k), bs, C16, R, 7);
    }
    // Over the whole stored area, borders included.
    const int64_t origin = 8 * bs + 8;
    for (int t = 0; t < 9; ++t)
        m_pfnKernel.products(ProductPlane(t), BPlane(kProducts[t][0]) - origin, BPlane(kProducts[t][1]) - origin, bs,
                             R + 16, C16 + 16);
}

void rvcCBackgroundExtraction::BlockModelCoefficients() { BlockModelCoefficientsStripe(0, m_iBlkRows, 0); }

void rvcCBackgroundExtraction::BlockModelCoefficientsStripe(int32_t row_start, int32_t row_end, int32_t stripe) {
    const int32_t rows = row_end - row_start, C16 = m_iBlkColsPad;
    if (rows <= 0) return;
    const int64_t bs = m_iBStride, pitch = int64_t{m_iBlkRows} * C16, at = int64_t{row_start} * C16;
    uint16_t* scratch16 = reinterpret_cast<uint16_t*>(m_pColBuf16.get()) + int64_t{stripe} * (C16 + 16);
    uint32_t* scratch32 = reinterpret_cast<uint32_t*>(m_pColBuf32.get()) + int64_t{stripe} * (C16 + 16);
    uint32_t* sums = SumPlanes();
    for (int k = 0; k < 4; ++k)
        m_pfnKernel.box_sums8(sums + k * pitch + at, C16, BPlane(k) + row_start * bs, bs, rows, C16, 7, scratch16);
    for (int t = 0; t < 9; ++t)
        m_pfnKernel.box_sums16(sums + (4 + t) * pitch + at, C16, ProductPlane(t) + (8 + row_start) * bs + 8, bs, rows,
                               C16, 7, scratch32);
    float* co = CoefficientPlanes();
    m_pfnKernel.solve_planes(co + at, co + pitch + at, co + 2 * pitch + at, co + 3 * pitch + at, kScale225, sums + at,
                             pitch, C16, rows, C16);
}

void rvcCBackgroundExtraction::BlockModelAlpha(rvcBgxBlock& k) {
    const int64_t pitch = int64_t{m_iBlkRows} * m_iBlkColsPad, i = int64_t{k.m_i16Row} * m_iBlkColsPad + k.m_i16Col;
    const float* co = CoefficientPlanes();
    const float c[4] = {co[i], co[pitch + i], co[2 * pitch + i], co[3 * pitch + i]};
    const int64_t qs = m_iQStride;
    m_pfnKernel.apply_one(k.m_pGuidedAlpha, k.m_u8GuidedEdge, c, k.m_pQuartR, k.m_pQuartG, k.m_pQuartB, qs);
    m_pfnKernel.key_weight(k.m_pSpillWeight, qs, k.m_pQuartR, k.m_pQuartG, k.m_pQuartB, qs, k.m_pGuidedAlpha, qs,
                           m_iKeyVec);
}

void rvcCBackgroundExtraction::GiveSpill(rvcBgxBlock& k) {
    k.m_bSpill = 1;
    BlockModelAlpha(k);
}

void rvcCBackgroundExtraction::LocalGuidedAlpha(rvcBgxBlock& k, int32_t stripe) {
    // Every stripe has its own products and sums; the coefficients live on
    // the calling thread's stack.
    uint8_t* const tab = m_pGuideTab.get();
    auto* products = reinterpret_cast<uint16_t*>(tab + int64_t{stripe} * kGuideProductBytes);
    auto* sums = reinterpret_cast<uint32_t*>(tab + 4 * kGuideProductBytes + int64_t{stripe} * kGuideSumBytes);
    float coefficients[64];
    const int64_t qs = m_iQStride, back = 2 * qs + 2;
    const uint8_t* planes[4] = {k.m_pQuartR, k.m_pQuartG, k.m_pQuartB, k.m_pCoarseAlpha};
    m_pfnKernel.tiles(products, planes[0] - back, planes[1] - back, planes[2] - back, planes[3] - back, qs);
    for (int j = 0; j < 4; ++j) m_pfnKernel.window_sums8(sums + 16 * j, 4, planes[j], qs);
    for (int t = 0; t < 9; ++t) m_pfnKernel.window_sums16(sums + 16 * (4 + t), 4, products + 64 * t + 2 * 8 + 2, 8);
    m_pfnKernel.solve(coefficients, reinterpret_cast<const int32_t*>(sums), kScale25);
    m_pfnKernel.apply_each(k.m_pAlpha, k.m_u8Edge, coefficients, planes[0], planes[1], planes[2], qs);
}

void rvcCBackgroundExtraction::CollectSpillBlocks() {
    std::vector<rvcBgxBlock*>& list = m_texBlocks;
    m_spillBlocks.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.m_pLeft, k.m_pRight, k.m_pTop, k.m_pBottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (n.m_u8State != kStateForeground || n.m_bSpill || k.m_u8GuidedEdge[s] != 2) continue;
            GiveSpill(n);
            list.push_back(&n);
            m_spillBlocks.push_back(&n);
        }
    }
    const int32_t qw = m_iAlignedWidth / 4, qh = m_iAlignedHeight / 4;
    const int64_t qs = m_iQStride;
    ReplicateBorder(QPlane(5), qs, qw, qh, 2);
    // In list order and in place: a later block's window sees the smoothed
    // samples of earlier ones.
    for (rvcBgxBlock* k : m_spillBlocks) m_pfnKernel.mean25_4(k->m_pGuidedAlpha, qs, k->m_pGuidedAlpha, qs);
    ReplicateBorder1(QPlane(5), qs, qw, qh);
    const int32_t n = m_iBlkCols * m_iBlkRows;
    for (int32_t i = 0; i < n; ++i) {
        rvcBgxBlock& k = m_pBlocks[i];
        if (k.m_u8State > kStateForeground || (k.m_u8State == kStateForeground && k.m_bSpill)) continue;
        const uint8_t v = k.m_u8State == kStateForeground ? 255 : 0;
        for (int32_t y = 0; y < 4; ++y) std::memset(k.m_pSpillWeight + y * qs, v, 4);
    }
}

}  // namespace ns_vpp
