// The remote-control, input, system-cursor and touch state of the
// application-sharing view (one member of CASView, used under the view lock).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/asview/as_view_cursor_icon.h"
#include "orrery/orrery/source/asview/as_view_interfaces.h"
#include "orrery/orrery/source/asview/as_view_touch.h"
#include "orrery/orrery/source/asview/kqr_share.h"

namespace Orrery {

struct CASViewRemoteState {
    kqr_remote_control* controller = nullptr;  // owned; null while remote control is off
    int32_t control_mode = 0;                  // 0 view only, 1 interactive, 2 remote control
    int32_t option = 0;                        // passed to the controller's start
    int32_t flag = 0;                          // the remote-control flag, 0 or 1
    int32_t system_cursor = 0;                 // 1 while the remote cursor is the system cursor
    CASViewCursorIcon icon;                    // the system cursor, built for one shape id
    bool touch_enabled = false;
    bool touch_pass_through = false;
    CASViewGesture gesture;
};

}  // namespace Orrery
