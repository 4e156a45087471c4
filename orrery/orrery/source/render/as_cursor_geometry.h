// Geometry of an application-share cursor on the shared screen's frame: where
// the cursor image lands, and how far the viewport of a scaled-up picture
// scrolls so that the cursor stays inside the window's inner 70 %.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

struct AsCursorPlacement {
    OrreryPoint position;      // in the sharer's screen coordinates
    OrreryPoint hot_spot;      // in image pixels
    int32_t image_size[2];     // width, height
    int32_t display_size[2];   // the size at which the cursor is drawn
    uint32_t reference[2];     // the sharer's screen size
    int32_t frame_size[2];     // the screen frame rectangle's size
};

// The cursor rectangle in the frame's pixels; false (no cursor) when the
// reference size or the image size is 0, which gives no scale to place it by.
bool PlaceAsCursor(const AsCursorPlacement& in, OrreryRect* out);

struct AsFollowView {
    int32_t window_size[2];
    float scale;
    OrreryPoint viewport;
    OrreryPoint position;  // the cursor, in the sharer's screen coordinates
    uint32_t reference[2];
    int32_t frame_size[2];
};

// The viewport origin that keeps the cursor inside the window's 15 % margins
// and the window inside the scaled picture. False when the inputs give no
// picture (a zero size) or the viewport need not move.
bool FollowAsCursor(const AsFollowView& in, OrreryPoint* viewport);

}  // namespace Orrery
