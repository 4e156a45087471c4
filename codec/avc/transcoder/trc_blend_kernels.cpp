// The plain form of the overlay blend and the family's table.
#include "codec/avc/transcoder/trc_blend_kernels.h"

#include "codec/avc/transcoder/trc_blend_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_avc::kernels {

namespace trc_blend_forms {

// The weights sum to 256, so alpha 0 returns g exactly, while alpha 255 still leaves g one part in
// 256: f = 255 over g = 0 gives (65025 + 128) >> 8 = 254.
void blend_row_ref(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alpha_step,
                   int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t a = alpha[i * alpha_step];
        out[i] = static_cast<uint8_t>((f[i] * a + g[i] * (256u - a) + 128u) >> 8);
    }
}

}  // namespace trc_blend_forms

namespace trc_blend {

namespace {

// The sse2 entry stands under the same guard as its definition; on other targets the name would
// not link.
const kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, trc_blend_forms::blend_row_ref},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, trc_blend_forms::blend_row_sse2},
#endif
};

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return all_forms; }

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// The first call finds null and chooses a form. Threads arriving together may each run reselect,
// which only repeats the choice and the store.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace trc_blend

}  // namespace ns_avc::kernels
