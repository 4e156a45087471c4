// Keyboard focus and the enabled state of windows.
//
// Each thread has its own focus window (one of its windows, or none), as on
// the window system without attached input. Setting it sends WM_KILLFOCUS to
// the window losing it (wparam: the window gaining it) and then WM_SETFOCUS to
// the window gaining it (wparam: the window losing it). A destroyed window
// loses the focus without messages.
#pragma once

#include "compat/window/types.h"

namespace compat::win {

// Gives the calling thread's focus to `window` (null: to no window) and
// answers the window that had it. Fails (null) for another thread's window,
// or one that is, or has an ancestor that is, disabled or minimized.
hwnd set_focus(hwnd window);
// The calling thread's focus window, or null.
hwnd get_focus();

// Enables or disables mouse and keyboard input to a window. Answers whether
// it was disabled before. A change sends WM_ENABLE (wparam: the new state);
// disabling takes the focus from the window and its descendants and ends
// their mouse capture. On another thread's window the call does not wait:
// that thread drops its focus and gets WM_ENABLE when it next serves its
// queue.
bool enable_window(hwnd window, bool enable);
bool is_window_enabled(hwnd window);

}  // namespace compat::win
