// Output composition: per 16 x 16 block the background picture, the
// caller's frame, or on edge blocks their blend under the smoothed mask;
// and the mask output (definite blocks 0 or 255, edge blocks the smoothed
// mask) scaled into the caller's mask picture.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/upsample_bilinear.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace bgx {
// A block of an I420 picture: plane origins and strides.
struct Yuv420Block {
    uint8_t* p[3];
    int64_t s[3];
};
}  // namespace bgx

namespace {

int32_t Mix(int32_t f, int32_t b, int32_t a) {
    if (a == 0) return b;
    if (a == 255) return f;
    return (f * a + b * (255 - a) + 128) >> 8;
}

// Copies w x h luma and (w + 1) / 2 x (h + 1) / 2 chroma samples.
void CopyBlock(const Yuv420Block& d, const Yuv420Block& s, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(d.p[0] + y * d.s[0], s.p[0] + y * s.s[0], static_cast<size_t>(w));
    for (int k = 1; k < 3; ++k)
        for (int32_t y = 0; y < (h + 1) / 2; ++y)
            std::memcpy(d.p[k] + y * d.s[k], s.p[k] + y * s.s[k], static_cast<size_t>((w + 1) / 2));
}

bool HalfChroma(const Yuv420Block& b) { return b.s[1] * 2 == b.s[0] && b.s[2] * 2 == b.s[0]; }

// A whole 16 x 16 block: through the copy kernel when both pictures address
// their chroma rows with half the luma stride (as the kernel does), else
// row by row with each picture's own strides.
void CopyMacroblock(const kernels::bgx::slots& k, const Yuv420Block& d, const Yuv420Block& s) {
    if (HalfChroma(d) && HalfChroma(s))
        k.copy_mb(d.p[0], s.p[0], d.s[0], s.s[0], d.p[1], s.p[1], d.p[2], s.p[2]);
    else
        CopyBlock(d, s, 16, 16);
}

// The blend of a whole block: luma per pixel, chroma with the mean of the
// four alphas of its 2 x 2 pixels. The output may be the foreground.
void BlendBlock(const Yuv420Block& out, const Yuv420Block& fg, const Yuv420Block& bg, const uint8_t* mask, int64_t ms) {
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            out.p[0][y * out.s[0] + x] =
                static_cast<uint8_t>(Mix(fg.p[0][y * fg.s[0] + x], bg.p[0][y * bg.s[0] + x], mask[y * ms + x]));
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const uint8_t* m = mask + 2 * y * ms + 2 * x;
            const int32_t a = static_cast<uint8_t>((m[0] + m[1] + m[ms] + m[ms + 1] + 2) >> 2);
            for (int k = 1; k < 3; ++k)
                out.p[k][y * out.s[k] + x] =
                    static_cast<uint8_t>(Mix(fg.p[k][y * fg.s[k] + x], bg.p[k][y * bg.s[k] + x], a));
        }
}

Yuv420Block At(const rvcVppPicDesc& p, int32_t x, int32_t y) {
    const int32_t X = p.cropX + x, Y = p.cropY + y;
    return {{p.plane[0] + int64_t{Y} * p.stride[0] + X, p.plane[1] + int64_t{Y / 2} * p.stride[1] + X / 2,
             p.plane[2] + int64_t{Y / 2} * p.stride[2] + X / 2},
            {p.stride[0], p.stride[1], p.stride[2]}};
}

}  // namespace

