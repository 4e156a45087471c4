// The plain plane kernels kept beside frame blur's passes (positions 3 to 7
// of its family, frame_blur_kernels.h).
#include "vpp/frame_blur_forms.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp::kernels::frame_blur_forms {

namespace {

// Bytes of a plane of rows x (width >> 4) groups of 16.
int64_t grouped_bytes(int32_t width, int32_t rows) {
    // Counts bytes back to back without a stride: width 40 and 3 rows give 3 * 2 * 16 = 96, the
    // first 96 bytes of the plane.
    return width < 16 || rows <= 0 ? 0 : static_cast<int64_t>(rows) * (width >> 4) * 16;
}

// Both ends are included; values outside are left as they are by the blends.
bool in_midrange(uint8_t q) { return q >= 14 && q <= 241; }

// The 3x3 sum around (x, y) of a plane whose samples outside it are `at`'s.
template <class At>
uint32_t sum3x3(At at, int32_t x, int32_t y) {
    // Coordinates reach one step outside the plane, so `at` must cope with -1 and with width or
    // height.
    uint32_t s = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) s += at(x + dx, y + dy);
    return s;
}

}  // namespace

void level_stretch(uint8_t* plane, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    // Inputs up to 116 become 0 and those from 193 become 255; between them 150 gives (7950 -
    // 6144) >> 4 = 112.
    for (int64_t i = 0; i < n; ++i) plane[i] = static_cast<uint8_t>(std::clamp((53 * plane[i] - 6144) >> 4, 0, 255));
}

void midrange_split(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    // Takes about 0.3 q + 0.7 p, each product truncated on its own: p = q = 100 gives 30 + 69 =
    // 99.
    for (int64_t i = 0; i < n; ++i)
        if (in_midrange(q[i]))
            q[i] = static_cast<uint8_t>(std::min<uint32_t>(255, ((q[i] * 19661u) >> 16) + ((p[i] * 45875u) >> 16)));
}

void midrange_weighted(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    // The same 3:7 mix with a single truncation, so p = q = 100 gives 100.
    for (int64_t i = 0; i < n; ++i)
        if (in_midrange(q[i])) q[i] = static_cast<uint8_t>(((7u * p[i] + 3u * q[i]) * 6554u) >> 16);
}

void box_mean(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    // Nothing is clamped, so src needs a readable border of one sample on each side.
    const auto at = [&](int32_t x, int32_t y) -> uint32_t { return src[y * src_stride + x]; };
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t s = sum3x3(at, x, y);
            // Approximates s / 9 by 28.5 / 256; nine samples of 255 give 65407 >> 8 = 255.
            dst[y * dst_stride + x] = static_cast<uint8_t>((28 * s + (s >> 1)) >> 8);
        }
}

void box_mean_in_place(uint8_t* scratch, uint8_t* plane, int32_t width, int32_t height) {
    // std::clamp needs its upper bound not below the lower, which an empty plane would break.
    if (width <= 0 || height <= 0) return;
    const auto at = [&](int32_t x, int32_t y) -> uint32_t {
        return plane[static_cast<int64_t>(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
    };
    // Results go to scratch, of width * height bytes, because later sums still need the unchanged
    // neighbours. 7282 / 65536 stands for 1 / 9.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            scratch[static_cast<int64_t>(y) * width + x] = static_cast<uint8_t>((sum3x3(at, x, y) * 7282) >> 16);
    std::memcpy(plane, scratch, static_cast<size_t>(width) * height);
}

}  // namespace ns_vpp::kernels::frame_blur_forms
