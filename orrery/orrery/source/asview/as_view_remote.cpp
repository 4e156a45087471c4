// The application-sharing view's control modes, remote controller, input
// routing, system cursor and touch handling. Everything runs under the view
// lock; window messages arrive on the window's thread, the interface
// operations on the owner's threads. The module's callbacks take no lock.
#include <vector>

#include "compat/window/cursor.h"
#include "compat/window/display.h"
#include "compat/window/focus.h"
#include "compat/window/input.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/touch.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/asview/as_view.h"
#include "orrery/orrery/source/asview/as_view_input.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/os_api_table.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"

namespace Orrery {

namespace win = compat::win;

namespace {

// SetControlMode checks its argument against the first and last of these values, so they must stay
// consecutive.
constexpr int32_t kControlModeViewOnly = 0;
constexpr int32_t kControlModeInteractive = 1;
constexpr int32_t kControlModeRemote = 2;
// The controller's command code for the owner's remote-control commands.
constexpr int32_t kRemoteCommandCode = 48;
// "as view" / "lightcursormode": "disable" keeps the drawn cursor in remote control.
constexpr int32_t kSwitchDisabled = 2;

bool DigitizerReady() { return (win::get_system_metrics(win::SM_DIGITIZER) & win::NID_READY) != 0; }

// The caller must have checked that os.is_touch_window is present. The flags are fetched because
// the call takes the argument; their value is not used.
bool IsTouchWindow(const OsApiTable& os, win::hwnd window) {
    uint32_t flags = 0;
    return window != nullptr && os.is_touch_window(window, &flags);
}

// Without settings this gives 0, which differs from kSwitchDisabled, so remote control then uses
// the system cursor.
int32_t LightCursorMode() {
    CSettings* settings = COrreryRuntime::Instance().Settings();
    return settings ? settings->Record().light_cursor_mode : 0;
}

}  // namespace

// ---- controller -------------------------------------------------------------------------

bool CASView::StartRemoteControl() {
    // Create, Start and Activate run in that order, and a failure undoes just the steps that had
    // succeeded. remote_.controller is set at the end, so a non-null value means a started and
    // activated controller.
    if (!viewer_) return false;
    kqr_remote_control* controller = nullptr;
    viewer_->CreateRemoteControl(&controller);
    if (!controller) return false;
    // The option is handed over only here, which is why SetRemoteControlOption has to restart a
    // running controller.
    if (controller->Start(window_, static_cast<kqr_remote_control_sink*>(this), remote_.option) != 0) {
        controller->KqrRelease();
        return false;
    }
    if (controller->Activate() != 0) {
        controller->Stop();
        controller->KqrRelease();
        return false;
    }
    controller->SetOptionA(true);
    controller->SetOptionB(true);
    // Applies the flag stored by SetRemoteControlFlag, which may have been set while no controller
    // existed.
    controller->SetValue(0, remote_.flag == 1 ? 1 : 0);
    remote_.controller = controller;
    return true;
}

// Undoes StartRemoteControl in reverse order. The member is cleared first, so code re-entered on
// this thread during the calls sees no controller; a second call returns at once.
void CASView::StopRemoteControl() {
    kqr_remote_control* controller = remote_.controller;
    if (!controller) return;
    remote_.controller = nullptr;
    controller->Deactivate();
    controller->Stop();
    controller->KqrRelease();
}

// Does nothing while no controller runs. If the new start fails, the controller stays null
// although the mode is still 2, so the input and touch handlers test both.
void CASView::RestartRemoteControl() {
    CAutoLock hold(lock_);
    if (!remote_.controller) return;
    StopRemoteControl();
    StartRemoteControl();
}

// The controller calls back on the module's threads, which take no view lock:
// the sink gate has a lock of its own and calls the sink outside it.
int32_t CASView::OnRemoteControlEvent(intptr_t a, intptr_t b, intptr_t c) {
    remote_sink_.Report(a, b, c);
    return 0;
}

// ---- control modes ----------------------------------------------------------------------

bool CASView::TouchAvailableToRegister() const {
    const OsApiTable& os = GetOsApiTable();
    // The API table's entry may be null, so it is tested before use. Touch also needs the owner's
    // permission, a window and a ready digitizer.
    return os.register_touch_window != nullptr && remote_.touch_enabled && window_ != nullptr && DigitizerReady();
}

// Each step checks its own state, so this can run from a mode that has no controller, touch
// registration or capture. SetControlMode calls it on the way to both lower modes.
void CASView::LeaveRemoteControl() {
    const OsApiTable& os = GetOsApiTable();
    if (os.is_touch_window && os.unregister_touch_window && IsTouchWindow(os, window_))
        os.unregister_touch_window(window_);
    if (window_ && win::get_capture() == window_) win::release_capture();
    StopRemoteControl();
}

// Switches modes under a lock that must be recursive, since UpdateSystemCursor takes it again on
// this thread. Asking for the current mode changes nothing and does not restart the controller.
ErrorCode CASView::SetControlMode(int32_t mode) {
    if (mode < kControlModeViewOnly || mode > kControlModeRemote) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (mode == remote_.control_mode) return err::ok;
    if (mode == kControlModeViewOnly) {
        LeaveRemoteControl();
        // Must come before the window is disabled: UpdateSystemCursor returns early for a disabled
        // window, and the pointer would keep the sharer's shape.
        UseDrawnCursor();
        if (window_) win::enable_window(window_, false);
    } else if (mode == kControlModeInteractive) {
        LeaveRemoteControl();
        if (window_) win::enable_window(window_, true);
        // Here the window is enabled first, because UpdateSystemCursor skips a disabled one.
        UseDrawnCursor();
        if (window_) win::set_focus(window_);
    } else {
        // A failed start returns before the window, cursor or mode has changed, so the view stays
        // in its former mode.
        if (!StartRemoteControl()) return err::failed;
        if (window_) win::enable_window(window_, true);
        if (LightCursorMode() != kSwitchDisabled) UseSystemCursor();
        if (window_) win::set_focus(window_);
        // Touch is optional: a failed registration does not fail the mode change. The gesture is
        // cleared so that points from an earlier registration do not mix with new ones.
        if (TouchAvailableToRegister() && GetOsApiTable().register_touch_window(window_, 0)) remote_.gesture.Clear();
    }
    // Stored last. A focus change handled during the steps above still sees the old mode, and
    // OnFocusChange leaves the controller alone; StartRemoteControl has already activated it.
    remote_.control_mode = mode;
    return err::ok;
}

ErrorCode CASView::GetControlMode(int32_t* mode) {
    CAutoLock hold(lock_);
    if (mode) *mode = remote_.control_mode;
    return err::ok;
}

void CASView::ResetControlMode() { SetControlMode(kControlModeViewOnly); }

// ---- IASControl -------------------------------------------------------------------------

// Without the view lock: the gate waits for the events inside the old sink,
// which may take the view lock.
ErrorCode CASView::SetRemoteControlSink(IASRemoteControlSink* sink) {
    remote_sink_.Set(sink);
    return err::ok;
}

ErrorCode CASView::SendRemoteControlCommand(uint64_t a, uint32_t b) {
    CAutoLock hold(lock_);
    if (!remote_.controller) return err::failed;
    return remote_.controller->Command(kRemoteCommandCode, a, b) != 0 ? err::failed : err::ok;
}

ErrorCode CASView::SetRemoteControlOption(int32_t option) {
    CAutoLock hold(lock_);
    // Kept even without a controller, for the next start.
    remote_.option = option;
    if (remote_.controller) {
        // Restarted so that the controller takes the new option (not reported).
        StopRemoteControl();
        StartRemoteControl();
    }
    return err::ok;
}

ErrorCode CASView::SetRemoteControlFlag(int32_t flag) {
    if (flag != 0 && flag != 1) return err::invalid_argument;
    CAutoLock hold(lock_);
    // The flag is stored before the controller is told, so it remains for the next start even when
    // SetValue reports failure.
    remote_.flag = flag;
    if (remote_.controller && remote_.controller->SetValue(0, flag != 0 ? 1 : 0) != 0) return err::failed;
    return err::ok;
}

// ---- touch ------------------------------------------------------------------------------

ErrorCode CASView::EnableTouch(bool enable) {
    CAutoLock hold(lock_);
    // The wish is recorded in every mode. Outside remote control the call ends with ok, and
    // SetControlMode registers the window later through TouchAvailableToRegister.
    remote_.touch_enabled = enable;
    const OsApiTable& os = GetOsApiTable();
    if (remote_.control_mode != kControlModeRemote || !window_ || !os.is_touch_window || !os.register_touch_window ||
        !os.unregister_touch_window)
        return err::ok;
    if (enable) {
        if (!IsTouchWindow(os, window_)) {
            if (!DigitizerReady() || !os.register_touch_window(window_, 0)) return err::failed;
            remote_.gesture.Clear();
        }
    } else if (IsTouchWindow(os, window_)) {
        os.unregister_touch_window(window_);
    }
    return err::ok;
}

ErrorCode CASView::SetTouchPassThrough(int32_t pass) {
    CAutoLock hold(lock_);
    // Only the low byte counts: 1 turns pass-through on, while 256 has a zero low byte and turns
    // it off.
    remote_.touch_pass_through = (pass & 0xFF) != 0;
    return err::ok;
}

void CASView::UnregisterTouch() {
    const OsApiTable& os = GetOsApiTable();
    if (os.is_touch_window && os.unregister_touch_window && IsTouchWindow(os, window_))
        os.unregister_touch_window(window_);
}

// Turns a touch message into posted mouse messages. The touch handle is closed only on the path
// that returns true; on false it is still open for the default handling.
bool CASView::HandleTouch(win::wparam wp, win::lparam lp) {
    const OsApiTable& os = GetOsApiTable();
    if (!os.get_touch_input_info || !os.close_touch_input_handle) return false;
    CAutoLock hold(lock_);
    if (remote_.control_mode != kControlModeRemote || !remote_.controller || remote_.touch_pass_through) return false;
    // The low word of wp is the number of touch points, and the array must have room for that many
    // records.
    const uint32_t count = win::loword(wp);
    std::vector<win::touch_input> records(count);
    if (count == 0 ||
        !os.get_touch_input_info(lp, count, records.data(), static_cast<int32_t>(sizeof(win::touch_input))))
        return false;
    std::vector<ASViewPostedInput> posts;
    const win::hwnd window = window_;
    remote_.gesture.Interpret(records.data(), count,
                              [window](win::point& p) { return window && win::screen_to_client(window, p); }, &posts);
    // Posted rather than sent, so the mouse messages arrive later through the window's queue
    // instead of being handled inside this call.
    for (const ASViewPostedInput& post : posts) win::post_message(window, post.message, post.wp, post.lp);
    os.close_touch_input_handle(lp);
    return true;
}

// ---- input routing ----------------------------------------------------------------------

void CASView::OnFocusChange(bool gained) {
    CAutoLock hold(lock_);
    // Outside remote control, or without a controller, there is nothing to activate or deactivate.
    if (remote_.control_mode != kControlModeRemote || !remote_.controller) return;
    if (gained) {
        remote_.controller->Activate();
    } else {
        remote_.controller->Deactivate();
    }
}

// Rebuilds the message record the controller expects from the window procedure's arguments, taking
// time and position from the message being handled. It is therefore meaningful only during that
// handling.
win::msg CASView::InputMessage(uint32_t message, win::wparam wp, win::lparam lp) const {
    win::msg m;
    m.window = window_;
    m.message = message;
    m.wp = wp;
    m.lp = lp;
    m.time = win::get_message_time();
    // The position packs two signed 16-bit values. The macros read each half with its sign, so a
    // low word of 0xFFF6 gives x = -10 on a monitor left of the primary one.
    const win::lparam pos = static_cast<win::lparam>(static_cast<int32_t>(win::get_message_pos()));
    m.pt = {win::get_x_lparam(pos), win::get_y_lparam(pos)};
    return m;
}

// Returns true when the message was consumed and *result holds the answer; false leaves it to the
// default handling. Input is taken only while the view's window has the focus.
bool CASView::HandleInput(uint32_t message, win::wparam wp, win::lparam lp, win::lresult* result) {
    const ASViewInputKind kind = ClassifyASViewInput(message);
    if (kind == ASViewInputKind::none) return false;
    CAutoLock hold(lock_);
    if (!window_ || win::get_focus() != window_) return false;
    bool forwarded = false;
    if (kind == ASViewInputKind::keyboard) forwarded = ForwardKeyboard(message, wp, lp);
    if (kind == ASViewInputKind::mouse) forwarded = ForwardMouse(message, wp, lp);
    if (forwarded) {
        if (result) *result = ForwardedInputResult(message);
        return true;
    }
    if (kind == ASViewInputKind::set_cursor && SetRemoteCursor(message)) {
        // A nonzero answer to WM_SETCURSOR stops further processing, which could replace the
        // cursor just set.
        if (result) *result = 1;
        return true;
    }
    return false;
}

bool CASView::ForwardKeyboard(uint32_t message, win::wparam wp, win::lparam lp) {
    // The sizes serve only as a condition: keys are not forwarded while GetASSizes fails.
    ASSizes sizes;
    if (remote_.control_mode != kControlModeRemote || !remote_.controller || !GetASSizes(&sizes)) return false;
    const win::msg m = InputMessage(message, wp, lp);
    remote_.controller->KeyboardMessage(&m);
    return true;
}

bool CASView::ForwardMouse(uint32_t message, win::wparam wp, win::lparam lp) {
    // The platform's own mouse messages made from touch: the view reads the touch itself.
    if (remote_.touch_enabled && !remote_.touch_pass_through && IsTouchMadeMouse(win::get_message_extra_info()))
        return false;
    if (remote_.control_mode != kControlModeRemote || !remote_.controller) return false;
    // Capture keeps a drag's messages coming when the pointer leaves the window. It is handled
    // before the layout checks, so a button release frees it even if the message cannot be mapped.
    if (message == win::WM_LBUTTONDOWN) {
        win::set_capture(window_);
    } else if (message == win::WM_LBUTTONUP && win::get_capture() == window_) {
        win::release_capture();
    }
    ASSizes sizes;
    OrreryRect src, dst, screen;
    if (!mgr_ || !GetASSizes(&sizes) || !mgr_->GetASLayout(this, &src, &dst)) return false;
    if (!ComputeControllerMapping({sizes.frame[0], sizes.frame[1]}, {sizes.screen[0], sizes.screen[1]}, src, dst,
                                  &screen))
        return false;
    // The mapping goes first, because the layout may have changed since the last message and the
    // controller needs it to place this one.
    remote_.controller->SetMapping(&screen, &dst);
    const win::msg m = InputMessage(message, wp, lp);
    remote_.controller->MouseMessage(&m);
    return true;
}

// ---- system cursor ----------------------------------------------------------------------

bool CASView::SetRemoteCursor(uint32_t message) {
    if (message != win::WM_SETCURSOR || remote_.control_mode != kControlModeRemote || !remote_.controller ||
        !remote_.system_cursor || !cursor_)
        return false;
    // Reuses the kept icon while the shape id is unchanged. A null icon returns false and leaves
    // the cursor to the default handling.
    const win::hicon icon = remote_.icon.BuildCursorIcon(cursor_.get(), window_);
    if (!icon) return false;
    win::set_cursor(icon);
    return true;
}

void CASView::UseSystemCursor() {
    if (remote_.system_cursor) return;
    remote_.system_cursor = 1;
    UpdateSystemCursor();
    // Takes the drawn cursor out of the picture, so the sharer's cursor does not show twice.
    if (mgr_) mgr_->ClearASCursor(this);
    InvalidateWindow();
}

void CASView::UseDrawnCursor() {
    if (!remote_.system_cursor) return;
    remote_.system_cursor = 0;
    UpdateSystemCursor();
    // Puts back the held cursor frame that UseSystemCursor removed from the picture; without one
    // there is nothing to draw yet.
    if (cursor_ && mgr_) {
        mgr_->SetASCursor(this, cursor_.get());
        OrreryRect rect;
        if (CursorRectInFrame(cursor_.get(), &rect)) mgr_->SetASCursorRect(this, &rect);
    }
    InvalidateWindow();
}

// Changes the pointer at once instead of waiting for the next WM_SETCURSOR. It acts only when the
// window is enabled, has the focus and lies under the pointer, so another window's cursor is not
// touched.
void CASView::UpdateSystemCursor() {
    win::point at;
    win::get_cursor_pos(at);
    win::hcursor cursor = nullptr;
    {
        CAutoLock hold(lock_);
        if (!window_ || win::get_focus() != window_ || win::window_from_point(at) != window_ ||
            !win::is_window_enabled(window_))
            return;
        if (remote_.system_cursor) {
            cursor = remote_.icon.BuildCursorIcon(cursor_.get(), window_);
        } else {
            // Back in drawn mode the pointer takes the window class's cursor, or the arrow if the
            // class has none.
            cursor = reinterpret_cast<win::hcursor>(win::get_class_long_ptr(window_, win::GCLP_HCURSOR));
            if (!cursor) cursor = win::load_cursor(win::IDC_ARROW);
        }
    }
    if (cursor) win::set_cursor(cursor);
}

bool CASView::TakeCursorInSystemMode(IContainer* cursor) {
    // False tells the caller to draw the cursor itself; true means the system cursor stands for
    // it.
    if (!remote_.system_cursor) return false;
    FollowCursor();
    // The icon is rebuilt on the window's thread, and only for a new shape.
    if (!remote_.icon.IsFor(GetFrameInt_62D4F9C0(cursor)) && window_)
        win::post_message(window_, kASViewUpdateCursorMessage, 0, 0);
    return true;
}

// Leaves control_mode as it is; only the icon, the gesture and the controller are released.
void CASView::ReleaseRemoteResources() {
    CAutoLock hold(lock_);
    remote_.icon.Reset();
    remote_.gesture.Clear();
    StopRemoteControl();
}

}  // namespace Orrery
