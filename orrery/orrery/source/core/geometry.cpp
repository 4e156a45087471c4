/*
 * Does the integer arithmetic for placing, clipping, scaling and rotating rectangles. Scaling runs
 * in single-precision floats and returns to integers through the rounding helpers, while Intersect
 * and the span comparisons add start and length in 64 bits so the sum cannot overflow. Fit and
 * fill share PlaceAspect, the two size-scaling functions share ScaleRect, and IntersectAndMap
 * chains Intersect and MapBetween. No state is kept.
 */
#include "orrery/orrery/source/core/geometry.h"

#include <algorithm>
#include <cmath>

namespace Orrery {

// 2.5 gives 3, but -2.7 becomes -2.2 and then -2, since the cast drops the fraction. The sum must
// fit in int32_t, because converting a float outside that range is undefined.
int32_t RoundHalfUp(float value) { return static_cast<int32_t>(value + 0.5f); }

namespace {

uint32_t RoundHalfUpUnsigned(float value) { return static_cast<uint32_t>(value + 0.5f); }

// Half the signed difference, toward zero.
int32_t HalfOf(int64_t difference) { return static_cast<int32_t>(difference / 2); }

// Moves a span [start, start + length) to lie inside [outer_start, outer_start
// + outer_length): pulled back or pushed in when shorter, centred when not.
int32_t PlaceSpan(int32_t outer_start, int32_t outer_length, int32_t start, int32_t length) {
    if (length < outer_length) {
        // Start 90 with length 20 in an outer span of 0 to 100 is pulled back to 80. The span is
        // the shorter one here, so this step cannot carry it past the near end.
        if (int64_t{start} + length > int64_t{outer_start} + outer_length) start = outer_start + outer_length - length;
        if (start < outer_start) start = outer_start;
        return start;
    }
    // The difference is negative for a longer span: length 150 over 0 to 100 starts at -25 and
    // ends at 125.
    return outer_start + HalfOf(int64_t{outer_length} - length);
}

template <class Value>
OrreryRect PlaceAspect(Value sw, Value sh, const OrreryRect& rect, bool fill) {
    const float s = static_cast<float>(sw) / static_cast<float>(sh);
    const float t = static_cast<float>(rect.width) / static_cast<float>(rect.height);
    // Nearly equal ratios return the rectangle untouched, which avoids slivers a pixel or so wide:
    // a 1366x768 source (1.7786) in 1920x1080 (1.7778) fills it exactly.
    if (std::fabs(static_cast<double>(s) - static_cast<double>(t)) < 0.01) return rect;
    OrreryRect out = rect;
    // Fitting keeps the width when the source is relatively wider; filling inverts the choice. For
    // a 1920x1080 source and an 800x800 rectangle at the origin, fitting gives 800x450 at y 175,
    // and filling gives 1422x800 at x -311.
    const bool keep_width = (s > t) != fill;
    if (keep_width) {
        out.height = RoundHalfUp(static_cast<float>(rect.width) / s);
        out.y = rect.y + HalfOf(int64_t{rect.height} - out.height);
    } else {
        out.width = RoundHalfUp(static_cast<float>(rect.height) * s);
        out.x = rect.x + HalfOf(int64_t{rect.width} - out.width);
    }
    return out;
}

template <class Value>
OrreryRect ScaleRect(Value fw, Value fh, Value tw, Value th, const OrreryRect& in) {
    const float sx = static_cast<float>(tw) / static_cast<float>(fw);
    const float sy = static_cast<float>(th) / static_cast<float>(fh);
    // Position and size are rounded separately, so the far edge may differ from the scaled far
    // edge: x 1 and width 1 at factor 0.5 give x 1 and width 1, ending at 2 rather than 1. The
    // from sides must not be zero.
    return OrreryRect{RoundHalfUp(static_cast<float>(in.x) * sx), RoundHalfUp(static_cast<float>(in.y) * sy),
                      RoundHalfUp(static_cast<float>(in.width) * sx), RoundHalfUp(static_cast<float>(in.height) * sy)};
}

}  // namespace

void OrreryPoint::Scale(float fx, float fy) {
    x = RoundHalfUp(static_cast<float>(x) * fx);
    y = RoundHalfUp(static_cast<float>(y) * fy);
}

void OrrerySize::Scale(float fx, float fy) {
    width = RoundHalfUp(static_cast<float>(width) * fx);
    height = RoundHalfUp(static_cast<float>(height) * fy);
}

void OrrerySize::ScaleUnsigned(float fx, float fy) {
    width = static_cast<int32_t>(RoundHalfUpUnsigned(static_cast<float>(static_cast<uint32_t>(width)) * fx));
    height = static_cast<int32_t>(RoundHalfUpUnsigned(static_cast<float>(static_cast<uint32_t>(height)) * fy));
}

void OrreryRect::Inflate(int32_t dx, int32_t dy) {
    // Moving the origin by the margin and growing the size by twice as much keeps the centre
    // fixed. Negative margins shrink without a floor: width 10 with dx -6 becomes -2.
    x -= dx;
    y -= dy;
    width += 2 * dx;
    height += 2 * dy;
}

void OrreryRect::Scale(float fx, float fy) {
    x = RoundHalfUp(static_cast<float>(x) * fx);
    width = RoundHalfUp(static_cast<float>(width) * fx);
    y = RoundHalfUp(static_cast<float>(y) * fy);
    height = RoundHalfUp(static_cast<float>(height) * fy);
}

void OrreryRect::Transpose() {
    std::swap(x, y);
    std::swap(width, height);
}

bool OrreryRect::Contains(const OrreryPoint& p) const {
    return x < p.x && int64_t{p.x} < int64_t{x} + width && y < p.y && int64_t{p.y} < int64_t{y} + height;
}

OrreryPoint OrreryRect::ClampPoint(const OrreryPoint& p) const {
    OrreryPoint out = p;
    if (out.x < x) out.x = x;
    // The far edge itself is allowed, so a clamped point can still fail Contains: x 15 against 0
    // to 10 becomes 10.
    if (out.x > x + width) out.x = x + width;
    if (out.y < y) out.y = y;
    if (out.y > y + height) out.y = y + height;
    return out;
}

OrreryRect OrreryRect::MoveToContainPoint(const OrreryPoint& p) const {
    OrreryRect out = *this;
    // A point exactly on the far edge counts as contained and causes no move; x 15 against 0 to 10
    // shifts the rectangle to 5.
    if (p.x > x + width) out.x = p.x - width;
    else if (p.x < x) out.x = p.x;
    if (p.y > y + height) out.y = p.y - height;
    else if (p.y < y) out.y = p.y;
    return out;
}

OrreryRect OrreryRect::ClampInto(const OrreryRect& inner) const {
    OrreryRect out = inner;
    out.x = PlaceSpan(x, width, inner.x, inner.width);
    out.y = PlaceSpan(y, height, inner.y, inner.height);
    return out;
}

OrreryRect OrreryRect::CoverRect(const OrreryRect& target) const {
    // The roles swap: this rectangle is placed over the target.
    OrreryRect out = *this;
    // Moves this rectangle just far enough to reach a narrower target: 0 to 100 must slide to 20
    // to cover 90 to 120. A wider target cannot be covered, so the rectangle is centred on it
    // instead.
    if (target.width < width) {
        if (int64_t{target.x} + target.width > int64_t{x} + width) out.x = target.x + target.width - width;
        if (target.x < out.x) out.x = target.x;
    } else {
        out.x = target.x + HalfOf(int64_t{target.width} - width);
    }
    if (target.height < height) {
        if (int64_t{target.y} + target.height > int64_t{y} + height) out.y = target.y + target.height - height;
        if (target.y < out.y) out.y = target.y;
    } else {
        out.y = target.y + HalfOf(int64_t{target.height} - height);
    }
    return out;
}

bool Intersect(const OrreryRect& a, const OrreryRect& b, OrreryRect* out) {
    const int64_t left = std::max<int64_t>(a.x, b.x);
    const int64_t top = std::max<int64_t>(a.y, b.y);
    const int64_t right = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    // Spans 0 to 10 and 10 to 20 give left 10 and right 10, hence no overlap. Past this test the
    // result is no larger than either input, so it fits back into int32_t.
    if (left >= right || top >= bottom) return false;
    out->Set(static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
             static_cast<int32_t>(bottom - top));
    return true;
}

OrreryRect MapBetween(const OrreryRect& from, const OrreryRect& to, const OrreryRect& in) {
    const float sx = static_cast<float>(to.width) / static_cast<float>(from.width);
    const float sy = static_cast<float>(to.height) / static_cast<float>(from.height);
    return OrreryRect{RoundHalfUp(static_cast<float>(in.x - from.x) * sx) + to.x,
                      RoundHalfUp(static_cast<float>(in.y - from.y) * sy) + to.y,
                      RoundHalfUp(static_cast<float>(in.width) * sx), RoundHalfUp(static_cast<float>(in.height) * sy)};
}

bool IntersectAndMap(OrreryRect* src, const OrreryRect& clip, OrreryRect* dst) {
    OrreryRect clipped;
    // The clipped part is held in a local because the mapping needs the whole old source
    // rectangle; storing it into *src first would give a wrong scale and origin.
    if (!Intersect(*src, clip, &clipped)) return false;
    *dst = MapBetween(*src, *dst, clipped);
    *src = clipped;
    return true;
}

OrreryRect ScaleBySize(const OrrerySize& from, const OrrerySize& to, const OrreryRect& in) {
    return ScaleRect<int32_t>(from.width, from.height, to.width, to.height, in);
}

OrreryRect ScaleBySizeUnsigned(const OrrerySize& from, const OrrerySize& to, const OrreryRect& in) {
    return ScaleRect<uint32_t>(static_cast<uint32_t>(from.width), static_cast<uint32_t>(from.height),
                               static_cast<uint32_t>(to.width), static_cast<uint32_t>(to.height), in);
}

void Rotate(int32_t degrees, int32_t* width, int32_t* height, OrreryRect* rect) {
    const int32_t W = *width, H = *height;
    const OrreryRect r = *rect;
    switch (degrees) {
        // A clockwise quarter turn, where the old distance from the bottom becomes the new x. In a
        // 100x50 picture, {10, 5, 20, 15} becomes {30, 10, 15, 20} and the picture becomes 50x100.
        case 90:
            *rect = OrreryRect{H - r.y - r.height, r.x, r.height, r.width};
            std::swap(*width, *height);
            break;
        case 180:
            *rect = OrreryRect{W - r.x - r.width, H - r.y - r.height, r.width, r.height};
            break;
        // The inverse of the 90 case: in the 50x100 picture, {30, 10, 15, 20} returns to {10, 5,
        // 20, 15}.
        case 270:
            *rect = OrreryRect{r.y, W - r.x - r.width, r.height, r.width};
            std::swap(*width, *height);
            break;
        default:
            break;
    }
}

OrreryRect Rotate(int32_t degrees, int32_t width, int32_t height, const OrreryRect& rect) {
    OrreryRect out = rect;
    Rotate(degrees, &width, &height, &out);
    return out;
}

OrreryRect FitAspect(const OrrerySize& source, const OrreryRect& rect) {
    return PlaceAspect<int32_t>(source.width, source.height, rect, false);
}
OrreryRect FitAspectUnsigned(const OrrerySize& source, const OrreryRect& rect) {
    return PlaceAspect<uint32_t>(static_cast<uint32_t>(source.width), static_cast<uint32_t>(source.height), rect,
                                 false);
}
OrreryRect FillAspect(const OrrerySize& source, const OrreryRect& rect) {
    return PlaceAspect<int32_t>(source.width, source.height, rect, true);
}
OrreryRect FillAspectUnsigned(const OrrerySize& source, const OrreryRect& rect) {
    return PlaceAspect<uint32_t>(static_cast<uint32_t>(source.width), static_cast<uint32_t>(source.height), rect,
                                 true);
}

}  // namespace Orrery
