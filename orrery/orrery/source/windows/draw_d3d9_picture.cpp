/*
 * Carries a frame from caller memory to a draw request for the Direct3D 9 pictures, whose derived
 * classes supply the plane layout, the vertex format and the shader choice. Init comes first: it
 * fixes the geometry, has the derived class create its textures and makes the four-vertex buffer.
 * After that UploadPlanes fills the textures, WriteQuad turns a destination into vertices, and
 * DrawPlanes binds both for the context. The strategy chosen when the planes are created decides
 * which texture is locked from then on. Results come back as booleans that the public methods turn
 * into the context's failed state, while exception_ keeps a caught fault for good.
 */
#include "orrery/orrery/source/windows/draw_d3d9_picture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "orrery/orrery/source/core/geometry_color_text.h"
#include "orrery/orrery/source/windows/d3d9_safe_calls.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {

CDrawPic_D3d9_Base::CDrawPic_D3d9_Base(int32_t update_mode, CDrawCtx_D3d9* context) {
    update_mode_ = update_mode;
    context_ = context;  // not counted: the context outlives its pictures
}

// Only the buffer is left here: the planes are members of the derived classes, whose destructors
// have already run.
CDrawPic_D3d9_Base::~CDrawPic_D3d9_Base() {
    ReleaseObject(vertex_buffer_);
}

ErrorCode CDrawPic_D3d9_Base::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawPicture) return Answer(static_cast<IDrawPicture*>(this), out);
    // Going through CKplUnknown fixes one base path, so repeated queries for the identity
    // interface give the same pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    *out = nullptr;
    return err::no_interface;
}

// The header's template overload ends here after casting to IUnknown. It nulls the caller's
// pointer even when the release is skipped, so a second call does nothing.
void CDrawPic_D3d9_Base::ReleaseObject(gpu::IUnknown* object) {
    // An object of a device whose guarded call faulted is abandoned.
    if (object && !exception_) SafeRelease(object, &exception_, kReleaseInDrawD3d9);
}

// With the largest size_t as length the size test cannot fail, so the caller itself must provide
// at least FrameBytes() readable bytes.
void CDrawPic_D3d9_Base::UpdateData(const uint8_t* data) {
    UpdateDataSized(data, std::numeric_limits<size_t>::max());
}

void CDrawPic_D3d9_Base::UpdateDataSized(const uint8_t* data, size_t length) {
    if (context_->Failed()) return;
    // UploadFrame is given no length, so the size has to be checked before it runs; the short
    // circuit keeps that order.
    if (!data || length < FrameBytes() || !UploadFrame(data)) context_->SetFailed();
}

void CDrawPic_D3d9_Base::SetFlags(int32_t flags) {
    if (!context_->Failed() && !SetOptions(flags)) context_->SetFailed();
}

void CDrawPic_D3d9_Base::SetDest(const OrreryRect* source, int32_t rotation, bool flip_rows, bool flip_columns,
                                 uint8_t alpha, const OrreryRect* destination) {
    if (context_->Failed()) return;
    if (!source || !destination || !DoSetDest(*source, rotation, flip_rows, flip_columns, alpha, *destination))
        context_->SetFailed();
}

void CDrawPic_D3d9_Base::SetBlend(bool on) {
    if (!context_->Failed() && !DoSetBlend(on)) context_->SetFailed();
}

void CDrawPic_D3d9_Base::Draw() {
    if (!context_->Failed() && !DoDraw()) context_->SetFailed();
}

