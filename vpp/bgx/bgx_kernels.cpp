// The plain C++ reference of background extraction's kernels and the table
// of forms.
#include "vpp/bgx/bgx_kernels.h"

#include "common/platform/util/h/cpu_features.h"
#include "vpp/bgx/bgx_forms.h"
#include "vpp/kernel_choice.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace ns_vpp::kernels::bgx {

namespace {

void block_sampler(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                   int64_t stride) {
    const int64_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    int32_t s[5][3];
    for (int i = 0; i < 5; ++i) {
        s[i][0] = r[at[i]];
        s[i][1] = g[at[i]];
        s[i][2] = b[at[i]];
    }
    int32_t max_l = 0, max_c = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) {
            const int32_t dr = s[j][0] - s[i][0], dg = s[j][1] - s[i][1], db = s[j][2] - s[i][2];
            const int32_t l = (dr + dg + db + 2) >> 2;
            const int32_t cr = (2 * dr - dg - db + 2) >> 2;
            const int32_t cg = (2 * dg - dr - db + 2) >> 2;
            const int32_t cb = (2 * db - dr - dg + 2) >> 2;
            const int32_t c2 = std::min(cr * cr + cg * cg + cb * cb, 65535);
            max_l = std::max(max_l, std::abs(l));
            max_c = std::max(max_c, c2);
        }
    *luma_var = static_cast<uint16_t>(max_l);
    *chroma_var = static_cast<uint16_t>(max_c);
}

}  // namespace

}  // namespace ns_vpp::kernels::bgx

namespace ns_vpp::kernels::bgx_forms {
const bgx::table ref = {bgx::block_sampler};
}  // namespace ns_vpp::kernels::bgx_forms

namespace ns_vpp::kernels::bgx {

namespace {

#if defined(__x86_64__)
table g_sse2_table;
#endif
kpl::kernels::form<fn> g_forms[2];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &bgx_forms::ref};
#if defined(__x86_64__)
    if (!rvcMachineHas(kpl::cpu::sse2)) return n;
    g_sse2_table = bgx_forms::ref;
    bgx_forms::fill_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", kpl::cpu::sse2, &g_sse2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& plain() { return bgx_forms::ref; }

std::span<const kpl::kernels::form<fn>> forms() {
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

slots SlotsFor(uint32_t rvc_word) {
    const auto& own = rvcChooseForm(forms(), rvc_word);
    const auto& shared = rvcChooseForm(bilinear::forms(), rvc_word);
    slots s;
    s.block_sampler = own.fn->block_sampler;
    s.down4 = shared.fn->down4;
    s.form = own.name;
    return s;
}

}  // namespace ns_vpp::kernels::bgx
