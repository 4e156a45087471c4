/*
 * Holds the plain blur and mask routines and builds the list of kernel tables this machine can
 * run. The list is made once, on the first call of forms(), and stays fixed in static storage.
 * active() hands out one process-wide choice from it, made on first use and made again by
 * reselect().
 */
#include "vpp/sharpen_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::sharpen_forms {

namespace {

// One blurred sample at column x (1 <= x <= W - 2) of rows a, c, b.
uint8_t blur_at(const uint8_t* a, const uint8_t* c, const uint8_t* b, int32_t x) {
    // The weights add up to 16, so the sum is at most 16 * 255 = 4080 and the shifted result fits
    // a byte.
    const int sum = a[x - 1] + 2 * a[x] + a[x + 1] + 2 * c[x - 1] + 4 * c[x] + 2 * c[x + 1] + b[x - 1] + 2 * b[x] +
                    b[x + 1];
    return static_cast<uint8_t>(sum >> 4);
}

// One sharpened byte from source o and blur p.
uint8_t mask_at(int o, int p, int threshold, int gain) {
    const int d = o - p;
    if (d <= threshold && d >= -threshold) return static_cast<uint8_t>(o);
    // The shift rounds down for negative values too: with gain 64, o = 105 and p = 100 give 107,
    // while o = 100 and p = 105 give 97.
    const int v = o + ((d * gain) >> 7);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void rvcCSharpen_kernel0_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* c = src + y * ss;
        uint8_t* out = dst + y * ds;
        out[0] = c[0];
        for (int32_t x = 1; x < w - 1; ++x) out[x] = blur_at(c - ss, c, c + ss, x);
        // For w = 1 this writes the same byte as the first column, and the loop does not run.
        out[w - 1] = c[w - 1];
    }
}

void rvcCSharpen_kernel1_c(uint8_t* p, int64_t ps, const uint8_t* o, int64_t os, int32_t w, int32_t h,
                           uint32_t setting) {
    // The default setting 0x400003 splits into threshold 3 and gain 64.
    const int threshold = static_cast<int16_t>(setting & 0xFFFF), gain = static_cast<int16_t>(setting >> 16);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) p[y * ps + x] = mask_at(o[y * os + x], p[y * ps + x], threshold, gain);
}

}  // namespace

const sharpen::table ref = {rvcCSharpen_kernel0_c, rvcCSharpen_kernel1_c};

}  // namespace ns_vpp::kernels::sharpen_forms

namespace ns_vpp::kernels::sharpen {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

// Each vector table starts as a copy of the one before, so a position its fill function leaves
// alone still has a routine. The early returns keep tables the machine cannot run off the list.
size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &sharpen_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = sharpen_forms::ref;
    sharpen_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    g_avx2 = g_sse2;
    sharpen_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // A function-local static is initialised once even when several threads arrive together.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// Threads that find null at the same time may each run the selection; each stores a pointer into
// g_forms, which stays valid.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::sharpen