// Both pointers are read without a null test, so the caller must pass a real size and source. On
// an already failed context nothing is stored.
bool CDrawPic_D3d9_Base::Init(int32_t format, int32_t range, const int32_t size[2], const OrreryRect* source) {
    if (context_->Failed()) return true;
    format_ = format;
    range_ = range;
    frame_size_[0] = size[0];
    frame_size_[1] = size[1];
    source_ = *source;
    // The shown part must lie inside the frame (sums taken in 64 bits).
    const bool inside = source->x >= 0 && source->y >= 0 && source->width > 0 && source->height > 0 &&
                        int64_t{source->x} + source->width <= size[0] &&
                        int64_t{source->y} + source->height <= size[1];
    // For example, x 2147483000 with width 1000 ends at 2147484000, which 32 bits cannot hold; the
    // wide sum exceeds any frame width and is refused. An empty source is refused too.
    if (!inside) {
        context_->SetFailed();
        return true;
    }
    // Must precede CreateTextures, which takes the aligned size; LumaRect and EdgeRepeat also read
    // these fields later. A failed CreateTextures skips CreateBuffers.
    GetChromaAlignedRect(format, *source, aligned_origin_, aligned_size_, odd_);
    if (!CreateTextures(aligned_size_) || !CreateBuffers()) context_->SetFailed();
    return true;
}

// Room for one quad. Stride and vertex format are virtual, so this runs from Init and not from the
// constructor, where the derived overrides are not yet in place. A stride of 32 gives 128 bytes.
bool CDrawPic_D3d9_Base::CreateBuffers() {
    const gpu::D3DPOOL pool = context_->DeviceIsEx() ? gpu::D3DPOOL_DEFAULT : gpu::D3DPOOL_MANAGED;
    const gpu::HRESULT h = SafeCreateVertexBuffer(context_->Device(), 4 * VertexStride(), Fvf(), pool, &vertex_buffer_,
                                                  &exception_);
    return !exception_ && gpu::SUCCEEDED(h) && vertex_buffer_;
}

// Clearing the descriptions along with the textures makes WriteQuad refuse the plane until it is
// created again.
void CDrawPic_D3d9_Base::ReleasePlane(D3d9PlaneTexture& plane) {
    ReleaseObject(plane.texture);
    ReleaseObject(plane.twin);
    plane.desc = {};
    plane.twin_desc = {};
}

// On failure the textures made so far stay in the planes, and the caller must release them before
// trying again. Later code measures with the descriptions read back at the end, not with the
// requested sizes.
bool CDrawPic_D3d9_Base::MakePlaneTextures(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                           const gpu::D3DFORMAT* formats, int count, gpu::DWORD usage,
                                           gpu::D3DPOOL pool, bool twins) {
    gpu::IDirect3DDevice9* device = context_->Device();
    for (int i = 0; i < count; ++i) {
        const gpu::HRESULT h = SafeCreateTexture(device, sizes[i][0], sizes[i][1], 1, usage, formats[i], pool,
                                                 &planes[i]->texture, &exception_);
        if (exception_ || gpu::FAILED(h) || !planes[i]->texture) return false;
    }
    if (twins)
        for (int i = 0; i < count; ++i) {
            // A twin takes the size and format of its texture because UpdateTexture copies from a
            // system-memory texture to a default-pool one of the same format.
            const gpu::HRESULT h = SafeCreateTexture(device, sizes[i][0], sizes[i][1], 1, 0, formats[i],
                                                     gpu::D3DPOOL_SYSTEMMEM, &planes[i]->twin, &exception_);
            if (exception_ || gpu::FAILED(h) || !planes[i]->twin) return false;
        }
    for (int i = 0; i < count; ++i) {
        if (gpu::FAILED(SafeGetLevelDesc(planes[i]->texture, &planes[i]->desc, &exception_)) || exception_)
            return false;
        if (twins &&
            (gpu::FAILED(SafeGetLevelDesc(planes[i]->twin, &planes[i]->twin_desc, &exception_)) || exception_))
            return false;
    }
    return true;
}

bool CDrawPic_D3d9_Base::CreateTextures_Dynamic(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                                const gpu::D3DFORMAT* formats, int count) {
    // Set before the attempt, so it is in place even if creation fails; the fallback in
    // CreatePlanes then overwrites it.
    strategy_ = d3d9strategy::dynamic;
    return MakePlaneTextures(planes, sizes, formats, count, gpu::D3DUSAGE_DYNAMIC, gpu::D3DPOOL_DEFAULT, false);
}

bool CDrawPic_D3d9_Base::CreateTextures_Default(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                                const gpu::D3DFORMAT* formats, int count) {
    strategy_ = d3d9strategy::staged;
    return MakePlaneTextures(planes, sizes, formats, count, 0, gpu::D3DPOOL_DEFAULT, true);
}

