/*
 * Moves, sizes, shows and stacks windows, and converts between window, client, screen and root
 * coordinates. Position and show changes for another thread's window are passed to its owner
 * thread. There apply_window_pos asks the window with WM_WINDOWPOSCHANGING, updates the registry,
 * marks what needs painting, informs the display backend and reports with WM_WINDOWPOSCHANGED. The
 * registry mutex guards the shared state and is released before window procedures or the backend
 * are called. A child's rc is relative to its parent's client area, a top-level window's to the
 * screen.
 */
#include "compat/window/window_pos.h"

#include <algorithm>
#include <utility>

#include "compat/window/backend.h"
#include "compat/window/detail/state.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"

namespace compat::win {

using namespace detail;

namespace {

struct frame {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The non-client frame these styles give a window.
frame frame_of(uint32_t style, uint32_t ex_style) {
    int32_t b = 0;
    // The first matching style sets the border, so a thick frame hides the effect of the thinner
    // ones.
    if (style & WS_THICKFRAME) b = 8;
    else if ((style & WS_DLGFRAME) || (ex_style & WS_EX_DLGMODALFRAME)) b = 3;
    else if (style & WS_BORDER) b = 1;
    if (ex_style & WS_EX_CLIENTEDGE) b += 2;
    // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be present. A
    // captioned window with a thick frame gets {8, 31, 8, 8}; without the thick frame it gets {3,
    // 26, 3, 3}.
    int32_t caption = (style & WS_CAPTION) == WS_CAPTION ? 23 : 0;
    return {b, b + caption, b, b};
}

// The front of a list is the top of the z-order. The window is taken out first and then inserted
// once, so it can't appear twice; among top-level windows the topmost ones stay ahead of the plain
// ones.
void move_in_z_order(registry& r, window_data& w, hwnd after) VANTOR_REQUIRES(registry_mutex()) {
    std::vector<hwnd>& list = w.parent ? r.find(w.parent)->children : r.top_level;
    list.erase(std::remove(list.begin(), list.end(), w.handle), list.end());
    auto topmost = [&](hwnd h) VANTOR_REQUIRES(registry_mutex()) {
        window_data* d = r.find(h);
        return d && (d->ex_style & WS_EX_TOPMOST);
    };
    if (!w.parent) {
        // The style bit must change before the groups are worked out below, because it decides
        // which group the window joins.
        if (after == HWND_TOPMOST) w.ex_style |= WS_EX_TOPMOST;
        else if (after == HWND_NOTOPMOST) w.ex_style &= ~WS_EX_TOPMOST;
    }
    auto group_start = list.begin();
    auto group_end = list.end();
    if (!w.parent) {
        // A loop, not std::find_if: the lock the predicate needs would not reach it there.
        auto first_plain = list.begin();
        while (first_plain != list.end() && topmost(*first_plain)) ++first_plain;
        // The two groups meet at first_plain, and the insertion is confined to the window's own
        // group.
        if (w.ex_style & WS_EX_TOPMOST) group_end = first_plain;
        else group_start = first_plain;
    }
    auto pos = group_start;
    if (after == HWND_BOTTOM) {
        pos = group_end;
    } else if (after != HWND_TOP && after != HWND_TOPMOST && after != HWND_NOTOPMOST) {
        // A window to insert after that is missing from this group counts as the group's front.
        // With topmost A and plain B and C, placing plain D after C gives A, B, C, D, but placing
        // it after A gives A, D, B, C.
        auto it = std::find(group_start, group_end, after);
        pos = it == group_end ? group_start : it + 1;
    }
    list.insert(pos, w.handle);
}

// Applies a position change on the owner thread. `from_native` marks changes
// the display server made, which are not handed back to it.
bool apply_window_pos(hwnd window, hwnd after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags,
                      bool from_native) {
    windowpos pos{window, after, x, y, cx, cy, flags};
    bool found = with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        // The current values replace the ignored arguments, so the window procedure sees real
        // numbers and the comparison below finds no change unless it edits them.
        if (flags & SWP_NOMOVE) {
            pos.x = w.rc.left;
            pos.y = w.rc.top;
        }
        if (flags & SWP_NOSIZE) {
            pos.cx = w.rc.width();
            pos.cy = w.rc.height();
        }
        return true;
    });
    if (!found) return false;
    // Sent without the registry lock, since the handler may call back into this layer. It can
    // rewrite `pos` in place.
    if (!(flags & SWP_NOSENDCHANGING)) call_window_proc(window, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<lparam>(&pos));
    // Clamping comes after the handler so that its edits are bounded too; `pos` then takes the
    // clamped values for the final message.
    const rect next = window_box(pos.x, pos.y, pos.cx, pos.cy);
    pos.x = next.left;
    pos.y = next.top;
    pos.cx = next.width();
    pos.cy = next.height();

