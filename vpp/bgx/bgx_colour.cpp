/*
 * Turns RGB colours into the integer measures that colour comparison needs: rounded roots, hue,
 * hue family, angle to the grey axis, Y, U, V, and an even crop. Hue picks a largest, smallest and
 * middle channel with tie rules that keep the three distinct, and the hue sectors then work on its
 * result. The offset geometry repeats the hue steps on signed differences and reads its angle from
 * the arc cosine table. The square-root tables belong to the caller and must be built before they
 * are read.
 */
#include "vpp/bgx/bgx_colour.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ns_vpp::bgx {

namespace {

template <class T>
void build_sqrt(T* table, int32_t entries, int32_t cap) {
    table[0] = 0;
    table[1] = 1;
    int64_t q = 1;  // the square of the current value
    // The root grows by at most 1 per entry, so comparing i with the two neighbouring squares is
    // enough. At i = 3, 4 - 3 < 3 - 1 moves the root from 1 to 2.
    for (int32_t i = 2; i < entries; ++i) {
        int32_t v = table[i - 1];
        if (v != cap) {
            const int64_t t = int64_t{v + 1} * (v + 1);
            if (t - i < i - q) {
                ++v;
                q = t;
            }
        }
        table[i] = static_cast<T>(v);
    }
}

}  // namespace

void BuildSqrt8(uint8_t* table) { build_sqrt(table, kSqrt8Entries, 255); }
void BuildSqrt16(uint16_t* table) { build_sqrt(table, kSqrt16Entries, 1023); }

int16_t rvcBgxHue(int32_t a, int32_t b, int32_t c) {
    const int32_t v[3] = {a, b, c};
    const int32_t amax = c > std::max(a, b) ? 2 : (b > a ? 1 : 0);
    const int32_t amin = c < std::min(a, b) ? 2 : (a < b ? 0 : 1);
    // Equal a and b give maximum 0 and minimum 1, so the two indices never coincide and this is
    // the remaining channel, even for grey.
    const int32_t mid = 3 - amax - amin;
    const int32_t vmax = v[amax], vmin = v[amin], vmid = v[mid];
    const int32_t d = vmax == vmin ? 1 : vmax - vmin;
    const bool positive = (amax == 0 && mid == 1) || (amax == 1 && mid == 2) || (amax == 2 && mid == 0);
    // A middle channel that cyclically follows the largest raises the hue, otherwise it lowers it.
    // (255, 128, 0) gives (127 + 7680) / 255 = 30, so hue 90.
    const int32_t q = positive ? (d / 2 + 60 * (vmid - vmin)) / d : (d / 2 - 60 * (vmid - vmin)) / d;
    int32_t h = 120 * amax + 60 + q;
    // Grey lands on 60 + 300 and stays 360; only coloured hues wrap.
    if (vmax == vmin) h += 300;
    else if (h > 359) h -= 360;
    return static_cast<int16_t>(h);
}

HueSector rvcBgxHueSector(int32_t h) {
    static constexpr HueSector kSectors[5] = {{0, 21, 90, 70}, {1, 91, 140, 50}, {2, 141, 220, 80}, {3, 221, 250, 30},
                                              {4, 251, 320, 70}};
    for (const HueSector& s : kSectors)
        if (h >= s.low && h <= s.high) return s;
    // This sector runs through 0, so no low..high test can match it; grey (360) also lands here.
    return {5, 321, 20, 60};
}

int32_t rvcBgxHueSectorsAdjacent(int32_t h1, int32_t h2) {
    const HueSector s1 = rvcBgxHueSector(h1), s2 = rvcBgxHueSector(h2);
    if (s1.index == s2.index) return 1;
    const int32_t k = std::abs(s1.index - s2.index);
    // A difference of 5 is the pair 0 and 5, neighbours across the wrap.
    if (k != 1 && k != 5) return 0;
    const bool second_follows = (k == 1 && s2.index > s1.index) || (k == 5 && s1.index == 5);
    // Both hues must lie within a third of their sector's width from the shared border: 85 and 95
    // pass (5 < 23, 4 < 16), 60 and 95 fail (30).
    if (second_follows)
        return (std::abs(h1 - s1.high) < s1.width / 3 && std::abs(h2 - s2.low) < s2.width / 3) ? 1 : 0;
    return (std::abs(h1 - s1.low) < s1.width / 3 && std::abs(h2 - s2.high) < s2.width / 3) ? 1 : 0;
}

