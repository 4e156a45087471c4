#include "audio/resampler/sinc_convolve.h"

#include "audio/resampler/sinc_convolve_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace simpleWren::kernels {

namespace sinc_convolve_forms {

float ref(const float* input, const float* k1, const float* k2, double factor) {
    float sum1 = 0;
    float sum2 = 0;
    for (int t = 0; t < kSincKernelSize; ++t) {
        sum1 += input[t] * k1[t];
        sum2 += input[t] * k2[t];
    }
    return static_cast<float>((1.0 - factor) * sum1 + factor * sum2);
}

}  // namespace sinc_convolve_forms

namespace sinc_convolve {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, sinc_convolve_forms::ref},
#if defined(__x86_64__)
    {"sse41", kpl::cpu::sse2 | kpl::cpu::sse41, sinc_convolve_forms::sse41},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2, sinc_convolve_forms::avx2},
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

}  // namespace sinc_convolve
}  // namespace simpleWren::kernels
