// Direct3D 9 pictures of frames whose texels are byte groups: NV12 (code 10:
// an L8 luma texture and an A8L8 texture of U, V pairs) and packed 4:2:2
// (YUY2 code 8, UYVY code 9: the same rows in an A8L8 pair view, one texel a
// pixel, and an A8R8G8B8 group view, one texel a pixel pair).
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d9_picture.h"

namespace Orrery {

class CDrawPic_D3d9_NV12 final : public CDrawPic_D3d9_Base {
public:
    using CDrawPic_D3d9_Base::CDrawPic_D3d9_Base;
    ~CDrawPic_D3d9_NV12() override;
    const D3d9PlaneTexture& Plane(int i) const { return planes_[i]; }

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    uint32_t VertexStride() const override { return 32; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX2; }

private:
    D3d9PlaneTexture planes_[2];  // luma, chroma pairs
};

class CDrawPic_D3d9_YUV422Packed final : public CDrawPic_D3d9_Base {
public:
    using CDrawPic_D3d9_Base::CDrawPic_D3d9_Base;
    ~CDrawPic_D3d9_YUV422Packed() override;
    const D3d9PlaneTexture& Plane(int i) const { return planes_[i]; }

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    uint32_t VertexStride() const override { return 32; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX2; }

private:
    D3d9PlaneTexture planes_[2];  // pair view, group view
};

}  // namespace Orrery
