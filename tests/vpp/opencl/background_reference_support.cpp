/*
 * Turns an RGB picture into an alpha map, then uses that map to blend the picture over a
 * background into I420 planes. The shared state is the alpha_map, and the steps run in one order:
 * make sizes it, reference_key writes alpha for whole 16 x 16 blocks, fill_border replaces what
 * lies just outside the picture, and reference_composite smooths the map as it reads it. Since
 * at() checks no bounds, the later steps must be given the size make had. Spill removal touches
 * only the foreground colour, just before blending.
 */
#include "tests/vpp/opencl/background_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vmk_test {
namespace {

// Both halves of a packed word are signed: 0x0005FFFE gives -2 here and 5 from hi16.
int lo16(int32_t w) { return static_cast<int16_t>(w & 0xffff); }
int hi16(int32_t w) { return w >> 16; }
int clamp255(int v) { return std::clamp(v, 0, 255); }

int threshold_alpha(float r, float g, float b, const param_set& ps) {
    const float p0 = ps.p[0], p1 = ps.p[1], p2 = ps.p[2], p3 = ps.p[3], p4 = ps.p[4], p5 = ps.p[5];
    const int L = static_cast<int>(r + g + b + 2.0f) >> 2;
    const int dR = static_cast<int>(2.0f * r - g - b + 2.0f) >> 2;
    const int dG = static_cast<int>(2.0f * g - r - b + 2.0f) >> 2;
    const int dB = static_cast<int>(2.0f * b - r - g + 2.0f) >> 2;
    const float c = std::round(std::sqrt(static_cast<float>(std::min(dR * dR + dG * dG + dB * dB, 65535))));
    const float Lf = static_cast<float>(L);
    if (Lf < p4 || Lf > p5 || c > p3) return 255;
    if (c <= p2 || (p0 <= Lf && Lf <= p1)) return 0;
    // Past the two returns above, p2 < c <= p3 and L is outside p0..p1 but within p4..p5, so
    // neither ramp divides by zero. With p1 = 100, p2 = 10, p3 = 30, p5 = 200, c = 20 and L = 150,
    // alpha is 255 * 10 * 50 / (20 * 100), cut to 63.
    const float k = std::clamp(p3 - p2, 0.0f, 255.0f);
    if (Lf >= p0) return std::clamp(static_cast<int>(255.0f * (c - p2) * (Lf - p1) / (k * (p5 - p1))), 0, 255);
    return std::clamp(static_cast<int>(255.0f * (c - p2) * (p0 - Lf) / (k * (p0 - p4))), 0, 255);
}

void bg_sub(float dr, float dg, float db, int* h, int* a, int* n) {
    const float mn = std::min({dr, dg, db}), mx = std::max({dr, dg, db});
    int lead = 0;
    float lv = dr;
    if (dr < dg) { lead = 1; lv = dg; }
    if (lv < db) { lead = 2; lv = db; }
    // A grey difference has no hue and would divide by zero below; it gets 60, the same value as
    // pure red, because hues here are shifted by 60 degrees.
    if (lv == mn) {
        *h = 60;
    } else {
        const float q = 60.0f / (mx - mn);
        const float hf = lead == 0 ? (dg - db) * q + 60.5f : lead == 1 ? (db - dr) * q + 180.5f : (dr - dg) * q + 300.5f;
        *h = static_cast<int>(hf);
    }
    const float len = std::sqrt(dr * dr + dg * dg + db * db);
    *n = static_cast<int>(len + 0.5f);
    const float s = dr + dg + db;
    // u is the cosine of the angle to the grey diagonal, and the polynomial below approximates its
    // arc cosine as a share of 90 degrees: u = 0.5 gives f of about 0.666, so 60. A zero length
    // gives u = 0 and thus 90.
    const float u = std::fabs(s) / (len == 0.0f ? 1.0f : 1.7320508f * len);
    const float x = std::clamp(1.0f - u, 0.0f, 1.0f);
    const float f = 0.909f * (std::sqrt(x) - x * x) + x * x;
    const int a0 = static_cast<int>(90.0f * f + 0.5f);
    *a = std::clamp(std::signbit(s) ? 180 - a0 : a0, 0, 180);
    *h = std::clamp(*h, 0, 360);
}

int table_alpha(float dr, float dg, float db, const uint32_t* table) {
    int h, a, n;
    bg_sub(dr, dg, db, &h, &a, &n);
    const uint32_t e = table[std::min(h, 360) * 181 + a];
    // The low half is unsigned, the high half signed. The ramp runs only when lo < n < hi, so its
    // divisor is positive; lo = 20, hi = 60, n = 30 gives 64, and hi <= lo makes a hard step.
    const int lo = static_cast<int>(e & 0xffffu), hi = static_cast<int32_t>(e) >> 16;
    if (n <= lo) return 0;
    if (n < hi) return std::clamp(static_cast<int>(static_cast<float>(n - lo) * 255.0f / static_cast<float>(hi - lo) + 0.5f), 0, 255);
    return 255;
}

}  // namespace

