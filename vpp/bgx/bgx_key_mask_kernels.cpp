// The plain forms of the two soft-mask kernels of background extraction
// (slots 7 and 8 of bgx_kernels.h) and the model of what slot 7's vector
// forms compute.
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ns_vpp::kernels::bgx {

namespace {

// The hue's base and numerator: the first channel of R, G, B that is the
// largest picks the sector.
struct hue_parts {
    // The hue in degrees is base + 60 * n / c. c is the spread between the largest and the
    // smallest difference; it is 0 for a grey difference, which callers must test before dividing.
    int32_t base, n, c;
};
hue_parts hue_of(int32_t dr, int32_t dg, int32_t db) {
    const int32_t mx = std::max({dr, dg, db}), mn = std::min({dr, dg, db});
    if (dr == mx) return {60, dg - db, mx - mn};
    if (dg == mx) return {180, db - dr, mx - mn};
    return {300, dr - dg, mx - mn};
}

// 0 inside the inner radius, 255 outside the outer one, a rounded ramp
// between. Signed radii compare as the vector forms do.
template <typename Radius>
uint8_t ramp(int32_t v, uint32_t entry) {
    // The low half of an entry is the inner radius, the high half the outer. Once both tests below
    // have failed, hi - lo is at least 2, so the division cannot meet zero even for an entry with
    // lo >= hi. With lo 10, hi 20 and v 13 the result is (3 * 255 + 5) / 10 = 77.
    const int32_t lo = static_cast<Radius>(entry & 0xffff), hi = static_cast<Radius>(entry >> 16);
    if (v <= lo) return 0;
    if (v >= hi) return 255;
    return static_cast<uint8_t>(((v - lo) * 255 + ((hi - lo) >> 1)) / (hi - lo));
}

// The sum of squares is at most 195075, which a float holds exactly, so the rounded result lies in
// 0..442.
int32_t distance(int32_t dr, int32_t dg, int32_t db) {
    return static_cast<int32_t>(std::sqrt(static_cast<float>(dr * dr + dg * dg + db * db)) + 0.5f);
}

template <typename Radius, key_angles (*Angles)(int32_t, int32_t, int32_t)>
uint32_t key_mask_with(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride, const uint8_t* key,
                       const uint32_t* shape, uint8_t* alpha, int64_t as) {
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const int64_t at = y * stride + x;
            const int32_t dr = r[at] - key[0], dg = g[at] - key[1], db = b[at] - key[2];
            const key_angles k = Angles(dr, dg, db);
            // The direction of the difference picks the entry and its length is held against that
            // entry's radii. Each hue owns 181 entries, one per elevation of 0..180.
            alpha[y * as + x] = ramp<Radius>(distance(dr, dg, db), shape[k.hue * 181 + k.elevation]);
        }
    return block_word(alpha, as);
}

}  // namespace

key_angles key_angles_plain(int32_t dr, int32_t dg, int32_t db) {
    key_angles a{60, 0};
    const hue_parts h = hue_of(dr, dg, db);
    // The division truncates toward zero, also for a negative numerator: n = -10 and c = 10 give
    // -595 / 10 = -59, hence hue 1.
    if (h.c != 0) a.hue = h.base + (60 * h.n + (h.c >> 1)) / h.c;
    const int32_t s = dr + dg + db, d = std::abs(s), sq = dr * dr + dg * dg + db * db;
    // e is the rounded length times sqrt 3, so d / e is the cosine of the angle to the grey axis.
    // The 1 for a zero difference keeps the next division defined.
    const int32_t e = static_cast<int32_t>(std::sqrt(static_cast<float>(sq == 0 ? 1 : 3 * sq)) + 0.5f);
    // The cosine in steps of 1/4096, held at 4096: a difference of (100, 0, 0) has d = 100, e =
    // 173 and i = 2368.
    const int32_t i = d > e ? 4096 : (4096 * d + (e >> 1)) / e;
    a.elevation = ns_vpp::bgx::AcosDegrees(i);
    if (s < 0) a.elevation = 180 - a.elevation;
    return a;
}

