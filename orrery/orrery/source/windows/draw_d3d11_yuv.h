// Direct3D 11 drawers of planar and semi-planar YUV frames: I420/YV12,
// planar 4:4:4, I420 with an alpha plane, NV12, and I420 with a separately
// delivered alpha mask. One 8-bit texture per plane; the pixel programs
// convert to RGB (full or limited range by the range code).
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d11_picture.h"

namespace Orrery {

class CDrawPic_D3d11_YUV420Planar : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    ~CDrawPic_D3d11_YUV420Planar() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;

protected:
    PlaneTexture luma_, u_, v_;
};

class CDrawPic_D3d11_YUV444Planar : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    ~CDrawPic_D3d11_YUV444Planar() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;

private:
    PlaneTexture planes_[3];
};

class CDrawPic_D3d11_AYUV420Planar : public CDrawPic_D3d11_Base_A {
public:
    using CDrawPic_D3d11_Base_A::CDrawPic_D3d11_Base_A;
    ~CDrawPic_D3d11_AYUV420Planar() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;

private:
    PlaneTexture planes_[4];  // Y, U, V, A
};

class CDrawPic_D3d11_NV12 : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    ~CDrawPic_D3d11_NV12() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;

private:
    PlaneTexture luma_, chroma_;
};

// The separately delivered mask of the alpha-mask drawer.
class CDrawPic_D3d11_AlphaMaskFunction {
protected:
    D3d11PlaneTexture mask_;
};

class CDrawPic_D3d11_YUV420Planar_WithAlphaMask final : public CDrawPic_D3d11_YUV420Planar,
                                                        public CDrawPic_D3d11_AlphaMaskFunction,
                                                        public IDrawPicture_AlphaMask {
public:
    using CDrawPic_D3d11_YUV420Planar::CDrawPic_D3d11_YUV420Planar;
    ~CDrawPic_D3d11_YUV420Planar_WithAlphaMask() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Aligned-height rows of aligned-width bytes, back to back.
    void UpdateAlphaMask(const uint8_t* mask) override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoDraw() override;
};

}  // namespace Orrery
