// How the application-sharing view routes window input in remote control:
// which messages it takes and for which forwarder, what the window procedure
// answers for a forwarded message, which mouse messages the platform made
// from touch, and the coordinate mapping handed to the remote controller.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

enum class ASViewInputKind {
    none,        // not the view's: the default handling
    keyboard,    // WM_SETFOCUS, WM_INPUTLANGCHANGE, WM_KEYDOWN/UP, WM_CHAR, WM_SYSKEYDOWN/UP
    mouse,       // WM_MOUSEMOVE to WM_MOUSEHWHEEL
    set_cursor,  // WM_SETCURSOR
};

ASViewInputKind ClassifyASViewInput(uint32_t message);

// What the window procedure answers for a forwarded message: 1 for
// WM_INPUTLANGCHANGE, 0 for every other.
compat::win::lresult ForwardedInputResult(uint32_t message);

// A mouse message that the platform made from touch or pen input (its
// message record's extra information carries the signature).
bool IsTouchMadeMouse(std::uintptr_t extra_info);

// The sharer's screen rectangle that the controller maps the window
// rectangle `dst` onto: the layout's source rectangle `src` (frame pixels)
// scaled from the frame-rectangle size to the sharer's screen size. False
// when the frame size, `src` or `dst` has a zero width or height.
bool ComputeControllerMapping(const OrrerySize& frame, const OrrerySize& screen, const OrreryRect& src,
                              const OrreryRect& dst, OrreryRect* screen_rect);

}  // namespace Orrery
