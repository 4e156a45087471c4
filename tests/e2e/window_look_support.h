// What a display shows of a picture: every viewable window is read back
// (XGetImage), the part where a picture of the clip's shape would be drawn
// centred is scaled down and compared with every picture of the clip.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace e2e {

struct window_look {
    int picture = -1;     // the clip's picture the best window shows most closely (-1: none)
    double psnr = 0;      // how closely, in dB
    Window window = 0;
    int width = 0, height = 0;
};

// `thumbs`: every picture of the clip as RGB at `thumb_width` x `thumb_height`.
window_look look_at_windows(Display* display, const std::vector<std::vector<uint8_t>>& thumbs, int thumb_width,
                            int thumb_height);

// The whole window as RGB (3 bytes a pixel, rows top down) and its size;
// empty when it cannot be read.
std::vector<uint8_t> window_rgb(Display* display, Window window, int& width, int& height);

}  // namespace e2e