void alpha_map::make(int width, int height) {
    const int bw = (width + 15) / 16 * 16, bh = (height + 15) / 16 * 16;
    pitch = 16 + bw + 16;
    rows = 4 + bh + 4;
    bytes.assign(static_cast<std::size_t>(pitch) * rows, 0x5A);
}

void reference_key(const rgb_view& in, int width, int height, const param_set& ps, const uint32_t* table,
                   alpha_map& map, std::vector<uint8_t>& flags) {
    const int bw = (width + 15) / 16, bh = (height + 15) / 16;
    flags.assign(static_cast<std::size_t>(bw) * bh, 0);
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            int background = 0;
            for (int y = 16 * by; y < 16 * by + 16; ++y) {
                for (int x = 16 * bx; x < 16 * bx + 16; ++x) {
                    // Blocks may reach past the picture; those positions repeat the last column or
                    // row, and they count towards the block's flag too.
                    const int sx = std::min(x, width - 1), sy = std::min(y, height - 1);
                    const int at = sy * in.pitch + sx;
                    const float dr = in.r[at] - ps.p[6], dg = in.g[at] - ps.p[7], db = in.b[at] - ps.p[8];
                    const int a = table == nullptr ? threshold_alpha(dr, dg, db, ps) : table_alpha(dr, dg, db, table);
                    map.at(x, y) = static_cast<uint8_t>(a);
                    background += a < 16;
                }
            }
            // At least 193 of the block's 256 pixels must have alpha below 16.
            flags[static_cast<std::size_t>(by * bw + bx)] = background > 192 ? 1 : 0;
        }
    }
}

void fill_border(alpha_map& map, int width, int height) {
    for (int y = 0; y < height; ++y)
        for (int i = 1; i <= 4; ++i) {
            map.at(-i, y) = map.at(0, y);
            map.at(width - 1 + i, y) = map.at(width - 1, y);
        }
    // The side columns must be filled first: these rows start at x = -4 and copy the corners from
    // them.
    for (int i = 1; i <= 4; ++i)
        for (int x = -4; x < width + 4; ++x) {
            map.at(x, -i) = map.at(x, 0);
            map.at(x, height - 1 + i) = map.at(x, height - 1);
        }
}

