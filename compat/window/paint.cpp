/*
 * Tracks which parts of windows need painting and carries finished pixels into the top-level
 * window's backing and on to the back-end. Window state is read under the registry mutex, which is
 * released before the backing's own mutex is taken; a shared pointer to the backing bridges the
 * gap. A paint session draws on a private scratch surface and merges its changes when destroyed,
 * while the present functions write straight into the backing. Layered windows set their pixels
 * and opacity as a whole.
 */
#include "compat/window/paint.h"

#include <algorithm>

#include "compat/window/backend.h"
#include "compat/window/detail/state.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::win {

using namespace detail;

namespace {

bool invalidate(hwnd window, const region* part, bool erase) {
    return with_window(window, [&](registry& r, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        invalidate_locked(r, w, part, erase, true);
        return true;
    });
}

// The back-end is fetched before the pixels are locked (lock order).
std::shared_ptr<backend> backend_for(std::uintptr_t native) { return native ? current_backend() : nullptr; }

// The callers hold the backing's mutex, so the pixels stay still during the call. Without a native
// window the backing is updated all the same and nothing is shown.
void show_area(const std::shared_ptr<backend>& b, std::uintptr_t native, backing& back, const rect& area) {
    if (b && native && !area.empty()) b->present(native, back.pixels, area);
}

}  // namespace

bool invalidate_rect(hwnd window, const rect* part, bool erase) {
    if (!part) return invalidate(window, nullptr, erase);
    region rg(*part);
    return invalidate(window, &rg, erase);
}

bool invalidate_region(hwnd window, const region& part, bool erase) { return invalidate(window, &part, erase); }

bool validate_rect(hwnd window, const rect* part) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) return false;
    if (part) w->update.subtract(*part);
    else w->update.clear();
    // A partial validation that leaves something invalid keeps both the erase flag and the queued
    // paint; they go only with the last invalid pixel.
    if (w->update.empty()) {
        w->erase = false;
        forget_paint(*w);
    }
    return true;
}

// False stands for an unknown window as well as an empty region. `out` is written in the second
// case but not in the first.
bool get_update_rect(hwnd window, rect& out) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) return false;
    out = w->update.box();
    return !out.empty();
}

// True means that the window exists, not that a paint was sent: a hidden window or one with
// nothing invalid gets no message. The registry mutex is free again by the time of the send, so
// the window procedure can take it.
bool update_window(hwnd window) {
    rect pending;
    if (!is_window(window)) return false;
    if (get_update_rect(window, pending) && is_window_visible(window)) send_message(window, WM_PAINT, 0, 0);
    return true;
}

paint_session::paint_session(hwnd window) : paint_session(window, true) {}

// With `take_update` false the clip starts from the whole client area, and the update region and
// erase flag are left for a later WM_PAINT. For an unknown window it returns before context_ is
// made, so ok() is false and commit() finds no backing.
paint_session::paint_session(hwnd window, bool take_update) {
    point origin;
    std::shared_ptr<backing> back;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) return;
        window_data* root = root_of(r, w);
        rect client = client_rect_of(*w);
        region area(client);
        if (take_update) {
            // The region is emptied before any drawing happens, so an invalidation made during the
            // paint adds to a fresh region and is not lost when the session ends.
            area.intersect(w->update);
            erase_ = w->erase;
            w->erase = false;
            w->update.clear();
            forget_paint(*w);
        }
        // Taken before the offset below, since paint_rect_ is in client coordinates and the clip
        // is in root ones. With the client origin at (10, 20), an area of (0, 0)-(100, 50) becomes
        // (10, 20)-(110, 70).
        paint_rect_ = area.box();
        origin = origin_in_root(r, *w);
        area.offset(origin.x, origin.y);
        root_clip_ = paint_clip_in_root(r, *w);
        root_clip_.intersect(area);
        back = root->back;
        native_ = root->native;
    }
    root_box_ = root_clip_.box();
    // The scratch surface covers just the clip's bounding box. It is at least 1x1, so the context
    // has a surface to draw on even when the clip is empty.
    scratch_ = surface(std::max(root_box_.width(), 1), std::max(root_box_.height(), 1));
    if (back && !root_box_.empty()) {
        std::lock_guard<std::mutex> bl(back->mutex);
        scratch_.copy_from(back->pixels, root_box_, 0, 0);
    }
    // commit() compares against this copy to find the pixels that were drawn.
    before_ = scratch_;
    region device_clip = root_clip_;
    device_clip.offset(-root_box_.left, -root_box_.top);
    // The origin is where client (0, 0) falls on the scratch surface, and may be negative. A
    // client origin of (10, 20) with a box starting at (15, 30) gives (-5, -10), so client point
    // (5, 10) lands on scratch pixel (0, 0).
    context_.emplace(scratch_, point{origin.x - root_box_.left, origin.y - root_box_.top}, &device_clip);
    // Shared ownership keeps the pixels alive until commit(), even if the window goes away while
    // the paint is open.
    back_ = back;
    if (erase_) {
        // Sent once the context is complete, because the handler draws through the pointer in
        // wparam, and with no lock held, because the handler is free to call back into the window
        // functions.
        lresult erased = send_message(window, WM_ERASEBKGND, reinterpret_cast<wparam>(&*context_), 0);
        erase_ = erased == 0;
    }
}

