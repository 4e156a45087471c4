// The application-sharing view: a child window that shows a received
// application share (the sharer's screen frames and cursor), scaled,
// scrolled or fitted into the window, with the annotation layer over it and,
// in remote-control mode, the viewer's input sent back to the sharer through
// the screen-share module's remote controller.
//
// It owns one window (class "CASView_0x%p"), one render context and one
// inner-window manager with a single application-share root window keyed by
// the view, and it is itself an AS input pin.
//
// Threads: created on the caller's thread, which becomes the window's thread.
// Frames and cursors arrive on the upstream's delivery thread and are drawn
// there; window messages run on the window's thread; the interface operations
// on the callers' threads. One view lock (recursive) covers every operation
// and all drawing, including the window procedure's handlers that touch state.
// What must happen on the window's thread is posted there: device recovery
// (InvalidateRect, then WM_PAINT), window re-creation (0x8002) and the system
// cursor's rebuild (0x8001). The module's callbacks take no view lock; the
// remote controller's events reach the owner's sink through a gate with a lock
// of its own (as_view_remote_sink.h), never taken under the view lock.
//
// Files: as_view.cpp (object, frames, drawing, geometry), as_view_window.cpp
// (window, procedure, re-creation), as_view_snapshot.cpp (snapshots),
// as_view_remote.cpp (control modes, remote controller, input routing,
// system cursor, touch: the members marked "remote control" below).
#pragma once

#include <cstdint>

#include "as/vantor/asproxy/media/annotation_layer.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/asview/as_view_interfaces.h"
#include "orrery/orrery/source/asview/as_view_remote_sink.h"
#include "orrery/orrery/source/asview/as_view_remote_state.h"
#include "orrery/orrery/source/asview/kqr_share.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/module_loaders.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_context.h"
#include "orrery/orrery/source/render/share_presenter.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

// Private messages of the view's window.
inline constexpr uint32_t kASViewUpdateCursorMessage = 0x8001;  // WM_APP + 1
inline constexpr uint32_t kASViewRecreateMessage = 0x8002;      // WM_APP + 2
inline constexpr const char* kASViewProp = "tarn_as_view_prop_orrery";
// WS_CHILD | WS_VISIBLE (the view adds WS_DISABLED while input is off).
inline constexpr uint32_t kASViewStyle = 0x40000000u | 0x10000000u;

// Sizes of the screen frame held by the root window.
struct ASSizes {
    int32_t frame[2] = {0, 0};      // the frame rectangle's width and height
    int32_t screen[2] = {0, 0};     // the sharer's screen size (AS screen size)
    int32_t source[2] = {0, 0};     // the AS source size
};

