// Direct3D 11 drawers of frames packed in one plane: YUY2 and UYVY (through
// a packed 4:2:2 texture the device expands per pixel, or on old drivers
// through two differently typed textures of the same bytes) and the RGB
// family (32-bit BGRA, 24-bit BGR top-down or bottom-up, straight or
// premultiplied alpha).
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d11_picture.h"

namespace Orrery {

class CDrawPic_D3d11_YUV422Packed final : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    ~CDrawPic_D3d11_YUV422Packed() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;

private:
    PlaneTexture packed_;
};

class CDrawPic_D3d11_YUV422Packed_Legacy final : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    ~CDrawPic_D3d11_YUV422Packed_Legacy() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;

private:
    PlaneTexture pair_, quad_;
};

class CDrawPic_D3d11_RGB : public CDrawPic_D3d11_Base_A {
public:
    using CDrawPic_D3d11_Base_A::CDrawPic_D3d11_Base_A;
    ~CDrawPic_D3d11_RGB() override;
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoUpdateData(const uint8_t* data) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    // Bytes per row of the 24-bit formats: 3 W rounded up to a multiple of 4.
    static size_t Stride24(int32_t width) { return (3 * static_cast<size_t>(width) + 3) & ~size_t{3}; }

private:
    PlaneTexture texture_;
};

}  // namespace Orrery