bool CDrawPic_D3d9_Base::CreateTextures_Managed(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                                const gpu::D3DFORMAT* formats, int count) {
    // The runtime keeps its own system-memory copy of a managed texture, so this set needs neither
    // twins nor UpdateTexture.
    strategy_ = d3d9strategy::managed;
    return MakePlaneTextures(planes, sizes, formats, count, 0, gpu::D3DPOOL_MANAGED, false);
}

// Picks the strategy for all planes together, since one strategy_ value serves every later lock. A
// stream on a device without dynamic textures goes straight to staged; a picture that is not a
// stream gets managed textures on a plain device and staged ones on an Ex device.
bool CDrawPic_D3d9_Base::CreatePlanes(D3d9PlaneTexture* const* planes, const uint32_t (*sizes)[2],
                                      const gpu::D3DFORMAT* formats, int count) {
    const bool dynamic_caps = (context_->Caps().Caps2 & gpu::D3DCAPS2_DYNAMICTEXTURES) != 0;
    if (update_mode_ == drawupdate::dynamic && dynamic_caps) {
        if (CreateTextures_Dynamic(planes, sizes, formats, count)) return true;
        // A plain failure may be retried with another pool, but after a caught fault no further
        // calls are made on the device.
        if (exception_) return false;
        // The next attempt writes new pointers into the same planes, so textures left from the
        // first one would leak.
        for (int i = 0; i < count; ++i) ReleasePlane(*planes[i]);
    }
    // Direct3D 9Ex has no managed pool.
    if (update_mode_ == drawupdate::dynamic || context_->DeviceIsEx())
        return CreateTextures_Default(planes, sizes, formats, count);
    return CreateTextures_Managed(planes, sizes, formats, count);
}

// The plane passed must have one texel per pixel, as it is compared with the aligned picture size.
// With an aligned width of 1020, a texture 1024 wide gives 2, one of 1021 gives 1 and one of 1020
// gives 0. The comparison comes first because the unsigned subtraction would wrap for a smaller
// texture.
void CDrawPic_D3d9_Base::EdgeRepeat(const D3d9PlaneTexture& first, uint32_t* right, uint32_t* bottom) const {
    const auto w = static_cast<uint32_t>(aligned_size_[0]), h = static_cast<uint32_t>(aligned_size_[1]);
    *right = first.desc.Width > w ? std::min<uint32_t>(first.desc.Width - w, 2) : 0;
    *bottom = first.desc.Height > h ? std::min<uint32_t>(first.desc.Height - h, 2) : 0;
}

// Each successful lock must be paired with UnlockPlane, as WritePlane does even when its writer
// fails.
bool CDrawPic_D3d9_Base::LockPlane(D3d9PlaneTexture& plane, uint8_t** bits, uint32_t* pitch) {
    const bool staged = strategy_ == d3d9strategy::staged;
    gpu::IDirect3DTexture9* target = staged ? plane.twin : plane.texture;
    if (!target) return false;
    gpu::D3DLOCKED_RECT l;
    // Discard is valid only for dynamic textures and drops the old texels, so a writer has to fill
    // everything that will be shown.
    const gpu::DWORD flags = strategy_ == d3d9strategy::dynamic ? gpu::DWORD{gpu::D3DLOCK_DISCARD} : 0u;
    const gpu::HRESULT h = SafeLockRect(target, &l, flags, &exception_);
    if (exception_ || h != gpu::D3D_OK) return false;
    // The pitch is handed on as unsigned, so a negative one would become a huge step. The lock did
    // succeed here and has to be undone before failing.
    if (!l.pBits || l.Pitch <= 0) {
        SafeUnlockRect(target, &exception_);
        return false;
    }
    *bits = static_cast<uint8_t*>(l.pBits);
    *pitch = static_cast<uint32_t>(l.Pitch);
    return true;
}

