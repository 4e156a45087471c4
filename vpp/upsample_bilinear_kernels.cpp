/*
 * Scalar bilinear up-sampling routines, and the selection of the table of routines callers use. A
 * picture is enlarged in one exact pass, in a row pass followed by a column pass over 16-bit
 * samples, or from precomputed coordinate tables, where gather4 collects the samples and blend4
 * weighs them. The first call of active() finds no choice stored, so reselect() takes one from
 * forms(), which builds the list once. Each vector table starts as a copy of the one before it, so
 * a position that its fill routines leave alone keeps the earlier routine.
 */
#include "vpp/upsample_bilinear_kernels.h"

#include "vpp/upsample_bilinear_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstring>

namespace ns_vpp::kernels::upsample_bilinear {

// For i = 5 and ratio 3 the position is 1.667, and 0.667 x 16 = 10.67 is cut to 10. With i of 0 or
// more and a positive ratio the result is 0 to 15, so the weight 16 - f of the nearer sample stays
// at least 1.
int16_t fraction16(int32_t i, double ratio) {
    const double position = i / ratio;
    return static_cast<int16_t>((position - static_cast<int32_t>(position)) * 16);
}

namespace {

// One pass: output (x, y) from the four input samples around (x / k, y / k);
// factor 1 copies the rows.
void rvcCUpSampleBilinear_kernel1_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                    int32_t rows, int32_t k) {
    // The general path would give the same bytes, but it reads the padding column and row, which
    // the copy does not touch.
    if (k == 1) {
        for (int32_t y = 0; y < rows; ++y) std::memcpy(dst + y * ds, src + y * ss, static_cast<size_t>(in_w));
        return;
    }
    const int32_t out_w = in_w * k, out_h = rows * k;
    for (int32_t y = 0; y < out_h; ++y) {
        const int32_t iy = y / k;
        const int32_t fy = fraction16(y, k);
        const uint8_t* r0 = src + iy * ss;
        // For the last input row this is the padding row, and it is read even where fy is 0.
        const uint8_t* r1 = r0 + ss;
        uint8_t* out = dst + y * ds;
        for (int32_t x = 0; x < out_w; ++x) {
            const int32_t ix = x / k;
            const int32_t fx = fraction16(x, k);
            // The four weights sum to 256, so the shift restores the scale and the largest value,
            // 65280, becomes 255 without a clamp. For k = 2, fx = fy = 8 and samples 10, 20 over
            // 30, 40 the sum is 6400, giving 25.
            out[x] = static_cast<uint8_t>(
                (fx * (fy * r1[ix + 1] + (16 - fy) * r0[ix + 1]) + (16 - fx) * ((16 - fy) * r0[ix] + fy * r1[ix])) >> 8);
        }
    }
}

// Each input row becomes a row of in_w x factor 16-bit samples.
void rvcCUpSampleBilinear_kernel5_c(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                    int32_t count, int32_t factor, const int16_t* fractions, bool half) {
    const double ratio = half ? factor / 2.0 : factor;
    // A partial last output is dropped: factor 3 with half set is ratio 1.5, so 5 inputs give 7
    // outputs.
    const auto out_w = static_cast<int32_t>(in_w * ratio);
    for (int32_t y = 0; y < count; ++y) {
        const uint8_t* in = src + y * ss;
        int16_t* out = dst + y * ds;
        for (int32_t x = 0; x < out_w; ++x) {
            const auto ix = static_cast<int32_t>(x / ratio);
            const int32_t fx = fractions[x];
            // The sample stays scaled by 16, at most 4080, so no precision is lost before the
            // column pass.
            out[x] = static_cast<int16_t>((16 - fx) * in[ix] + fx * in[ix + 1]);
        }
    }
}

void rvcCUpSampleBilinear_kernel7_c(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples,
                                    int32_t in_rows, int32_t factor, const int16_t* fractions, bool half) {
    const double ratio = half ? factor / 2.0 : factor;
    const auto out_h = static_cast<int32_t>(in_rows * ratio);
    for (int32_t y = 0; y < out_h; ++y) {
        const auto iy = static_cast<int32_t>(y / ratio);
        const int32_t fy = fractions[y];
        // The stride counts 16-bit samples here, not bytes, as does ds in the row pass.
        const int16_t* r0 = src + iy * ss;
        const int16_t* r1 = r0 + ss;
        uint8_t* out = dst + y * ds;
        // One shift by 8 removes both scales of 16, that of the row pass and that of fy.
        for (int32_t j = 0; j < samples; ++j) out[j] = static_cast<uint8_t>(((16 - fy) * r0[j] + fy * r1[j]) >> 8);
    }
}

// a and b are the upper pair, c and d the lower. With a = 100, b = 200, wx = 4 and wy = 0 the sum
// is 16 x 2000 = 32000, giving 125.
uint8_t bilinear16(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t wx, uint32_t wy) {
    return static_cast<uint8_t>(((16 - wy) * ((16 - wx) * a + wx * b) + wy * ((16 - wx) * c + wx * d)) >> 8);
}

void rvcCUpSampleBilinear_kernel9_c(const uint8_t* src, int32_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t count, const int32_t* xi, const int32_t* yo, const int16_t* xw,
                                    const int16_t* yw) {
    for (int32_t i = 0; i < count; ++i)
        for (int32_t j = 0; j < width; ++j) {
            // yo already includes the stride, unlike the row indices gather4 takes. Unsigned sums
            // wrap at 32 bits, matching the offsets of the vector forms.
            const uint32_t top = static_cast<uint32_t>(yo[i]) + static_cast<uint32_t>(xi[j]);
            const uint32_t bottom = top + static_cast<uint32_t>(ss);
            dst[i * ds + j] = bilinear16(src[top], src[top + 1], src[bottom], src[bottom + 1],
                                         static_cast<uint32_t>(xw[j]), static_cast<uint32_t>(yw[i]));
        }
}

void gather4(const uint8_t* src, int32_t ss, int32_t width, int32_t count, uint8_t* planes, const int32_t* column,
             const int32_t* row) {
    if (width <= 0 || count <= 0) return;
    // Size of one plane, so planes must hold 4 x n bytes. blend4 derives the same n from its own
    // width and count, so both calls need equal values.
    const int64_t n = static_cast<int64_t>(width) * count;
    for (int32_t i = 0; i < count; ++i)
        for (int32_t j = 0; j < width; ++j) {
            const uint32_t a =
                static_cast<uint32_t>(ss) * static_cast<uint32_t>(row[i]) + static_cast<uint32_t>(column[j]);
            const uint32_t c = a + static_cast<uint32_t>(ss);
            uint8_t* at = planes + static_cast<int64_t>(i) * width + j;
            at[0] = src[a], at[n] = src[a + 1], at[2 * n] = src[c], at[3 * n] = src[c + 1];
        }
}

void blend4(uint8_t* dst, int64_t ds, int32_t width, int32_t count, const uint8_t* planes, const int16_t* xw,
            const int16_t* yw) {
    if (width <= 0 || count <= 0) return;
    const int64_t n = static_cast<int64_t>(width) * count;
    for (int32_t i = 0; i < count; ++i)
        for (int32_t j = 0; j < width; ++j) {
            const uint8_t* at = planes + static_cast<int64_t>(i) * width + j;
            dst[i * ds + j] = bilinear16(at[0], at[n], at[2 * n], at[3 * n], static_cast<uint32_t>(xw[j]),
                                         static_cast<uint32_t>(yw[i]));
        }
}

}  // namespace

}  // namespace ns_vpp::kernels::upsample_bilinear