void remove_spill(int& R, int& G, int& B, const extra_info& e) {
    const int cR = (2 * R - G - B) >> 2, cG = (2 * G - R - B) >> 2, cB = (2 * B - R - G) >> 2;
    // For 8-bit colours the sum stays below 25000, so the 16-bit cast loses nothing.
    const unsigned q = static_cast<uint16_t>(cR * cR + cG * cG + cB * cB);
    const float fr = static_cast<float>(R), fg = static_cast<float>(G), fb = static_cast<float>(B);
    const float mn = std::min({fr, fg, fb}), mx = std::max({fr, fg, fb});
    int lead = 0;
    float lv = fr;
    if (fr < fg) { lead = 1; lv = fg; }
    if (lv < fb) { lead = 2; lv = fb; }
    float hf = 60.0f;
    if (lv != mn) {
        const float k = 60.0f / (mx - mn);
        hf = lead == 0 ? (fg - fb) * k + 60.5f : lead == 1 ? (fb - fr) * k + 180.5f : (fr - fg) * k + 300.5f;
    }
    if (hf > 359.0f) hf -= 360.0f;
    const int16_t hue = static_cast<int16_t>(static_cast<int>(hf + 0.5f));
    const int16_t dh = static_cast<int16_t>(hue - static_cast<int16_t>(lo16(e.w[0])));
    const int adh = std::abs(static_cast<int>(dh));
    // side is 1 when the hue lies below the key hue by the shorter way round the circle. For key
    // 10 and hue 350, dh is 340, so side is 1 and hd is 20.
    const int side = ((dh >= 0) != (adh <= 180)) ? 1 : 0;
    const int hd = adh <= 180 ? adh : 360 - adh;
    const int tol = side ? hi16(e.w[1]) : lo16(e.w[1]);
    if (!(hd < tol && q > static_cast<unsigned>(e.w[6]))) return;
    const int a0 = lo16(e.w[2]), a1 = hi16(e.w[2]), a2 = lo16(e.w[3]);
    const int sum3 = R + G + B;
    const int m = (85 * sum3 + (sum3 >> 1)) >> 8;
    const int P = side ? hi16(e.w[5]) : hi16(e.w[4]);
    const int Q = side ? lo16(e.w[5]) : lo16(e.w[4]);
    // N / D is the multiple t of (a0, a1) that, taken from (R - m, G - m), leaves a point where P
    // times the first equals Q times the second. D = 0 has no single solution, so the colour
    // stays. t carries 10 fraction bits: t = 512 with a0 = 40 lowers R by 20.
    const int D = P * a0 - Q * a1;
    if (D == 0) return;
    const int N = P * (R - m) - Q * (G - m);
    const int t = static_cast<int16_t>(static_cast<int>(static_cast<float>(N * 1024 + (D >> 1)) / static_cast<float>(D)));
    const int r2 = clamp255(R - ((t * a0) >> 10)), g2 = clamp255(G - ((t * a1) >> 10)), b2 = clamp255(B - ((t * a2) >> 10));
    R = r2;
    G = g2;
    B = b2;
}

void reference_composite(const rgb_view& in, const rgb_view& bg, alpha_map& map, int width, int height,
                         const extra_info* extra, uint8_t* y, int pitch_y, uint8_t* u, uint8_t* v, int pitch_uv) {
    static const int w[5] = {1, 2, 2, 2, 1};
    // An odd size still gets a last full 2 x 2 group, so the pictures and the luma plane need one
    // column or row beyond it.
    for (int qy = 0; 2 * qy + 1 <= height; ++qy) {
        for (int qx = 0; 2 * qx + 1 <= width; ++qx) {
            int sr = 0, sg = 0, sb = 0;
            for (int i = 0; i < 4; ++i) {
                const int X = 2 * qx + (i & 1), Y = 2 * qy + (i >> 1);
                int s = 0;
                for (int j = 0; j < 5; ++j)
                    for (int k = 0; k < 5; ++k) s += w[j] * w[k] * map.at(X + k - 2, Y + j - 2);
                // The 5 x 5 weights add up to 64, so a uniform alpha is unchanged. The window
                // reaches two pixels out, which is why the border must be filled before this.
                const int a = (s + 32) >> 6;
                const int at = Y * in.pitch + X, bt = Y * bg.pitch + X;
                int R = in.r[at], G = in.g[at], B = in.b[at];
                if (extra != nullptr) remove_spill(R, G, B, *extra);
                // The shift divides by 256 while the weights add up to 255, so 255 at full alpha
                // comes out as 254.
                R = (R * a + bg.r[bt] * (255 - a) + 128) >> 8;
                G = (G * a + bg.g[bt] * (255 - a) + 128) >> 8;
                B = (B * a + bg.b[bt] * (255 - a) + 128) >> 8;
                y[Y * pitch_y + X] = static_cast<uint8_t>(clamp255((77 * R + 150 * G + 29 * B + 128) >> 8));
                sr += R;
                sg += G;
                sb += B;
            }
            // The sums cover four pixels, hence a shift of 10 instead of 8. The weights cancel for
            // grey, which gives exactly 128.
            u[qy * pitch_uv + qx] = static_cast<uint8_t>(clamp255(((-43 * sr - 85 * sg + 128 * sb + 512) >> 10) + 128));
            v[qy * pitch_uv + qx] = static_cast<uint8_t>(clamp255(((128 * sr - 107 * sg - 21 * sb + 512) >> 10) + 128));
        }
    }
}

}  // namespace vmk_test
