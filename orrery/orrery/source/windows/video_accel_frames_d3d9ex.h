// Hardware video frames in Direct3D 9Ex: A8R8G8B8 render-target textures
// made with a shared handle, and the pool that hands them out for A8R8G8B8
// or NV12 source surfaces of the same size and keeps released ones for reuse
// (most recently released first; frames idle for more than 10 s are freed,
// looked at no more than every 10 s, when a frame comes back). No part of
// the system creates them; they complete the frame family of the Direct3D 11
// pool (video_accel_frames.h).
//
// Threads: frames may come back on any thread; the pool's list and last-trim
// tick are guarded by its lock, its counts are atomic. StretchToAccelFrame
// runs on the thread that uses the source's device.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/gpu/d3d9.h"
#include "orrery/orrery/source/windows/video_accel_frames.h"

namespace Orrery {

class CVideoAccelFrameAllocator_D3d9Ex;

class CVideoAccelFrame_D3d9Ex final : public CVideoAccelFrameBase {
public:
    // `pool` may be null (a standalone frame, deleted at its last release).
    explicit CVideoAccelFrame_D3d9Ex(CVideoAccelFrameAllocator_D3d9Ex* pool);
    ~CVideoAccelFrame_D3d9Ex() override;

    // Kind 1 and the texture (no reference added).
    ErrorCode GetSurface(int32_t* kind, void** surface) override;

    // Makes the texture (A8R8G8B8, render target, one level, default pool,
    // shared) and takes its level-0 surface; false when either fails.
    bool Create(gpu::IDirect3DDevice9Ex* device, int32_t width, int32_t height);
    gpu::IDirect3DTexture9* Texture() const { return texture_; }
    gpu::IDirect3DSurface9* Surface() const { return surface_; }
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

private:
    friend class CVideoAccelFrameAllocator_D3d9Ex;
    gpu::IDirect3DTexture9* texture_ = nullptr;
    gpu::IDirect3DSurface9* surface_ = nullptr;
    int32_t format_ = gpu::D3DFMT_A8R8G8B8;
    int32_t width_ = 0, height_ = 0;
};

class CVideoAccelFrameAllocator_D3d9Ex final : public CVideoAccelFrameAllocatorBase {
public:
    CVideoAccelFrameAllocator_D3d9Ex();
    ~CVideoAccelFrameAllocator_D3d9Ex() override;

    // Keeps the device; the trim clock starts now.
    bool InitD3d9ExPool(gpu::IDirect3DDevice9Ex* device);

    // `source` is an IDirect3DSurface9 in A8R8G8B8 or NV12.
    ErrorCode AllocateFrame(void* source, IVideoAccelFrame** out) override;

private:
    gpu::IDirect3DDevice9Ex* device_ = nullptr;
};

// A pool on the device (initialised), with one reference; null when it
// cannot be made.
CVideoAccelFrameAllocator_D3d9Ex* CreateVideoAccelFrameAllocator_D3d9Ex(gpu::IDirect3DDevice9Ex* device);
// The same with the creation functions' results (0x80000003 null out pointer,
// 0x80000002 allocation); one reference.
ErrorCode CreateVideoAccelFrameAllocator_D3d9Ex(gpu::IDirect3DDevice9Ex* device, IVideoAccelFrameAllocator** out);
// A frame of the size on the device, with one reference, owned by `pool`
// (or standalone when null); 0x80000003 for a null out pointer, 0x80000002
// when it cannot be allocated, 0x80000001 when its texture cannot be made.
ErrorCode CreateVideoAccelFrame_D3d9Ex(gpu::IDirect3DDevice9Ex* device, int32_t width, int32_t height,
                                       CVideoAccelFrameAllocator_D3d9Ex* pool, IVideoAccelFrame** out);

// Copies the whole source surface into the whole of the 9Ex frame's level-0
// surface with StretchRect (point filter); false when the frame is not a 9Ex
// frame or the copy fails.
bool StretchToAccelFrame(gpu::IDirect3DSurface9* source, IVideoAccelFrame* frame);

}  // namespace Orrery
