/*
 * Computes the guided filter one sample at a time and picks the set of routines callers get. Data
 * passes from the integral images to the box mean and variance, then to a gain and an offset per
 * pixel, then to the output bytes. mean_variance_rounded and coefficients_single repeat the vector
 * levels' arithmetic, so that the vector forms can finish their last columns with them. The list
 * of forms is built once, on first use, and the chosen form is shared through an atomic pointer.
 */
#include "vpp/guided_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

namespace ns_vpp::kernels::guided_forms {

namespace {

int32_t box_sum(uint32_t bottom_right, uint32_t bottom_left, uint32_t top_right, uint32_t top_left) {
    return static_cast<int32_t>(bottom_right - bottom_left - top_right + top_left);
}

// nearbyint follows the current rounding mode, halves to even by default: 2.5 gives 2, 3.5 gives
// 4. Not a number fails both comparisons and gives INT32_MIN too, which the callers' clamps turn
// into their lower bound.
int32_t nearest_even(float v) {
    // The vector conversion: halves to even; out of range gives INT32_MIN.
    return v > -2147483648.0f && v < 2147483648.0f ? static_cast<int32_t>(std::nearbyint(v)) : INT32_MIN;
}

// A gain outside 0..256 counts as its nearer end, one that is not a number
// as 256.
float capped_gain(float gain) { return gain >= 0.0f ? (gain < 256.0f ? gain : 256.0f) : (gain < 0.0f ? 0.0f : 256.0f); }

}  // namespace

void integral_rows(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint32_t* sum, uint64_t* sq, int64_t is,
                   integral_steps_fn steps) {
    std::fill(sum, sum + w + 1, 0u);
    std::fill(sq, sq + w + 1, uint64_t{0});
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = src + y * ss;
        // Like out below, these start one past the zero column, so that index x means the same
        // sample everywhere. With rows 1 2 and 3 4, the second row's sums are 1 + 3 = 4 and 3 + 7
        // = 10.
        const uint32_t* above = sum + y * is + 1;
        const uint64_t* above_sq = sq + y * is + 1;
        uint32_t* out = sum + (y + 1) * is;
        uint64_t* out_sq = sq + (y + 1) * is;
        out[0] = 0;
        out_sq[0] = 0;
        ++out;
        ++out_sq;
        uint32_t row = 0;
        uint64_t row_sq = 0;
        const int32_t done = steps ? steps(in, above, above_sq, out, out_sq, w, row, row_sq) : 0;
        for (int32_t x = done; x < w; ++x) {
            row += in[x];
            row_sq += uint64_t{in[x]} * in[x];
            out[x] = above[x] + row;
            out_sq[x] = above_sq[x] + row_sq;
        }
    }
}

namespace {

void integral(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint32_t* sum, uint64_t* sq, int64_t is) {
    integral_rows(src, ss, w, h, sum, sq, is, nullptr);
}

// Exact: S / N and (Q N - S S) / N^2 in integers, truncated. For the 3 x 3
// window this is what single-precision products with the reciprocals 1/N
// and 1/N^2 give for every 8-bit input; for larger windows those products
// fall just below whole quotients (a flat 81 x 81 window of 16 would come
// out 15), so the plain routine divides.
void mean_variance(const uint32_t* sum, const uint64_t* sq, int64_t is, int32_t n, int32_t w, int32_t h,
                   uint8_t* mean, int64_t ms, uint16_t* var, int64_t vs) {
    // n must be at least 1, as the area divides. w and h count the outputs: the integral images
    // are read up to row h + n - 1 and column w + n - 1, so a 10 x 10 source with n = 3 allows 8 x
    // 8 outputs.
    const int64_t area = int64_t{n} * n;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* st = sum + y * is;
        const uint32_t* sb = sum + (y + n) * is;
        const uint64_t* qt = sq + y * is;
        const uint64_t* qb = sq + (y + n) * is;
        for (int32_t x = 0; x < w; ++x) {
            const int64_t s = int64_t{sb[x + n]} - sb[x] - st[x + n] + st[x];
            const int64_t q = static_cast<int64_t>(qb[x + n] - qb[x] - qt[x + n] + qt[x]);
            // Samples 0, 0, 255, 255 (n = 2) give S = 510 and Q = 130050: mean 510 / 4 = 127,
            // variance (520200 - 260100) / 16 = 16256, the most that 8-bit samples can reach.
            mean[y * ms + x] = static_cast<uint8_t>(s / area);
            var[y * vs + x] = static_cast<uint16_t>((q * area - s * s) / (area * area));
        }
    }
}

void plain_coefficients(const uint8_t* mean, const uint16_t* var, int32_t w, int32_t h, uint8_t* a, uint8_t* b,
                        int64_t stride, float eps, float scale) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = y * stride + x;
            const float v = static_cast<float>(var[i]);
            const float scaled = v * scale, spread = v + eps;
            const float gain =
                capped_gain(static_cast<float>(static_cast<double>(scaled * 256.0f) / static_cast<double>(spread)));
            // The byte stops at 255, as 256 would wrap to 0, but the offset below uses the uncut
            // gain. With eps 52020, scale 1, variance 16256 and mean 127, the gain is 4161536 /
            // 68276 = 60.95, so a = 60 and b = 127 x 195.05 / 256 = 96.
            a[i] = static_cast<uint8_t>(std::min(static_cast<int32_t>(gain), 255));
            const float offset = static_cast<float>(static_cast<double>(mean[i]) * (256.0 - static_cast<double>(gain)));
            b[i] = static_cast<uint8_t>(static_cast<int32_t>(offset) >> 8);
        }
}

