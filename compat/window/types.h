// Basic value types of the window layer: window handles, message parameters,
// points, rectangles and colours, with the layouts the system's code expects.
#pragma once

#include <cstdint>
#include <climits>

namespace compat::win {

// A window handle. It names a window by a number that is never reused, so a
// handle of a destroyed window stays invalid; it is never dereferenced.
struct hwnd_tag;
using hwnd = hwnd_tag*;

// An icon or cursor handle (the same objects on the window system).
struct icon_tag;
using hicon = icon_tag*;
using hcursor = hicon;

using wparam = std::uintptr_t;
using lparam = std::intptr_t;
using lresult = std::intptr_t;

// GDI colour value: 0x00BBGGRR.
using colorref = std::uint32_t;
constexpr colorref rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<colorref>(r) | (static_cast<colorref>(g) << 8) | (static_cast<colorref>(b) << 16);
}
constexpr std::uint8_t get_r(colorref c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t get_g(colorref c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t get_b(colorref c) { return static_cast<std::uint8_t>(c >> 16); }

struct point {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const point&, const point&) = default;
};

struct size {
    int32_t cx = 0;
    int32_t cy = 0;
    friend bool operator==(const size&, const size&) = default;
};

// A 64-bit result brought into 32 bits: values that do not fit become the
// nearest 32-bit value (so coordinate sums never overflow).
constexpr int32_t saturate32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
constexpr int32_t saturating_add(int32_t a, int32_t b) { return saturate32(int64_t{a} + b); }
constexpr int32_t saturating_sub(int32_t a, int32_t b) { return saturate32(int64_t{a} - b); }

// Right and bottom are exclusive. Widths, heights and offsets saturate.
struct rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t width() const { return saturating_sub(right, left); }
    int32_t height() const { return saturating_sub(bottom, top); }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    rect offset(int32_t dx, int32_t dy) const {
        return {saturating_add(left, dx), saturating_add(top, dy), saturating_add(right, dx),
                saturating_add(bottom, dy)};
    }
    friend bool operator==(const rect&, const rect&) = default;
};

// Windows are kept within this distance of the origin, and no wider or
// higher: positions and sizes from outside (however large) are clamped, so
// the layer's sums of positions, sizes and frames always fit 32 bits.
inline constexpr int32_t coordinate_limit = 1 << 24;
constexpr int32_t clamp_coordinate(int32_t v) {
    return v > coordinate_limit ? coordinate_limit : v < -coordinate_limit ? -coordinate_limit : v;
}
// A window's rectangle from its position and size: clamped as above, a
// negative size counts as 0.
constexpr rect window_box(int32_t x, int32_t y, int32_t cx, int32_t cy) {
    const int32_t left = clamp_coordinate(x), top = clamp_coordinate(y);
    const int32_t w = cx < 0 ? 0 : clamp_coordinate(cx), h = cy < 0 ? 0 : clamp_coordinate(cy);
    return {left, top, left + w, top + h};
}

// Intersection; empty rectangles come back as {0,0,0,0}.
rect intersect(const rect& a, const rect& b);
// Smallest rectangle holding both; an empty operand is ignored.
rect unite(const rect& a, const rect& b);

// The packing of two 16-bit values into one message parameter.
constexpr lparam make_lparam(int32_t low, int32_t high) {
    return static_cast<lparam>(static_cast<int32_t>((static_cast<uint32_t>(low) & 0xffffu) |
                                                    ((static_cast<uint32_t>(high) & 0xffffu) << 16)));
}
constexpr uint16_t loword(std::uintptr_t v) { return static_cast<uint16_t>(v & 0xffffu); }
constexpr uint16_t hiword(std::uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xffffu); }
// Signed coordinates packed in an lparam (mouse positions).
constexpr int32_t get_x_lparam(lparam v) { return static_cast<int16_t>(loword(static_cast<std::uintptr_t>(v))); }
constexpr int32_t get_y_lparam(lparam v) { return static_cast<int16_t>(hiword(static_cast<std::uintptr_t>(v))); }

// One queued message as the message loop sees it.
struct msg {
    hwnd window = nullptr;
    uint32_t message = 0;
    wparam wp = 0;
    lparam lp = 0;
    uint32_t time = 0;  // tick of posting
    point pt;           // the pointer's screen position at posting
    std::uintptr_t extra_info = 0;  // what the input's source attached (GetMessageExtraInfo)
};

// A window procedure.
using wndproc = lresult (*)(hwnd window, uint32_t message, wparam wp, lparam lp);
// A timer callback, called by dispatch_message for a WM_TIMER that carries it.
using timerproc = void (*)(hwnd window, uint32_t message, std::uintptr_t id, uint32_t tick);

}  // namespace compat::win
