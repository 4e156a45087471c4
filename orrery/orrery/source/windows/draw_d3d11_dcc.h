// The I420/YV12 drawer that doubles small pictures' luma on the device with
// directional cubic convolution before the conversion: three pixel passes,
// or one compute dispatch where the context has the compute program. The
// doubling runs once per uploaded frame, only when the frame asks for it
// (SetFlags bit value 8), the picture is enlarged, its source area is at most
// 960 x 540 and the context's pass timer still allows the path.
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d11_yuv.h"

namespace Orrery {

class CDrawPic_D3d11_YUV420Planar_WithDcc final : public CDrawPic_D3d11_YUV420Planar {
public:
    using CDrawPic_D3d11_YUV420Planar::CDrawPic_D3d11_YUV420Planar;
    ~CDrawPic_D3d11_YUV420Planar_WithDcc() override;

    bool CreateBuffers() override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoSetFlags(int32_t flags) override;
    bool DoDraw() override;
    bool CreateDccBuffers();
    bool UpdateDccConstants(const int32_t size[2]);

    // For tests: the doubled luma (2w x 2h; R8 from the dispatch, B8G8R8A8
    // from the passes, value in red), whether a frame waits to be doubled,
    // how many doublings ran, and the constant buffers.
    gpu::ID3D11ShaderResourceView* DoubledLumaView() const { return compute() ? views_[0] : views_[2]; }
    gpu::ID3D11Texture2D* DoubledLuma() const { return compute() ? textures_[0] : textures_[2]; }
    bool Dirty() const { return dirty_ != 0; }
    // Constant buffer A, B or C (index 0..2).
    gpu::ID3D11Buffer* DccConstants(int index) const {
        return index == 0 ? constants_a_ : index == 1 ? constants_b_ : index == 2 ? constants_c_ : nullptr;
    }
    int32_t Doublings() const { return doublings_; }

private:
    bool compute() const { return context_->ComputeShader() != nullptr; }
    bool WantsDoubling() const;
    void RunPasses();
    void RunDispatch();

    gpu::ID3D11Texture2D* textures_[3] = {};
    gpu::ID3D11ShaderResourceView* views_[3] = {};
    gpu::ID3D11RenderTargetView* targets_[3] = {};
    gpu::ID3D11UnorderedAccessView* uav_ = nullptr;
    int32_t picture_size_[2] = {0, 0};
    OrreryRect source_, destination_;
    gpu::ID3D11Buffer* pass_quad_ = nullptr;
    gpu::ID3D11Buffer* constants_a_ = nullptr;
    gpu::ID3D11Buffer* constants_b_ = nullptr;
    gpu::ID3D11Buffer* constants_c_ = nullptr;
    uint8_t dirty_ = 1;
    uint8_t requested_ = 0;
    int32_t doublings_ = 0;
};

}  // namespace Orrery