// With `update` false a staged plane changes only in its twin, and the caller must send it on
// later.
bool CDrawPic_D3d9_Base::UnlockPlane(D3d9PlaneTexture& plane, bool update) {
    const bool staged = strategy_ == d3d9strategy::staged;
    SafeUnlockRect(staged ? plane.twin : plane.texture, &exception_);
    if (exception_) return false;
    if (!staged || !update) return true;
    // Comes after the unlock, because a texture that is still locked cannot be the source of
    // UpdateTexture.
    const gpu::HRESULT h = SafeUpdateTexture(context_->Device(), plane.twin, plane.texture, &exception_);
    return !exception_ && h == gpu::D3D_OK;
}

bool CDrawPic_D3d9_Base::CopyPlanes(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies,
                                    int count) {
    for (int i = 0; i < count; ++i) {
        const gpu::D3DSURFACE_DESC& d = strategy_ == d3d9strategy::staged ? planes[i]->twin_desc : planes[i]->desc;
        // Bytes per texel: a row of 1920 YUY2 pixels has 3840 bytes and just fits a pair view of
        // 1920 texels at 2 bytes or a group view of 960 at 4. Any other format counts as 1 byte,
        // so a wider one must be added here or its full rows are refused.
        const uint32_t texel = d.Format == gpu::D3DFMT_A8R8G8B8 ? 4 : d.Format == gpu::D3DFMT_A8L8 ? 2 : 1;
        if (copies[i].row_bytes > uint64_t{d.Width} * texel || copies[i].rows > d.Height) return false;
        if (!WritePlane(*planes[i], false, [&](uint8_t* bits, uint32_t pitch) {
                return CopyPlaneRows(frame, copies[i], bits, pitch);
            }))
            return false;
    }
    return true;
}

bool CDrawPic_D3d9_Base::DoUpdateData_Dynamic(const uint8_t* frame, D3d9PlaneTexture* const* planes,
                                              const PlaneCopy* copies, int count) {
    return CopyPlanes(frame, planes, copies, count);
}

bool CDrawPic_D3d9_Base::DoUpdateData_Default(const uint8_t* frame, D3d9PlaneTexture* const* planes,
                                              const PlaneCopy* copies, int count) {
    // All twins are filled before the first texture is touched, so a failed copy leaves the
    // previous frame's textures unchanged.
    if (!CopyPlanes(frame, planes, copies, count)) return false;
    for (int i = 0; i < count; ++i) {
        const gpu::HRESULT h = SafeUpdateTexture(context_->Device(), planes[i]->twin, planes[i]->texture, &exception_);
        if (exception_ || h != gpu::D3D_OK) return false;
    }
    return true;
}

bool CDrawPic_D3d9_Base::DoUpdateData_Managed(const uint8_t* frame, D3d9PlaneTexture* const* planes,
                                              const PlaneCopy* copies, int count) {
    return CopyPlanes(frame, planes, copies, count);
}

bool CDrawPic_D3d9_Base::UploadPlanes(const uint8_t* frame, D3d9PlaneTexture* const* planes, const PlaneCopy* copies,
                                      int count) {
    switch (strategy_) {
        case d3d9strategy::dynamic: return DoUpdateData_Dynamic(frame, planes, copies, count);
        case d3d9strategy::staged: return DoUpdateData_Default(frame, planes, copies, count);
        default: return DoUpdateData_Managed(frame, planes, copies, count);
    }
}

// The textures begin at the chroma-aligned origin, which may lie before the source. With an odd
// offset of 1, a source at x 0 starts at texel 1.
gpu::RECT CDrawPic_D3d9_Base::LumaRect(const OrreryRect& source) const {
    OrreryRect s = source;
    s.x += odd_[0];
    s.y += odd_[1];
    Orrery::RECT r;
    OrreryRectToRECT(s, &r);
    return {r.left, r.top, r.right, r.bottom};
}

