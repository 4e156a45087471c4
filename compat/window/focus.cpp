/*
 * Tracks one focus window per thread and switches windows between enabled and disabled. State
 * lives in the shared registry and changes under its lock, while messages go out after the lock is
 * released, so handlers can call back in. Since they may change the focus again, set_focus checks
 * the state once more between its messages. Disabling a window also takes capture and focus from
 * it and its descendants.
 */
#include "compat/window/focus.h"

#include "compat/window/detail/state.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"

namespace compat::win {

namespace {

using detail::reg;
using detail::registry;
using detail::registry_mutex;
using detail::window_data;

// With the registry lock held: `window` is `ancestor` or lies below it.
bool within(const registry& r, hwnd window, hwnd ancestor) VANTOR_REQUIRES(registry_mutex()) {
    // A window counts as within itself. A parent handle that is no longer registered ends the walk
    // with false.
    for (window_data* w = r.find(window); w; w = w->parent ? r.find(w->parent) : nullptr)
        if (w->handle == ancestor) return true;
    return false;
}

}  // namespace

// Returns the previous focus window. Null can mean that there was none or that the request was
// refused.
hwnd set_focus(hwnd window) {
    const uint32_t tid = detail::this_thread_id();
    hwnd old = nullptr;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        if (window) {
            window_data* w = r.find(window);
            if (!w) {
                set_last_error(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            // The focus map is keyed by thread, so a thread can only focus windows of its own.
            if (w->queue->tid != tid) {
                set_last_error(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // One disabled or minimized ancestor is enough to refuse; the focus then stays where
            // it was and no error is set.
            for (window_data* a = w; a; a = a->parent ? r.find(a->parent) : nullptr)
                if ((a->style & WS_DISABLED) || a->minimized) return nullptr;
        }
        auto it = r.focus.find(tid);
        old = it == r.focus.end() ? nullptr : it->second;
        if (old == window) return old;
        if (window) {
            r.focus[tid] = window;
        } else if (it != r.focus.end()) {
            // No focus is stored as a missing entry, which get_focus reports as null.
            r.focus.erase(it);
        }
    }
    // The map already holds the new window, so a WM_KILLFOCUS handler calling get_focus sees that
    // one.
    if (old && is_window(old)) send_message(old, WM_KILLFOCUS, reinterpret_cast<wparam>(window), 0);
    // The WM_KILLFOCUS handler may have moved the focus on; this window then must not be told it
    // has it.
    if (window && get_focus() == window) send_message(window, WM_SETFOCUS, reinterpret_cast<wparam>(old), 0);
    return old;
}

hwnd get_focus() {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    auto it = r.focus.find(detail::this_thread_id());
    return it == r.focus.end() ? nullptr : it->second;
}

// Returns whether the window was disabled before, not whether the call succeeded; an unknown
// window also gives false.
bool enable_window(hwnd window, bool enable) {
    bool was_disabled = false;
    bool changed = false;
    bool drop_focus = false;
    uint32_t owner = 0;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) {
            set_last_error(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        was_disabled = (w->style & WS_DISABLED) != 0;
        // Equal means a change: disabled (true) with enable true, or enabled (false) with enable
        // false.
        changed = was_disabled == enable;
        if (!changed) return was_disabled;
        owner = w->queue->tid;
        if (enable) {
            w->style &= ~WS_DISABLED;
        } else {
            w->style |= WS_DISABLED;
            if (r.capture && within(r, r.capture, window)) r.capture = nullptr;
            auto it = r.focus.find(owner);
            // Only noted here, from the owner thread's entry: set_focus takes the registry lock
            // itself and sends messages.
            drop_focus = it != r.focus.end() && within(r, it->second, window);
        }
    }
    if (owner == 0 || owner == detail::this_thread_id()) {
        // set_focus acts on the calling thread's entry, so this direct call is for windows of the
        // caller's thread. WM_KILLFOCUS comes before WM_ENABLE.
        if (drop_focus) set_focus(nullptr);
        send_message(window, WM_ENABLE, enable ? 1 : 0, 0);
    } else {
        // Another thread's window: its thread drops its focus and gets
        // WM_ENABLE later; the caller does not wait (it may hold a lock that
        // thread's procedure takes).
        if (drop_focus) detail::run_on_owner(window, [] { set_focus(nullptr); return lresult{0}; }, false);
        send_notify_message(window, WM_ENABLE, enable ? 1 : 0, 0);
    }
    return was_disabled;
}

// Looks at the window's own flag only: a child of a disabled parent still counts as enabled,
// though set_focus refuses it.
bool is_window_enabled(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w && !(w->style & WS_DISABLED);
}

}  // namespace compat::win