void rvcCBackgroundExtraction::SpillBlock(rvcBgxBlock& k, uint8_t* const dst[3], const int64_t dst_stride[3],
                                          const uint8_t* const src[3], const int64_t src_stride[3]) {
    // The guided alpha at full and the spill weights at half resolution;
    // the removal runs on a copy of the block so that each picture keeps
    // its own chroma stride.
    const int64_t W = m_iAlignedWidth, qs = m_iQStride;
    m_pfnKernel.expand4(k.m_pGuidedFull, W, k.m_pGuidedAlpha, qs);
    m_pfnKernel.upsample2x(k.m_pSpillHalf, W / 2, k.m_pSpillWeight, qs, 4, 4);
    uint8_t y16[256], u8[64], v8[64];
    const Yuv420Block t{{y16, u8, v8}, {16, 8, 8}};
    const Yuv420Block from{{const_cast<uint8_t*>(src[0]), const_cast<uint8_t*>(src[1]), const_cast<uint8_t*>(src[2])},
                           {src_stride[0], src_stride[1], src_stride[2]}};
    CopyMacroblock(m_pfnKernel, t, from);
    m_pfnKernel.remove_spill(y16, u8, v8, 16, y16, u8, v8, 16, k.m_pGuidedFull, W, m_iSpillYcc, k.m_pSpillHalf);
    CopyMacroblock(m_pfnKernel, {{dst[0], dst[1], dst[2]}, {dst_stride[0], dst_stride[1], dst_stride[2]}}, t);
}

Yuv420Block rvcCBackgroundExtraction::BackgroundBlock(const rvcBgxBlock& k) const {
    const rvcVppPicDesc& bg = *m_pBgPic;
    return {{const_cast<uint8_t*>(k.m_pBgY), const_cast<uint8_t*>(k.m_pBgU), const_cast<uint8_t*>(k.m_pBgV)},
            {bg.stride[0], bg.stride[1], bg.stride[2]}};
}

void rvcCBackgroundExtraction::SpillFrom(rvcBgxBlock& k, const Yuv420Block& out, const Yuv420Block& from) {
    const uint8_t* const src[3] = {from.p[0], from.p[1], from.p[2]};
    SpillBlock(k, out.p, out.s, src, from.s);
}

void rvcCBackgroundExtraction::ComposeBlockRgb(rvcBgxBlock& k) {
    const bool ext = m_bExtMask != 0;
    const int64_t ms = m_iMaskStride;
    const int32_t s = k.m_u8State;
    k.m_u8PrevState = static_cast<uint8_t>(s);
    const Yuv420Block o = At(*m_pOutPic, 16 * k.m_i16Col, 16 * k.m_i16Row);
    const Yuv420Block g = BackgroundBlock(k);
    if (s == kStateBackground && !ext) {
        CopyMacroblock(m_pfnKernel, o, g);
        return;
    }
    // The block of the working picture, converted (through a block of its
    // own when the output's chroma rows are not half its luma stride).
    if (HalfChroma(o)) {
        m_pfnKernel.rgb_block_to_i420(k.m_pSrcR, k.m_pSrcG, k.m_pSrcB, m_workPic.stride[0], o.p[0], o.p[1], o.p[2],
                                      o.s[0]);
    } else {
        uint8_t y16[256], u8[64], v8[64];
        m_pfnKernel.rgb_block_to_i420(k.m_pSrcR, k.m_pSrcG, k.m_pSrcB, m_workPic.stride[0], y16, u8, v8, 16);
        CopyBlock(o, {{y16, u8, v8}, {16, 8, 8}}, 16, 16);
    }
    if (k.m_bSpill) SpillFrom(k, o, o);
    if (s == kStateUndecided) {
        m_pfnKernel.mean8_16(k.m_pOutMask, ms, k.m_pRawMask, ms);
        if (!ext) BlendBlock(o, o, g, k.m_pOutMask, ms);
    }
}

void rvcCBackgroundExtraction::ComposeBlockI420(rvcBgxBlock& k) {
    const bool ext = m_bExtMask != 0;
    const int64_t ms = m_iMaskStride;
    const int32_t s = k.m_u8State;
    k.m_u8PrevState = static_cast<uint8_t>(s);
    const Yuv420Block o = At(*m_pOutPic, 16 * k.m_i16Col, 16 * k.m_i16Row);
    const Yuv420Block g = BackgroundBlock(k);
    if (s == kStateBackground && !ext) {
        CopyMacroblock(m_pfnKernel, o, g);
        return;
    }
    const Yuv420Block f = At(*m_pInPic, 16 * k.m_i16Col, 16 * k.m_i16Row);
    if (s == kStateForeground) {
        if (k.m_bSpill)
            SpillFrom(k, o, f);
        else
            CopyMacroblock(m_pfnKernel, o, f);
        return;
    }
    // An edge block, or a background block under an external mask.
    m_pfnKernel.mean8_16(k.m_pOutMask, ms, k.m_pRawMask, ms);
    if (k.m_bSpill) {
        SpillFrom(k, o, f);
        if (!ext) BlendBlock(o, o, g, k.m_pOutMask, ms);
    } else if (!ext) {
        BlendBlock(o, f, g, k.m_pOutMask, ms);
    } else {
        CopyMacroblock(m_pfnKernel, o, f);
    }
}