void paint_session::commit() {
    auto back = std::static_pointer_cast<backing>(back_);
    if (!back || root_clip_.empty()) return;
    auto b = backend_for(native_);
    std::lock_guard<std::mutex> bl(back->mutex);
    // Only the pixels this paint changed: a renderer presents into the window
    // while its paint is open (a redraw asked for by WM_PAINT), or from its
    // own thread meanwhile, and what it showed must stay.
    for (const rect& whole : root_clip_.rects()) {
        // The clip dates from the start of the session, so it is cut to the backing's present
        // bounds before rows are addressed.
        const rect part = intersect(whole, back->pixels.bounds());
        for (int32_t y = part.top; y < part.bottom; ++y) {
            const uint32_t* drawn = scratch_.row(y - root_box_.top);
            const uint32_t* was = before_.row(y - root_box_.top);
            uint32_t* out = back->pixels.row(y);
            for (int32_t x = part.left; x < part.right; ++x) {
                const int32_t at = x - root_box_.left;
                // If a pixel was 1 and the scratch still holds 1, a 7 presented meanwhile stays; a
                // scratch value of 2 replaces it. Drawing a pixel in the colour it already had
                // therefore counts as no change.
                if (drawn[at] != was[at]) out[x] = drawn[at];
            }
        }
    }
    show_area(b, native_, *back, root_box_);
}

paint_session::~paint_session() { commit(); }

// Nothing drawn through the context reaches the window until this object is destroyed, since the
// session commits in its destructor.
window_dc::window_dc(hwnd window) : session_(window, false) {}
window_dc::~window_dc() = default;

