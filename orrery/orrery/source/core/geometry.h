// Integer geometry of the media graph: rectangles, points and sizes with
// clipping, mapping, rotation and aspect placement. Rounding adds 0.5 and
// truncates toward zero, in single precision.
#pragma once

#include <cstdint>

namespace Orrery {

struct OrreryPoint {
    int32_t x = 0;
    int32_t y = 0;

    void Set(int32_t a, int32_t b) { x = a, y = b; }
    void Zero() { x = y = 0; }
    bool IsEmpty() const { return x == 0 || y == 0; }
    bool Equals(const OrreryPoint& o) const { return x == o.x && y == o.y; }
    void Offset(int32_t dx, int32_t dy) { x += dx, y += dy; }
    void Scale(float fx, float fy);
};

struct OrrerySize {
    int32_t width = 0;
    int32_t height = 0;

    void Set(int32_t w, int32_t h) { width = w, height = h; }
    void Zero() { width = height = 0; }
    bool IsEmpty() const { return width == 0 || height == 0; }
    bool Equals(const OrrerySize& o) const { return width == o.width && height == o.height; }
    // Scales the fields read as signed values.
    void Scale(float fx, float fy);
    // Scales the fields read as unsigned values.
    void ScaleUnsigned(float fx, float fy);
};

struct OrreryRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    void Set(int32_t ax, int32_t ay, int32_t w, int32_t h) { x = ax, y = ay, width = w, height = h; }
    void SetFromSize(int32_t w, int32_t h) { Set(0, 0, w, h); }
    bool Equals(const OrreryRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool IsEmpty() const { return width == 0 || height == 0; }
    void Inflate(int32_t dx, int32_t dy);
    void Scale(float fx, float fy);
    void Transpose();
    // Strictly inside on all four sides.
    bool Contains(const OrreryPoint& p) const;
    OrreryPoint ClampPoint(const OrreryPoint& p) const;
    // This rectangle moved the least so that the point lies inside.
    OrreryRect MoveToContainPoint(const OrreryPoint& p) const;
    // `inner` moved to lie inside this rectangle (centred when not narrower).
    OrreryRect ClampInto(const OrreryRect& inner) const;
    // This rectangle moved so that it covers `target`.
    OrreryRect CoverRect(const OrreryRect& target) const;
};
static_assert(sizeof(OrreryRect) == 16);

// Rounds the way the graph rounds: + 0.5, then toward zero.
int32_t RoundHalfUp(float value);

// Touching edges do not intersect; `out` is untouched when empty.
bool Intersect(const OrreryRect& a, const OrreryRect& b, OrreryRect* out);
OrreryRect MapBetween(const OrreryRect& from, const OrreryRect& to, const OrreryRect& in);
// Clips src to clip, maps the clipped part from src into dst, and leaves the
// clipped rectangle in src. False (nothing changed) on an empty clip.
bool IntersectAndMap(OrreryRect* src, const OrreryRect& clip, OrreryRect* dst);
OrreryRect ScaleBySize(const OrrerySize& from, const OrrerySize& to, const OrreryRect& in);
OrreryRect ScaleBySizeUnsigned(const OrrerySize& from, const OrrerySize& to, const OrreryRect& in);

// Rotates `rect` inside a width x height picture by 90, 180 or 270 degrees
// (the picture's sides swap for 90 and 270); other angles change nothing.
void Rotate(int32_t degrees, int32_t* width, int32_t* height, OrreryRect* rect);
OrreryRect Rotate(int32_t degrees, int32_t width, int32_t height, const OrreryRect& rect);

// Letterbox: the largest rectangle of the source's aspect inside `rect`.
OrreryRect FitAspect(const OrrerySize& source, const OrreryRect& rect);
OrreryRect FitAspectUnsigned(const OrrerySize& source, const OrreryRect& rect);
// Crop: the smallest rectangle of the source's aspect that covers `rect`.
OrreryRect FillAspect(const OrrerySize& source, const OrreryRect& rect);
OrreryRect FillAspectUnsigned(const OrrerySize& source, const OrreryRect& rect);

}  // namespace Orrery
