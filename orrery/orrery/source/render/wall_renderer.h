// The wall renderer: the wall of inner windows (wall_renderer_base.h) drawn
// into one host window through a window render context.
//
// Threads (besides the base's):
//   - the creating thread: owns the hidden message window (display changes,
//     device recovery and its 100 ms retry timer) and must pump messages.
// Locks (besides the base's): the device-info lock (accel facts, the
// device-lost sink). No path holds two locks at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/render/render_context.h"
#include "orrery/orrery/source/render/video_renderer_interfaces.h"
#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

// The private message that asks the message window to recover the device.
inline constexpr uint32_t kWallRecoverMessage = 36901;
inline constexpr uintptr_t kWallRetryTimer = 1;
inline constexpr uint32_t kWallRetryMs = 100;

class CWallRenderer final : public CWallRendererBase,
                            public IWallSnapshot,
                            public IWallRendererWin,
                            public IWallRendererWin_FlipMode {
public:
    explicit CWallRenderer(bool flip_mode);
    ~CWallRenderer() override;

    // Runs on the creating thread, which then owns the message window.
    bool Init(compat::win::hwnd window, const OrreryRect* rect);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IWallRenderer
    ErrorCode SetRect(const OrreryRect* rect) override;

    // IWallSnapshot
    ErrorCode Snapshot(HBITMAP* out) override;

    // IWallRendererWin
    ErrorCode SetRenderMethod(int32_t method) override;
    ErrorCode GetRenderMethod(int32_t* out) override;

    // IWallRendererWin_FlipMode
    ErrorCode SetDeviceLostSink(IDeviceLostSink* sink) override;

    void GetAccelInfo(int32_t* kind, uint64_t* adapter) override;

    compat::win::hwnd MessageWindow() const { return message_window_; }

    static compat::win::lresult WndProc(compat::win::hwnd window, uint32_t message, compat::win::wparam wp,
                                        compat::win::lparam lp);

private:
    CWallSubRenderer* NewVideoSubRenderer() override;
    CASWallSubRenderer* NewASSubRenderer() override;
    bool Paused() const override;
    void DrawOnce() override;

    void OnDisplayChange();
    void OnRecoverRequest(bool from_timer);
    bool RecoverDevice();
    void RefreshAccelInfo();
    void CacheRenderMethod();
    void Uninit();

    const bool flip_mode_;
    com_ptr<IRenderContextWin> context_win_;

    CCriticalSection device_lock_;
    bool accel_ = false;
    uint32_t adapter_[2] = {0, 0};
    std::atomic<int32_t> render_method_{1};
    IDeviceLostSink* lost_sink_ = nullptr;  // under device_lock_
    bool lost_notified_ = false;

    compat::win::hwnd message_window_ = nullptr;
    uint32_t message_thread_ = 0;
    bool class_registered_ = false;

    // Render-thread state.
    bool device_reset_pending_ = false;
    bool render_method_pause_ = false;
    bool display_change_pause_ = false;
};

// Factory slots: types 0 and 1 on the smart render context, 2 in flip mode;
// 0x80000003 for other types or a null `out`, 0x80000002 out of memory,
// 0x80000001 for every other failure.
ErrorCode CreateWallRenderer(compat::win::hwnd window, const OrreryRect* rect, int32_t type, IWallRenderer** out);
ErrorCode CreateDefaultWallRenderer(compat::win::hwnd window, const OrreryRect* rect, IWallRenderer** out);
// Installs the factory's wall-renderer creator: the creation arguments'
// window and rectangle, ints[0] the type.
void RegisterWallRendererElement();

}  // namespace Orrery
