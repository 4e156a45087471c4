/*
 * Holds the plain row blend and 4:1 decimation, and selects a form for each of the two families.
 * Both families share one caching template: the first request chooses by the CPU's features and
 * later requests reuse the stored pointer until a reselect replaces it.
 */
#include "vpp/deinterlace_forms.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::deinterlace_forms {

void rvcCDeinterlace_kernel0_c(const uint8_t* src, uint8_t* dst, int64_t ss, int32_t w) {
    // Rounding twice can lift the result: outer rows 0 and 1 with a middle of 0 average to 1, then
    // to 1 again, where a single rounding would give 0.
    for (int32_t i = 0; i < w; ++i) dst[i] = static_cast<uint8_t>((src[ss + i] + ((src[i] + src[2 * ss + i] + 1) >> 1) + 1) >> 1);
}

void rvcCNearest_kernel0_c(uint8_t* dst, int32_t w, int32_t h, int64_t ds, int64_t step, const uint8_t* src) {
    // Rounding up keeps a partial block: w = 5 gives two outputs, from columns 0 and 4, and the
    // last column read stays below w.
    const int32_t ow = (w + 3) / 4, oh = (h + 3) / 4;
    for (int32_t r = 0; r < oh; ++r)
        for (int32_t c = 0; c < ow; ++c) dst[r * ds + c] = src[r * step + 4 * c];
}

}  // namespace ns_vpp::kernels::deinterlace_forms

namespace {

// Caches a pointer into the form list it is given, so that list must outlive it; both lists here
// are static arrays.
template <class Fn>
struct chosen {
    std::atomic<const kpl::kernels::form<Fn>*> form{nullptr};
    const kpl::kernels::form<Fn>& get(std::span<const kpl::kernels::form<Fn>> forms) {
        const kpl::kernels::form<Fn>* f = form.load(std::memory_order_acquire);
        // No lock is taken: threads racing on the first call each choose and store for themselves.
        if (!f) {
            f = &kpl::kernels::choose_form(forms, kpl::cpu_features());
            form.store(f, std::memory_order_release);
        }
        return *f;
    }
    // Chooses anew even when a form is already stored, which get would simply return.
    void again(std::span<const kpl::kernels::form<Fn>> forms) {
        form.store(&kpl::kernels::choose_form(forms, kpl::cpu_features()), std::memory_order_release);
    }
};

}  // namespace

namespace ns_vpp::kernels::deinterlace {

namespace {
namespace df = deinterlace_forms;
constexpr kpl::kernels::form<fn> g_forms[] = {
    {"ref", 0, df::rvcCDeinterlace_kernel0_c},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, df::rvcCDeinterlace_kernel0_sse2},
#endif
};
chosen<fn> g_active;
}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return g_forms; }
void reselect() { g_active.again(forms()); }
const kpl::kernels::form<fn>& active() { return g_active.get(forms()); }

}  // namespace ns_vpp::kernels::deinterlace

namespace ns_vpp::kernels::nearest {

namespace {
namespace df = deinterlace_forms;
constexpr kpl::kernels::form<fn> g_forms[] = {
    {"ref", 0, df::rvcCNearest_kernel0_c},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, df::rvcCNearest_kernel0_sse2},
    {"ssse3", kpl::cpu::sse2 | kpl::cpu::ssse3, df::rvcCNearest_kernel0_ssse3},
    {"avx2", kpl::cpu::sse2 | kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2,
     df::rvcCNearest_kernel0_avx2},
#endif
};
chosen<fn> g_active;
}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return g_forms; }
void reselect() { g_active.again(forms()); }
const kpl::kernels::form<fn>& active() { return g_active.get(forms()); }

}  // namespace ns_vpp::kernels::nearest
