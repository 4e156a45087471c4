// Direct3D 9 planar YUV pictures: 4:2:0 (I420 code 6, YV12 code 7) with
// half-size chroma textures and edge repeat, and 4:4:4 (code 11), all
// planes D3DFMT_L8, drawn with shader 1 (full range) or 6 (limited range).
//
// Threads: as the draw context.
#pragma once

#include "orrery/orrery/source/windows/draw_d3d9_picture.h"

namespace Orrery {

class CDrawPic_D3d9_YUV420Planar : public CDrawPic_D3d9_Base_A {
public:
    using CDrawPic_D3d9_Base_A::CDrawPic_D3d9_Base_A;
    ~CDrawPic_D3d9_YUV420Planar() override;
    const D3d9PlaneTexture& Plane(int i) const { return planes_[i]; }
    const D3d9PlaneTexture* MainPlane() const override { return &planes_[0]; }

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    uint32_t VertexStride() const override { return 40; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX3; }

    // The Y, U, V copies of the aligned rectangle (with edge repeat).
    void PlanarCopies(PlaneCopy copies[3]) const;

    D3d9PlaneTexture planes_[3];  // Y, U, V
};

// I420 followed by a full-size alpha plane (code 12): shader 2 or 7,
// blended with straight alpha when the blend flag is set.
class CDrawPic_D3d9_AYUV420Planar final : public CDrawPic_D3d9_YUV420Planar {
public:
    using CDrawPic_D3d9_YUV420Planar::CDrawPic_D3d9_YUV420Planar;
    ~CDrawPic_D3d9_AYUV420Planar() override;

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool UploadFrame(const uint8_t* frame) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    size_t FrameBytes() const override;
    uint32_t VertexStride() const override { return 48; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX4; }

private:
    D3d9PlaneTexture alpha_;
};

// An I420 picture (code 6) whose alpha comes from a mask of the aligned size
// uploaded apart from the frame; always blended with straight alpha. The
// mask is transparent (zero) until the first upload.
// The mask record of the alpha-mask picture: mask texture, its twin and
// their descriptions.
class CDrawPic_D3d9_AlphaMaskFunction {
protected:
    D3d9PlaneTexture mask_;
};

class CDrawPic_D3d9_YUV420Planar_WithAlphaMask final : public CDrawPic_D3d9_YUV420Planar,
                                                       public CDrawPic_D3d9_AlphaMaskFunction,
                                                       public IDrawPicture_AlphaMask {
public:
    using CDrawPic_D3d9_YUV420Planar::CDrawPic_D3d9_YUV420Planar;
    ~CDrawPic_D3d9_YUV420Planar_WithAlphaMask() override;
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // Aligned height rows of aligned width bytes, packed.
    void UpdateAlphaMask(const uint8_t* mask) override;
    // A mask shorter than that fails (and latches the failed state).
    void UpdateAlphaMaskSized(const uint8_t* mask, size_t length) override;

protected:
    bool CreateTextures(const int32_t aligned_size[2]) override;
    bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                   const OrreryRect& destination) override;
    bool DoDraw() override;
    uint32_t VertexStride() const override { return 48; }
    uint32_t Fvf() const override { return gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX4; }

private:
    bool WriteMask(const uint8_t* mask);
};

class CDrawPic_D3d9_YUV444Planar : public CDrawPic_D3d9_YUV420Planar {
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
