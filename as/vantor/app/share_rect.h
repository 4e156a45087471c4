// The share rectangle of the meeting-room layout: x, y, width, height (16 bytes).
#pragma once

#include <cstdint>

struct share_rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
static_assert(sizeof(share_rect) == 16);