    std::uintptr_t native = 0;
    bool moved = false, sized = false, shown = false, hidden = false, reorder = false;
    bool topmost = false;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        // Looked up afresh, because the handler may have destroyed the window in the meantime.
        window_data* w = r.find(window);
        if (!w) return false;
        rect old = w->rc;
        moved = old.left != next.left || old.top != next.top;
        sized = old.width() != next.width() || old.height() != next.height();
        w->rc = next;
        if (!(flags & SWP_NOZORDER)) {
            move_in_z_order(r, *w, pos.insert_after);
            reorder = true;
        }
        if ((flags & SWP_SHOWWINDOW) && !(w->style & WS_VISIBLE)) {
            w->style |= WS_VISIBLE;
            shown = true;
        }
        if ((flags & SWP_HIDEWINDOW) && (w->style & WS_VISIBLE)) {
            w->style &= ~WS_VISIBLE;
            hidden = true;
            // A hidden window must not go on holding the mouse capture.
            if (r.capture == window) r.capture = nullptr;
        }
        if (!w->parent && !(flags & SWP_NOACTIVATE) && (w->style & WS_VISIBLE) && !(w->ex_style & WS_EX_NOACTIVATE)) {
            r.foreground = window;
        }
        if (w->back && sized) {
            // The pixels have a mutex of their own, taken here inside the registry lock.
            std::lock_guard<std::mutex> bl(w->back->mutex);
            w->back->pixels.resize(next.width(), next.height());
        }
        // A plain move doesn't invalidate the window's own content; only showing or resizing it
        // does.
        if ((shown || sized) && !(flags & SWP_NOREDRAW) && visible_chain(r, *w)) {
            invalidate_locked(r, *w, nullptr, true, true);
        }
        if (hidden) {
            std::vector<hwnd> all{window};
            // Walks the whole subtree breadth first. The vector grows during the loop, so it is
            // indexed; iterators would not survive an insertion.
            for (size_t i = 0; i < all.size(); ++i)
                if (window_data* d = r.find(all[i])) {
                    all.insert(all.end(), d->children.begin(), d->children.end());
                    forget_paint(*d);  // timers keep running while hidden
                }
        }
        // The parent must repaint what the child uncovered as well as where it is now. Both
        // rectangles are already in the parent's client coordinates.
        if (w->parent && (moved || sized || hidden || shown)) {
            if (window_data* p = r.find(w->parent); p && visible_chain(r, *p)) {
                region area(old);
                area.unite(next);
                invalidate_locked(r, *p, &area, false, false);
            }
        }
        // Copied out so that the backend calls below need neither the lock nor `w`, which may be
        // gone once the lock is released.
        native = w->native;
        topmost = (w->ex_style & WS_EX_TOPMOST) != 0;
    }
    if (native) {
        auto b = current_backend();
        // Bounds that came from the display server are not echoed back, which would otherwise
        // start a loop of reports.
        if ((moved || sized) && !from_native) b->set_bounds(native, next);
        if (reorder && (pos.insert_after == HWND_TOPMOST || pos.insert_after == HWND_NOTOPMOST))
            b->set_topmost(native, topmost);
        if (shown) b->set_visible(native, true);
        if (hidden) b->set_visible(native, false);
        if (reorder && !from_native && pos.insert_after != HWND_BOTTOM) b->raise(native);
    }
    // The final flags tell the window what really changed: a move to the position it already has
    // is reported with SWP_NOMOVE.
    if (!moved) pos.flags |= SWP_NOMOVE;
    if (!sized) pos.flags |= SWP_NOSIZE;
    call_window_proc(window, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<lparam>(&pos));
    return true;
}

