// Where a video window goes: x, y, width, height in screen coordinates and the
// caller's 64-bit user value (24 bytes, as the window commands carry it).
#pragma once

#include <cstdint>

struct vn_video_window_placement {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t user_value = 0;
};
static_assert(sizeof(vn_video_window_placement) == 24);

// True when the far edges (x + width, y + height) fit 32 bits: only such a
// placement names a rectangle.
constexpr bool placement_fits(const vn_video_window_placement& p) {
    const int64_t right = int64_t{p.x} + p.width, bottom = int64_t{p.y} + p.height;
    return right >= INT32_MIN && right <= INT32_MAX && bottom >= INT32_MIN && bottom <= INT32_MAX;
}