// Light adaption's guided coefficients: eps as given.
void rvcCLightAdaption_kernel6_c(const uint8_t* mean, const uint16_t* var, int32_t w, int32_t h, uint8_t* a, uint8_t* b,
                                 int64_t stride, const float* eps, const float* scale) {
    plain_coefficients(mean, var, w, h, a, b, stride, *eps, *scale);
}

// Face beautification's: an eps below 1e-6 raised to 1e-6.
void beauty_coefficients(const uint8_t* mean, const uint16_t* var, int32_t w, int32_t h, uint8_t* a, uint8_t* b,
                         int64_t stride, const float* eps, const float* scale) {
    // A flat window has variance 0. With eps 0 the quotient would be 0 / 0, which capped_gain
    // counts as 256; the raised eps gives gain 0, so b is the mean itself.
    plain_coefficients(mean, var, w, h, a, b, stride, std::max(*eps, 0.000001f), *scale);
}

void apply(const uint8_t* src, const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, uint8_t* dst,
           int64_t stride) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = y * stride + x;
            // Adding 128 rounds the product to nearest. For src 100, a 60 and b 96: (6000 + 128)
            // >> 8 = 23, plus 96 is 119.
            dst[i] = static_cast<uint8_t>(std::min(255, ((src[i] * a[i] + 128) >> 8) + b[i]));
        }
}

}  // namespace

void mean_variance_rounded(const uint32_t* sum, const uint64_t* sq, int64_t is, int32_t n, int32_t w, int32_t h,
                           uint8_t* mean, int64_t ms, uint16_t* var, int64_t vs) {
    const float area = static_cast<float>(n) * static_cast<float>(n);
    const float inv = 1.0f / area, inv2 = 1.0f / (area * area);
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* st = sum + y * is;
        const uint32_t* sb = sum + (y + n) * is;
        const uint64_t* qt = sq + y * is;
        const uint64_t* qb = sq + (y + n) * is;
        for (int32_t x = 0; x < w; ++x) {
            // The differences wrap modulo 2^32, so the low halves of the square sums are enough
            // while the box sum is below 2^31. For Q that holds with any samples up to n = 181
            // (32761 x 65025).
            const int32_t s = box_sum(sb[x + n], sb[x], st[x + n], st[x]);
            const int32_t q = box_sum(static_cast<uint32_t>(qb[x + n]), static_cast<uint32_t>(qb[x]),
                                      static_cast<uint32_t>(qt[x + n]), static_cast<uint32_t>(qt[x]));
            const float sf = static_cast<float>(s), qf = static_cast<float>(q);
            const float m = sf * inv;
            // The operations keep the vector forms' order; regrouping them would change the
            // rounding, and the last columns could differ from their neighbours.
            const float qn = qf * area, ss = sf * sf;
            const float v = (qn - ss) * inv2;
            mean[y * ms + x] = static_cast<uint8_t>(std::clamp(nearest_even(m), 0, 255));
            var[y * vs + x] = static_cast<uint16_t>(std::clamp(nearest_even(v), -32768, 32767));
        }
    }
}

void coefficients_single(const uint8_t* mean, const uint16_t* var, int32_t w, int32_t h, uint8_t* a, uint8_t* b,
                         int64_t stride, const float* eps, const float* scale) {
    // Folding 256 into the scale changes the exponent alone, so short of overflow or underflow the
    // quotient matches the plain one.
    const float gain_scale = *scale * 256.0f;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t i = y * stride + x;
            const float v = static_cast<float>(var[i]);
            const float gain = capped_gain((v * gain_scale) / (v + *eps));
            a[i] = static_cast<uint8_t>(std::min(static_cast<int32_t>(gain), 255));
            const float rest = 256.0f - gain;
            b[i] = static_cast<uint8_t>(static_cast<int32_t>(static_cast<float>(mean[i]) * rest) >> 8);
        }
}

const guided::table ref = {integral, apply, mean_variance, rvcCLightAdaption_kernel6_c};

}  // namespace ns_vpp::kernels::guided_forms

namespace ns_vpp::kernels::guided {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &guided_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // A vector file is entered only on a processor that has its set: even its
    // table fill is built with the set's instructions.
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = guided_forms::ref;
    guided_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | kpl::cpu::fma | bmi2)) return n;
    g_avx2 = g_sse2;
    guided_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | kpl::cpu::fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& plain() { return guided_forms::ref; }

coefficients_fn beauty_coefficients() { return guided_forms::beauty_coefficients; }

std::span<const kpl::kernels::form<fn>> forms() {
    // The static is initialised once, and threads arriving meanwhile wait for it, so g_forms is
    // filled before a span of it is handed out.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Two threads may both find null and both choose. Each stores a pointer before loading again,
    // so the second load is not null.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::guided
