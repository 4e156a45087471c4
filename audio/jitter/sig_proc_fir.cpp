/*
 * Filters and decimates in plain C++, tells the vector forms when their 32-bit sums are exact, and
 * holds the chosen form. The pointer starts null; active() fills it through reselect() on first
 * use, and a later reselect() replaces it for the calls that follow.
 */
#include "audio/jitter/sig_proc_fir.h"

#include "audio/jitter/sig_proc_fir_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstddef>

namespace simpleWren::kernels {

namespace fir_decimate_forms {

void ref(const int16_t* x, int16_t* out, int count, const int16_t* filter, int taps, int factor) {
    for (int j = 0; j < count; ++j) {
        const int16_t* at = x + static_cast<ptrdiff_t>(j) * factor;
        int64_t sum = 0;
        for (int k = 0; k < taps; ++k) sum += static_cast<int32_t>(filter[k]) * at[-k];
        // Adding 2048, half of 4096, before the arithmetic shift rounds to nearest with halves
        // going up: 6144 gives 2 and -6144 gives -1.
        const int64_t v = (sum + 2048) >> 12;
        out[j] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}

bool vector_fits(const int16_t* filter, int taps) {
    if (taps < 1 || taps > 16) return false;
    int32_t magnitude = 0;
    // Each int16_t is promoted to int before it is negated, so -32768 becomes 32768, and 16 taps
    // total at most 524,288, well inside int32_t.
    for (int k = 0; k < taps; ++k) magnitude += filter[k] < 0 ? -filter[k] : filter[k];
    // |sum| <= 65535 * 32768, and + 2048 still below 2^31.
    return magnitude <= 65535;
}

}  // namespace fir_decimate_forms

namespace fir_decimate {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, fir_decimate_forms::ref},
#if defined(__x86_64__)
    {"sse41", kpl::cpu::sse2 | kpl::cpu::sse41, fir_decimate_forms::sse41},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2, fir_decimate_forms::avx2},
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

}  // namespace fir_decimate
}  // namespace simpleWren::kernels
