// Border replication of background extraction's planes: the n samples left
// and right of every row repeat its first and last sample, then the n rows
// above and below repeat the first and last row across the padded width.
// ReplicateBorder4 pads four planes of one geometry, ReplicateBorder1 one
// plane by 1, ReplicateMaskBorder the full-resolution mask by 4 around the
// picture's own size.
#pragma once

#include <cstdint>
#include <cstring>

namespace ns_vpp::bgx {

inline void ReplicateBorder(uint8_t* origin, int64_t stride, int32_t w, int32_t h, int32_t n) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = origin + y * stride;
        std::memset(row - n, row[0], static_cast<size_t>(n));
        std::memset(row + w, row[w - 1], static_cast<size_t>(n));
    }
    for (int32_t i = 1; i <= n; ++i) {
        std::memcpy(origin - i * stride - n, origin - n, static_cast<size_t>(w + 2 * n));
        std::memcpy(origin + (h - 1 + i) * stride - n, origin + (h - 1) * stride - n, static_cast<size_t>(w + 2 * n));
    }
}

inline void ReplicateBorder4(uint8_t* const origins[4], int64_t stride, int32_t w, int32_t h, int32_t n) {
    for (int k = 0; k < 4; ++k) ReplicateBorder(origins[k], stride, w, h, n);
}

inline void ReplicateBorder1(uint8_t* origin, int64_t stride, int32_t w, int32_t h) {
    ReplicateBorder(origin, stride, w, h, 1);
}

inline void ReplicateMaskBorder(uint8_t* origin, int64_t stride, int32_t a, int32_t b) {
    ReplicateBorder(origin, stride, a, b, 4);
}

}  // namespace ns_vpp::bgx