namespace {

// Where a window's presents go: its top-level window's pixels and native
// window, the window's origin in them, and its visible part `clip` (root
// coordinates).
struct present_target {
    std::shared_ptr<backing> back;
    std::uintptr_t native = 0;
    point origin;
};

// Copies everything out under the registry mutex, so the caller can lock the pixels after it is
// released. `clip` is filled in place to let the caller reuse its storage.
bool find_present_target(hwnd window, present_target& t, region& clip) {
    return with_window(window, [&](registry& r, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        window_data* root = root_of(r, &w);
        t.origin = origin_in_root(r, w);
        paint_clip_in_root(r, w, clip);
        t.back = root->back;
        t.native = root->native;
        return true;
    });
}

// Copies or makes the pixels of a source rectangle into the window: `put(part,
// sx, sy)` fills `part` (root coordinates, inside the window's pixels) from
// source position (sx, sy).
template <class Put>
bool present_area(hwnd window, const rect& src_rect, const rect& src_bounds, point dst, Put put) {
    // Kept per presenting thread, so that presenting allocates nothing.
    thread_local region clip;
    thread_local std::vector<rect> parts;
    present_target t;
    if (!find_present_target(window, t, clip)) return false;
    const std::shared_ptr<backing>& back = t.back;
    const std::uintptr_t native = t.native;
    const point origin = t.origin;
    rect s = intersect(src_rect, src_bounds);
    // An empty source is a success with nothing to do, provided that the window has pixels at all.
    if (!back || s.empty()) return back != nullptr;
    // Whatever was cut off the source's left or top moves the target by the same amount. A
    // src_rect starting at column -5 loses five columns, so x ends up five further right and the
    // rest keeps its place.
    int32_t x = origin.x + dst.x + (s.left - src_rect.left);
    int32_t y = origin.y + dst.y + (s.top - src_rect.top);
    clip.intersect(rect{x, y, x + s.width(), y + s.height()});
    auto b = backend_for(native);
    std::lock_guard<std::mutex> bl(back->mutex);
    clip.rects(parts);
    for (const rect& part : parts) {
        const rect inside = intersect(part, back->pixels.bounds());
        if (inside.empty()) continue;
        // Maps the part back to the source: one that begins 3 pixels right of x reads from column
        // s.left + 3.
        put(back->pixels, inside, inside.left + s.left - x, inside.top + s.top - y);
    }
    show_area(b, native, *back, clip.box());
    return true;
}

}  // namespace

bool present(hwnd window, const surface& src, const rect& src_rect, point dst) {
    return present_area(window, src_rect, src.bounds(), dst,
                        [&](surface& pixels, const rect& part, int32_t sx, int32_t sy) {
                            pixels.copy_from(src, rect{sx, sy, sx + part.width(), sy + part.height()}, part.left,
                                             part.top);
                        });
}

bool present_rows(hwnd window, size src_size, point dst,
                  const std::function<void(int32_t y, int32_t x, int32_t count, uint32_t* out)>& row) {
    const rect all{0, 0, src_size.cx, src_size.cy};
    return present_area(window, all, all, dst, [&](surface& pixels, const rect& part, int32_t sx, int32_t sy) {
        // `out` already points at the part's first pixel in the row, so the callback writes from
        // index 0 whatever its source column is.
        for (int32_t r = 0; r < part.height(); ++r) row(sy + r, sx, part.width(), pixels.row(part.top + r) + part.left);
    });
}

bool present_exchange(hwnd window, size src_size, surface::pixel_vector& pixels,
                      const std::function<void(uint32_t* pixels, size_t count)>& finish) {
    thread_local region clip;
    thread_local std::vector<rect> parts;
    present_target t;
    // The client area must start at the root's pixel (0, 0); a child at an offset or a window with
    // a frame around its client area has to be copied instead.
    if (!find_present_target(window, t, clip) || !t.back || t.origin != point{0, 0}) return false;
    const rect all{0, 0, src_size.cx, src_size.cy};
    clip.intersect(all);
    clip.rects(parts);
    auto b = backend_for(t.native);
    // Held from the size checks through the swap, so the backing that was checked is the one
    // exchanged.
    std::lock_guard<std::mutex> bl(t.back->mutex);
    // Every pixel of the window's memory would be overwritten by a copy.
    if (parts.size() != 1 || parts.front() != all || t.back->pixels.bounds() != all) return false;
    // The factors are widened before multiplying, so a large size does not overflow 32 bits.
    if (pixels.size() != static_cast<size_t>(all.width()) * static_cast<size_t>(all.height())) return false;
    if (finish) finish(pixels.data(), pixels.size());
    if (!t.back->pixels.exchange_pixels(pixels)) return false;
    show_area(b, t.native, *t.back, all);
    return true;
}

bool read_window_pixels(hwnd window, surface& out) {
    std::shared_ptr<backing> back;
    rect area;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        window_data* w = r.find(window);
        if (!w) return false;
        point origin = origin_in_root(r, *w);
        // The backing belongs to the top-level window, so the client rectangle is shifted to root
        // coordinates before the copy.
        area = client_rect_of(*w).offset(origin.x, origin.y);
        back = root_of(r, w)->back;
    }
    // Replaced before the backing is checked, so a window without pixels fails but still leaves
    // `out` at the client size.
    out = surface(area.width(), area.height());
    if (!back) return false;
    std::lock_guard<std::mutex> bl(back->mutex);
    out.copy_from(back->pixels, area, 0, 0);
    return true;
}