// Follows the vector forms' single-precision steps, so a change to the fit, a constant or the
// rounding there has to be made here too.
key_angles key_angles_vector(int32_t dr, int32_t dg, int32_t db) {
    key_angles a{60, 0};
    const hue_parts h = hue_of(dr, dg, db);
    if (h.c != 0)
        a.hue = h.base + static_cast<int32_t>(static_cast<float>(60 * h.n) / static_cast<float>(h.c) + 0.5f);
    const int32_t s = dr + dg + db;
    const float len = std::sqrt(static_cast<float>(dr * dr + dg * dg + db * db));
    float x = static_cast<float>(std::abs(s)) / (len * 1.7320508f);
    if (!(x <= 1.0f)) x = 1.0f;  // beyond 1, or 0 / 0
    const float y = 1.0f - x, y2 = y * y;
    // y = 0 gives 0 and y = 1 gives 90; x = 0.5 gives 59.9, rounded to 60. A sample equal to the
    // key arrives with y = 0 and so gets elevation 0.
    a.elevation = static_cast<int32_t>(((std::sqrt(y) - y2) * 0.909f + y2) * 90.0f + 0.5f);
    if (s < 0) a.elevation = 180 - a.elevation;
    return a;
}

uint32_t key_mask_vector_model(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                               const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as) {
    // With int16_t a radius of 0x8000 or more is negative; the plain form reads the same bits as a
    // large positive one.
    return key_mask_with<int16_t, key_angles_vector>(r, g, b, stride, key, shape, alpha, as);
}

}  // namespace ns_vpp::kernels::bgx

namespace ns_vpp::kernels::bgx_plain {

uint32_t rvcCBackgroundExtraction_kernel7_c(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                            const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as) {
    return bgx::key_mask_with<uint16_t, bgx::key_angles_plain>(r, g, b, stride, key, shape, alpha, as);
}

// The ramp's divisor is the colour window's width as a byte times the
// lightness margin, as 16 bits; a zero divisor (an empty ramp) gives 255,
// and a quotient beyond 255 (only outside the owner's windows) is held at
// 255.
uint32_t rvcCBackgroundExtraction_kernel8_c(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                            uint8_t* alpha, int64_t as, int32_t bg_r, int32_t bg_g, int32_t bg_b,
                                            const uint8_t* sqrt8, int16_t inner_lo, int16_t inner_hi, int16_t colour_lo,
                                            int16_t colour_hi, int16_t outer_lo, int16_t outer_hi) {
    const int32_t width = static_cast<uint8_t>(colour_hi - colour_lo);
    // Colour bounds 20..50 with inner_lo -10 and outer_lo -30 give 30 * 20 = 600.
    const int64_t below = static_cast<uint16_t>(width * (inner_lo - outer_lo));
    const int64_t above = static_cast<uint16_t>(width * (outer_hi - inner_hi));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const int64_t at = y * stride + x;
            const int32_t dr = r[at] - bg_r, dg = g[at] - bg_g, db = b[at] - bg_b;
            // A quarter of the summed difference, rounded, and the lightness bounds are in the
            // same unit: (10, 10, 10) gives 32 >> 2 = 8.
            const int32_t k = static_cast<int16_t>((dr + dg + db + 2) >> 2);
            int32_t a = 255;
            if (k >= outer_lo && k <= outer_hi) {
                const int32_t cr = (2 * dr - dg - db + 2) >> 2;
                const int32_t cg = (2 * dg - dr - db + 2) >> 2;
                const int32_t cb = (2 * db - dr - dg + 2) >> 2;
                const int32_t m = sqrt8[std::min(cr * cr + cg * cg + cb * cb, 65535)];
                // Tested before the inner band, so a strongly coloured sample stays 255 even at
                // the background's own lightness.
                if (m > colour_hi) {
                    a = 255;
                } else if (m <= colour_lo || (inner_lo <= k && k <= inner_hi)) {
                    a = 0;
                } else {
                    const bool low = k < inner_lo;
                    const int64_t j = low ? inner_lo - k : k - inner_hi, w = low ? below : above;
                    // The product can pass 32 bits for wide bounds. With the 600 above, m = 35 and
                    // k = -20 give 15 * 10 * 255 / 600 = 63.
                    const int64_t num = static_cast<int64_t>(m - colour_lo) * j * 255;
                    a = w == 0 ? 255 : static_cast<int32_t>(std::min<int64_t>(num / w, 255));
                }
            }
            alpha[y * as + x] = static_cast<uint8_t>(a);
        }
    return bgx::block_word(alpha, as);
}

}  // namespace ns_vpp::kernels::bgx_plain
