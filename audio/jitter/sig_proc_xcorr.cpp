/*
 * Correlates one product at a time and publishes the form that callers should run. reselect()
 * picks a form by CPU features and stores its address with release order; active() loads it with
 * acquire order and calls reselect() itself when nothing is stored yet.
 */
#include "audio/jitter/sig_proc_xcorr.h"

#include "audio/jitter/sig_proc_xcorr_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstddef>

namespace simpleWren::kernels {

namespace cross_correlation_forms {

void ref(int32_t* out, const int16_t* x, const int16_t* y, int length, int count, int shift, int step) {
    for (int i = 0; i < count; ++i) {
        const int16_t* yi = y + static_cast<ptrdiff_t>(i) * step;
        uint32_t sum = 0;
        // Shifting each product differs from shifting the total: with shift 1, products 3 and 3
        // give 1 + 1 = 2, not 3. The unsigned sum keeps the wrap well defined, where signed
        // overflow would not be.
        for (int j = 0; j < length; ++j) sum += static_cast<uint32_t>((static_cast<int32_t>(x[j]) * yi[j]) >> shift);
        out[i] = static_cast<int32_t>(sum);
    }
}

}  // namespace cross_correlation_forms

namespace cross_correlation {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, cross_correlation_forms::ref},
#if defined(__x86_64__)
    {"sse41", kpl::cpu::sse2 | kpl::cpu::sse41, cross_correlation_forms::sse41},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2, cross_correlation_forms::avx2},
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

}  // namespace cross_correlation
}  // namespace simpleWren::kernels
