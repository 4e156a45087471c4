/*
 * Sums products in plain C++ and keeps one chosen table entry in an atomic pointer. The first
 * active() call finds the pointer null and runs reselect(), which stores what choose_form returns
 * for this CPU's features; later calls only load it.
 */
#include "audio/jitter/sig_proc_dot.h"

#include "audio/jitter/sig_proc_dot_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace simpleWren::kernels {

namespace dot_product64_forms {

int64_t ref(const int16_t* x, const int16_t* y, int n) {
    int64_t sum = 0;
    // A product is at most 2^30 in magnitude and fits int32_t, but two of them can already reach
    // 2^31, hence the 64-bit sum.
    for (int i = 0; i < n; ++i) sum += static_cast<int32_t>(x[i]) * y[i];
    return sum;
}

}  // namespace dot_product64_forms

namespace dot_product64 {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, dot_product64_forms::ref},
#if defined(__x86_64__)
    {"sse41", kpl::cpu::sse2 | kpl::cpu::sse41, dot_product64_forms::sse41},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2, dot_product64_forms::avx2},
#endif
};

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return all_forms; }

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (f == nullptr) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace dot_product64
}  // namespace simpleWren::kernels
