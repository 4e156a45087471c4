// Processing drawers: a picture shown smaller than its source is first
// converted into an RGB intermediate of its own size, then drawn onto the
// window through the intermediate's mip chain (the mipmap option) or with
// the bicubic custom blit whose kernel widens with the downscale ratio (for
// ratios between 1 and 4), else through the linear sampler.
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d11_packed.h"
#include "orrery/orrery/source/windows/draw_d3d11_yuv.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {

class CDrawPic_D3d11_Processing {
public:
    gpu::ID3D11Texture2D* intermediate_ = nullptr;
    gpu::ID3D11ShaderResourceView* intermediate_view_ = nullptr;
    gpu::ID3D11RenderTargetView* intermediate_target_ = nullptr;
    gpu::ID3D11Buffer* quad_ = nullptr;
    gpu::ID3D11Buffer* intermediate_picture_ = nullptr;
    gpu::ID3D11Buffer* intermediate_canvas_ = nullptr;
    gpu::ID3D11Buffer* blit_constants_ = nullptr;
    uint8_t blit_active_ = 0;
    uint32_t intermediate_size_[2] = {0, 0};
    uint8_t mipmap_ = 0;
    uint8_t custom_blit_ = 0;
    float blit_params_[4] = {0, 0, 0, 0};  // what the blit constants hold (tests)
};

template <class Parent>
class CDrawPic_D3d11_ProcessingOf : public Parent, public CDrawPic_D3d11_Processing {
public:
    // processing: 2 mipmap, 3 custom blit, 4 both.
    CDrawPic_D3d11_ProcessingOf(int32_t usage_mode, CDrawCtx_D3d11* context, int32_t processing);
    ~CDrawPic_D3d11_ProcessingOf() override;
    bool CreateExtras() override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool SubmitQuad(const D3d11DrawParams* params) override;
};

using CDrawPic_D3d11_RGB_Processing = CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_RGB>;
using CDrawPic_D3d11_YUV420Planar_Processing = CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_YUV420Planar>;
using CDrawPic_D3d11_YUV444Planar_Processing = CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_YUV444Planar>;

extern template class CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_RGB>;
extern template class CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_YUV420Planar>;
extern template class CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_YUV444Planar>;

}  // namespace Orrery
