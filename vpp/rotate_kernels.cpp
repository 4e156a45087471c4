/*
 * Rotates and mirrors byte planes, and picks which implementation of each kernel family runs on
 * this processor. Each family lists its forms with the CPU features they need; reselect stores the
 * chosen one in an atomic pointer, and active makes that choice on first use.
 */
#include "vpp/rotate_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstring>

namespace ns_vpp::kernels::rotate_forms {

// Clockwise turn: the destination has w rows of h bytes. With w = 3 and h = 2, source (x 0, y 0)
// lands in row 0, column 1. Source and destination must not overlap, here and in the other scalar
// forms, since bytes are written before all are read.
void rvcCRotate_kernel90_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) dst[x * ds + (h - 1 - y)] = src[y * ss + x];
}

void rvcCRotate_kernel180_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) dst[(h - 1 - y) * ds + (w - 1 - x)] = src[y * ss + x];
}

// Counter-clockwise turn: with w = 3 and h = 2, source (x 0, y 0) lands in row 2, column 0.
void rvcCRotate_kernel270_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) dst[(w - 1 - x) * ds + y] = src[y * ss + x];
}

void rvcCMirror_kernel0_c(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) dst[y * ds + (w - 1 - x)] = src[y * ss + x];
}

}  // namespace ns_vpp::kernels::rotate_forms

namespace ns_vpp::kernels::rotate {

namespace {

namespace rf = rotate_forms;

// Two entries for each angle, in the order 90, 180, 270. The scalar code takes any block size, so
// both entries of a pair are the same.
const table g_ref = {{rf::rvcCRotate_kernel90_c, rf::rvcCRotate_kernel90_c, rf::rvcCRotate_kernel180_c,
                      rf::rvcCRotate_kernel180_c, rf::rvcCRotate_kernel270_c, rf::rvcCRotate_kernel270_c}};
#if defined(__x86_64__)
table g_sse2, g_ssse3;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &g_ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    // Each table starts as a copy of the previous one, so entries the next fill leaves alone still
    // point to a working kernel.
    g_sse2 = g_ref;
    rf::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | ssse3)) return n;
    g_ssse3 = g_sse2;
    rf::fill_ssse3(g_ssse3);
    g_forms[n++] = {"ssse3", sse2 | ssse3, &g_ssse3};
#endif
    return n;
}

// Null until the first choice. The release store pairs with the acquire load in active, so a
// thread that sees the pointer also sees the filled tables.
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initialiser runs build_forms exactly once, even when several threads call first,
    // and before g_forms is handed out.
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

}  // namespace ns_vpp::kernels::rotate

namespace ns_vpp::kernels::mirror {

namespace {

// Unlike the rotate list, this one is constant and names its x86 forms whatever the processor
// supports, so the choice must respect the feature masks.
constexpr kpl::kernels::form<fn> g_forms[] = {
    {"ref", 0, rotate_forms::rvcCMirror_kernel0_c},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, rotate_forms::rvcCMirror_kernel0_sse2},
    {"avx2", kpl::cpu::sse2 | kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2,
     rotate_forms::rvcCMirror_kernel0_avx2},
#endif
};

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return g_forms; }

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

}  // namespace ns_vpp::kernels::mirror
