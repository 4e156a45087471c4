// Plain routines of background extraction's temporal check, key-colour
// spill handling and partial block copy: slots 21 to 26, 29 and 30.
#include "vpp/bgx/bgx_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ns_vpp::kernels::bgx_plain {

namespace {

uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

// Chroma strides are taken as half the luma strides, and an odd row count rounds the chroma rows
// down.
void rvcCBackgroundExtraction_kernel21_c(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du,
                                         const uint8_t* su, uint8_t* dv, const uint8_t* sv, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) std::memcpy(dy + y * ds, sy + y * ss, 16);
    for (int32_t y = 0; y < rows / 2; ++y) {
        std::memcpy(du + y * (ds / 2), su + y * (ss / 2), 8);
        std::memcpy(dv + y * (ds / 2), sv + y * (ss / 2), 8);
    }
}

uint32_t rvcCBackgroundExtraction_kernel22_c(const uint8_t* a0, const uint8_t* a1, const uint8_t* a2, const uint8_t* b0,
                                             const uint8_t* b1, const uint8_t* b2, int64_t stride) {
    uint32_t sum = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int64_t at = y * stride + x;
            sum += static_cast<uint32_t>(std::abs(a0[at] - b0[at]) + std::abs(a1[at] - b1[at]) +
                                         std::abs(a2[at] - b2[at]));
        }
    // Divides by the 256 samples with rounding, so the result is the mean over samples of the
    // three channel differences added together, not averaged.
    return (sum + 128) >> 8;
}

// Blends in place, with x as the weight of the alpha already there. Four votes of 200 give a sum
// of 800; with a current alpha of 100 and x = 4 the result is (800 + 400) / 8 = 150. A sample
// without votes keeps its value. The two weights must not add up to zero.
uint32_t rvcCBackgroundExtraction_kernel23_c(const int16_t* sums, const int16_t* weights, uint8_t* mask, int64_t ms,
                                             int32_t x) {
    for (int y = 0; y < 4; ++y)
        for (int i = 0; i < 4; ++i) {
            const int k = 4 * y + i;
            uint8_t& m = mask[y * ms + i];
            const double v = (static_cast<double>(sums[k]) + static_cast<double>(x) * m) /
                             (static_cast<double>(weights[k]) + static_cast<double>(x));
            m = static_cast<uint8_t>(std::min(static_cast<int64_t>(v), int64_t{255}));
        }
    return block_word(mask, ms);
}

void rvcCBackgroundExtraction_kernel24_c(uint8_t* abs_diff, uint8_t* darker, uint8_t* brighter, uint8_t* flat,
                                         const uint8_t* stored, const uint8_t* current, int64_t stride,
                                         int32_t threshold) {
    int32_t d[64];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int32_t v = current[y * stride + x] - stored[y * stride + x];
            d[8 * y + x] = v;
            abs_diff[8 * y + x] = static_cast<uint8_t>(v < 0 ? -v : v);
            darker[8 * y + x] = v < 0 ? 1 : 0;
            brighter[8 * y + x] = v > 0 ? 1 : 0;
        }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // These are the corners of the 5 by 5 square around the block's sample, at offset 2, 2
            // in the area. Only their spread counts, so an even change of brightness still passes:
            // differences 10, 12, 11 and 9 span 3.
            const int32_t c[4] = {d[8 * y + x], d[8 * y + x + 4], d[8 * (y + 4) + x], d[8 * (y + 4) + x + 4]};
            const auto [lo, hi] = std::minmax({c[0], c[1], c[2], c[3]});
            flat[4 * y + x] = hi - lo < threshold ? 1 : 0;
        }
}

void rvcCBackgroundExtraction_kernel25_c(int16_t* weights, int16_t* sums, const uint8_t* mask, int64_t ms,
                                         const int16_t* match, const uint16_t* diff_sums, int32_t a, int32_t limit) {
    for (int k = 0; k < 16; ++k) {
        // One channel without a match is enough to drop the sample for this frame.
        if (!match[k] || !match[16 + k] || !match[32 + k]) continue;
        if (diff_sums[k] + diff_sums[16 + k] + diff_sums[32 + k] >= limit) continue;
        // With weights 4 to 1 the sum reaches at most 10 * 255 = 2550, well inside 16 bits.
        sums[k] = static_cast<int16_t>(sums[k] + a * mask[(k / 4) * ms + (k % 4)]);
        weights[k] = static_cast<int16_t>(weights[k] + a);
    }
}

