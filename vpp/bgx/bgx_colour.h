// Colour measures shared by every stage of background extraction: the
// rounded integer square-root tables, hue, chroma and lightness of a colour,
// the Y, U, V of a background colour, and the aspect fit of a background
// picture. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace ns_vpp::bgx {

inline constexpr int32_t kSqrt8Entries = 65536;      // capped at 255
inline constexpr int32_t kSqrt16Entries = 1048576;   // capped at 1023

// sqrt(i) rounded to the nearest integer (no integer lies halfway), capped
// at 255 / 1023. `table` holds kSqrt8Entries / kSqrt16Entries values.
void BuildSqrt8(uint8_t* table);
void BuildSqrt16(uint16_t* table);

// Hue 0..359 of a colour (red 60, yellow 120, green 180, cyan 240, blue
// 300, magenta at 0/359), 360 for grey; also used on signed differences.
int16_t rvcBgxHue(int32_t a, int32_t b, int32_t c);

// Chroma level of a colour from the 16-bit table: about a third of its
// distance from the grey axis (208 for a primary, 0 for grey).
inline int32_t Chroma(const uint16_t* sqrt16, int32_t r, int32_t g, int32_t b) {
    const int32_t x = 2 * b - g - r, y = 2 * g - b - r, z = 2 * r - g - b;
    return (sqrt16[x * x + y * y + z * z] * 341 + 512) >> 10;
}

// ((R + G + B) * 341 + 512) >> 10: the blocks' lightness byte.
inline int32_t BlockLight(int32_t r, int32_t g, int32_t b) { return ((r + g + b) * 341 + 512) >> 10; }

// Circular hue distance (at most 180).
inline int32_t HueDistance(int32_t a, int32_t b) {
    const int32_t d = a > b ? a - b : b - a;
    return d > 180 ? 360 - d : d;
}

// The six hue sectors: 0: 21..90, 1: 91..140, 2: 141..220, 3: 221..250,
// 4: 251..320, 5: everything else (low 321, high 20, width 60).
struct HueSector {
    int32_t index, low, high, width;
};
HueSector rvcBgxHueSector(int32_t h);
// 1 when two hues count as the same colour family.
int32_t rvcBgxHueSectorsAdjacent(int32_t h1, int32_t h2);

// acos(i / 4096) in degrees, i = 0..4096, rounded (entry 2320 holds 56).
int8_t AcosDegrees(int32_t i);

struct OffsetGeometry {
    int16_t hue, angle, length;
};
// Hue (0..360, no wrap), angle to the grey axis (0..180) and length of the
// offset P - Q.
OffsetGeometry rvcBgxOffsetGeometry(const uint8_t p[3], const uint8_t q[3]);

struct Yuv {
    uint8_t y, u, v;
};
// The Y, U, V the composition paints for a background colour.
Yuv BackgroundYuv(uint8_t r, uint8_t g, uint8_t b);

struct Rect {
    int32_t x, y, w, h;
    bool operator==(const Rect&) const = default;
};
// The largest even rectangle of the target's aspect ratio centred in a
// w x h source (the whole source when the ratios agree within 0.01).
Rect FitAspect(int32_t w, int32_t h, int32_t tw, int32_t th);

// Index 0..2 (R, G, B) of the smallest and the largest channel; between R
// and G, R counts as the larger; B only wins when strictly beyond both.
int32_t MaxChannel(const uint8_t rgb[3]);
int32_t MinChannel(const uint8_t rgb[3]);

}  // namespace ns_vpp::bgx