void rvcCBackgroundExtraction::ComposeEdgeBlockI420(rvcBgxBlock& k, int32_t width, int32_t h) {
    const bool ext = m_bExtMask != 0;
    const int64_t ms = m_iMaskStride;
    const int32_t s = k.m_u8State;
    k.m_u8PrevState = static_cast<uint8_t>(s);
    const Yuv420Block o = At(*m_pOutPic, 16 * k.m_i16Col, 16 * k.m_i16Row);
    if (s == kStateBackground && !ext) {
        CopyBlock(o, BackgroundBlock(k), 16, h);
        return;
    }
    // The rows below the picture do not exist in the input: only the real
    // width and height are read (an odd side's last chroma sample too).
    CopyBlock(o, At(*m_pInPic, 16 * k.m_i16Col, 16 * k.m_i16Row), width, h);
    if (k.m_bSpill) SpillFrom(k, o, o);
    if (s == kStateUndecided) {
        m_pfnKernel.mean8_16(k.m_pOutMask, ms, k.m_pRawMask, ms);
        if (!ext) BlendBlock(o, o, BackgroundBlock(k), k.m_pOutMask, ms);
    }
}

void rvcCBackgroundExtraction::ComposeI420(int32_t row_start, int32_t row_end, bool last_stripe) {
    const int32_t C = m_iBlkCols, R = m_iBlkRows;
    const int32_t n = last_stripe && row_end == R ? row_end - 1 : row_end;
    for (int32_t r = row_start; r < n; ++r)
        for (int32_t c = 0; c < C; ++c) ComposeBlockI420(m_pBlocks[static_cast<size_t>(r) * C + c]);
    if (n == row_end) return;
    const int32_t a = m_pInPic->cropWidth, h = m_pInPic->cropHeight - 16 * n;
    for (int32_t c = 0; c < C; ++c)
        ComposeEdgeBlockI420(m_pBlocks[static_cast<size_t>(n) * C + c], c == C - 1 ? a - 16 * (C - 1) : 16, h);
}

void rvcCBackgroundExtraction::ComposeRgb(int32_t row_start, int32_t row_end) {
    const int32_t C = m_iBlkCols;
    for (int32_t r = row_start; r < row_end; ++r)
        for (int32_t c = 0; c < C; ++c) ComposeBlockRgb(m_pBlocks[static_cast<size_t>(r) * C + c]);
}

void rvcCBackgroundExtraction::ComposeRows(int32_t row_start, int32_t row_end, bool last_stripe) {
    if (m_pInPic->format == ns_util::VIDEOFMT_I420)
        ComposeI420(row_start, row_end, last_stripe);
    else
        ComposeRgb(row_start, row_end);
}

void rvcCBackgroundExtraction::FillDefiniteMask() {
    const int64_t ms = m_iMaskStride;
    const int32_t n = m_iBlkCols * m_iBlkRows;
    for (int32_t i = 0; i < n; ++i) {
        const rvcBgxBlock& k = m_pBlocks[i];
        if (k.m_u8State == kStateUndecided) continue;
        for (int32_t y = 0; y < 16; ++y) std::memset(k.m_pOutMask + y * ms, k.m_u8State ? 255 : 0, 16);
    }
}

rvcResult rvcCBackgroundExtraction::ScalePicture(const rvcVppPicDesc& source, const rvcVppPicDesc& target) {
    if (target.cropWidth < source.cropWidth && target.cropHeight < source.cropHeight)
        return m_pScaler->Process(&source, &target);
    return m_pUpsampler->Process(&source, &target);
}

}  // namespace ns_vpp
