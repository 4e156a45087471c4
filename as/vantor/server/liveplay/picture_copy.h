// A decoded 4:2:0 picture into the graph's I420 layout: planes of padded
// width and height (even, then rounded up to 16), chroma of half those.
#pragma once

#include <cstdint>

namespace ns_liveplay {

struct padded_size {
    uint32_t width = 0;   // multiple of 16
    uint32_t height = 0;  // multiple of 16
    uint64_t bytes = 0;   // width * height * 3 / 2
};

padded_size i420_padded_size(int32_t width, int32_t height);

// Copies the w x h picture (chroma ceil(w/2) x ceil(h/2)) into `dst` laid out
// for `size`; an odd last column or row is repeated into the even size.
void copy_i420_padded(const uint8_t* const planes[3], const int32_t strides[3], int32_t width, int32_t height,
                      const padded_size& size, uint8_t* dst);

}  // namespace ns_liveplay
