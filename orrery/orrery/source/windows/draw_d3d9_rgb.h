// The Direct3D 9 RGB picture: 32-bit BGRA (codes 1, 4, 5) and 24-bit BGR
// top-down (2) or bottom-up (3) frames in one A8R8G8B8 texture, modulated by
// a global alpha through the vertex colour (shader 12) and blended with
// straight (4) or premultiplied (5) alpha when the blend flag is set.
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d9_picture.h"

namespace Orrery {

class CDrawPic_D3d9_RGB : public CDrawPic_D3d9_Base_A {
public:
    using CDrawPic_D3d9_Base_A::CDrawPic_D3d9_Base_A;
    ~CDrawPic_D3d9_RGB() override;
    // Bytes of a 24-bit row: 3 W rounded up to a multiple of 4.
    static size_t Rgb24Pitch(int32_t width);
    const D3d9PlaneTexture* MainPlane() const override { return &plane_; }

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    uint32_t VertexStride() const override { return 28; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_DIFFUSE | gpu::D3DFVF_TEX1; }

private:
    D3d9PlaneTexture plane_;
};

}  // namespace Orrery
