/*
 * Holds the reference form of the inner product and selects which form the encoder calls on the
 * running CPU. Callers go through active(), whose first call runs reselect() and publishes the
 * choice in one atomic pointer; later calls just load it. Calling reselect() again repeats the
 * choice.
 */
#include "audio/silk/silk_inner_product.h"

#include "audio/silk/silk_inner_product_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace silk::kernels {

namespace inner_product_forms {

double ref(const float* a, const float* b, int n) {
    double s[8] = {};
    for (int i = 0; i < n; ++i) s[i & 7] += static_cast<double>(a[i]) * b[i];
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

}  // namespace inner_product_forms

namespace inner_product {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, inner_product_forms::ref},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, inner_product_forms::sse2},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2, inner_product_forms::avx2},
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
    // Threads arriving together may each run the selection; every store publishes a complete
    // pointer, so no lock is needed.
    if (f == nullptr) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace inner_product
}  // namespace silk::kernels
