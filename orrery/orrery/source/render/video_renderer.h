// The window video renderer: a video input of the media graph that shows a
// stream of frames in one window. It owns an inner-window manager with one
// root video window covering the client area (frame, background, fitting,
// mirror flags, style, overlay pictures) and a window render context that
// owns the draw context. Drawing a frame: store it in the root window,
// recompute its rectangles, ask the render context whether the device can
// draw now, then prepare the scene, begin, draw the tree and present.
//
// Threads: created on the window's thread. Receive may come from any thread:
// present mode 0 draws on that thread, mode 1 on the window's thread (the
// window's paint handling calls Redraw), mode 2 on the shared task worker.
// One renderer lock (recursive) covers every operation and all drawing; the
// pending frame has its own lock, taken inside the renderer lock or alone,
// never the other way round. Lost devices are recovered only on the window's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/window/types.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/task_worker.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_context.h"
#include "orrery/orrery/source/render/video_renderer_interfaces.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoRenderer final : public CKplUnknown2,
                             public CVideoInputGuard,
                             public CVideoProcess,
                             public IVideoRenderer,
                             public IVideoRendererWin,
                             public IVideoRendererWin_FlipMode,
                             public IVideoStatistics,
                             public IVideoSnapshot,
                             public IVideoInputGuard,
                             public IVideoAccelInput,
                             public IVideoRendererAdvanced,
                             private ITaskSink {
public:
    explicit CVideoRenderer(IKplUnknown* outer = nullptr);
    ~CVideoRenderer() override;

    // Types 0 and 1: the smart render context; 2 and 3: flip mode (3 through
    // composition, without background). Must run on the window's thread.
    bool Init(compat::win::hwnd window, int32_t type, IVideoSizeChangeSink* sink);

    ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) override;
    ErrorCode QueryInterface(const IID& iid, void** out) override { return Outer()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return Outer()->AddRef(); }
    uint32_t Release() override { return Outer()->Release(); }

    // IVideoRenderer
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode AddOverlayPic(uint32_t id, const RenderPicDesc* desc) override { return AddPic(kPicAboveContent, id, desc); }
    ErrorCode DelOverlayPic(uint32_t id) override { return DelPic(kPicAboveContent, id); }
    ErrorCode GetOverlayPic(uint32_t id, RenderPicDesc* desc) override { return GetPic(kPicAboveContent, id, desc); }
    ErrorCode ClearVideo() override;
    ErrorCode Lock() override;
    ErrorCode Unlock() override;
    ErrorCode Redraw() override;
    ErrorCode SetBgClr(const OrreryColor* color) override;
    ErrorCode GetBgClr(OrreryColor* color) override;
    ErrorCode AddUnderlayPic(uint32_t id, const RenderPicDesc* desc) override { return AddPic(kPicBelowContent, id, desc); }
    ErrorCode DelUnderlayPic(uint32_t id) override { return DelPic(kPicBelowContent, id); }
    ErrorCode GetUnderlayPic(uint32_t id, RenderPicDesc* desc) override { return GetPic(kPicBelowContent, id, desc); }
    ErrorCode SetAspectRatio(int32_t mode) override;
    ErrorCode GetAspectRatio(int32_t* mode) override;
    ErrorCode SetMirror(bool flip_vertical, bool mirror_horizontal) override;
    ErrorCode GetMirror(bool* flip_vertical, bool* mirror_horizontal) override;

    // IVideoRendererWin
    ErrorCode OnDisplayChange() override;
    ErrorCode OnSize() override;
    ErrorCode SetRenderMethod(int32_t method) override;
    ErrorCode GetRenderMethod(int32_t* method) override;
    ErrorCode SetPresentMode(int32_t mode) override;
    ErrorCode GetPresentMode(int32_t* mode) override;
    ErrorCode SetWndStyle(uint32_t style) override;
    ErrorCode GetWndStyle(uint32_t* style) override;

    ErrorCode SetDeviceLostSink(IDeviceLostSink* sink) override;
    ErrorCode GetFrameCount(uint32_t* count) override;

    // IVideoSnapshot
    ErrorCode GetFrame(IContainer** frame) override;
    ErrorCode SnapshotFrame(HBITMAP* bitmap) override;
    ErrorCode GetVideoLayout(uint32_t shown_size[2], OrreryRect* src, int32_t window_size[2], OrreryRect* dst) override;
    ErrorCode SnapshotWindow(HBITMAP* bitmap) override;

    // IVideoInputGuard
    ErrorCode OnConnect() override { return CInputGuardHelper::OnConnect(); }
    ErrorCode OnDisconnect() override { return CInputGuardHelper::OnDisconnect(); }

    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override;

    ErrorCode SetFramingMode(int32_t mode) override;
    ErrorCode GetFramingMode(int32_t* mode) override;

    // For tests: the render context in use.
    IRenderContext* RenderContext() const { return context_.get(); }

protected:
    void FinalRelease() override;
    void OnConnected() override { framing_started_ = false; }

private:
    void OnTask() override;
    void OnTaskCancelled() override {}

    ErrorCode AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc);
    ErrorCode DelPic(int32_t place, uint32_t id);
    ErrorCode GetPic(int32_t place, uint32_t id, RenderPicDesc* desc);
    void DrawFrame(IContainer* frame);
    bool ShouldDraw();
    void DrawScene();
    void ShownSize(int32_t out[2]);
    void UpdateFraming(IContainer* frame, const OrreryRect& window);
    bool ClientRect(OrreryRect* rect) const;
    com_ptr<IContainer> TakePending();
    void StorePending(IContainer* frame, bool* was_pending);
    void Invalidate();
    void Uninit();

    std::unique_ptr<CInnerWndMgr> mgr_;
    com_ptr<IRenderContext> context_;
    com_ptr<IRenderContextWin> context_win_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    IVideoSizeChangeSink* size_sink_ = nullptr;
    compat::win::hwnd window_ = nullptr;
    uint32_t window_thread_ = 0;
    int32_t type_ = 0;
    IDeviceLostSink* lost_sink_ = nullptr;
    bool lost_notified_ = false;
    CCriticalSection lock_;
    CCriticalSection pending_lock_;
    com_ptr<IContainer> pending_;  // under pending_lock_
    std::atomic<uint32_t> frame_count_{0};
    std::atomic<int32_t> present_mode_{0};
    // Written under both locks, read under either.
    InterfaceBox<ITaskWorker>* worker_box_ = nullptr;
    com_ptr<ITaskWorker> worker_;
    int32_t framing_mode_ = 0;
    bool framing_started_ = false;
};

// Creation (the factory's video-renderer slot does the same): 0x80000003
// without `out`, 0x80000002 out of memory, 0x80000001 when Init fails.
ErrorCode CreateVideoRenderer(compat::win::hwnd window, int32_t type, IVideoSizeChangeSink* sink,
                              IVideoRenderer** out);
ErrorCode CreateVideoRendererObject(compat::win::hwnd window, int32_t type, IVideoSizeChangeSink* sink,
                                    IKplUnknown** out);
// Installs the creator of the factory's video-renderer slot: the creation
// arguments' window, ints[0] the type, pointers[0] the size sink.
void RegisterVideoRendererElement();

}  // namespace Orrery