void rvcCBackgroundExtraction_kernel26_c(int16_t* out, const uint16_t* first, const uint16_t* second,
                                         const uint8_t* flags, int32_t limit) {
    // Either count reaching the limit rejects the sample. When the counts are of darker and
    // brighter samples, noise in both directions passes while a shift mostly one way does not.
    for (int k = 0; k < 16; ++k) out[k] = (first[k] < limit && second[k] < limit && flags[k]) ? 1 : 0;
}

void rvcCBackgroundExtraction_kernel29_c(uint8_t* dst, int64_t ds, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                         int64_t cs, const uint8_t* mask, int64_t ms, const int32_t* key) {
    const int32_t kR = key[0], kG = key[1], kB = key[2], norm = key[3];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int64_t at = y * cs + x;
            const int32_t R = r[at], G = g[at], B = b[at];
            // Rounded division by three: 300 * 341 + 512, shifted by 10, gives 100.
            const int32_t m3 = ((R + G + B) * 341 + 512) >> 10;
            const int32_t dR = R - m3, dG = G - m3, dB = B - m3;
            const int32_t i = 255 - mask[y * ms + x];
            // Takes the key's share out of the colour offset in proportion to how transparent the
            // mask is; a mask of 255 removes nothing.
            const int32_t eR = dR - ((kR * i) >> 8), eG = dG - ((kG * i) >> 8), eB = dB - ((kB * i) >> 8);
            // Colour pointing away from the key counts as no key at all. The norm must not be
            // zero, as the next step divides by it.
            const int32_t p = std::max(kR * dR + kG * dG + kB * dB, 0);
            const int32_t v = p / norm;
            const int32_t rr = dR * dR + dG * dG + dB * dB;
            // What is left of the squared offset once the part along the key is taken off; a small
            // share of the whole means the sample's hue is nearly the key's.
            const int32_t w = rr - v * v;
            const bool near = ((norm * i) >> 8) >= v;
            int32_t out;
            // A grey sample (r = 0) gives a ratio that is not a number: it
            // is not below the limit.
            if (rr != 0 && static_cast<float>(w) / static_cast<float>(rr) < 0.1f) {
                out = near ? 0 : 255;
            } else {
                // The added 1 prevents a division by zero. For a grey sample w is 0, so the weight
                // comes out as 0 while near holds.
                const float q = static_cast<float>(w) / static_cast<float>(eR * eR + eG * eG + eB * eB + 1);
                const double D = std::trunc(std::sqrt(static_cast<double>(q)) * 255.0);
                out = (D <= 255.0 && near) ? static_cast<int32_t>(D) : 255;
            }
            dst[y * ds + x] = static_cast<uint8_t>(out);
        }
}

void rvcCBackgroundExtraction_kernel30_c(uint8_t* oy, uint8_t* ou, uint8_t* ov, int64_t os, const uint8_t* iy,
                                         const uint8_t* iu, const uint8_t* iv, int64_t is, const uint8_t* mask,
                                         int64_t ms, const int32_t* spill, const uint8_t* weight) {
    const int32_t x = spill[0], y = spill[1], z = spill[2];
    const int64_t oc = os / 2, ic = is / 2, wc = ms / 2;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            int32_t sum = 0;
            for (int v = 0; v < 2; ++v)
                for (int u = 0; u < 2; ++u) {
                    const int32_t a = mask[(2 * j + v) * ms + 2 * i + u];
                    sum += a;
                    const int64_t at = (2 * j + v) * is + 2 * i + u;
                    // An opaque sample is unchanged, since its factor is 0. With mask 127 and x =
                    // 64 the shift is -128 * 64 / 128 = -64.
                    oy[(2 * j + v) * os + 2 * i + u] = clamp8(iy[at] + (((a - 255) * x) >> 7));
                }
            // Rounded mean transparency of the four luma samples: a sum of 1020 gives 0 and a sum
            // of 0 gives 255.
            const int32_t o = (1022 - sum) >> 2;
            const int32_t u1 = clamp8(iu[j * ic + i] - ((o * y) >> 7));
            const int32_t v1 = clamp8(iv[j * ic + i] - ((o * z) >> 7));
            const int32_t c = weight[j * wc + i];
            // Pulls the chroma towards neutral 128 as the weight falls: weight 0 gives 128, and
            // weight 255 turns 200 into 199 + 128 - 127 = 200.
            ou[j * oc + i] = clamp8(((c * u1) >> 8) + 128 - c / 2);
            ov[j * oc + i] = clamp8(((c * v1) >> 8) + 128 - c / 2);
        }
}

}  // namespace ns_vpp::kernels::bgx_plain