int8_t AcosDegrees(int32_t i) {
    static const auto table = [] {
        struct T {
            int8_t v[4097];
        } t{};
        for (int32_t k = 0; k <= 4096; ++k)
            t.v[k] = static_cast<int8_t>(std::lround(std::acos(k / 4096.0) * 180.0 / 3.14159265358979323846));
        // The exact angle is just under 55.5 degrees, so rounding alone would give 55.
        t.v[2320] = 56;
        return t;
    }();
    return table.v[std::clamp(i, 0, 4096)];
}

OffsetGeometry rvcBgxOffsetGeometry(const uint8_t p[3], const uint8_t q[3]) {
    const int32_t dr = p[0] - q[0], dg = p[1] - q[1], db = p[2] - q[2];
    const int32_t sq = dr * dr + dg * dg + db * db;
    OffsetGeometry g{};
    g.length = static_cast<int16_t>(static_cast<int32_t>(std::sqrt(static_cast<float>(sq)) + 0.5f));
    // The hue formula without the grey offset and the wrap.
    {
        const int32_t v[3] = {dr, dg, db};
        const int32_t amax = db > std::max(dr, dg) ? 2 : (dg > dr ? 1 : 0);
        const int32_t amin = db < std::min(dr, dg) ? 2 : (dr < dg ? 0 : 1);
        const int32_t mid = 3 - amax - amin;
        const int32_t d = v[amax] == v[amin] ? 1 : v[amax] - v[amin];
        const bool positive = (amax == 0 && mid == 1) || (amax == 1 && mid == 2) || (amax == 2 && mid == 0);
        const int32_t qv = positive ? (d / 2 + 60 * (v[mid] - v[amin])) / d : (d / 2 - 60 * (v[mid] - v[amin])) / d;
        // Without the wrap, offset (254, 0, 255) keeps 360, and a zero offset gives 60.
        g.hue = static_cast<int16_t>(120 * amax + 60 + qv);
    }
    const int16_t s = static_cast<int16_t>(dr + dg + db);
    // The cosine is the sum over sqrt(3 * sq). A zero offset takes the root of 1, which avoids
    // dividing by 0 and yields 90 degrees.
    const int32_t n = static_cast<int32_t>(std::sqrt(static_cast<double>(3 * sq + (sq == 0 ? 1 : 0))) + 0.5);
    const int32_t as = s < 0 ? -s : s;
    const int32_t x = as > n ? 4096 : (n / 2 + as * 4096) / n;
    const int32_t angle = AcosDegrees(x);
    g.angle = static_cast<int16_t>(s < 0 ? 180 - angle : angle);
    return g;
}

Yuv BackgroundYuv(uint8_t r, uint8_t g, uint8_t b) {
    // The weights add up to 256, so white stays 255; the chroma weights cancel, so grey gives 128.
    // Pure blue reaches 256 in u and needs the clamp.
    const int32_t y = std::min(255, (77 * r + 150 * g + 29 * b + 128) >> 8);
    const int32_t u = std::clamp(((128 * b + 128 - 43 * r - 85 * g) >> 8) + 128, 0, 255);
    const int32_t v = std::clamp(((128 * r + 128 - 107 * g - 21 * b) >> 8) + 128, 0, 255);
    return {static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(v)};
}

Rect FitAspect(int32_t w, int32_t h, int32_t tw, int32_t th) {
    Rect r{0, 0, w, h};
    if (w > 0 && h > 0 && tw > 0 && th > 0) {
        const double target = static_cast<double>(tw) / th, source = static_cast<double>(w) / h;
        if (std::fabs(source - target) >= 0.01) {
            if (source > target) {
                // 1920 x 1080 for a square target keeps 1080 columns from x = 420.
                const int32_t nw = static_cast<int32_t>(std::trunc(h * target));
                r = {(w - nw) >> 1, 0, nw, h};
            } else {
                const int32_t nh = static_cast<int32_t>(std::trunc(w / target));
                r = {0, (h - nh) >> 1, w, nh};
            }
        }
    }
    // Rounding down keeps the rectangle inside the source, and even values match 2 x 2 chroma
    // subsampling.
    r.x &= ~1;
    r.y &= ~1;
    r.w &= ~1;
    r.h &= ~1;
    return r;
}

int32_t MaxChannel(const uint8_t rgb[3]) {
    if (rgb[2] > std::max(rgb[0], rgb[1])) return 2;
    return rgb[1] > rgb[0] ? 1 : 0;
}

int32_t MinChannel(const uint8_t rgb[3]) {
    if (rgb[2] < std::min(rgb[0], rgb[1])) return 2;
    return rgb[0] < rgb[1] ? 0 : 1;
}

}  // namespace ns_vpp::bgx
