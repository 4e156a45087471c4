/*
 * Pools shareable Direct3D 9Ex textures for decoded pictures, using the hand-out, return and
 * trimming of the common frame and pool bases. A source surface supplies only the size, as the
 * frames are A8R8G8B8 whatever its format. A new frame gets its texture, shared handle and level-0
 * surface together, and StretchToAccelFrame later draws the source into that surface, converting
 * where needed. Each frame that is out holds a reference to its pool, given back when the frame is
 * recycled.
 */
#include "orrery/orrery/source/windows/video_accel_frames_d3d9ex.h"

#include <new>

#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/windows/d3d9_safe_calls.h"

namespace Orrery {

namespace {

// The fault result is dropped so that a destructor can carry on with its remaining releases.
void GuardedRelease(gpu::IUnknown* object) {
    if (!object) return;
    int fault = 0;
    SafeRelease(object, &fault, kReleaseInVideoAccelFrame);
}

}  // namespace

// ---- frame ---------------------------------------------------------------------

CVideoAccelFrame_D3d9Ex::CVideoAccelFrame_D3d9Ex(CVideoAccelFrameAllocator_D3d9Ex* pool) : CVideoAccelFrameBase(pool) {}

// The surface is a level of the texture, so it goes first.
CVideoAccelFrame_D3d9Ex::~CVideoAccelFrame_D3d9Ex() {
    GuardedRelease(surface_);
    GuardedRelease(texture_);
    surface_ = nullptr;
    texture_ = nullptr;
    shared_ = nullptr;
}

// Kind 1 makes the Direct3D 11 copy functions refuse this frame, as they accept only kind 0.
ErrorCode CVideoAccelFrame_D3d9Ex::GetSurface(int32_t* kind, void** surface) {
    if (!kind || !surface) return err::null_out;
    *kind = 1;
    *surface = texture_;
    return err::ok;
}

bool CVideoAccelFrame_D3d9Ex::Create(gpu::IDirect3DDevice9Ex* device, int32_t width, int32_t height) {
    if (!device || width <= 0 || height <= 0) return false;
    int fault = 0;
    // shared_ must be null on entry: in 9Ex a null handle value asks for a new shared resource,
    // while another value opens an existing one.
    const gpu::HRESULT h = SafeCreateTexture(device, static_cast<gpu::UINT>(width), static_cast<gpu::UINT>(height), 1,
                                             gpu::D3DUSAGE_RENDERTARGET, gpu::D3DFMT_A8R8G8B8, gpu::D3DPOOL_DEFAULT,
                                             &texture_, &shared_, &fault);
    // The fault is checked first, since after one the result code means nothing. What was already
    // made stays in the members for the destructor to release.
    if (fault || gpu::FAILED(h) || !texture_ || !shared_) return false;
    try {
        if (gpu::FAILED(texture_->GetSurfaceLevel(0, &surface_)) || !surface_) return false;
    } catch (...) {
        return false;  // a faulting call is a failed creation
    }
    width_ = width;
    height_ = height;
    creation_tick_ = GetTickCountMs();
    return true;
}

// ---- pool ----------------------------------------------------------------------

CVideoAccelFrameAllocator_D3d9Ex::CVideoAccelFrameAllocator_D3d9Ex()
    : CVideoAccelFrameAllocatorBase("CVideoAccelFrameAllocator_D3d9Ex") {}

CVideoAccelFrameAllocator_D3d9Ex::~CVideoAccelFrameAllocator_D3d9Ex() {
    GuardedRelease(device_);
    device_ = nullptr;
    // ~CRecycler destroys the frames still pooled.
}

// A null device is accepted; AllocateFrame then fails whenever it has to create a frame.
bool CVideoAccelFrameAllocator_D3d9Ex::InitD3d9ExPool(gpu::IDirect3DDevice9Ex* device) {
    StartTrimClock();
    if (device) {
        device->AddRef();
        device_ = device;
    }
    return true;
}

// The source pointer must really be a Direct3D 9 surface, as the cast checks nothing.
ErrorCode CVideoAccelFrameAllocator_D3d9Ex::AllocateFrame(void* source, IVideoAccelFrame** out) {
    if (!out) return err::null_out;
    *out = nullptr;
    auto* surface = static_cast<gpu::IDirect3DSurface9*>(source);
    gpu::D3DSURFACE_DESC desc;
    if (!surface || gpu::FAILED(surface->GetDesc(&desc))) return err::failed;
    if (desc.Format != gpu::D3DFMT_A8R8G8B8 && desc.Format != gpu::kFourccNV12) return err::failed;
    const auto width = static_cast<int32_t>(desc.Width), height = static_cast<int32_t>(desc.Height);
    // Compares with A8R8G8B8 and not with the source's format: an NV12 source of 1280x720 takes an
    // idle A8R8G8B8 frame of 1280x720.
    CVideoAccelFrame_D3d9Ex* frame = TakePooled<CVideoAccelFrame_D3d9Ex>([&](const CVideoAccelFrame_D3d9Ex& f) {
        return f.format_ == gpu::D3DFMT_A8R8G8B8 && f.width_ == width && f.height_ == height;
    });
    if (!frame) {
        frame = new (std::nothrow) CVideoAccelFrame_D3d9Ex(this);
        if (!frame) return err::failed;
        if (!frame->Create(device_, width, height)) {
            // No pool reference is held yet, so the frame is deleted without passing through
            // Recycle.
            delete frame;
            return err::failed;
        }
        NoteCreated(frame);
    }
    return HandOut(frame, out);
}

CVideoAccelFrameAllocator_D3d9Ex* CreateVideoAccelFrameAllocator_D3d9Ex(gpu::IDirect3DDevice9Ex* device) {
    auto* pool = new (std::nothrow) CVideoAccelFrameAllocator_D3d9Ex;
    if (!pool) return nullptr;
    pool->AddRef();
    pool->InitD3d9ExPool(device);
    return pool;
}

ErrorCode CreateVideoAccelFrameAllocator_D3d9Ex(gpu::IDirect3DDevice9Ex* device, IVideoAccelFrameAllocator** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    CVideoAccelFrameAllocator_D3d9Ex* pool = CreateVideoAccelFrameAllocator_D3d9Ex(device);
    if (!pool) return err::out_of_memory;
    *out = pool;
    return err::ok;
}

// The frame is not added to the pool's created count, but at its last release it joins the idle
// list like the others.
ErrorCode CreateVideoAccelFrame_D3d9Ex(gpu::IDirect3DDevice9Ex* device, int32_t width, int32_t height,
                                       CVideoAccelFrameAllocator_D3d9Ex* pool, IVideoAccelFrame** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    auto* frame = new (std::nothrow) CVideoAccelFrame_D3d9Ex(pool);
    if (!frame) return err::out_of_memory;
    if (!frame->Create(device, width, height)) {
        delete frame;
        return err::failed;
    }
    frame->AddRef();
    if (pool) pool->AddRef();  // held by the frame until it comes back
    *out = frame;
    return err::ok;
}

// The caller's reference keeps the frame alive after the inner one is released, so the pointer can
// still be cast and used below.
bool StretchToAccelFrame(gpu::IDirect3DSurface9* source, IVideoAccelFrame* frame) {
    if (!source || !frame) return false;
    IAccelFrameInternal* internal = nullptr;
    if (frame->QueryInterface(IID_IAccelFrameInternal, reinterpret_cast<void**>(&internal)) != err::ok) return false;
    int32_t kind = -1;
    void* texture = nullptr;
    internal->GetSurface(&kind, &texture);
    internal->Release();
    if (kind != 1 || !texture) return false;
    auto* f = static_cast<CVideoAccelFrame_D3d9Ex*>(internal);
    gpu::IDirect3DDevice9* device = nullptr;
    if (gpu::FAILED(source->GetDevice(&device)) || !device) return false;
    // Null rectangles mean the whole of both surfaces. The call runs on the source's device, to
    // which the frame must belong as well.
    const gpu::HRESULT h = device->StretchRect(source, nullptr, f->Surface(), nullptr, gpu::D3DTEXF_POINT);
    device->Release();
    return gpu::SUCCEEDED(h);
}

}  // namespace Orrery
