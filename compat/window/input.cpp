// Pointer input from the display server, routed the way the window system
// routes it: to the capturing window, else to the deepest visible window under
// the pointer whose hit test does not answer HTTRANSPARENT.
#include <cstdlib>

#include "compat/clock/clock.h"
#include "compat/window/detail/state.h"
#include "compat/window/input.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::win::detail {

namespace {

constexpr uint32_t double_click_ms = 500;
// Allowed distance on each axis separately, inclusive: a second press 4 pixels away still counts,
// 5 does not.
constexpr int32_t double_click_span = 4;

bool is_button_down(uint32_t m) {
    return m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_MBUTTONDOWN;
}

// Descends from root one level at a time under the registry lock. At each level the first matching
// child in list order wins, so the order of `children` decides between overlapping siblings.
// Hidden and disabled children are passed over, leaving their parent as the target. Root itself is
// returned even if the point lies outside it.
hwnd deepest_at(hwnd root, point screen) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    hwnd found = root;
    for (;;) {
        window_data* w = r.find(found);
        if (!w) return found;
        hwnd next = nullptr;
        for (hwnd c : w->children) {
            window_data* d = r.find(c);
            if (d && (d->style & WS_VISIBLE) && !(d->style & WS_DISABLED) && screen_rect_of(r, *d).contains(screen)) {
                next = c;
                break;
            }
        }
        if (!next) return found;
        found = next;
    }
}

// Turns a second press into a double click for classes that want them.
uint32_t click_kind(hwnd target, uint32_t message, point screen) {
    if (!is_button_down(message)) return message;
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(target);
    if (!w || !(w->cls->style & CS_DBLCLKS)) return message;
    // The unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    uint32_t now = compat::tick_count();
    bool second = w->last_click_message == message &&
                  static_cast<int32_t>(now - w->last_click_tick) <= static_cast<int32_t>(double_click_ms) &&
                  std::abs(screen.x - w->last_click_pt.x) <= double_click_span &&
                  std::abs(screen.y - w->last_click_pt.y) <= double_click_span;
    if (second) {
        // Forgetting the press makes a third quick one a plain press again, so a double click is
        // not followed by another at once.
        w->last_click_message = 0;
        return message + 2;  // WM_xBUTTONDBLCLK follows WM_xBUTTONUP
    }
    w->last_click_message = message;
    w->last_click_tick = now;
    w->last_click_pt = screen;
    return message;
}

}  // namespace

// The point is relative to the corner of the root's window rectangle, not its client area. The
// work runs through run_on_owner, and the lambda holds copies of the arguments.
void native_mouse(hwnd root, uint32_t message, point in_window, wparam keys, std::uintptr_t extra_info) {
    run_on_owner(
        root,
        [=]() -> lresult {
            rect wr;
            if (!get_window_rect(root, wr)) return 0;
            point screen{wr.left + in_window.x, wr.top + in_window.y};
            {
                auto& r = reg();
                compat::section_guard lk(registry_mutex());
                // Recorded before any message goes out, so handlers that ask for the pointer
                // position see the new one. The inner block releases the lock before send_message
                // runs window code.
                r.cursor_pos = screen;
            }
            // A live capturing window takes the input as client input, with neither a hit test nor
            // WM_SETCURSOR.
            hwnd target = get_capture();
            int hit = HTCLIENT;
            if (!target || !is_window(target)) {
                target = deepest_at(root, screen);
                for (;;) {
                    hit = static_cast<int>(send_message(target, WM_NCHITTEST, 0, make_lparam(screen.x, screen.y)));
                    if (hit != HTTRANSPARENT) break;
                    // A transparent answer passes the input up to the parent, not to a sibling. At
                    // a window without WS_CHILD the search ends with hit still HTTRANSPARENT, and
                    // no mouse message is posted.
                    hwnd parent = (get_window_long(target, GWL_STYLE) & WS_CHILD) ? get_parent(target) : nullptr;
                    if (!parent) break;
                    target = parent;
                }
                // The window under the pointer chooses the cursor first.
                send_message(target, WM_SETCURSOR, reinterpret_cast<wparam>(target),
                             make_lparam(hit, static_cast<int32_t>(message)));
            }
            if (hit == HTCLIENT) {
                uint32_t kind = click_kind(target, message, screen);
                point c = screen;
                screen_to_client(target, c);
                post_message_ex(target, kind, keys, make_lparam(c.x, c.y), extra_info);
            } else if (hit != HTNOWHERE && hit != HTERROR && hit != HTTRANSPARENT) {
                uint32_t kind = click_kind(target, message, screen);
                // Shifts the client message to its non-client twin: WM_LBUTTONDBLCLK, 0x0203 -
                // 0x0200 + 0x00A0, gives 0x00A3. These carry the hit code in place of the key
                // state, and screen coordinates.
                post_message_ex(target, kind - WM_MOUSEMOVE + WM_NCMOUSEMOVE, static_cast<wparam>(hit),
                                make_lparam(screen.x, screen.y), extra_info);
            }
            return 0;
        },
        false);
}

}  // namespace compat::win::detail

namespace compat::win {

bool get_cursor_pos(point& out) {
    auto& r = detail::reg();
    compat::section_guard lk(detail::registry_mutex());
    out = r.cursor_pos;
    return true;
}

bool set_cursor_pos(int32_t x, int32_t y) {
    auto& r = detail::reg();
    compat::section_guard lk(detail::registry_mutex());
    // Changes the record alone; no mouse message is posted.
    r.cursor_pos = {x, y};
    return true;
}

bool inject_mouse(uint32_t message, point screen, wparam keys, std::uintptr_t extra_info) {
    hwnd target = get_capture();
    if (!target || !is_window(target)) target = window_from_point(screen);
    if (!target) return false;
    hwnd root = target;
    {
        auto& r = detail::reg();
        compat::section_guard lk(detail::registry_mutex());
        detail::window_data* w = r.find(target);
        if (!w) return false;
        // The target serves to find the top-level window; native_mouse then works out the receiver
        // again.
        root = detail::root_of(r, w)->handle;
    }
    rect wr;
    if (!get_window_rect(root, wr)) return false;
    // native_mouse adds the window corner back: screen (120, 80) over a window at (100, 50) is
    // passed as (20, 30). True means the input was handed over, not that a window took it.
    detail::native_mouse(root, message, {screen.x - wr.left, screen.y - wr.top}, keys, extra_info);
    return true;
}

}  // namespace compat::win