// `count` and `diffuse` must agree with VertexStride() and Fvf() of the derived class, as the
// vertices are packed by the former and read by the latter.
bool CDrawPic_D3d9_Base::WriteQuad(const OrreryRect& destination, int32_t rotation, bool flip_rows, bool flip_columns,
                                   const gpu::RECT* plane_rects, const D3d9PlaneTexture* const* planes, int count,
                                   const uint32_t* diffuse) {
    Orrery::RECT d;
    OrreryRectToRECT(destination, &d);
    // Direct3D 9 puts pixel centres on whole coordinates and texel centres on halves, so the shift
    // lines them up: edges 10 and 110 become 9.5 and 109.5. The corners run top left, top right,
    // bottom left, bottom right.
    const float xs[4] = {d.left - 0.5f, d.right - 0.5f, d.left - 0.5f, d.right - 0.5f};
    const float ys[4] = {d.top - 0.5f, d.top - 0.5f, d.bottom - 0.5f, d.bottom - 0.5f};
    std::vector<float> coords(static_cast<size_t>(count) * 8);
    for (int p = 0; p < count; ++p) {
        // Tested before the buffer is locked, so this return leaves no lock behind.
        if (!planes[p]->desc.Width || !planes[p]->desc.Height) return false;
        CDrawCtx_D3d9::MakeQuadTexCoords(rotation, flip_rows, flip_columns, &plane_rects[p], planes[p]->desc.Width,
                                         planes[p]->desc.Height, &coords[static_cast<size_t>(p) * 8]);
    }
    const uint32_t stride = VertexStride();
    void* mem = nullptr;
    const gpu::HRESULT h = SafeLock(vertex_buffer_, 4 * stride, &mem, &exception_);
    if (exception_ || gpu::FAILED(h) || !mem) return false;
    for (int v = 0; v < 4; ++v) {
        auto* out = static_cast<uint8_t*>(mem) + static_cast<size_t>(v) * stride;
        // Position already in screen space, with depth and reciprocal w. As w is equal at all four
        // corners, the coordinates are interpolated without perspective.
        const float head[4] = {xs[v], ys[v], 0.5f, 2.0f};
        std::memcpy(out, head, 16);
        // After the 16 position bytes come 4 for the optional colour and 8 per plane: two planes
        // without colour end at 32. Anything beyond the stride would run into the next vertex, and
        // past the buffer at the last one.
        size_t at = 16;
        if (diffuse) {
            std::memcpy(out + at, diffuse, 4);
            at += 4;
        }
        for (int p = 0; p < count; ++p) {
            // Each plane holds eight floats, a pair per corner: plane 1 at corner 2 starts at
            // index 12.
            std::memcpy(out + at, &coords[static_cast<size_t>(p) * 8 + static_cast<size_t>(v) * 2], 8);
            at += 8;
        }
    }
    SafeUnlock(vertex_buffer_, &exception_);
    return !exception_;
}

bool CDrawPic_D3d9_Base::DrawPlanes(gpu::IDirect3DPixelShader9* shader, D3d9PlaneTexture* const* planes, int count,
                                    const D3d9RenderState* states, uint32_t state_count) {
    // Clamping keeps the linear filter from blending in texels of the opposite edge.
    static const D3d9SamplerState kSamplers[] = {
        {gpu::D3DSAMP_MAGFILTER, gpu::D3DTEXF_LINEAR}, {gpu::D3DSAMP_MINFILTER, gpu::D3DTEXF_LINEAR},
        {gpu::D3DSAMP_MIPFILTER, gpu::D3DTEXF_LINEAR}, {gpu::D3DSAMP_ADDRESSU, gpu::D3DTADDRESS_CLAMP},
        {gpu::D3DSAMP_ADDRESSV, gpu::D3DTADDRESS_CLAMP}, {gpu::D3DSAMP_ADDRESSW, gpu::D3DTADDRESS_CLAMP}};
    D3d9TextureStage stages[4];
    for (int i = 0; i < count && i < 4; ++i) stages[i] = {static_cast<uint32_t>(i), planes[i]->texture, 6, kSamplers};
    D3d9DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.stride = VertexStride();
    p.fvf = Fvf();
    p.pixel_shader = shader;
    p.stage_count = static_cast<uint32_t>(std::min(count, 4));
    p.stages = stages;
    p.render_state_count = state_count;
    p.render_states = states;
    // The parameters point at arrays on this stack frame, so they hold only during the call.
    // ExecuteDraw is virtual, which lets the processing pictures put their two passes in here.
    return ExecuteDraw(p);
}

}  // namespace Orrery
