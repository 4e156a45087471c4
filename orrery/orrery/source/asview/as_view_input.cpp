/*
 * Stateless helpers that sort window messages by kind, pick the answer for a forwarded one, spot
 * touch-made mouse messages and scale a source rectangle to the sharer's screen.
 */
#include "orrery/orrery/source/asview/as_view_input.h"

#include "compat/window/messages.h"
#include "compat/window/touch.h"

namespace Orrery {

namespace win = compat::win;

ASViewInputKind ClassifyASViewInput(uint32_t message) {
    switch (message) {
    case win::WM_SETFOCUS:
    case win::WM_INPUTLANGCHANGE:
    case win::WM_KEYDOWN:
    case win::WM_KEYUP:
    case win::WM_CHAR:
    case win::WM_SYSKEYDOWN:
    case win::WM_SYSKEYUP: return ASViewInputKind::keyboard;
    case win::WM_SETCURSOR: return ASViewInputKind::set_cursor;
    default: break;
    }
    // The platform numbers its mouse messages consecutively, so one range test covers moves,
    // buttons and both wheels.
    if (message >= win::WM_MOUSEMOVE && message <= win::WM_MOUSEHWHEEL) return ASViewInputKind::mouse;
    return ASViewInputKind::none;
}

win::lresult ForwardedInputResult(uint32_t message) { return message == win::WM_INPUTLANGCHANGE ? 1 : 0; }

bool IsTouchMadeMouse(std::uintptr_t extra_info) {
    // Every signature bit must be set; the bits outside the signature vary and are ignored.
    return (extra_info & win::MI_WP_SIGNATURE) == win::MI_WP_SIGNATURE;
}

bool ComputeControllerMapping(const OrrerySize& frame, const OrrerySize& screen, const OrreryRect& src,
                              const OrreryRect& dst, OrreryRect* screen_rect) {
    if (frame.IsEmpty() || src.IsEmpty() || dst.IsEmpty() || screen_rect == nullptr) return false;
    *screen_rect = ScaleBySize(frame, screen, src);
    return true;
}

}  // namespace Orrery
