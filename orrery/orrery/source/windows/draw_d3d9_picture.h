// What every Direct3D 9 picture shares: the frame geometry (format, range,
// frame size, source rectangle aligned to the chroma grid), the three ways
// of holding planes (dynamic textures locked with discard; default textures
// fed from system-memory twins through UpdateTexture; managed textures), the
// plane copies with edge repeat, the quad built by SetDest with its
// half-pixel shift, the draw request handed to the context, and the failed
// state: every operation does nothing once the context has failed and
// latches that state when its own work fails.
//
// Threads: as the draw context (one drawing thread, no locks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orrery/orrery/source/windows/draw_d3d11_picture.h"
#include "orrery/orrery/source/windows/draw_d3d9.h"

namespace Orrery {

class CDrawPic_D3d9_Common {
public:
    virtual ~CDrawPic_D3d9_Common() = default;
    int32_t update_mode_ = 0;  // 1: frames of a stream (dynamic textures where the device has them)
    CDrawCtx_D3d9* context_ = nullptr;
    int32_t format_ = 0;
    int32_t range_ = 0;
    int32_t frame_size_[2] = {0, 0};
    OrreryRect source_;
    int32_t aligned_origin_[2] = {0, 0};
    int32_t odd_[2] = {0, 0};
    int32_t aligned_size_[2] = {0, 0};
};

// One plane's texture, its system-memory twin (default strategy) and their descriptions.
struct D3d9PlaneTexture {
    gpu::IDirect3DTexture9* texture = nullptr;
    gpu::IDirect3DTexture9* twin = nullptr;
    gpu::D3DSURFACE_DESC desc;
    gpu::D3DSURFACE_DESC twin_desc;
};

namespace d3d9strategy {
inline constexpr int32_t dynamic = 0, staged = 1, managed = 2;
}

class CDrawPic_D3d9_Base : public CKplUnknown, public CDrawPic_D3d9_Common, public IDrawPicture {
public:
    CDrawPic_D3d9_Base(int32_t update_mode, CDrawCtx_D3d9* context);
    ~CDrawPic_D3d9_Base() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    void UpdateData(const uint8_t* data) override;
    // A frame shorter than the layout of the creation size fails the upload.
    void UpdateDataSized(const uint8_t* data, size_t length) override;
    void SetFlags(int32_t flags) override;
    void SetDest(const OrreryRect* source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                 const OrreryRect* destination) override;
    void SetBlend(bool on) override;
    void Draw() override;

    // Always true: a failure is carried by the context's failed state. The
    // processing twins and the doubling picture add their own steps after it.
    virtual bool Init(int32_t format, int32_t range, const int32_t size[2], const OrreryRect* source);
    // The texture of the main plane (luma, or the RGB texture).
    virtual const D3d9PlaneTexture* MainPlane() const { return nullptr; }

    int32_t Strategy() const { return strategy_; }

protected:
    virtual bool CreateTextures(const int32_t aligned_size[2]) = 0;
    virtual bool CreateBuffers();
    virtual bool UploadFrame(const uint8_t* frame) = 0;
    virtual bool DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows, bool flip_columns,
                           uint8_t alpha, const OrreryRect& destination) = 0;
    virtual bool SetOptions(int32_t) { return true; }
    virtual bool DoSetBlend(bool) { return true; }
    virtual bool DoDraw() = 0;
    virtual bool ExecuteDraw(const D3d9DrawParams& params) { return context_->SubmitDraw(params); }
    virtual size_t FrameBytes() const = 0;
    virtual uint32_t VertexStride() const = 0;
    virtual uint32_t Fvf() const = 0;
    virtual void GetTextureSize(uint32_t width, uint32_t height, uint32_t* out_width, uint32_t* out_height) const {
        context_->GetTextureSizeForCaps(false, width, height, out_width, out_height);
    }

