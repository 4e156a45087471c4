// Small pieces the host's windows share: the window kit's class registration
// and dragging a window by its client area.
#pragma once

#include "compat/window/types.h"

// Registers a class bound to window_object::procedure with the kit's defaults
// (CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1 background); a
// class that exists already is kept.
void register_host_window_class(const char* name);

// Moves a window with the pointer: the cursor keeps the offset from the
// window's top-left corner it had when the button went down.
class window_drag {
public:
    // WM_LBUTTONDOWN at a client point.
    void begin(compat::win::hwnd window, compat::win::lparam client_point);
    // WM_MOUSEMOVE: moves the window while an offset other than (0, 0) is held.
    void move(compat::win::hwnd window, compat::win::lparam client_point);
    // WM_LBUTTONUP.
    void end();

private:
    compat::win::point offset_;
    compat::win::hwnd window_ = nullptr;
};
