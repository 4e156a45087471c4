/*
 * Computes even-aligned pixel rectangles from fractions of an output size and tests rectangles for
 * evenness, without keeping state.
 */
#include "orrery/orrery/source/bgfx/bg_mixer_geometry.h"

#include <cmath>

namespace Orrery {

namespace {

// Truncated toward zero, held inside the 32-bit range, bit 0 cleared.
int32_t EvenTruncated(float value) {
    const double v = static_cast<double>(value);
    int32_t whole = 0;
    // Converting an out-of-range value to int32_t is undefined, so the limits are tested first, in
    // double, which holds both exactly.
    if (v >= 2147483647.0) {
        whole = INT32_MAX;
    } else if (v <= -2147483648.0) {
        whole = INT32_MIN;
    } else {
        whole = static_cast<int32_t>(v);
    }
    // Clearing bit 0 moves odd negatives down: -3.5 truncates to -3 and ends as -4.
    return static_cast<int32_t>(static_cast<uint32_t>(whole) & ~1u);
}

}  // namespace

bool IsFinitePlacement(const RelativePlacement& p) {
    return std::isfinite(p.left) && std::isfinite(p.top) && std::isfinite(p.right) && std::isfinite(p.bottom);
}

OrreryRect TargetFromRelative(uint32_t W, uint32_t H, const RelativePlacement& p) {
    // A NaN would fail both range tests in EvenTruncated and reach the cast.
    if (W == 0 || H == 0 || !IsFinitePlacement(p)) return OrreryRect{};
    const float w = static_cast<float>(W), h = static_cast<float>(H);
    return OrreryRect{EvenTruncated(w * p.left), EvenTruncated(h * p.top), EvenTruncated((p.right - p.left) * w),
                      EvenTruncated((p.bottom - p.top) * h)};
}

bool IsEvenRect(const OrreryRect& r) { return ((r.x | r.y | r.width | r.height) & 1) == 0; }

}  // namespace Orrery
