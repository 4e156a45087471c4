/*
 * Scales the luma and chroma of a picture one 2x2 block at a time in plain C++, and selects at run
 * time between that plain table and the vector ones. Both kernels pass a gain lookup to the same
 * block template, so they differ only in where a gain comes from. The list of forms is built on
 * the first call of forms(), and active() returns the entry last stored by reselect(), running the
 * choice itself if nothing is stored yet.
 */
#include "vpp/light_adaption_forms.h"

#include "common/platform/util/h/cpu_features.h"
#include "vpp/kernel_choice.h"

#include <atomic>

namespace ns_vpp::kernels::light_forms {

using light::planes;

namespace {

// A gain of 256 leaves y unchanged. With y = 200 and g = 400 the product 80000 passes 65536 and
// gives 255, where the cast alone would wrap 312 to 56.
uint8_t gained_luma(int32_t y, int32_t g) {
    const int32_t v = y * g;
    return v >= 65536 ? 255 : static_cast<uint8_t>(v >> 8);
}

// Here 64 is the neutral factor. The limits are tested before the shift: 8192 >> 6 is 128 and
// would land on 256, while -8192 lands exactly on 0 and may pass.
uint8_t gained_chroma(int32_t c, int32_t e) {
    const int32_t v = (c - 128) * e;
    if (v >= 8192) return 255;
    if (v < -8192) return 0;
    return static_cast<uint8_t>((v >> 6) + 128);
}

// One 2x2 block at chroma column j of chroma row i; `gain_of(row, column,
// Y)` gives the luma sample's gain.
template <class Gain>
void block(const planes& p, int32_t i, int32_t j, Gain gain_of) {
    const int64_t ys = p.in_stride[0], cs = p.in_stride[1], oys = p.out_stride[0], ocs = p.out_stride[1];
    int32_t sum = 0;
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 2; ++c) {
            const int32_t row = 2 * i + r, col = 2 * j + c;
            const int32_t y = p.in[0][row * ys + col];
            const int32_t g = gain_of(row, col, y);
            sum += g;
            p.out[0][row * oys + col] = gained_luma(y, g);
        }
    // Brings four 8.8 gains to the chroma scale: four times 256 gives (1024 + 1042) >> 5 = 64,
    // which leaves chroma unchanged.
    const int32_t e = (sum + 1042) >> 5;
    p.out[1][i * ocs + j] = gained_chroma(p.in[1][i * cs + j], e);
    p.out[2][i * ocs + j] = gained_chroma(p.in[2][i * cs + j], e);
}

void rvcCLightAdaption_kernel0_c(const planes& p, int32_t w, int32_t h, const int32_t* gain) {
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t j = 0; j < w / 2; ++j) block(p, i, j, [&](int32_t, int32_t, int32_t y) { return gain[y]; });
}

void rvcCLightAdaption_kernel1_c(const planes& p, int32_t w, int32_t h, const int32_t* t, const uint8_t* map,
                                 int64_t ms) {
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t j = 0; j < w / 2; ++j)
            block(p, i, j, [&](int32_t row, int32_t col, int32_t y) { return t[map[row * ms + col] * 256 + y]; });
}

}  // namespace

const light::table ref = {rvcCLightAdaption_kernel0_c, rvcCLightAdaption_kernel1_c};

}  // namespace ns_vpp::kernels::light_forms

namespace ns_vpp::kernels::light {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &light_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // A vector file's table is filled only on a processor that has its set.
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = light_forms::ref;
    light_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    g_avx2 = g_sse2;
    light_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& plain() { return light_forms::ref; }

std::span<const kpl::kernels::form<fn>> forms() {
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Several threads may find null at once and each run the choice. The acquire load pairs with
    // the release store in reselect().
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::light