    // Creates `count` planes of (width, height) in their formats by the
    // update strategy (dynamic falling back to staged for all of them), then
    // reads the descriptions.
    bool CreatePlanes(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2], const gpu::D3DFORMAT* formats,
                      int count);
    // The three strategies' texture sets: dynamic (D3DUSAGE_DYNAMIC, default
    // pool), default (default pool with a system-memory twin per plane) and
    // managed (managed pool); textures in plane order, then the twins, then
    // every description.
    bool CreateTextures_Dynamic(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                const gpu::D3DFORMAT* formats, int count);
    bool CreateTextures_Default(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                const gpu::D3DFORMAT* formats, int count);
    bool CreateTextures_Managed(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                const gpu::D3DFORMAT* formats, int count);
    void ReleasePlane(D3d9PlaneTexture& plane);
    // Copies each plane into its texture (or twin) by the strategy; staged
    // planes then go to their textures with UpdateTexture, in plane order.
    bool UploadPlanes(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies, int count);
    // The strategies' uploads: each plane locked whole (with discard for
    // dynamic textures; the twin for the default strategy, whose planes then
    // go to their textures with UpdateTexture in plane order), copied, unlocked.
    bool DoUpdateData_Dynamic(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies,
                              int count);
    bool DoUpdateData_Default(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies,
                              int count);
    bool DoUpdateData_Managed(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies,
                              int count);
    // Locks the plane's texture (or twin) whole by the strategy, lets
    // `write` fill the rows, unlocks; a staged plane then goes to its
    // texture with UpdateTexture when `update` is set.
    template <class Write>
    bool WritePlane(D3d9PlaneTexture& plane, bool update, Write&& write) {
        uint8_t* bits = nullptr;
        uint32_t pitch = 0;
        if (!LockPlane(plane, &bits, &pitch)) return false;
        const bool written = write(bits, pitch);
        return UnlockPlane(plane, update) && written;
    }
    bool LockPlane(D3d9PlaneTexture& plane, uint8_t** bits, uint32_t* pitch);
    bool UnlockPlane(D3d9PlaneTexture& plane, bool update);
    // The edge repeat the first plane's texture leaves room for (at most 2).
    void EdgeRepeat(const D3d9PlaneTexture& first, uint32_t* right, uint32_t* bottom) const;
    // Writes the quad: the destination with the half-pixel shift, an optional
    // diffuse colour, then one coordinate pair per plane rectangle.
    bool WriteQuad(const OrreryRect& destination, int32_t rotation, bool flip_rows, bool flip_columns,
                   const gpu::RECT* plane_rects, const D3d9PlaneTexture* const* planes, int count,
                   const uint32_t* diffuse);
    // The source rectangle in luma texels (odd offsets added).
    gpu::RECT LumaRect(const OrreryRect& source) const;
    // Stages 0..count-1 with the standard sampler states, one draw.
    bool DrawPlanes(gpu::IDirect3DPixelShader9* shader, D3d9PlaneTexture* const* planes, int count,
                    const D3d9RenderState* states, uint32_t state_count);
    void ReleaseObject(gpu::IUnknown* object);
    // Creates one texture per plane, then (with twins) one system-memory twin
    // per plane, then reads every description.
    bool MakePlaneTextures(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                           const gpu::D3DFORMAT* formats, int count, gpu::DWORD usage, gpu::D3DPOOL pool, bool twins);
    // Each plane into its locked texture (or twin), within its description.
    bool CopyPlanes(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies, int count);
    template <class T>
    void ReleaseObject(T*& object) {
        if (object) ReleaseObject(static_cast<gpu::IUnknown*>(object));
        object = nullptr;
    }

    gpu::IDirect3DVertexBuffer9* vertex_buffer_ = nullptr;
    int32_t strategy_ = d3d9strategy::dynamic;
    int exception_ = 0;
};

// The base of the pictures that can blend: keeps the blend flag that their
// draws read.
class CDrawPic_D3d9_Base_A : public CDrawPic_D3d9_Base {
public:
    using CDrawPic_D3d9_Base::CDrawPic_D3d9_Base;

protected:
    bool DoSetBlend(bool on) override {
        blend_ = on;
        return true;
    }
    bool blend_ = false;
};

}  // namespace Orrery
