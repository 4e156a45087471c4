// Wall sub-renderers: each owns one inner window of a wall renderer and
// changes it through the wall's keyed operations, with its own
// IWallSubRenderer pointer as the key. A sub-renderer holds a reference on
// its wall from attachment to destruction, so the wall outlives it; its last
// release destroys its window (and every window below it).
//
// CVideoWallSubRenderer adds a video input: frames pass to the wall by
// reference, with framing rectangles when a framing mode is set.
//
// Threads: the interface calls come from any thread; Receive from the
// upstream's delivering thread. The frame lock covers the framing state and
// is taken before the wall's shadow and queue locks, never after.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/render/video_renderer_interfaces.h"
#include "orrery/orrery/source/render/wall_interfaces.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CWallRendererBase;

class CWallSubRenderer : public IWallSubRenderer {
public:
    CWallSubRenderer() = default;
    virtual ~CWallSubRenderer();
    CWallSubRenderer(const CWallSubRenderer&) = delete;
    CWallSubRenderer& operator=(const CWallSubRenderer&) = delete;

    // Takes a reference on `wall` (dropping the previous owner's) and creates
    // this sub-renderer's window under `parent` (null: the root).
    bool Attach(CWallRendererBase* wall, void* parent, int32_t type);
    // Destroys the window and releases the wall.
    void Detach();
    CWallRendererBase* Owner() const { return owner_; }
    void* Key() { return static_cast<IWallSubRenderer*>(this); }

    ErrorCode MoveWnd(const OrreryRect* rect) override;
    ErrorCode GetWndRect(OrreryRect* out) override;
    ErrorCode ShowWnd(int32_t show) override;
    ErrorCode BringWndToTop() override;
    ErrorCode SetWndZOrder(IWallSubRenderer* other) override;
    ErrorCode SetStyle(uint32_t style) override;
    ErrorCode GetStyle(int32_t* in_out) override;
    ErrorCode SetBgClr(const OrreryColor* color) override;
    ErrorCode GetBgClr(OrreryColor* out) override;
    ErrorCode AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) override;
    ErrorCode SetPic(int32_t place, uint32_t id, const RenderPicDesc* desc) override;
    ErrorCode DelPic(int32_t place, uint32_t id) override;
    ErrorCode GetPic(int32_t place, uint32_t id, RenderPicDesc* out) override;
    ErrorCode CreateSubRenderer(int32_t kind, IWallSubRenderer** out) override;
    ErrorCode GetParent(IKplUnknown** out) override;
    ErrorCode HitTest(const OrreryPoint* point, IWallSubRenderer** out) override;

protected:
    // Detach has queued the window's destroy and still holds the wall.
    virtual void OnWindowDestroyQueued() {}

private:
    CWallRendererBase* owner_ = nullptr;  // counted
};

// The off-screen wall's sub-renderers share the window wall's base: the
// memory forms differ only in the video and share classes below.
using CMemoryWallSubRenderer = CWallSubRenderer;

class CVideoWallSubRenderer : public CKplUnknown,
                                    public CWallSubRenderer,
                                    public CVideoInputGuard,
                                    public CVideoProcess,
                                    public IVideoWallSubRenderer,
                                    public IVideoInputGuard,
                                    public IVideoAccelInput,
                                    public IVideoRendererAdvanced {
public:
    // `memory_only`: the sub-renderer of an off-screen wall, which takes
    // frames in memory only and has no accelerated input.
    explicit CVideoWallSubRenderer(bool memory_only = false);
    ~CVideoWallSubRenderer() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode MoveWnd(const OrreryRect* rect) override;

    // IVideoWallSubRenderer
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode ClearVideo() override;
    ErrorCode SetAspectRatio(int32_t mode) override;
    ErrorCode GetAspectRatio(int32_t* out) override;
    ErrorCode SetMirror(bool flip_vertical, bool mirror_horizontal) override;
    ErrorCode GetMirror(bool* flip_vertical, bool* mirror_horizontal) override;
    ErrorCode GetVideoLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2],
                             OrreryRect* dst) override;

    // IVideoInputGuard
    ErrorCode OnConnect() override { return CInputGuardHelper::OnConnect(); }
    ErrorCode OnDisconnect() override { return CInputGuardHelper::OnDisconnect(); }

    // IVideoAccelInput: the wall's cached answer.
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override;

    // IVideoRendererAdvanced: 1 and 2 select a framing variant, anything
    // else none.
    ErrorCode SetFramingMode(int32_t mode) override;
    ErrorCode GetFramingMode(int32_t* out) override;

protected:
    void OnConnected() override;

private:
    // Source and destination rectangles for `window` ({0,0,0,0} without framing).
    void ComputeFraming(const OrreryRect& window, IContainer* frame, OrreryRect* src, OrreryRect* dst);

    const bool memory_only_;
    CCriticalSection frame_lock_;
    int32_t framing_mode_ = 0;      // under frame_lock_
    bool framing_started_ = false;  // under frame_lock_
};

// The video sub-renderer of an off-screen wall: frames in memory only
// (a hardware frame is refused with 0x80000003), no accelerated input.
class CMemoryVideoWallSubRenderer final : public CVideoWallSubRenderer {
public:
    CMemoryVideoWallSubRenderer() : CVideoWallSubRenderer(true) {}
};

}  // namespace Orrery
