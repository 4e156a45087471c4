// Touch gestures of the application-sharing view in remote control, turned
// into the mouse messages the view then forwards: a tap is a left click, a
// second tap soon after and near the first a double click at the first, a
// long press a right click, one finger moving a mouse move, two fingers
// moving vertically a wheel turn; three or more fingers make nothing.
//
// Used on the view's window thread under the view lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "compat/window/touch.h"
#include "compat/window/types.h"

namespace Orrery {

struct ASViewPostedInput {
    uint32_t message = 0;
    compat::win::wparam wp = 0;
    compat::win::lparam lp = 0;  // x in the low, y in the high 16 bits
    friend bool operator==(const ASViewPostedInput&, const ASViewPostedInput&) = default;
};

class CASViewGesture {
public:
    static constexpr int32_t kTapDistance = 5;        // pixels per axis a tap may move
    static constexpr uint32_t kTapTime = 500;         // ms: a tap is shorter, a long press not
    static constexpr uint32_t kDoubleTapTime = 500;   // ms between two taps of a double tap
    static constexpr int32_t kDoubleTapDistance = 20; // pixels per axis between them
    static constexpr float kMoveStep = 2.0f;          // pixels of movement that count

    // Forgets everything, the last tap included.
    void Clear() { *this = CASViewGesture(); }

    // The `count` records of one WM_TOUCH. `to_client` converts a screen
    // point to the window's client area (false stops the interpretation).
    // The messages to post to the window are appended to `posts`.
    void Interpret(const compat::win::touch_input* inputs, uint32_t count,
                   const std::function<bool(compat::win::point&)>& to_client, std::vector<ASViewPostedInput>* posts);

private:
    compat::win::point down_;
    uint32_t down_time_ = 0;
    compat::win::point last_tap_;
    uint32_t last_tap_time_ = 0;  // 0: none
    compat::win::point previous_;  // x 0: none
    float move_x_ = 0, move_y_ = 0;        // the last movement
    float largest_x_ = 0, largest_y_ = 0;  // the largest distance from the down point
};

}  // namespace Orrery