bool owner_is_me(hwnd window) { return get_window_thread_id(window) == this_thread_id(); }

}  // namespace

namespace detail {

// The client area starts at its own (0, 0), and a window smaller than its frame gets a size of 0.
// A 200 x 100 window with the frame {8, 31, 8, 8} has a client area of 184 x 61.
rect client_rect_of(const window_data& w) {
    frame f = frame_of(w.style, w.ex_style);
    return {0, 0, std::max(0, saturating_sub(w.rc.width(), f.left + f.right)),
            std::max(0, saturating_sub(w.rc.height(), f.top + f.bottom))};
}

point client_origin_in_window(const window_data& w) {
    frame f = frame_of(w.style, w.ex_style);
    return {f.left, f.top};
}

// Climbs to the top-level window by mutual recursion with screen_origin_of_client. With a
// top-level parent at (100, 50) and the frame {8, 31, 8, 8}, the parent's client origin is (108,
// 81), so a child at (10, 20) lands at (118, 101).
rect screen_rect_of(const registry& r, const window_data& w) {
    if (!w.parent) return w.rc;
    const window_data* p = r.find(w.parent);
    if (!p) return w.rc;
    point o = screen_origin_of_client(r, *p);
    return w.rc.offset(o.x, o.y);
}

point screen_origin_of_client(const registry& r, const window_data& w) {
    rect s = screen_rect_of(r, w);
    point c = client_origin_in_window(w);
    return {saturating_add(s.left, c.x), saturating_add(s.top, c.y)};
}

// Stops at the last window that can be found, so a parent no longer registered makes its child the
// root. Null comes back only for a null argument.
window_data* root_of(const registry& r, window_data* w) {
    while (w && w->parent) {
        window_data* p = r.find(w->parent);
        if (!p) break;
        w = p;
    }
    return w;
}

// A window shows only if it and its ancestors all have WS_VISIBLE; a parent that can't be found
// ends the chain without hiding it.
bool visible_chain(const registry& r, const window_data& w) {
    const window_data* d = &w;
    while (d) {
        if (!(d->style & WS_VISIBLE)) return false;
        d = d->parent ? r.find(d->parent) : nullptr;
    }
    return true;
}

// Measured from the root's outer corner, frame included: a top-level window with the frame {8, 31,
// 8, 8} gets (8, 31) for itself.
point origin_in_root(const registry& r, const window_data& w) {
    const window_data* root = root_of(r, const_cast<window_data*>(&w));
    point o = screen_origin_of_client(r, w);
    return {saturating_sub(o.x, root->rc.left), saturating_sub(o.y, root->rc.top)};
}

region paint_clip_in_root(const registry& r, const window_data& w) {
    region clip;
    paint_clip_in_root(r, w, clip);
    return clip;
}

// Replaces whatever `clip` held. The result is the window's client area cut down by every
// ancestor's client area, all in root coordinates; overlapping siblings are not subtracted.
void paint_clip_in_root(const registry& r, const window_data& w, region& clip) {
    point o = origin_in_root(r, w);
    clip.assign(client_rect_of(w).offset(o.x, o.y));
    for (const window_data* p = w.parent ? r.find(w.parent) : nullptr; p; p = p->parent ? r.find(p->parent) : nullptr) {
        point po = origin_in_root(r, *p);
        clip.intersect(client_rect_of(*p).offset(po.x, po.y));
    }
    if (w.style & WS_CLIPCHILDREN) {
        for (hwnd c : w.children) {
            const window_data* d = r.find(c);
            // A child's rc is relative to this client area, so the same origin `o` brings it into
            // root coordinates. Hidden children leave the area paintable.
            if (d && (d->style & WS_VISIBLE)) clip.subtract(d->rc.offset(o.x, o.y));
        }
    }
}

// The caller holds the registry mutex. `part` is in the client coordinates of `w`, and null stands
// for the whole client area.
void invalidate_locked(registry& r, window_data& w, const region* part, bool erase, bool children) {
    if (w.layered_updates) return;  // the system keeps its pixels; no WM_PAINT
    region add(client_rect_of(w));
    if (part) add.intersect(*part);
    if (!add.empty()) {
        // The region is recorded even while the window is hidden, but only a visible window is
        // queued for painting.
        w.update.unite(add);
        if (erase) w.erase = true;
        if (visible_chain(r, w)) {
            // Lock order is registry first, then queue; code that holds a queue's mutex must not
            // go on to take the registry's, or the two can deadlock.
            compat::section_guard lk(w.queue->mutex);
            auto& list = w.queue->needs_paint;
            // The handle is listed once however often the window is invalidated, as the regions
            // add up in `update`.
            if (std::find(list.begin(), list.end(), w.handle) == list.end()) list.push_back(w.handle);
            w.queue->cv.notify_all();
        }
    }
    if (!children || (w.style & WS_CLIPCHILDREN)) return;
    for (hwnd c : w.children) {
        window_data* d = r.find(c);
        if (!d) continue;
        point co = client_origin_in_window(*d);
        if (part) {
            region sub(*part);
            // Shifts the part from this client area into the child's. For a child at (10, 20) with
            // a one-pixel border, the point (15, 30) becomes (4, 9).
            sub.offset(saturating_sub(-d->rc.left, co.x), saturating_sub(-d->rc.top, co.y));
            invalidate_locked(r, *d, &sub, erase, true);
        } else {
            invalidate_locked(r, *d, nullptr, erase, true);
        }
    }
}

// The display server moved or sized a top-level window.
void native_configured(hwnd window, const rect& bounds, std::uint64_t stamp) {
    // Doesn't wait for the owner, so the bounds and stamp are captured by value and compared with
    // the window's state at the time the call runs.
    run_on_owner(
        window,
        [window, bounds, stamp]() -> lresult {
            rect now;
            if (!get_window_rect(window, now) || now == bounds) return 0;
            // A report from before our latest move or resize reached the
            // server: taking it for the user's would undo ours (and let
            // WM_SIZING corrections chase one another).
            std::uintptr_t native = 0;
            with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
                native = w.native;
                return true;
            });
            // Asked outside the registry lock, with the native handle copied out above.
            if (native && current_backend()->outdated_report(native, stamp)) return 0;
            rect wanted = bounds;
            bool resized = now.width() != bounds.width() || now.height() != bounds.height();
            if (resized) {
                // A resize by the user: the window may correct the proposal.
                wparam edge = bounds.left != now.left ? (bounds.top != now.top ? WMSZ_TOPLEFT : WMSZ_BOTTOMLEFT)
                                                      : (bounds.top != now.top ? WMSZ_TOPRIGHT : WMSZ_BOTTOMRIGHT);
                call_window_proc(window, WM_SIZING, edge, reinterpret_cast<lparam>(&wanted));
            }
            // The last argument counts the change as the server's own only if the window left the
            // proposal alone. A corrected rectangle is sent back, so that the server takes the
            // correction.
            apply_window_pos(window, nullptr, wanted.left, wanted.top, wanted.width(), wanted.height(),
                             SWP_NOZORDER | SWP_NOACTIVATE, wanted == bounds);
            return 0;
        },
        false);
}

}  // namespace detail

