// Direct3D 9 planar YUV pictures: 4:2:0 (I420 code 6, YV12 code 7) with
// half-size chroma textures and edge repeat, and 4:4:4 (code 11), all
// planes D3DFMT_L8, drawn with shader 1 (full range) or 6 (limited range).
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d9_picture.h"

namespace Orrery {

class CDrawPic_D3d9_YUV420Planar : public CDrawPic_D3d9_Base {
public:
    using CDrawPic_D3d9_Base::CDrawPic_D3d9_Base;
    ~CDrawPic_D3d9_YUV420Planar() override;
    const D3d9PlaneTexture& Plane(int i) const { return planes_[i]; }

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    uint32_t VertexStride() const override { return 40; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX3; }

    D3d9PlaneTexture planes_[3];  // Y, U, V
};

class CDrawPic_D3d9_YUV444Planar final : public CDrawPic_D3d9_YUV420Planar {
public:
    using CDrawPic_D3d9_YUV420Planar::CDrawPic_D3d9_YUV420Planar;

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    size_t FrameBytes() const override;
};

}  // namespace Orrery
