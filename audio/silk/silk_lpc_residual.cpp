/*
 * Holds the scalar form of the filter and the table of forms, and picks the form that suits the
 * CPU. The choice lives in one shared atomic pointer: active() loads it and, while it is still
 * null, has reselect() fill it first.
 */
#include "audio/silk/silk_lpc_residual.h"

#include "audio/silk/silk_lpc_residual_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace silk::kernels {

namespace lpc_residual_forms {

void ref(float* residual, const float* coef, const float* input, int length, int order) {
    // An order outside the list returns with residual untouched.
    if (order != 6 && order != 8 && order != 10 && order != 12 && order != 16) return;
    for (int n = order; n < length; ++n) {
        double acc = 0;
        for (int k = 1; k <= order; ++k) acc += static_cast<double>(coef[k - 1]) * input[n - k];
        residual[n] = static_cast<float>(input[n] - acc);
    }
}

}  // namespace lpc_residual_forms

namespace lpc_residual {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, lpc_residual_forms::ref},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, lpc_residual_forms::sse2},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2, lpc_residual_forms::avx2},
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
    // Two threads may both find null and both choose; the second store then just replaces the
    // first.
    if (f == nullptr) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace lpc_residual
}  // namespace silk::kernels
