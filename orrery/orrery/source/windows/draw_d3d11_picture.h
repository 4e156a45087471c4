// What every Direct3D 11 picture drawer shares: the frame geometry (format,
// range, frame size, valid rectangle aligned to the chroma grid), the quad's
// vertex buffer and picture constant buffer, SetDest's corner mapping, the
// two upload paths (dynamic textures mapped with discard, or default
// textures fed from staging twins) and the failed-state rule: every
// operation does nothing once the draw context has failed, and latches that
// state when its own work fails.
//
// Threads: as the draw context (one drawing thread, no locks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orrery/orrery/source/windows/draw_d3d11.h"

namespace Orrery {

class CDrawPic_D3d11_Common {
public:
    virtual ~CDrawPic_D3d11_Common() = default;

    int32_t usage_mode_ = 0;  // 1 dynamic, else default with staging twins
    CDrawCtx_D3d11* context_ = nullptr;
    int32_t format_ = 0;
    int32_t range_ = 0;
    int32_t frame_size_[2] = {0, 0};
    OrreryRect valid_rect_;
    int32_t aligned_origin_[2] = {0, 0};
    int32_t align_offset_[2] = {0, 0};
    int32_t aligned_size_[2] = {0, 0};
};

// One plane of a frame as a drawer copies it: `rows` rows of `row_bytes`
// starting at `offset` with `stride`, of a plane `plane_width` bytes wide and
// `plane_rows` rows high (columns and rows past it repeat its last ones).
struct PlaneCopy {
    size_t offset = 0;
    size_t stride = 0;
    size_t plane_width = 0;
    size_t plane_rows = 0;
    size_t first_column = 0;  // bytes
    size_t first_row = 0;
    uint32_t row_bytes = 0;
    uint32_t rows = 0;
    uint32_t group = 1;  // bytes repeated together at the right edge (2 for NV12 chroma)
};

// Copies `c.rows` rows of `c.row_bytes` into `destination` rows of `pitch`;
// columns and rows past the plane repeat its last ones (whole groups), so an
// aligned copy of an odd-sized frame never reads outside the plane. False
// when the copy starts outside the plane.
bool CopyPlaneRows(const uint8_t* frame, const PlaneCopy& c, uint8_t* destination, uint32_t pitch);

// A texture of a drawer: dynamic (CPU write, discard) or default with a
// staging twin, and its shader resource view.
struct D3d11PlaneTexture {
    gpu::ID3D11Texture2D* texture = nullptr;
    gpu::ID3D11Texture2D* staging = nullptr;
    gpu::ID3D11ShaderResourceView* view = nullptr;
};

class CDrawPic_D3d11_Base : public CKplUnknown, public CDrawPic_D3d11_Common, public IDrawPicture {
public:
    CDrawPic_D3d11_Base(int32_t usage_mode, CDrawCtx_D3d11* context);
    ~CDrawPic_D3d11_Base() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IDrawPicture: each does nothing once the context failed and latches
    // the failed state when its work fails.
    void UpdateData(const uint8_t* data) override;
    void SetFlags(int32_t flags) override;
    void SetDest(const OrreryRect* src_rect, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                 const OrreryRect* dst_rect) override;
    void SetBlend(bool on) override;
    void Draw() override;

    // UpdateData with the frame's byte length: a frame shorter than its
    // layout fails the upload (and latches the failed state).
    void UpdateDataSized(const uint8_t* data, size_t length) override;

    // Always true: a failure is carried by the context's failed state.
    bool Init(int32_t format, int32_t range, const int32_t frame_size[2], const OrreryRect* valid_rect);

    virtual bool CreateBuffers();
    // Runs at the end of Init when nothing failed (the processing drawers' resources).
    virtual bool CreateExtras() { return true; }
    // SetDest's work (named apart from the interface's operation of the same
    // arguments): src_rect relative to the valid rectangle, dst_rect in
    // canvas pixels.
    virtual bool DoSetDest(const OrreryRect& src_rect, int32_t rotation, bool flip_rows, bool flip_columns,
                           uint8_t alpha, const OrreryRect& dst_rect);
    virtual bool CreateTextures(const int32_t aligned_size[2]) = 0;
    virtual bool DoUpdateData(const uint8_t* data) = 0;
    virtual bool DoSetFlags(int32_t) { return true; }
    virtual bool DoSetBlend(bool) { return true; }
    virtual bool DoDraw() = 0;
    virtual bool SubmitQuad(const D3d11DrawParams* params) { return context_->DrawQuad(params); }
    // Bytes of a frame of the creation size in this drawer's layout.
    virtual size_t FrameBytes() const = 0;

    gpu::ID3D11Buffer* VertexBuffer() const { return vertex_buffer_; }
    gpu::ID3D11Buffer* PictureConstants() const { return picture_constants_; }

protected:
    using PlaneTexture = D3d11PlaneTexture;
    bool CreatePlane(PlaneTexture& plane, uint32_t width, uint32_t height, gpu::DXGI_FORMAT format);
    void ReleasePlane(PlaneTexture& plane);
    // Copies each plane into its texture by the usage mode's path.
    bool UploadPlanes(const uint8_t* frame, PlaneTexture* const* planes, const PlaneCopy* copies, int count);
    // Default usage: every plane into its staging twin (write map), then each
    // twin into its texture on the GPU; a failing map keeps the previous frame.
    bool DoUpdateData_Default(const uint8_t* frame, PlaneTexture* const* planes, const PlaneCopy* copies, int count);
    // Dynamic usage: every plane straight into its texture (write-discard map).
    bool DoUpdateData_Dynamic(const uint8_t* frame, PlaneTexture* const* planes, const PlaneCopy* copies, int count);

    gpu::ID3D11Buffer* vertex_buffer_ = nullptr;
    gpu::ID3D11Buffer* picture_constants_ = nullptr;
    size_t frame_length_ = 0;  // of the frame being uploaded; SIZE_MAX when not told

private:
    bool CopyPlane(const uint8_t* frame, const PlaneCopy& copy, uint8_t* destination, uint32_t pitch);
};

class CDrawPic_D3d11_Base_A : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;
    bool DoSetBlend(bool on) override {
        blend_ = on ? 1 : 0;
        return true;
    }

protected:
    int32_t blend_ = 0;
};

}  // namespace Orrery
