// The application-sharing view's window: class, creation, procedure and the
// one re-creation after a device that must be re-created.
#include <cstdio>

#include "compat/window/cursor.h"
#include "compat/window/focus.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/asview/as_view.h"

namespace Orrery {

namespace win = compat::win;

namespace {

// Input messages the procedure hands to input routing.
constexpr uint32_t kMsgSetCursor = 0x0020;
constexpr uint32_t kMsgInputLangChange = 0x0051;
constexpr uint32_t kMsgKeyFirst = 0x0100;  // WM_KEYDOWN
constexpr uint32_t kMsgKeyLast = 0x0105;   // WM_SYSKEYUP
constexpr uint32_t kMsgMouseFirst = 0x0200;  // WM_MOUSEMOVE
constexpr uint32_t kMsgMouseLast = 0x020E;   // WM_MOUSEHWHEEL
constexpr uint32_t kMsgTouch = 0x0240;

// Both ranges are inclusive: 0x0201, a left button press, passes the mouse test, while kMsgTouch
// at 0x0240 lies beyond kMsgMouseLast and so needs its own case in HandleMessage.
bool IsRoutedInput(uint32_t message) {
    return message == kMsgSetCursor || message == kMsgInputLangChange ||
           (message >= kMsgKeyFirst && message <= kMsgKeyLast) ||
           (message >= kMsgMouseFirst && message <= kMsgMouseLast);
}

}  // namespace

// The object's address makes the name differ between live views, so two views can register their
// classes side by side. RegisterWindowClass and MakeWindow must both build the name here to agree.
void CASView::FormatClassName(char (&name)[80]) const { std::snprintf(name, sizeof name, "CASView_0x%p", this); }

bool CASView::RegisterWindowClass() {
    char name[80];
    FormatClassName(name);
    if (!win::register_class({name, win::CS_DBLCLKS | win::CS_HREDRAW | win::CS_VREDRAW, &CASView::WndProc, 0,
                              win::load_cursor(win::IDC_ARROW)}))
        return false;
    class_registered_ = true;
    return true;
}

// Passes this as the creation parameter, which WndProc stores on WM_CREATE. RecreateWindow relies
// on the class still being registered when it calls here again.
win::hwnd CASView::MakeWindow(win::hwnd parent, uint32_t style, const OrreryRect& rect) {
    char name[80];
    FormatClassName(name);
    return win::create_window(0, name, u"", style, rect.x, rect.y, rect.width, rect.height, parent, this);
}

void CASView::InvalidateWindow() {
    if (window_) win::invalidate_rect(window_, nullptr, false);
}

void CASView::DestroyViewWindow() {
    // The window belongs to its creating thread; the last release may come on
    // another one, which asks the window's thread to close it.
    if (win::current_thread_id() == window_thread_) {
        win::destroy_window(window_);
    } else {
        // Blocks until the window's thread has handled the message. HandleMessage has no case for
        // WM_CLOSE, so it reaches the default procedure, which destroys the window there.
        win::send_message(window_, win::WM_CLOSE, 0, 0);
    }
    window_ = nullptr;
}

ErrorCode CASView::SetFocus() {
    CAutoLock hold(lock_);
    if (window_) GiveFocus(window_);
    return err::ok;
}

// Ties the window to its object through the user data. Messages that come before WM_CREATE find no
// pointer there and get default handling.
win::lresult CASView::WndProc(win::hwnd window, uint32_t message, win::wparam wp, win::lparam lp) {
    switch (message) {
        case win::WM_CREATE: {
            const auto* cs = reinterpret_cast<const win::create_struct*>(lp);
            win::set_window_long(window, win::GWLP_USERDATA, reinterpret_cast<std::intptr_t>(cs->create_param));
            win::set_prop(window, kASViewProp, 1);
            return 0;
        }
        // Clearing the pointer sends messages that follow WM_DESTROY, such as WM_NCDESTROY, to the
        // default procedure instead of to the object.
        case win::WM_DESTROY:
            win::remove_prop(window, kASViewProp);
            win::set_window_long(window, win::GWLP_USERDATA, 0);
            return 0;
        default: break;
    }
    auto* self = reinterpret_cast<CASView*>(win::get_window_long(window, win::GWLP_USERDATA));
    if (!self) return win::def_window_proc(window, message, wp, lp);
    return self->HandleMessage(window, message, wp, lp);
}

// A true HandleInput means the message is consumed and result is the answer; false, like a false
// HandleTouch, falls through to the default procedure.
win::lresult CASView::HandleMessage(win::hwnd window, uint32_t message, win::wparam wp, win::lparam lp) {
    win::lresult result = 0;
    switch (message) {
        case win::WM_APP: return 0;
        case win::WM_SETFOCUS:
        case win::WM_KILLFOCUS: {
            CAutoLock hold(lock_);
            OnFocusChange(message == win::WM_SETFOCUS);
            if (HandleInput(message, wp, lp, &result)) return result;
            break;
        }
        // The paint session ends in its own scope, so the window is validated before Redraw; a
        // window left invalid would keep receiving WM_PAINT.
        case win::WM_PAINT: {
            { win::paint_session validate(window); }
            Redraw();
            return 0;
        }
        // A nonzero answer says the background is already erased, so nothing is painted over the
        // view between two redraws.
        case win::WM_ERASEBKGND: return 1;
        case win::WM_LBUTTONDOWN:
            GiveFocus(window);
            if (HandleInput(message, wp, lp, &result)) return result;
            break;
        case kMsgTouch:
            if (HandleTouch(wp, lp)) return 0;
            break;
        case kASViewUpdateCursorMessage: UpdateSystemCursor(); return 0;
        case kASViewRecreateMessage: RecreateWindow(); return 0;
        default:
            if (IsRoutedInput(message) && HandleInput(message, wp, lp, &result)) return result;
            break;
    }
    return win::def_window_proc(window, message, wp, lp);
}

bool CASView::HasFocus(win::hwnd window) { return window && win::get_focus() == window; }
void CASView::GiveFocus(win::hwnd window) { win::set_focus(window); }
void CASView::SetWindowEnabled(win::hwnd window, bool enabled) { win::enable_window(window, enabled); }

// Replaces the window and its rendering context while keeping parent, focus and enabled state.
// These are read first, because a destroyed window can no longer be asked. If creation fails,
// window_ stays null and a later call stops at the first test.
bool CASView::RecreateWindow() {
    CAutoLock hold(lock_);
    if (!window_) return false;
    const bool had_focus = HasFocus(window_);
    const bool enabled = win::is_window_enabled(window_);
    const win::hwnd parent = win::get_parent(window_);
    SetWindowEnabled(window_, false);
    // Rendering objects are let go while their window still exists, the manager's context objects
    // before the contexts themselves.
    if (mgr_) mgr_->ReleaseAllContextObjects();
    context_win_.reset();
    context_.reset();
    win::destroy_window(window_);
    // A view that was disabled comes back with WS_DISABLED already in its style, so it is never
    // briefly open to input.
    window_ = MakeWindow(parent, kASViewStyle | (enabled ? 0 : win::WS_DISABLED), view_rect_);
    if (!window_) return false;
    if (had_focus) GiveFocus(window_);
    if (!MakeRenderContext(false)) return false;
    // The remote controller's Start takes a window handle and the old one is gone, so this waits
    // until the new window and context exist.
    RestartRemoteControl();
    OnLayoutChanged();
    return true;
}

}  // namespace Orrery
