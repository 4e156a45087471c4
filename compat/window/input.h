// The pointer: its position, input injected as a device would send it, and
// the cursor's screen position that posted messages record.
#pragma once

#include <cstdint>

#include "compat/window/types.h"

namespace compat::win {

// Where the pointer is, in screen coordinates (where the last pointer input
// or set_cursor_pos put it).
bool get_cursor_pos(point& out);
// Moves the recorded pointer position (the display server's pointer is not
// warped).
bool set_cursor_pos(int32_t x, int32_t y);

// Pointer input at a screen point, routed as the display server's own
// (WM_SETCURSOR to the window under the pointer, then the mouse message to
// the capturing window or the window under the pointer), with `extra_info` in
// the message record. `message` is a client-area mouse message. False when no
// top-level window lies under the point and none captures the mouse.
bool inject_mouse(uint32_t message, point screen, wparam keys, std::uintptr_t extra_info);

}  // namespace compat::win