namespace ns_vpp::kernels::upsample_bilinear_forms {

// One routine fills several positions because the factor and the half flag arrive as arguments.
const upsample_bilinear::table ref = {
    {upsample_bilinear::rvcCUpSampleBilinear_kernel1_c, upsample_bilinear::rvcCUpSampleBilinear_kernel1_c,
     upsample_bilinear::rvcCUpSampleBilinear_kernel1_c, upsample_bilinear::rvcCUpSampleBilinear_kernel1_c},
    {upsample_bilinear::rvcCUpSampleBilinear_kernel5_c, upsample_bilinear::rvcCUpSampleBilinear_kernel5_c},
    {upsample_bilinear::rvcCUpSampleBilinear_kernel7_c, upsample_bilinear::rvcCUpSampleBilinear_kernel7_c},
    upsample_bilinear::rvcCUpSampleBilinear_kernel9_c,
    upsample_bilinear::gather4,
    upsample_bilinear::blend4};

}  // namespace ns_vpp::kernels::upsample_bilinear_forms

namespace ns_vpp::kernels::upsample_bilinear {

namespace {

#if defined(__x86_64__)
// g_forms keeps pointers to these tables, so they need static storage.
table g_sse2_table, g_avx2_table;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &upsample_bilinear_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // Stopping here also rules out the AVX2 form, whose table is copied from the SSE2 one.
    if (!rvcMachineHas(sse2)) return n;
    g_sse2_table = upsample_bilinear_forms::ref;
    upsample_bilinear_forms::fill_sse2(g_sse2_table);
    upsample_bilinear_forms::fill_table_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", sse2, &g_sse2_table};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    // The AVX2 fill routines set neither table_driven nor exact[0], so those keep the SSE2 and the
    // plain routine.
    g_avx2_table = g_sse2_table;
    upsample_bilinear_forms::fill_avx2(g_avx2_table);
    upsample_bilinear_forms::fill_table_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& plain() { return upsample_bilinear_forms::ref; }

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initializer runs build_forms once even when threads arrive together, and the span
    // covers only the entries it filled.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    // The release store pairs with the acquire load in active(), so a thread that sees the pointer
    // also sees the finished tables.
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Several threads may get here at once and each make the choice; the list itself is still
    // built once. A reference returned earlier stays valid after a later reselect(), but keeps
    // naming the old form.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::upsample_bilinear
