/*
 * Keeps decoded pictures in shareable Direct3D 11 textures and reuses those textures through a
 * pool. A request reads the source's format and size, takes a matching idle frame or creates one,
 * and hands it out with one reference while the frame holds a reference to its pool. The last
 * release of the frame leads to Recycle, which frees frames idle too long, puts this one on the
 * free list and gives the pool reference back. Frames without a pool go to a recycler that deletes
 * them. The copy functions at the end fill a frame on the source texture's device.
 */
#include "orrery/orrery/source/windows/video_accel_frames.h"

#include <new>

#include "compat/gpu/dxgi.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"

namespace Orrery {

namespace {

// Used by destructors, which have to go on whatever happens, so the fault result is not looked at.
void GuardedRelease(gpu::IUnknown* object) {
    if (!object) return;
    int fault = 0;
    SafeRelease(object, &fault, kReleaseInVideoAccelFrame);
}

// The owner of standalone frames: their last release deletes them.
class DeletingRecycler final : public CRecycler {
public:
    DeletingRecycler() : CRecycler("standalone hardware frames") {}
    void Recycle(CRecyclable* object) override { delete object; }
};

// One recycler serves all standalone frames; it keeps no state of theirs, and its Recycle drops no
// pool reference.
DeletingRecycler& Standalone() {
    static DeletingRecycler recycler;
    return recycler;
}

}  // namespace

// ---- what every frame and pool has ---------------------------------------------

CVideoAccelFrameBase::CVideoAccelFrameBase(CRecycler* pool) : CRecyclable(pool ? pool : &Standalone()) {}

// Both interface bases lead to IKplUnknown, so that request is answered through IVideoAccelFrame
// and gives the same pointer each time. An unknown interface sets the result to null and adds no
// reference.
ErrorCode CVideoAccelFrameBase::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IVideoAccelFrame || iid == IID_IKplUnknown) {
        *out = static_cast<IVideoAccelFrame*>(this);
    } else if (iid == IID_IAccelFrameInternal) {
        *out = static_cast<IAccelFrameInternal*>(this);
    } else {
        *out = nullptr;
        return err::no_interface;
    }
    AddRef();
    return err::ok;
}

// The handle stays the frame's: it is null until Create has obtained one.
ErrorCode CVideoAccelFrameBase::GetSharedHandle(void** out) {
    if (!out) return err::null_out;
    *out = shared_;
    return err::ok;
}