bool get_window_rect(hwnd window, rect& out) {
    return with_window(window, [&](registry& r, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        out = screen_rect_of(r, w);
        return true;
    });
}

bool get_client_rect(hwnd window, rect& out) {
    return with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        out = client_rect_of(w);
        return true;
    });
}

bool client_to_screen(hwnd window, point& p) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) return false;
    point o = screen_origin_of_client(r, *w);
    p = {saturating_add(p.x, o.x), saturating_add(p.y, o.y)};
    return true;
}

bool screen_to_client(hwnd window, point& p) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) return false;
    point o = screen_origin_of_client(r, *w);
    p = {saturating_sub(p.x, o.x), saturating_sub(p.y, o.y)};
    return true;
}

// The reverse of client_rect_of: a client area of {0, 0, 184, 61} with the frame {8, 31, 8, 8}
// becomes {-8, -31, 192, 69}, which is 200 x 100. The unnamed bool has no effect.
bool adjust_window_rect_ex(rect& rc, uint32_t style, bool, uint32_t ex_style) {
    frame f = frame_of(style, ex_style);
    rc = {saturating_sub(rc.left, f.left), saturating_sub(rc.top, f.top), saturating_add(rc.right, f.right),
          saturating_add(rc.bottom, f.bottom)};
    return true;
}

