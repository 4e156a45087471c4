/*
 * Supplies the plain filters and the list from which one kernel table is chosen. The row filters
 * run whole blocks of 8 pixels first, then pass the number of covered columns to the finish
 * routines, which fill the tail and the borders for the vector forms too. Callers reach a table
 * through active(), which on first use has the list built, picks a form for the machine and keeps
 * the choice in an atomic pointer. Source and destination rows must not overlap, since later
 * pixels still read source columns to their left.
 */
#include "vpp/block_denoise_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstdlib>

namespace ns_vpp::kernels::block_denoise_forms {

namespace {

// The weights add up to 64, so the shift by 6 leaves a flat area at its level.
constexpr int32_t kSmoothWeights[25] = {1, 1, 2, 1, 1, 1, 2, 4, 2, 1, 2, 4, 20, 4, 2, 1, 2, 4, 2, 1, 1, 1, 2, 1, 1};

void rvcCDenoise_kernel0_c(const uint8_t* src, uint8_t* dst, int64_t stride) {
    for (int32_t i = 0; i < 8; ++i) {
        const uint8_t* p = src + i;
        const int32_t c = p[0];
        int32_t weights = 0, sum = 0;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (dy == 0 && dx == 0) continue;
                const int32_t n = p[dy * stride + dx], d = std::abs(n - c);
                // A neighbour equal to the centre weighs 32, so eight equal ones reach 256 and
                // leave the centre no share; the share cannot go negative. With c = 110 and eight
                // neighbours of 100, d is 10, w is 484 >> 5 = 15, and the pixel becomes (110 * 136
                // + 12000) >> 8 = 105.
                const int32_t w = d < 32 ? ((32 - d) * (32 - d)) >> 5 : 0;
                weights += w;
                sum += n * w;
            }
        dst[i] = static_cast<uint8_t>((c * (256 - weights) + sum) >> 8);
    }
}

void rvcCDenoise_kernel1_c(const uint8_t* src, uint8_t* dst, int64_t stride) {
    for (int32_t i = 0; i < 8; ++i) {
        int32_t sum = 0;
        for (int32_t dy = -2; dy <= 2; ++dy)
            for (int32_t dx = -2; dx <= 2; ++dx) sum += kSmoothWeights[(dy + 2) * 5 + dx + 2] * src[i + dy * stride + dx];
        dst[i] = static_cast<uint8_t>(sum >> 6);
    }
}

void rvcCDenoise_kernel2_c(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width) {
    // The width test keeps m from going negative: width 1 would give -1 and start the tail left of
    // the row. Width 30 gives m = 3: blocks fill 1 to 24, the tail 25 to 28, and column 29 is
    // copied.
    const int32_t m = width >= 2 ? (width - 2) >> 3 : 0;
    for (int32_t b = 0; b < m; ++b) rvcCDenoise_kernel0_c(src + 1 + 8 * b, dst + 1 + 8 * b, stride);
    finish_luma_row(src, dst, stride, width, 8 * m);
}

void rvcCDenoise_kernel3_c(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width) {
    const int32_t m = width >= 4 ? (width - 4) >> 3 : 0;
    for (int32_t b = 0; b < m; ++b) rvcCDenoise_kernel1_c(src + 2 + 8 * b, dst + 2 + 8 * b, stride);
    finish_chroma_row(src, dst, stride, width, 8 * m);
}

}  // namespace

uint8_t binomial_at(const uint8_t* p, int64_t s) {
    const int32_t v = 4 * p[0] + 2 * (p[-s] + p[s] + p[-1] + p[1]) + p[-s - 1] + p[-s + 1] + p[s - 1] + p[s + 1];
    return static_cast<uint8_t>(v >> 4);
}

void finish_luma_row(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width, int32_t covered) {
    if (width <= 0) return;
    dst[0] = src[0];
    for (int32_t x = 1 + covered; x <= width - 2; ++x) dst[x] = binomial_at(src + x, stride);
    if (width >= 2) dst[width - 1] = src[width - 1];
}

void finish_chroma_row(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width, int32_t covered) {
    // With fewer than four columns the two-column borders would overlap, and at width 1 the right
    // one would start at column -1.
    if (width < 4) {
        for (int32_t x = 0; x < width; ++x) dst[x] = src[x];
        return;
    }
    dst[0] = src[0], dst[1] = src[1];
    for (int32_t x = 2 + covered; x <= width - 3; ++x) dst[x] = binomial_at(src + x, stride);
    dst[width - 2] = src[width - 2], dst[width - 1] = src[width - 1];
}

const block_denoise::table ref = {rvcCDenoise_kernel0_c, rvcCDenoise_kernel1_c, rvcCDenoise_kernel2_c,
                                  rvcCDenoise_kernel3_c};

}  // namespace ns_vpp::kernels::block_denoise_forms

namespace ns_vpp::kernels::block_denoise {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &block_denoise_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    // Starting from the narrower table leaves no slot empty, even if a fill routine replaced just
    // some of them.
    g_sse2 = block_denoise_forms::ref;
    block_denoise_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    g_avx2 = g_sse2;
    block_denoise_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static runs build_forms once, even when several threads arrive together; a second run
    // would rewrite tables already in use.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::block_denoise