bool set_layered_window_attributes(hwnd window, colorref key, uint8_t alpha, uint32_t flags) {
    std::uintptr_t native = 0;
    bool set = with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        if (!(w.ex_style & WS_EX_LAYERED)) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return false;
        }
        w.layered_key = key;
        w.layered_alpha = alpha;
        w.layered_flags = flags;
        // Carried out of the lambda so that the back-end is called with the registry mutex
        // released.
        native = w.native;
        return true;
    });
    if (!set) return false;
    // Without LWA_ALPHA the window is shown fully opaque, though the given alpha is still stored
    // for get_layered_window_attributes.
    if (native) current_backend()->set_opacity(native, (flags & LWA_ALPHA) ? alpha : 255);
    return true;
}

bool get_layered_window_attributes(hwnd window, colorref* key, uint8_t* alpha, uint32_t* flags) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w || !(w->ex_style & WS_EX_LAYERED)) return false;
    if (key) *key = w->layered_key;
    if (alpha) *alpha = w->layered_alpha;
    if (flags) *flags = w->layered_flags;
    return true;
}

bool update_layered_window(hwnd window, const point* dst, const size* sz, const surface* src, point src_pt,
                           uint8_t constant_alpha, uint32_t flags) {
    bool layered = with_window(window, [&](registry&, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        // Child windows are refused, which is why the window's own backing and native handle can
        // be used below without looking for a root.
        if (!(w.ex_style & WS_EX_LAYERED) || w.parent) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return false;
        }
        return true;
    });
    if (!layered) return false;
    // Moving and sizing come before the backing is fetched. Left-out values are passed as 0 and
    // disabled by SWP_NOMOVE or SWP_NOSIZE.
    if (dst || sz) {
        uint32_t pos_flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW;
        if (!dst) pos_flags |= SWP_NOMOVE;
        if (!sz) pos_flags |= SWP_NOSIZE;
        set_window_pos(window, nullptr, dst ? dst->x : 0, dst ? dst->y : 0, sz ? sz->cx : 0, sz ? sz->cy : 0,
                       pos_flags);
    }
    std::shared_ptr<backing> back;
    std::uintptr_t native = 0;
    {
        auto& r = reg();
        compat::section_guard lk(registry_mutex());
        // Looked up again because the registry was unlocked in between and the window may be gone.
        window_data* w = r.find(window);
        if (!w) return false;
        w->layered_alpha = constant_alpha;
        w->layered_flags = (flags & ULW_ALPHA) ? LWA_ALPHA : 0;
        // The first call drops any paint still pending, which would otherwise draw over the
        // supplied pixels.
        if (!w->layered_updates) {
            w->layered_updates = true;
            w->update.clear();
            forget_paint(*w);
        }
        back = w->back;
        native = w->native;
    }
    auto b = backend_for(native);
    if (b) b->set_opacity(native, constant_alpha);
    // A call without a source is valid and changes only position, size or opacity.
    if (!src || !back) return true;
    std::lock_guard<std::mutex> bl(back->mutex);
    surface& pixels = back->pixels;
    // The size comes from the window, not the source: for 200x100 pixels and src_pt (10, 5) it
    // asks for (10, 5)-(210, 105).
    pixels.copy_from(*src, rect{src_pt.x, src_pt.y, src_pt.x + pixels.width(), src_pt.y + pixels.height()}, 0, 0);
    // Without ULW_ALPHA the source's alpha does not count, so each pixel is made opaque:
    // 0x00123456 becomes 0xff123456.
    if (!(flags & ULW_ALPHA)) {
        for (int32_t y = 0; y < pixels.height(); ++y)
            for (int32_t x = 0; x < pixels.width(); ++x) pixels.row(y)[x] |= 0xff000000u;
    }
    show_area(b, native, *back, pixels.bounds());
    return true;
}

}  // namespace compat::win