class CASView final : public CKplUnknown,
                      public IASView,
                      public IASViewExtension,
                      public IASControl,
                      public IASViewWin,
                      public IASInputGuard,
                      public IASSnapshot,
                      public CASAnnoter,
                      public CASInputGuard,
                      public CVideoProcess,
                      public kqr_sharing_sink,
                      public kqr_remote_control_sink,
                      public CVideoSharePresent,
                      public ICustomizedDrawToCallback {
public:
    explicit CASView(bool flip);
    ~CASView() override;

    // Creation steps 2 to 9 on the caller's thread; false on any failure
    // (the caller's Release then runs the destruction steps).
    bool Init(compat::win::hwnd parent, IASViewSink* sink);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IASInput / IASView
    ErrorCode ReceiveCursorData(IContainer* cursor) override;  // ReceiveCursorData
    ErrorCode ReceiveASData(IContainer* frame) override;
    ErrorCode AddOverlayPic(uint32_t id, const RenderPicDesc* desc) override { return AddPic(kPicAboveContent, id, desc); }
    ErrorCode DelOverlayPic(uint32_t id) override { return DelPic(kPicAboveContent, id); }
    ErrorCode GetOverlayPic(uint32_t id, RenderPicDesc* desc) override { return GetPic(kPicAboveContent, id, desc); }
    ErrorCode ClearASData() override;
    ErrorCode Lock() override VANTOR_ACQUIRE(lock_);
    ErrorCode Unlock() override VANTOR_RELEASE(lock_);
    ErrorCode Redraw() override;
    ErrorCode SetBgClr(const OrreryColor* color) override;
    ErrorCode GetBgClr(OrreryColor* color) override;
    ErrorCode AddUnderlayPic(uint32_t id, const RenderPicDesc* desc) override { return AddPic(kPicBelowContent, id, desc); }
    ErrorCode DelUnderlayPic(uint32_t id) override { return DelPic(kPicBelowContent, id); }
    ErrorCode GetUnderlayPic(uint32_t id, RenderPicDesc* desc) override { return GetPic(kPicBelowContent, id, desc); }
    ErrorCode SetWindowRect(int32_t x, int32_t y, int32_t width, int32_t height) override;
    ErrorCode SetPresentMode(int32_t fitting, int32_t overflowing) override;
    ErrorCode GetPresentMode(int32_t* fitting, int32_t* overflowing) override;
    ErrorCode GetASFrameSize(int32_t* width, int32_t* height) override;
    ErrorCode SetViewportOrg(int32_t x, int32_t y) override;
    ErrorCode GetViewportOrg(int32_t* x, int32_t* y) override;
    ErrorCode SetScaleFactor(float factor) override;
    ErrorCode GetScaleFactor(float* factor) override;
    ErrorCode GetASLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2], OrreryRect* dst) override;
    ErrorCode SetFollowCursor(int32_t follow) override;
    ErrorCode ASPreferenceForVideoContent(int32_t prefer) override;

    // IASViewExtension (remote control)
    ErrorCode SetControlMode(int32_t mode) override;
    ErrorCode GetControlMode(int32_t* mode) override;

    // IASControl (remote control)
    ErrorCode SetRemoteControlSink(IASRemoteControlSink* sink) override;
    ErrorCode SendRemoteControlCommand(uint64_t a, uint32_t b) override;
    ErrorCode SetRemoteControlOption(int32_t option) override;
    ErrorCode SetRemoteControlFlag(int32_t flag) override;

    // IASViewWin
    ErrorCode OnDisplayChange() override;
    ErrorCode SetFocus() override;
    ErrorCode SetRenderMethod(int32_t method) override;
    ErrorCode GetRenderMethod(int32_t* accelerated) override;
    ErrorCode EnableTouch(bool enable) override;                // remote control
    ErrorCode SetTouchPassThrough(int32_t pass) override;       // remote control

    // IASInputGuard
    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }

    // IASSnapshot
    ErrorCode SnapshotFrame(bool with_cursor, HBITMAP* out) override;
    ErrorCode SnapshotWindow(HBITMAP* out) override;

    // kqr_iunknown of the module callbacks (not counted), kqr_sharing_sink.
    uint32_t KqrAddRef() override { return 1; }
    uint32_t KqrRelease() override { return 1; }
    int32_t QueryKqrInterface(uint32_t id, void** out) override;
    int32_t OnSharingState() override { return 0; }
    int32_t OnSharingEvent(intptr_t a, intptr_t b, intptr_t c) override;
    // kqr_remote_control_sink (remote control)
    int32_t OnRemoteControlEvent(intptr_t a, intptr_t b, intptr_t c) override;
    int32_t OnRemoteControlState() override { return 0; }

    // ICustomizedDrawToCallback: the presenter rule with the held frame's AS
    // screen size as reference; on the drawing thread under the view lock.
    ErrorCode GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2], OrreryRect* dst) override;

    // For tests.
    compat::win::hwnd Window() const { return window_; }
    IRenderContext* RenderContext() const { return context_.get(); }

