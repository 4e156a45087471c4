// Regions: sets of pixels made of rectangles (update regions, clipping, window
// shapes), over pixman's 32-bit regions.
#pragma once

#include <memory>
#include <vector>

#include "compat/window/types.h"

namespace compat::win {

// CombineRgn modes.
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_XOR = 3;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;

// Region complexity, as CombineRgn and GetRgnBox answer it.
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr int COMPLEXREGION = 3;

class region {
public:
    region();                    // empty
    explicit region(const rect& r);  // one rectangle (empty when r is)
    ~region();
    region(const region& other);
    region& operator=(const region& other);
    region(region&& other) noexcept;
    region& operator=(region&& other) noexcept;

    // Replaces this region with a op b; answers the complexity of the result.
    int combine(const region& a, const region& b, int mode);
    // In-place forms.
    region& unite(const region& other);
    region& unite(const rect& r);
    region& intersect(const region& other);
    region& intersect(const rect& r);
    region& subtract(const region& other);
    region& subtract(const rect& r);
    void offset(int32_t dx, int32_t dy);
    void clear();
    // Becomes the one rectangle (empty when r is), keeping its storage.
    region& assign(const rect& r);

    bool empty() const;
    bool contains(point p) const;
    // Whether any pixel of r belongs to the region.
    bool overlaps(const rect& r) const;
    rect box() const;  // the bounding box, {0,0,0,0} when empty
    int complexity() const;
    std::vector<rect> rects() const;  // in y-x bands, top to bottom
    // The same into `out`, reusing its storage.
    void rects(std::vector<rect>& out) const;

    friend bool operator==(const region& a, const region& b);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace compat::win
