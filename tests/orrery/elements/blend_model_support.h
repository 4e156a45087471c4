// A numpy model of the video-processing library's alpha blend of four-plane
// pictures (alpha, luma, U, V) onto an I420 frame at their own size, the
// oracle of the elements that lay pictures over video.
#pragma once

#include <cstdint>
#include <vector>

namespace element_test {

// A picture (alpha, luma, U, V planes of w x h) placed with its top-left at (x, y).
struct Placed {
    int x, y, w, h;
    const std::vector<uint8_t>* picture;
};

// The W x H I420 `frame` with `pictures` blended in order.
std::vector<uint8_t> Model(int W, int H, const std::vector<uint8_t>& frame, const std::vector<Placed>& pictures);

}  // namespace element_test