ErrorCode CVideoAccelFrameAllocatorBase::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IVideoAccelFrameAllocator) return Answer(static_cast<IVideoAccelFrameAllocator*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

uint32_t CVideoAccelFrameAllocatorBase::Pooled() {
    CAutoLock hold(lock_);
    return FreeCount();
}

// Writes the tick without the lock, so it belongs before the pool is shared with other threads.
void CVideoAccelFrameAllocatorBase::StartTrimClock() { last_trim_ = GetTickCountMs(); }

// Reused frames do not pass here, so they keep the tick of their creation and are counted once.
void CVideoAccelFrameAllocatorBase::NoteCreated(CVideoAccelFrameBase* frame) {
    frame->creation_tick_ = GetTickCountMs();
    created_.fetch_add(1);
}

// Sets the count instead of adding to it, so new and reused frames leave with the same single
// reference. The pool reference keeps the pool alive while the frame is out.
ErrorCode CVideoAccelFrameAllocatorBase::HandOut(CVideoAccelFrameBase* frame, IVideoAccelFrame** out) {
    SetCount(frame, 1);
    AddRef();  // held by the frame until it comes back
    *out = frame;
    return err::ok;
}

// Call with the lock held. The unsigned differences stay right when the tick wraps: from
// 0xFFFFFFF0 to 5 is 21 ms. With the default limit a frame idle for exactly 10000 ms stays and one
// idle for 10001 ms is freed.
void CVideoAccelFrameAllocatorBase::Trim(uint32_t now) {
    if (now - last_trim_ < trim_interval_) return;
    last_trim_ = now;
    CRecyclable* previous = nullptr;
    CRecyclable* r = FreeHead();
    while (r) {
        auto* f = static_cast<CVideoAccelFrameBase*>(r);
        // Read before the frame may be deleted, as the link lives in the frame.
        CRecyclable* next = NextFree(r);
        if (now - f->release_tick_ > idle_limit_) {
            Unlink(previous, r);
            discarded_.fetch_add(1);
            delete f;
        } else {
            // Moves on only past a frame that stays; after an unlink the same predecessor precedes
            // the next frame.
            previous = r;
        }
        r = next;
    }
}

// Reached when a frame's last reference goes, on whichever thread released it.
void CVideoAccelFrameAllocatorBase::Recycle(CRecyclable* object) {
    auto* frame = static_cast<CVideoAccelFrameBase*>(object);
    {
        CAutoLock hold(lock_);
        if (idle_limit_ != 0 && trim_interval_ != 0) {
            const uint32_t now = GetTickCountMs();
            // Trimming comes before the push, so the returning frame is not in the list and cannot
            // be judged by an old release tick.
            Trim(now);
            frame->release_tick_ = now;
        }
        Push(object);
    }
    // Outside the lock's scope on purpose: this may be the pool's last reference, and destroying
    // the pool destroys the lock too.
    Release();  // the reference the frame held
}

// ---- Direct3D 11 frame -----------------------------------------------------------

CVideoAccelFrame_D3d11::CVideoAccelFrame_D3d11(CVideoAccelFrameAllocator_D3d11* pool) : CVideoAccelFrameBase(pool) {}

// The handle is just forgotten: a shared handle of this kind is not one to close with CloseHandle.
CVideoAccelFrame_D3d11::~CVideoAccelFrame_D3d11() {
    GuardedRelease(texture_);
    texture_ = nullptr;
    shared_ = nullptr;
}

// Kind 0 marks a Direct3D 11 texture, which D3d11Frame relies on. No reference is added, so the
// pointer holds only as long as the frame does.
ErrorCode CVideoAccelFrame_D3d11::GetSurface(int32_t* kind, void** surface) {
    if (!kind || !surface) return err::null_out;
    *kind = 0;
    *surface = texture_;
    return err::ok;
}

// Call once on a new frame. A failure part way can leave texture_ set; the callers then delete the
// frame, and its destructor releases the texture.
bool CVideoAccelFrame_D3d11::Create(gpu::ID3D11Device* device, gpu::DXGI_FORMAT format, int32_t width,
                                    int32_t height) {
    if (!device || width <= 0 || height <= 0) return false;
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = static_cast<gpu::UINT>(width);
    d.Height = static_cast<gpu::UINT>(height);
    d.Format = format;
    d.Usage = gpu::D3D11_USAGE_DEFAULT;
    // Without this flag the texture has no shared handle to ask for.
    d.MiscFlags = gpu::D3D11_RESOURCE_MISC_SHARED;
    bool ok = false;
    try {
        gpu::IDXGIResource* resource = nullptr;
        if (gpu::SUCCEEDED(device->CreateTexture2D(&d, nullptr, &texture_)) &&
            gpu::SUCCEEDED(texture_->QueryInterface(gpu::IID_IDXGIResource, reinterpret_cast<void**>(&resource)))) {
            ok = gpu::SUCCEEDED(resource->GetSharedHandle(&shared_)) && shared_ != nullptr;
            resource->Release();
        }
    } catch (...) {
        ok = false;  // a faulting creation is a failed allocation
    }
    if (!ok) return false;
    // Set only after success; the pool matches idle frames by these three values.
    format_ = format;
    width_ = width;
    height_ = height;
    creation_tick_ = GetTickCountMs();
    return true;
}

// ---- Direct3D 11 pool ------------------------------------------------------------

CVideoAccelFrameAllocator_D3d11::CVideoAccelFrameAllocator_D3d11()
    : CVideoAccelFrameAllocatorBase("CLumMediaPlayer_LUM::m_pVAFAllocator") {}

CVideoAccelFrameAllocator_D3d11::~CVideoAccelFrameAllocator_D3d11() {
    GuardedRelease(context_);
    GuardedRelease(device_);
    // ~CRecycler destroys the frames still pooled.
}

// A null device is accepted here, but each later attempt to create a frame then fails in Create.
bool CVideoAccelFrameAllocator_D3d11::InitD3d11Pool(gpu::ID3D11Device* device) {
    StartTrimClock();
    if (device) {
        device->AddRef();
        device_ = device;
        device->GetImmediateContext(&context_);
    }
    return true;
}

// The source is read only for its description. Pooled frames are tried first, so a frame handed
// out may still hold an earlier picture until the caller copies into it.
ErrorCode CVideoAccelFrameAllocator_D3d11::AllocateFrame(void* source, IVideoAccelFrame** out) {
    if (!out) return err::null_out;
    *out = nullptr;
    auto* texture = static_cast<gpu::ID3D11Texture2D*>(source);
    if (!texture) return err::failed;
    gpu::D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    if (desc.Format != gpu::DXGI_FORMAT_B8G8R8A8_UNORM && desc.Format != gpu::DXGI_FORMAT_NV12) return err::failed;
    const auto width = static_cast<int32_t>(desc.Width), height = static_cast<int32_t>(desc.Height);
    // The match is exact: a 1920x1088 source does not take an idle 1920x1080 frame.
    CVideoAccelFrame_D3d11* frame = TakePooled<CVideoAccelFrame_D3d11>([&](const CVideoAccelFrame_D3d11& f) {
        return f.format_ == desc.Format && f.width_ == width && f.height_ == height;
    });
    if (!frame) {
        frame = new (std::nothrow) CVideoAccelFrame_D3d11(this);
        if (!frame) return err::failed;
        if (!frame->Create(device_, desc.Format, width, height)) {
            // Deleted directly, not released: a release would run Recycle, which gives back a pool
            // reference that has not been taken yet.
            delete frame;
            return err::failed;
        }
        NoteCreated(frame);
    }
    return HandOut(frame, out);
}

CVideoAccelFrameAllocator_D3d11* CreateVideoAccelFrameAllocator_D3d11(gpu::ID3D11Device* device) {
    auto* pool = new (std::nothrow) CVideoAccelFrameAllocator_D3d11;
    if (!pool) return nullptr;
    pool->AddRef();
    pool->InitD3d11Pool(device);
    return pool;
}

ErrorCode CreateVideoAccelFrameAllocator_D3d11(gpu::ID3D11Device* device, IVideoAccelFrameAllocator** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    CVideoAccelFrameAllocator_D3d11* pool = CreateVideoAccelFrameAllocator_D3d11(device);
    if (!pool) return err::out_of_memory;
    *out = pool;
    return err::ok;
}

// Bypasses the idle list and the created count. With a pool, the frame joins that pool's idle list
// at its last release and can then be handed out by AllocateFrame.
ErrorCode CreateVideoAccelFrame_D3d11(gpu::ID3D11Device* device, gpu::DXGI_FORMAT format, int32_t width,
                                      int32_t height, CVideoAccelFrameAllocator_D3d11* pool, IVideoAccelFrame** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    auto* frame = new (std::nothrow) CVideoAccelFrame_D3d11(pool);
    if (!frame) return err::out_of_memory;
    if (!frame->Create(device, format, width, height)) {
        delete frame;
        return err::failed;
    }
    frame->AddRef();
    if (pool) pool->AddRef();  // held by the frame until it comes back
    *out = frame;
    return err::ok;
}

namespace {

// Returns a borrowed pointer, valid while the caller holds the frame. The kind check is what
// permits the downcast; it starts at -1 so that an unwritten result is refused.
CVideoAccelFrame_D3d11* D3d11Frame(IVideoAccelFrame* frame) {
    IAccelFrameInternal* internal = nullptr;
    if (!frame || frame->QueryInterface(IID_IAccelFrameInternal, reinterpret_cast<void**>(&internal)) != err::ok)
        return nullptr;
    int32_t kind = -1;
    void* surface = nullptr;
    internal->GetSurface(&kind, &surface);
    internal->Release();
    return kind == 0 && surface ? static_cast<CVideoAccelFrame_D3d11*>(internal) : nullptr;
}

// A context copies between resources of its own device, so the frame must have been made on the
// source's device. True means the copy was issued; the copy calls themselves return no result.
template <class Copy>
bool CopyOnSourceDevice(gpu::ID3D11Texture2D* source, IVideoAccelFrame* frame, Copy copy) {
    CVideoAccelFrame_D3d11* f = D3d11Frame(frame);
    if (!source || !f) return false;
    gpu::ID3D11Device* device = nullptr;
    source->GetDevice(&device);
    if (!device) return false;
    gpu::ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    device->Release();
    if (!context) return false;
    copy(context, f->Texture());
    context->Release();
    return true;
}

}  // namespace

// Picks one picture out of a texture array, which is the case CopyWholeToAccelFrame cannot serve.
bool CopyToAccelFrame(gpu::ID3D11Texture2D* source, uint32_t subresource, IVideoAccelFrame* frame) {
    return CopyOnSourceDevice(source, frame, [&](gpu::ID3D11DeviceContext* c, gpu::ID3D11Texture2D* target) {
        c->CopySubresourceRegion(target, 0, 0, 0, 0, source, subresource, nullptr);
    });
}

// CopyResource needs both textures to agree in size and subresource count, so the source must be a
// single texture with one level.
bool CopyWholeToAccelFrame(gpu::ID3D11Texture2D* source, IVideoAccelFrame* frame) {
    return CopyOnSourceDevice(source, frame, [&](gpu::ID3D11DeviceContext* c, gpu::ID3D11Texture2D* target) {
        c->CopyResource(target, source);
    });
}

}  // namespace Orrery
