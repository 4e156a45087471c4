// Window geometry and state: rectangles, client areas, moving and sizing,
// showing and hiding, z-order, capture and the foreground window.
#pragma once

#include <cstdint>

#include "compat/window/messages.h"
#include "compat/window/types.h"

namespace compat::win {

// What WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED carry in lparam (a pointer).
struct windowpos {
    hwnd window = nullptr;
    hwnd insert_after = nullptr;
    int32_t x = 0;
    int32_t y = 0;
    int32_t cx = 0;
    int32_t cy = 0;
    uint32_t flags = 0;
};

// Screen coordinates.
bool get_window_rect(hwnd window, rect& out);
// Client coordinates: (0, 0, width, height).
bool get_client_rect(hwnd window, rect& out);
bool client_to_screen(hwnd window, point& p);
bool screen_to_client(hwnd window, point& p);
// Grows a client rectangle to the window rectangle of these styles.
bool adjust_window_rect_ex(rect& r, uint32_t style, bool menu, uint32_t ex_style);

// Moves, sizes, reorders, shows or hides. On another thread's window the call
// waits for that thread, or only queues the change with SWP_ASYNCWINDOWPOS.
bool set_window_pos(hwnd window, hwnd insert_after, int32_t x, int32_t y, int32_t cx, int32_t cy,
                    uint32_t flags);
bool move_window(hwnd window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
// Answers whether the window was visible before.
bool show_window(hwnd window, int command);
// Shows or hides without waiting for the owner thread (at once on that thread).
bool show_window_async(hwnd window, int command);
// The window and all its ancestors are visible.
bool is_window_visible(hwnd window);
bool is_iconic(hwnd window);

bool set_foreground_window(hwnd window);
hwnd get_foreground_window();
// Mouse input goes to the capturing window wherever the pointer is.
hwnd set_capture(hwnd window);
bool release_capture();
hwnd get_capture();
// The deepest visible window at a screen point (null over no window).
hwnd window_from_point(point screen);

// Centres a popup on `center_on` (its owner when null, else its monitor's
// work area) and a child in its parent's client area, keeping a popup on the
// work area of its monitor: right and bottom edges first, then left and top.
// The size does not change. `flags` are added to SWP_NOSIZE | SWP_NOZORDER.
bool center_window(hwnd window, hwnd center_on, uint32_t flags = SWP_NOACTIVATE);

}  // namespace compat::win
