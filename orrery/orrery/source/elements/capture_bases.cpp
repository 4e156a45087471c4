/*
 * Computes the aspect crop and writes crop and rotation onto frames as attributes, without
 * touching pixels. ApplyCrop reads the frame's rectangle, gets a crop through the cache in
 * GetCropRect, and ComputeAspectCrop does the arithmetic only when rectangle or mode has changed.
 */
#include "orrery/orrery/source/elements/capture_bases.h"

#include <algorithm>

#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {
namespace {

uint32_t Gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Least common multiple of v and 2: 3 gives 6, 4 stays 4.
uint32_t Lcm2(uint32_t v) { return 2 * v / Gcd(v, 2); }

bool Same(const OrreryRect& a, const OrreryRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

bool ComputeAspectCrop(uint32_t a, uint32_t b, const OrreryRect& rect, OrreryRect* crop) {
    if (a == 0 || b == 0 || crop == nullptr) return false;
    const uint32_t la = Lcm2(a);
    // Scales b along with a. For 3:4, la is 6, b2 is 8 and lb is 8, so the unit is 6 x 8.
    const uint32_t b2 = b * (la / a);
    if (b2 == 0) return false;
    const uint32_t lb = Lcm2(b2);
    const uint32_t unit_w = la * (lb / b2), unit_h = lb;
    if (unit_w == 0 || unit_h == 0) return false;  // aspects so large that the unit wraps
    const auto width = static_cast<uint32_t>(rect.width), height = static_cast<uint32_t>(rect.height);
    if (width < unit_w || height < unit_h) return false;
    // For 16:9 in 1366 x 768 at the origin, n is 42 and the crop 1344 x 756. The left margin of 11
    // becomes 10, the top one is 6.
    const uint32_t n = std::min(width / unit_w, height / unit_h);
    const uint32_t cw = n * unit_w, ch = n * unit_h;
    const uint32_t cx = (((width - cw) >> 1) + static_cast<uint32_t>(rect.x)) & ~1u;
    const uint32_t cy = (((height - ch) >> 1) + static_cast<uint32_t>(rect.y)) & ~1u;
    crop->Set(static_cast<int32_t>(cx), static_cast<int32_t>(cy), static_cast<int32_t>(cw),
              static_cast<int32_t>(ch));
    return true;
}

bool CVideoCapCropping::GetCropRect(const OrreryRect& rect, OrreryRect* crop) {
    // Failures are cached too; crop is then left unwritten.
    if (!dirty_ && Same(rect, cached_input_)) {
        if (last_result_) *crop = cached_crop_;
        return last_result_;
    }
    cached_input_ = rect;
    const uint32_t a = mode_ == 1 ? 4 : mode_ == 3 ? 3 : 16;
    const uint32_t b = mode_ == 1 ? 3 : mode_ == 3 ? 4 : 9;
    last_result_ = ComputeAspectCrop(a, b, rect, &cached_crop_);
    dirty_ = false;
    if (last_result_) *crop = cached_crop_;
    return last_result_;
}

void CVideoCapCropping::ApplyCrop(IContainer* frame) {
    // Needed because GetCropRect would treat an unknown mode as 16:9.
    if (mode_ < 1 || mode_ > 3) return;
    const OrreryRect rect = GetFrameRect(frame);
    OrreryRect crop;
    if (GetCropRect(rect, &crop)) SetFrameRect(frame, &crop);
}

void CVideoCapRotation::ApplyRotation(IContainer* frame) const { SetFrameRotation(frame, Degrees()); }

}  // namespace Orrery
