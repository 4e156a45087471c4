// Hardware video frames: decoded pictures that stay in Direct3D 11 textures
// made with a shared handle, so that the device drawing a window can open
// them, and the pool that hands them out and keeps released ones for reuse
// (most recently released first, matched by format and size; frames idle
// for more than 10 s are freed, looked at no more than every 10 s, when a
// frame comes back).
//
// Threads: frames may come back on any thread; the pool's list and last-trim
// tick are guarded by its lock, its counts are atomic. Copies into frames run
// on the caller's device context, one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/gpu/d3d11.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/recycling.h"

namespace Orrery {

namespace gpu = compat::gpu;

inline constexpr IID IID_IVideoAccelFrameAllocator{
    0x1BB66429, 0x9556, 0x476A, {0x8E, 0x6D, 0xE0, 0xCE, 0x81, 0x9F, 0xED, 0x30}};

// IVideoAccelFrame and IAccelFrameInternal are the graph's (frame_attributes.h).

class IVideoAccelFrameAllocator : public IKplUnknown {
public:
    // A frame with one reference whose format and size match the source
    // texture's (B8G8R8A8 or NV12); 0x80000001 otherwise. Its content is not
    // written.
    virtual ErrorCode AllocateFrame(void* source, IVideoAccelFrame** out) = 0;
};

// What an accelerated picture's UpdateData reads: the frame's shared handle
// and creation tick.
struct AccelFrameRef {
    gpu::HANDLE handle = nullptr;
    int32_t tick = 0;
};

// What every hardware frame has: the recyclable count with its pool (or, for
// a standalone frame, a recycler that deletes it), the shared handle, the
// tick of its creation and of its last return to the pool.
class CVideoAccelFrameBase : public IVideoAccelFrame, public IAccelFrameInternal, public CRecyclable {
public:
    // `pool` null: a standalone frame, deleted at its last release.
    explicit CVideoAccelFrameBase(CRecycler* pool);
    ~CVideoAccelFrameBase() override = default;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return AddRefRecyclable(); }
    uint32_t Release() override { return ReleaseRecyclable(); }
    ErrorCode GetSharedHandle(void** out) override;
    uint32_t GetCreationTick() override { return creation_tick_; }

protected:
    friend class CVideoAccelFrameAllocatorBase;
    gpu::HANDLE shared_ = nullptr;
    uint32_t creation_tick_ = 0;
    uint32_t release_tick_ = 0;
};

// What every frame pool does: hands out pooled frames most recently released
// first, takes frames back (trimming those idle too long, looked at no more
// than once a trim interval) and counts what it created and discarded.
class CVideoAccelFrameAllocatorBase : public CKplUnknown, public CRecycler, public IVideoAccelFrameAllocator {
public:
    static constexpr uint32_t kIdleLimitMs = 10000, kTrimIntervalMs = 10000;

    explicit CVideoAccelFrameAllocatorBase(const char* tag) : CRecycler(tag) {}

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    void Recycle(CRecyclable* object) override;

    int32_t Created() const { return created_.load(); }
    int32_t Discarded() const { return discarded_.load(); }
    uint32_t Pooled();

protected:
    // The trim clock starts now.
    void StartTrimClock();
    // Unlinks the most recently released pooled frame that `match` accepts.
    template <class Frame, class Match>
    Frame* TakePooled(Match match) {
        CAutoLock hold(lock_);
        CRecyclable* previous = nullptr;
        for (CRecyclable* r = FreeHead(); r; previous = r, r = NextFree(r)) {
            auto* f = static_cast<Frame*>(r);
            if (match(*f)) {
                Unlink(previous, r);
                return f;
            }
        }
        return nullptr;
    }
    // A new frame of this pool: its creation tick, and the count.
    void NoteCreated(CVideoAccelFrameBase* frame);
    // One reference to the frame for the caller, one to the pool for the frame.
    ErrorCode HandOut(CVideoAccelFrameBase* frame, IVideoAccelFrame** out);

private:
    void Trim(uint32_t now);

    std::atomic<int32_t> created_{0};
    std::atomic<int32_t> discarded_{0};
    CCriticalSection lock_;
    uint32_t idle_limit_ = kIdleLimitMs;
    uint32_t trim_interval_ = kTrimIntervalMs;
    uint32_t last_trim_ = 0;
};

class CVideoAccelFrameAllocator_D3d11;

class CVideoAccelFrame_D3d11 final : public CVideoAccelFrameBase {
public:
    explicit CVideoAccelFrame_D3d11(CVideoAccelFrameAllocator_D3d11* pool);
    ~CVideoAccelFrame_D3d11() override;

    ErrorCode GetSurface(int32_t* kind, void** surface) override;

    // Makes the shared texture (one level, default usage, no binding) and
    // takes its shared handle; false when either fails.
    bool Create(gpu::ID3D11Device* device, gpu::DXGI_FORMAT format, int32_t width, int32_t height);
    gpu::ID3D11Texture2D* Texture() const { return texture_; }

private:
    friend class CVideoAccelFrameAllocator_D3d11;
    gpu::ID3D11Texture2D* texture_ = nullptr;
    gpu::DXGI_FORMAT format_ = gpu::DXGI_FORMAT_UNKNOWN;
    int32_t width_ = 0, height_ = 0;
};

class CVideoAccelFrameAllocator_D3d11 final : public CVideoAccelFrameAllocatorBase {
public:
    CVideoAccelFrameAllocator_D3d11();
    ~CVideoAccelFrameAllocator_D3d11() override;

    // Keeps the device (and its immediate context); the trim clock starts now.
    bool InitD3d11Pool(gpu::ID3D11Device* device);

    ErrorCode AllocateFrame(void* source, IVideoAccelFrame** out) override;

private:
    gpu::ID3D11Device* device_ = nullptr;
    gpu::ID3D11DeviceContext* context_ = nullptr;
};

// A pool on the device (initialised), with one reference; null when it
// cannot be made.
CVideoAccelFrameAllocator_D3d11* CreateVideoAccelFrameAllocator_D3d11(gpu::ID3D11Device* device);
// The same with the creation functions' results: 0x80000003 for a null out
// pointer, 0x80000002 when it cannot be allocated; one reference.
ErrorCode CreateVideoAccelFrameAllocator_D3d11(gpu::ID3D11Device* device, IVideoAccelFrameAllocator** out);
// A frame of the format and size on the device, with one reference, owned by
// `pool` (or standalone when null); 0x80000003 for a null out pointer,
// 0x80000002 when it cannot be allocated, 0x80000001 when its texture cannot
// be made.
ErrorCode CreateVideoAccelFrame_D3d11(gpu::ID3D11Device* device, gpu::DXGI_FORMAT format, int32_t width,
                                      int32_t height, CVideoAccelFrameAllocator_D3d11* pool, IVideoAccelFrame** out);

// Copies subresource `subresource` of the source (whole, to (0, 0, 0)) into
// the frame's texture on the source device's immediate context.
bool CopyToAccelFrame(gpu::ID3D11Texture2D* source, uint32_t subresource, IVideoAccelFrame* frame);
bool CopyWholeToAccelFrame(gpu::ID3D11Texture2D* source, IVideoAccelFrame* frame);

}  // namespace Orrery
