// The share presenter: where a shared screen's frame is drawn in a window.
// A frame larger than 1280 x 720 is presented at its own size; a smaller one
// (a sharer sending at reduced resolution) at the sharer's screen size
// limited to 1280 x 720, or at half of that, switching between the two with
// hysteresis on the process clock. A presentation that does not fit the
// window is fitted into it keeping the frame's aspect.
//
// Threads: any. The full/half state and its last switch time are guarded by
// the presenter's own lock, since a snapshot may ask while the render thread
// draws.
#pragma once

#include <cstdint>
#include <mutex>

#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

class CVideoSharePresent {
public:
    // frame: the frame's width and height; window: the window's; reference:
    // the sharer's screen size (0, 0 when unknown). Writes all four fields of
    // `dst`, relative to the window's origin.
    void ComputePresentRect(const int32_t frame[2], const int32_t window[2], const uint32_t reference[2],
                            OrreryRect* dst);
    // The frame's aspect fitted into the window, centred.
    static OrreryRect FitRect(int32_t frame_w, int32_t frame_h, int32_t window_w, int32_t window_h);

    bool FullSize();

private:
    std::mutex lock_;
    bool full_ = true;
    uint32_t last_switch_ = 0;
};

}  // namespace Orrery
