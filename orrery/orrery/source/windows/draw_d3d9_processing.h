// Direct3D 9 processing twins of the RGB, planar 4:2:0 and planar 4:4:4
// pictures: each frame is first drawn one to one, with its usual conversion,
// into a render-target texture of the picture's texture size, which is then
// drawn into the destination either linearly (through an automatically
// generated mip chain with the mipmap flag) or, with the custom-blit flag and
// a shrink factor strictly between 1 and 4, with the bicubic downscale
// (shader 16, point sampling). The second pass never blends.
//
// The bicubic pass gets the source's size and its place in the intermediate
// texture (c1: first column and row, texture width and height), so a cropped
// source or a texture rounded up to a power of two is neither shifted nor
// stretched; for quarter turns its destination extents follow the texture's
// axes (the destination's width and height exchanged).
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d9_rgb.h"
#include "orrery/orrery/source/windows/draw_d3d9_yuv.h"

namespace Orrery {

// The second pass of a processing twin.
class CDrawPic_D3d9_Processing {
public:
    virtual ~CDrawPic_D3d9_Processing() = default;

    gpu::IDirect3DTexture9* intermediate_ = nullptr;
    gpu::D3DSURFACE_DESC intermediate_desc_;  // Wt x Ht
    gpu::IDirect3DSurface9* intermediate_surface_ = nullptr;
    gpu::IDirect3DVertexBuffer9* second_pass_ = nullptr;  // XYZRHW | TEX1, 4 x 24 bytes
    float bicubic_[4] = {0, 0, 0, 0};                     // c0: source w, h; destination extents
    float bicubic_range_[4] = {0, 0, 0, 0};               // c1: source's first texel column, row; Wt, Ht
    bool active_ = false;                                 // the bicubic shader fits the current geometry
    bool mipmap_ = false;
    bool custom_blit_ = false;
    // Draws that ran each pass (for tests).
    int32_t bicubic_draws_ = 0;
    int32_t linear_draws_ = 0;
};

template <class Parent>
class CDrawPic_D3d9_ProcessingOf : public Parent, public CDrawPic_D3d9_Processing {
public:
    CDrawPic_D3d9_ProcessingOf(int32_t update_mode, CDrawCtx_D3d9* context, bool mipmap, bool custom_blit);
    ~CDrawPic_D3d9_ProcessingOf() override;
    bool Init(int32_t format, int32_t range, const int32_t size[2], const OrreryRect* source) override;

protected:
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool ExecuteDraw(const D3d9DrawParams& params) override;
    void GetTextureSize(uint32_t width, uint32_t height, uint32_t* out_width, uint32_t* out_height) const override {
        this->context_->GetTextureSizeForCaps(mipmap_, width, height, out_width, out_height);
    }

private:
    bool WriteSecondPass(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns,
                         const OrreryRect& destination);
};

using CDrawPic_D3d9_RGB_Processing = CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_RGB>;
using CDrawPic_D3d9_YUV420Planar_Processing = CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV420Planar>;
using CDrawPic_D3d9_YUV444Planar_Processing = CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV444Planar>;

extern template class CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_RGB>;
extern template class CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV420Planar>;
extern template class CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV444Planar>;

}  // namespace Orrery