private:
    // ---- as_view.cpp ----
    ErrorCode AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc);
    ErrorCode DelPic(int32_t place, uint32_t id);
    ErrorCode GetPic(int32_t place, uint32_t id, RenderPicDesc* desc);
    bool BindViewer();
    void UnbindViewer();
    // Under the view lock. False without a screen frame (zeros then).
    bool GetASSizes(ASSizes* sizes);
    // The held cursor's rectangle in frame pixels; false without a screen
    // frame or when the sharer's screen size gives no scale.
    bool CursorRectInFrame(IContainer* cursor, OrreryRect* rect);
    void FollowCursor() VANTOR_REQUIRES(lock_);
    bool ShouldDraw() VANTOR_REQUIRES(lock_);
    void PaintScene();
    void OnLayoutChanged() { OnLayoutHook(); }
    void OnLayoutHook() override { UpdateAnnotationGeometry(); }
    void UpdateAnnotationGeometry();
    void Destroy();

    bool MakeRenderContext(bool flip);

    // ---- as_view_window.cpp ----
    void FormatClassName(char (&name)[80]) const;
    void DestroyViewWindow();
    // The window layer's keyboard focus and enabled state.
    static bool HasFocus(compat::win::hwnd window);
    static void GiveFocus(compat::win::hwnd window);
    static void SetWindowEnabled(compat::win::hwnd window, bool enabled);
    static compat::win::lresult WndProc(compat::win::hwnd window, uint32_t message, compat::win::wparam wp,
                                        compat::win::lparam lp);
    compat::win::lresult HandleMessage(compat::win::hwnd window, uint32_t message, compat::win::wparam wp,
                                       compat::win::lparam lp);
    bool RegisterWindowClass();
    compat::win::hwnd MakeWindow(compat::win::hwnd parent, uint32_t style, const OrreryRect& rect);
    bool RecreateWindow();
    void InvalidateWindow();

    // ---- as_view_remote.cpp (remote control) ----
    bool StartRemoteControl() VANTOR_REQUIRES(lock_);
    void StopRemoteControl() VANTOR_REQUIRES(lock_);
    // Restart a running controller so that it binds to a new window.
    void RestartRemoteControl();
    // Input routing for keyboard, mouse and WM_SETCURSOR messages: true when
    // taken, with the procedure's result in `result`.
    bool HandleInput(uint32_t message, compat::win::wparam wp, compat::win::lparam lp, compat::win::lresult* result);
    // WM_SETFOCUS / WM_KILLFOCUS: the controller's activation or deactivation
    // (mode 2 with a controller), under the view lock.
    void OnFocusChange(bool gained);
    // WM_TOUCH: true when handled (the procedure then returns 0).
    bool HandleTouch(compat::win::wparam wp, compat::win::lparam lp);
    // Message 0x8001.
    void UpdateSystemCursor();
    // ReceiveCursorData step 3: in system-cursor mode follows the cursor,
    // posts 0x8001 when the shape changed and answers true.
    bool TakeCursorInSystemMode(IContainer* cursor) VANTOR_REQUIRES(lock_);
    // Destruction: control mode back to 0.
    void ResetControlMode();
    // Destruction, before the window goes: unregister it as a touch window.
    void UnregisterTouch();
    // Destruction, after the window went: the cursor icon, the touch state
    // and the controller.
    void ReleaseRemoteResources();
    // Leaving remote control: touch unregistered, the mouse capture
    // released, the controller stopped.
    void LeaveRemoteControl() VANTOR_REQUIRES(lock_);
    bool TouchAvailableToRegister() const VANTOR_REQUIRES(lock_);
    bool ForwardKeyboard(uint32_t message, compat::win::wparam wp, compat::win::lparam lp) VANTOR_REQUIRES(lock_);
    bool ForwardMouse(uint32_t message, compat::win::wparam wp, compat::win::lparam lp) VANTOR_REQUIRES(lock_);
    // WM_SETCURSOR in system-cursor mode: true when a cursor was set.
    bool SetRemoteCursor(uint32_t message) VANTOR_REQUIRES(lock_);
    void UseSystemCursor() VANTOR_REQUIRES(lock_);
    void UseDrawnCursor() VANTOR_REQUIRES(lock_);
    // The platform's message record of the message being handled.
    compat::win::msg InputMessage(uint32_t message, compat::win::wparam wp, compat::win::lparam lp) const;

    // ---- members ----
    CInnerWndMgr* mgr_ = nullptr;  // owned
    com_ptr<IRenderContext> context_;
    com_ptr<IRenderContextWin> context_win_;
    OrreryRect view_rect_;  // {x, y, width, height} of the window's placement
    com_ptr<IMemoryBufferAllocator> allocator_;
    CCriticalSection lock_;
    CModuleLoader* kqr_binding_ = nullptr;  // one use of the runtime's binding
    kqr_viewer* viewer_ = nullptr;          // owned
    IASViewSink* sink_ = nullptr;           // not referenced
    compat::win::hwnd window_ = nullptr;
    bool class_registered_ = false;
    uint32_t window_thread_ = 0;
    bool flip_ = false;
    CAsFrameHelper helper_ VANTOR_GUARDED_BY(lock_);
    com_ptr<IContainer> cursor_ VANTOR_GUARDED_BY(lock_);  // the held cursor frame
    int32_t follow_ VANTOR_GUARDED_BY(lock_) = 0;          // the low byte of SetFollowCursor
    OrreryPoint last_position_ VANTOR_GUARDED_BY(lock_);
    bool recreate_posted_ VANTOR_GUARDED_BY(lock_) = false;
    CASViewRemoteState remote_ VANTOR_GUARDED_BY(lock_);  // remote control
    CASRemoteSinkGate remote_sink_;                       // its own lock, never taken under the view lock
    // Bridges the annotation layer's viewer to the share viewer.
    struct AnnotationViewer final : kqr_annotation_viewer {
        kqr_viewer* viewer = nullptr;
        int32_t CreateAnnotationEngine(const uint8_t params[32], kqr_annotation_engine** engine) override;
    } annotation_viewer_;
};

// Factory slot 68: type 0 and 1 the smart render context, 2 prefers flip
// mode, others 0x80000003; null `out` 0x80000003; out of memory 0x80000002;
// any other failure 0x80000001 (among them a missing screen-share module).
ErrorCode CreateASView(compat::win::hwnd parent, int32_t type, IASViewSink* sink, IASView** out);
// Factory slot 69: the same with type 0.
ErrorCode CreateASViewDefault(compat::win::hwnd parent, IASViewSink* sink, IASView** out);
// Installs the creators of both slots: the creation arguments' window is the
// parent, pointers[0] the sink and (slot 68) ints[0] the type.
void RegisterASViewElement();

}  // namespace Orrery
