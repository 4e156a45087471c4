/*
 * Holds the plain row and column passes of the weighted 5-tap mean, and picks which table of
 * kernels callers get. The row pass fills the intermediate plane that the column pass then reads,
 * both with the same weights. The tables are built once, on the first call to forms(), from the
 * plain one upwards as far as the CPU's features allow. active() hands out the chosen entry
 * through an atomic pointer, choosing on first use, and reselect() repeats the choice.
 */
#include "vpp/frame_blur_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::frame_blur_forms {

namespace {

// A weighted mean cannot exceed the largest sample, so the quotient fits a byte; 299 over 10 gives
// 29.
uint8_t quotient(uint32_t num, uint32_t den) { return den == 0 ? 0 : static_cast<uint8_t>(num / den); }

// Along each row the window's numerator and weight sum are running sums.
void rvcCFrameBlur_kernel1_c(const uint8_t* p, uint8_t* t, const uint16_t* wt, int32_t w, int32_t h) {
    const int64_t stride = w + 4;
    for (int32_t r = 0; r < h + 4; ++r) {
        const uint8_t* pr = p + r * stride;
        const uint16_t* wr = wt + r * stride;
        uint8_t* tr = t + r * stride;
        uint32_t num = 0, den = 0;
        // Only four taps are primed, because each output step adds the fifth before dividing and
        // drops the oldest after. At i = 0 column 4 enters, column 2 is written, and column 0
        // leaves.
        for (int32_t k = 0; k < 4; ++k) {
            num += static_cast<uint32_t>(pr[k]) * wr[k];
            den += wr[k];
        }
        for (int32_t i = 0; i < w; ++i) {
            num += static_cast<uint32_t>(pr[i + 4]) * wr[i + 4];
            den += wr[i + 4];
            tr[i + 2] = quotient(num, den);
            num -= static_cast<uint32_t>(pr[i]) * wr[i];
            den -= wr[i];
        }
    }
}

// Down each column the same way.
void rvcCFrameBlur_kernel2_c(uint8_t* o, const uint8_t* t, const uint16_t* wt, int32_t w, int32_t h) {
    const int64_t stride = w + 4;
    for (int32_t i = 0; i < w; ++i) {
        // The row pass leaves columns 0 and 1 unwritten, so output column i reads column i + 2.
        const uint8_t* tc = t + i + 2;
        const uint16_t* wc = wt + i + 2;
        uint32_t num = 0, den = 0;
        for (int32_t k = 0; k < 4; ++k) {
            num += static_cast<uint32_t>(tc[k * stride]) * wc[k * stride];
            den += wc[k * stride];
        }
        for (int32_t y = 0; y < h; ++y) {
            num += static_cast<uint32_t>(tc[(y + 4) * stride]) * wc[(y + 4) * stride];
            den += wc[(y + 4) * stride];
            o[y * static_cast<int64_t>(w) + i] = quotient(num, den);
            num -= static_cast<uint32_t>(tc[y * stride]) * wc[y * stride];
            den -= wc[y * stride];
        }
    }
}

}  // namespace

const frame_blur::table ref = {rvcCFrameBlur_kernel1_c, rvcCFrameBlur_kernel2_c, level_stretch,
                               midrange_split,          midrange_weighted,       box_mean,
                               box_mean_in_place};

}  // namespace ns_vpp::kernels::frame_blur_forms

namespace ns_vpp::kernels::frame_blur {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &frame_blur_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    // Starting from a full copy keeps the plain routine in slots the SSE2 fills leave alone, such
    // as box_mean_in_place.
    g_sse2 = frame_blur_forms::ref;
    frame_blur_forms::fill_sse2(g_sse2);
    frame_blur_forms::fill_extra_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    // Copied after both SSE2 fills, so a slot without an AVX2 routine falls back to the SSE2
    // table's entry.
    g_avx2 = g_sse2;
    frame_blur_forms::fill_avx2(g_avx2);
    frame_blur_forms::fill_extra_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initialiser runs build_forms once even when threads arrive together, so the
    // shared tables are not rewritten later.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Null until the first selection; threads meeting here may each run it.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::frame_blur
