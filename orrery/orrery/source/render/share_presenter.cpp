/*
 * Places a shared frame in a window in two steps: it picks a presentation size, then centres it
 * or, if it is too large, fits the frame's aspect into the window. Frames within 1280 x 720 switch
 * between a full and a half size. That choice and the tick of the last switch persist between
 * calls under the presenter's lock, so a result depends on earlier calls as well as on the
 * arguments.
 */
#include "orrery/orrery/source/render/share_presenter.h"

#include <algorithm>

#include "compat/clock/clock.h"

namespace Orrery {

namespace {
constexpr int32_t kLimitW = 1280, kLimitH = 720;
constexpr float kWide = 1.7777778f;
}  // namespace

OrreryRect CVideoSharePresent::FitRect(int32_t frame_w, int32_t frame_h, int32_t window_w, int32_t window_h) {
    if (frame_w <= 0 || frame_h <= 0 || window_h <= 0) return {0, 0, window_w, window_h};
    const float aspect = static_cast<float>(frame_w) / static_cast<float>(frame_h);
    const float window_aspect = static_cast<float>(window_w) / static_cast<float>(window_h);
    if (aspect > window_aspect) {
        const int32_t h = static_cast<int32_t>(static_cast<float>(window_w) / aspect + 0.5f);
        return {0, (window_h - h) >> 1, window_w, h};
    }
    if (aspect < window_aspect) {
        const int32_t w = static_cast<int32_t>(static_cast<float>(window_h) * aspect + 0.5f);
        return {(window_w - w) >> 1, 0, w, window_h};
    }
    return {0, 0, window_w, window_h};
}

bool CVideoSharePresent::FullSize() {
    std::lock_guard<std::mutex> hold(lock_);
    return full_;
}

void CVideoSharePresent::ComputePresentRect(const int32_t frame[2], const int32_t window[2],
                                            const uint32_t reference[2], OrreryRect* dst) {
    const int32_t cw = frame[0], ch = frame[1], ww = window[0], wh = window[1];
    // A frame without size has no aspect to present.
    if (cw <= 0 || ch <= 0) {
        *dst = {0, 0, 0, 0};
        return;
    }
    int32_t pw = cw, ph = ch;
    if (cw <= kLimitW && ch <= kLimitH) {
        const float ratio = static_cast<float>(cw) / static_cast<float>(ch);
        // An exact 16:9 frame is not wide, so it is measured by its height.
        const bool wide = ratio > kWide;
        const int32_t limit = wide ? static_cast<int32_t>(std::min<uint32_t>(reference[0], kLimitW))
                                   : static_cast<int32_t>(std::min<uint32_t>(reference[1], kLimitH));
        const int32_t measure = wide ? cw : ch;
        int32_t shown;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const uint32_t now = compat::tick_count();
            // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
            const uint32_t since = now - last_switch_;
            if (full_) {
                // With limit 1280, full drops to half below 480 at once, or below 640 after 10
                // seconds; half returns to full from 853 after 5 seconds, or from 640 after 10.
                if (measure < (3 * limit) >> 3 || (measure < limit >> 1 && since > 10000)) {
                    full_ = false;
                    last_switch_ = now;
                }
            } else if ((measure >= 2 * limit / 3 && since > 5000) || (measure >= limit >> 1 && since > 10000)) {
                full_ = true;
                last_switch_ = now;
            }
            shown = full_ ? limit : limit >> 1;
        }
        if (wide) {
            pw = shown;
            ph = static_cast<int32_t>(static_cast<float>(shown) / ratio);
        } else {
            ph = shown;
            pw = static_cast<int32_t>(static_cast<float>(shown) * ratio);
        }
    }
    if (pw > ww || ph > wh) {
        *dst = FitRect(cw, ch, ww, wh);
        return;
    }
    *dst = {static_cast<int32_t>(static_cast<uint32_t>(ww - pw) >> 1),
            static_cast<int32_t>(static_cast<uint32_t>(wh - ph) >> 1), pw, ph};
}

}  // namespace Orrery
