/*
 * Turns touch records into mouse messages for the caller to post. A touch down starts a gesture,
 * moves track the last step and the largest distance from the start, and the lift decides between
 * click, double click and right click. One finger clicks or moves the pointer, two turn the wheel,
 * and other counts only update the state. That state lives between calls, so records must arrive
 * in order.
 */
#include "orrery/orrery/source/asview/as_view_touch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "compat/window/messages.h"

namespace Orrery {

namespace win = compat::win;

void CASViewGesture::Interpret(const win::touch_input* inputs, uint32_t count,
                               const std::function<bool(win::point&)>& to_client,
                               std::vector<ASViewPostedInput>* posts) {
    if (inputs == nullptr || posts == nullptr) return;
    const auto post = [posts](uint32_t message, win::wparam wp, win::point at) {
        posts->push_back({message, wp, win::make_lparam(at.x, at.y)});
    };
    for (uint32_t i = 0; i < count; ++i) {
        const win::touch_input& in = inputs[i];
        if (!(in.flags & win::TOUCHEVENTF_PRIMARY)) continue;
        // Touch positions are in hundredths of a pixel: 12345 becomes 123.
        const win::point screen{in.x / 100, in.y / 100};
        win::point p = screen;
        if (!to_client(p)) break;
        const uint32_t t = in.time;
        if (in.flags & win::TOUCHEVENTF_DOWN) {
            down_ = p;
            down_time_ = t;
            previous_ = {};
            move_x_ = move_y_ = 0;
            largest_x_ = largest_y_ = 0;
        }
        const bool move = (in.flags & win::TOUCHEVENTF_MOVE) != 0;
        if (move) {
            // A down zeroes previous_, so the first move only records its point and the step stays
            // 0.
            if (previous_.x != 0) {
                move_x_ = static_cast<float>(p.x - previous_.x);
                move_y_ = static_cast<float>(p.y - previous_.y);
                largest_x_ = std::max(largest_x_, static_cast<float>(std::abs(p.x - down_.x)));
                largest_y_ = std::max(largest_y_, static_cast<float>(std::abs(p.y - down_.y)));
            }
            previous_ = p;
        }
        if (count == 1) {
            if (in.flags & win::TOUCHEVENTF_UP) {
                const bool still = largest_x_ < kTapDistance && largest_y_ < kTapDistance;
                // Unsigned subtraction stays right when the tick count wraps.
                const uint32_t held = t - down_time_;
                if (still && held < kTapTime) {
                    const bool second = last_tap_time_ != 0 && t - last_tap_time_ < kDoubleTapTime &&
                                        std::abs(p.x - last_tap_.x) < kDoubleTapDistance &&
                                        std::abs(p.y - last_tap_.y) < kDoubleTapDistance;
                    if (second) {
                        // The first tap already sent its own down and up, so the second adds the
                        // double click, placed at the first tap's point.
                        post(win::WM_LBUTTONDBLCLK, 0, last_tap_);
                        post(win::WM_LBUTTONUP, win::MK_LBUTTON, last_tap_);
                    } else {
                        post(win::WM_LBUTTONDOWN, win::MK_LBUTTON, p);
                        post(win::WM_LBUTTONUP, win::MK_LBUTTON, p);
                    }
                } else if (still) {
                    post(win::WM_RBUTTONDOWN, win::MK_RBUTTON, p);
                    post(win::WM_RBUTTONUP, win::MK_RBUTTON, p);
                }
                last_tap_ = p;
                last_tap_time_ = t;
            } else if (move && (std::fabs(move_x_) >= kMoveStep || std::fabs(move_y_) >= kMoveStep)) {
                post(win::WM_MOUSEMOVE, 0, p);
            }
        } else if (count == 2) {
            if (move && std::fabs(move_y_) >= kMoveStep) {
                // One wheel notch per move record, whatever its length: a step of +30 or +60 down
                // the screen both give 120, if they reach kMoveStep.
                const int32_t delta = move_y_ > 0 ? 120 : -120;
                // The wheel delta in the high word, as the platform packs it.
                post(win::WM_MOUSEWHEEL, static_cast<win::wparam>(static_cast<uint32_t>(delta) << 16), screen);
            }
        }
    }
}

}  // namespace Orrery
