/*
 * Measures how saturated a colour is against a lightness pivot that varies with its hue, and
 * classes a region's shape from its block count and bounding box.
 */
#include "vpp/bgx/bgx_region.h"

#include <algorithm>

namespace ns_vpp::bgx {

namespace {

constexpr int16_t kPivot[61] = {170, 169, 167, 166, 165, 163, 162, 161, 159, 158, 157, 155, 154, 152, 151, 149,
                                148, 147, 145, 144, 142, 141, 139, 138, 136, 135, 133, 132, 130, 129, 128, 126,
                                125, 123, 122, 120, 119, 117, 116, 114, 113, 111, 110, 108, 107, 106, 104, 103,
                                101, 100, 98,  97,  96,  94,  93,  92,  90,  89,  88,  86,  85};

}  // namespace

int32_t HuePivot(int32_t hue) {
    // The table holds one 60-degree ramp, repeated every 120 degrees and mirrored between: hue 100
    // reads entry 20, which is 142.
    const int32_t x = std::clamp(hue, 0, 359) % 120;
    return kPivot[x <= 60 ? x : 120 - x];
}

int32_t Saturation(const uint8_t rgb[3], int32_t hue) {
    if (hue >= 360) return 0;
    const int32_t sum = rgb[0] + rgb[1] + rgb[2];
    const int32_t mn = std::min({rgb[0], rgb[1], rgb[2]}), mx = std::max({rgb[0], rgb[1], rgb[2]});
    // Below the pivot the lowest channel decides, above it the highest: (200, 100, 100) at hue 0
    // gives (100 * 1000 + 200) / 400 = 250.
    if (sum < 3 * HuePivot(hue)) return sum == 0 ? 0 : ((sum - 3 * mn) * 1000 + sum / 2) / sum;
    if (sum >= 765) return 0;
    return ((3 * mx - sum) * 1000 + (765 - sum) / 2) / (765 - sum);
}

int32_t IsThin(uint32_t cells, int32_t w, int32_t h) {
    const int64_t n = cells;
    return (n < 4 || h == 1 || n == h || (h == 2 && 3 * w > 2 * n) || (w == 2 && 3 * h > 2 * n) ||
            (n > 4 && w + h >= n))
               ? 1
               : 0;
}

}  // namespace ns_vpp::bgx
