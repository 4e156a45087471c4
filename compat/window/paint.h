// Painting: invalid regions and WM_PAINT, paint sessions and window device
// contexts, presenting finished pixels from any thread, and layered windows.
//
// Each top-level window keeps its pixels (window coordinates, frame included);
// its children draw into them at their offsets. Finished drawing is handed to
// the display back-end.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>

#include "compat/window/dc.h"
#include "compat/window/region.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"

namespace compat::win {

// Adds a part of the client area (all of it for null) to the update region.
// Callable from any thread; the owner thread gets WM_PAINT when idle. Children
// are included unless the window clips them (WS_CLIPCHILDREN).
bool invalidate_rect(hwnd window, const rect* part, bool erase);
bool invalidate_region(hwnd window, const region& part, bool erase);
bool validate_rect(hwnd window, const rect* part);
// The bounding box of the update region; false when it is empty.
bool get_update_rect(hwnd window, rect& out);
// Sends WM_PAINT at once when the update region is not empty.
bool update_window(hwnd window);

// BeginPaint/EndPaint: takes the update region (validating it), sends
// WM_ERASEBKGND when an erase is pending, and on destruction shows what was
// drawn. Drawing is clipped to the update region. Only the pixels the paint
// changed are written back, so what was presented into the window while the
// paint was open (a renderer redrawing from WM_PAINT) stays.
class paint_session {
public:
    explicit paint_session(hwnd window);
    ~paint_session();
    paint_session(const paint_session&) = delete;
    paint_session& operator=(const paint_session&) = delete;

    bool ok() const { return context_.has_value(); }
    dc& context() { return *context_; }
    // Client coordinates.
    const rect& paint_rect() const { return paint_rect_; }
    // The background still needs erasing (WM_ERASEBKGND answered 0).
    bool erase() const { return erase_; }

private:
    friend class window_dc;
    paint_session(hwnd window, bool take_update);
    void commit();

    surface scratch_;
    surface before_;  // scratch_ as the paint found it
    std::optional<dc> context_;
    region root_clip_;  // root window coordinates
    rect root_box_;
    std::shared_ptr<void> back_;
    std::uintptr_t native_ = 0;
    rect paint_rect_;
    bool erase_ = false;
};

// GetDC/ReleaseDC: a device context over the whole client area.
class window_dc {
public:
    explicit window_dc(hwnd window);
    ~window_dc();
    window_dc(const window_dc&) = delete;
    window_dc& operator=(const window_dc&) = delete;

    bool ok() const { return session_.ok(); }
    dc& context() { return session_.context(); }

private:
    paint_session session_;
};

// Copies `src_rect` of `src` to `dst` (client coordinates) of the window and
// shows it. Safe from any thread (renderers present from their own).
bool present(hwnd window, const surface& src, const rect& src_rect, point dst);
// Like present, for a source of `src_size` whose pixels are made on the way:
// `row(y, x, count, out)` writes `count` pixels of source row y from column x
// on straight into the window's pixels (a renderer that converts its back
// buffer needs no surface of its own in between). Called with the window's
// pixels locked: it must not present or paint.
bool present_rows(hwnd window, size src_size, point dst,
                  const std::function<void(int32_t y, int32_t x, int32_t count, uint32_t* out)>& row);
// Flip: when the window shows all of the pixels it is drawn into (a top-level
// window whose client area is the whole of them, nothing over it) and those
// are `src_size`, the window takes `pixels` (that many, rows top-down, shown
// as they are, alpha included) and `pixels` gets the ones it showed before;
// no pixel is copied. `finish` (if any) is called first, once the window
// qualifies, to put the pixels in the window's form in place (with the
// window's pixels locked: it must not present or paint). False, with nothing
// changed or called, when the window does not qualify (the caller then
// presents a copy). Safe from any thread.
bool present_exchange(hwnd window, size src_size, surface::pixel_vector& pixels,
                      const std::function<void(uint32_t* pixels, size_t count)>& finish = nullptr);
// The window's client area as last drawn.
bool read_window_pixels(hwnd window, surface& out);

// Layered windows (WS_EX_LAYERED): constant opacity, or pixels with their own
// alpha. False for a window without WS_EX_LAYERED.
bool set_layered_window_attributes(hwnd window, colorref key, uint8_t alpha, uint32_t flags);
bool get_layered_window_attributes(hwnd window, colorref* key, uint8_t* alpha, uint32_t* flags);
// Moves/sizes the window when `dst`/`sz` are given and replaces its pixels
// with `src` from `src_pt` (premultiplied, per-pixel alpha with ULW_ALPHA).
// From then on the window keeps these pixels and gets no WM_PAINT.
bool update_layered_window(hwnd window, const point* dst, const size* sz, const surface* src, point src_pt,
                           uint8_t constant_alpha, uint32_t flags);

}  // namespace compat::win