bool set_window_pos(hwnd window, hwnd insert_after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
    if (!is_window(window)) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (owner_is_me(window)) return apply_window_pos(window, insert_after, x, y, cx, cy, flags, false);
    // With SWP_ASYNCWINDOWPOS a true result means only that the owner was given the call;
    // otherwise the caller blocks until the change is made and gets its outcome.
    bool wait = !(flags & SWP_ASYNCWINDOWPOS);
    lresult result = 0;
    bool ran = run_on_owner(
        window,
        [=]() -> lresult { return apply_window_pos(window, insert_after, x, y, cx, cy, flags, false) ? 1 : 0; },
        wait, &result);
    return ran && (!wait || result != 0);
}

bool move_window(hwnd window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint) {
    return set_window_pos(window, nullptr, x, y, width, height,
                          SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

// Answers whether the window was visible before, not whether the command worked.
bool show_window(hwnd window, int command) {
    if (!is_window(window)) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (!owner_is_me(window)) {
        lresult was = 0;
        run_on_owner(window, [=]() -> lresult { return show_window(window, command) ? 1 : 0; }, true, &was);
        return was != 0;
    }
    // Reads the window's own style bit; a window under a hidden parent still counts as shown here.
    bool was = (get_window_long(window, GWL_STYLE) & WS_VISIBLE) != 0;
    bool child = (get_window_long(window, GWL_STYLE) & WS_CHILD) != 0;
    // Reports true only on a real change, so WM_SIZE isn't repeated for a window already in that
    // state. The lock ends with the lambda, before any message is sent.
    auto set_minimized = [&](bool on) {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w || w->minimized == on) return false;
        w->minimized = on;
        return true;
    };
    switch (command) {
    case SW_HIDE:
        if (!was) return false;
        call_window_proc(window, WM_SHOWWINDOW, 0, 0);
        set_window_pos(window, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return was;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
        if (!was) {
            call_window_proc(window, WM_SHOWWINDOW, 1, 0);
            set_window_pos(window, nullptr, 0, 0, 0, 0,
                           SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        if (set_minimized(true)) call_window_proc(window, WM_SIZE, SIZE_MINIMIZED, 0);
        return was;
    default: break;
    }
    bool activate = !child && (command == SW_SHOW || command == SW_SHOWNORMAL || command == SW_RESTORE ||
                               command == SW_SHOWMAXIMIZED);
    // The client rectangle starts at 0, so its right and bottom are the width and height that
    // WM_SIZE carries.
    if ((command == SW_RESTORE || command == SW_SHOWNORMAL) && set_minimized(false)) {
        rect client;
        get_client_rect(window, client);
        call_window_proc(window, WM_SIZE, SIZE_RESTORED, make_lparam(client.right, client.bottom));
    }
    if (!was) {
        call_window_proc(window, WM_SHOWWINDOW, 1, 0);
        uint32_t flags = SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE;
        // Without these two flags set_window_pos also raises the window and makes it the
        // foreground one.
        if (!activate) flags |= SWP_NOACTIVATE | SWP_NOZORDER;
        set_window_pos(window, nullptr, 0, 0, 0, 0, flags);
    } else if (activate) {
        set_window_pos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }
    // Maximizing is a move to the monitor's work area, done after the window is shown.
    if (command == SW_SHOWMAXIMIZED && !child) {
        monitor_info mi;
        if (get_monitor_info(monitor_from_window(window, MONITOR_DEFAULTTONEAREST), mi))
            set_window_pos(window, nullptr, mi.work.left, mi.work.top, mi.work.width(), mi.work.height(),
                           SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return was;
}

bool show_window_async(hwnd window, int command) {
    if (!is_window(window)) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (owner_is_me(window)) {
        show_window(window, command);
        return true;
    }
    // The result says whether the owner was given the call, unlike show_window's answer about the
    // earlier visibility.
    return run_on_owner(window, [=]() -> lresult { return show_window(window, command) ? 1 : 0; }, false);
}

bool is_window_visible(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w && visible_chain(r, *w);
}

bool is_iconic(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    return w && w->minimized;
}

bool set_foreground_window(hwnd window) {
    hwnd root = nullptr;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) return false;
        // Activation goes to the top-level window, even when a child is named.
        root = root_of(r, w)->handle;
    }
    if (!set_window_pos(root, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS)) return false;
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    // Set here as well because the queued change may not have run yet, and apply_window_pos skips
    // the foreground for hidden or WS_EX_NOACTIVATE windows.
    r.foreground = root;
    return true;
}

hwnd get_foreground_window() {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    return r.foreground;
}

// Answers the previous holder, which is null if there was none. An unknown window also gives null
// and leaves the capture as it was.
hwnd set_capture(hwnd window) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    if (!r.find(window)) return nullptr;
    return std::exchange(r.capture, window);
}

bool release_capture() {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    r.capture = nullptr;
    return true;
}

hwnd get_capture() {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    return r.capture;
}

bool center_window(hwnd window, hwnd center_on, uint32_t flags) {
    rect me;
    if (!get_window_rect(window, me)) return false;
    bool child = (get_window_long(window, GWL_STYLE) & WS_CHILD) != 0;
    if (child) {
        hwnd parent = get_parent(window);
        rect client;
        if (!get_client_rect(parent, client)) return false;
        // A child is placed in its parent's client coordinates and, unlike a top-level window,
        // isn't kept within any bounds.
        return set_window_pos(window, nullptr, (client.width() - me.width()) / 2, (client.height() - me.height()) / 2,
                              0, 0, flags | SWP_NOSIZE | SWP_NOZORDER);
    }
    monitor_info info;
    if (!get_monitor_info(monitor_from_window(window, MONITOR_DEFAULTTONEAREST), info)) return false;
    if (!center_on) center_on = get_window_owner(window);
    rect area = info.work;
    // If the window to centre on no longer exists, `area` keeps the monitor's work area.
    if (center_on) get_window_rect(center_on, area);
    int32_t x = area.left + (area.width() - me.width()) / 2;
    int32_t y = area.top + (area.height() - me.height()) / 2;
    // The left and top limits are applied last, so a window larger than the work area keeps its
    // top-left corner in view. On a work area from 0 to 1920, a 400 wide window centred on one at
    // 1700 that is 300 wide starts at 1650 and is pulled back to 1520.
    x = std::max(std::min(x, info.work.right - me.width()), info.work.left);
    y = std::max(std::min(y, info.work.bottom - me.height()), info.work.top);
    return set_window_pos(window, nullptr, x, y, 0, 0, flags | SWP_NOSIZE | SWP_NOZORDER);
}

hwnd window_from_point(point screen) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    const std::vector<hwnd>* list = &r.top_level;
    hwnd found = nullptr;
    for (;;) {
        hwnd next = nullptr;
        // Lists run from top to bottom, so the first visible window holding the point covers the
        // others.
        for (hwnd h : *list) {
            window_data* w = r.find(h);
            if (w && (w->style & WS_VISIBLE) && screen_rect_of(r, *w).contains(screen)) {
                next = h;
                break;
            }
        }
        // The search goes down one level at a time and answers the deepest window reached. A child
        // is considered only if its parent contains the point, and null means that no top-level
        // window does.
        if (!next) return found;
        found = next;
        list = &r.find(next)->children;
    }
}

}  // namespace compat::win
