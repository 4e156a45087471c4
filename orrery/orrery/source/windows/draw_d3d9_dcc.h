// The Direct3D 9 planar 4:2:0 picture that doubles small pictures' luma with
// directional cubic convolution before the conversion: three ps_3_0 passes
// (shaders 13, 14, 15) into render-target textures (differences, diagonal
// samples, the 2W x 2H luma), then the planar conversion with the doubled
// luma in stage 0. The passes run once per uploaded frame, and only when the
// frame asks for it (SetFlags bit value 8), the picture is enlarged, its
// source area is at most 960 x 540, the context has the passes and its pass
// timer still allows the path; otherwise the picture draws as the planar one.
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d9_yuv.h"

namespace Orrery {

class CDrawPic_D3d9_YUV420Planar_WithDcc final : public CDrawPic_D3d9_YUV420Planar {
public:
    using CDrawPic_D3d9_YUV420Planar::CDrawPic_D3d9_YUV420Planar;
    ~CDrawPic_D3d9_YUV420Planar_WithDcc() override;
    bool Init(int32_t format, int32_t range, const int32_t size[2], const OrreryRect* source) override;

    // For tests: the doubled luma (A8R8G8B8, value in red), whether a frame
    // waits to be doubled, how many doublings ran.
    gpu::IDirect3DTexture9* DoubledLuma() const { return doubled_; }
    bool Dirty() const { return dirty_; }
    int32_t Doublings() const { return doublings_; }

protected:
    bool SetOptions(int32_t flags) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;

private:
    bool WantsDoubling() const;
    bool WritePassQuad(gpu::IDirect3DVertexBuffer9* buffer, uint32_t width, uint32_t height);
    // One pass into `target` (level 0) with its shader, constants and point-sampled stages.
    bool RunPass(gpu::IDirect3DTexture9* target, int shader, const float* constants, uint32_t constant_registers,
                 gpu::IDirect3DTexture9* const* stages, uint32_t stage_count, gpu::IDirect3DVertexBuffer9* quad);
    bool DrawDoubled();

    gpu::IDirect3DVertexBuffer9* quad_small_ = nullptr;  // W x H targets
    gpu::IDirect3DVertexBuffer9* quad_large_ = nullptr;  // 2W x 2H target
    gpu::IDirect3DTexture9* differences_ = nullptr;
    gpu::IDirect3DTexture9* diagonal_ = nullptr;
    gpu::IDirect3DTexture9* doubled_ = nullptr;
    uint32_t size_[2] = {0, 0};  // W, H: the luma texture's
    OrreryRect source_rect_, destination_rect_;
    bool dirty_ = true;
    bool wanted_ = false;
    int32_t doublings_ = 0;
};

}  // namespace Orrery
