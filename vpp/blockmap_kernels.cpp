/*
 * Holds the plain routines for positions 3 to 9 of the kernel table and builds the list of forms
 * that callers choose from. The list is built once, on the first call of forms(): the plain table
 * is copied and partly overwritten to make the SSE2 one, and that in turn to make the AVX2 one, so
 * a position that is not replaced keeps the lower level's routine. active() caches the chosen form
 * in an atomic pointer, and reselect() makes the choice again.
 */
#include "vpp/blockmap_forms.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::blockmap_forms {

namespace {

uint32_t rvcCBlockMapHelper_kernel3_c(int16_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t value, int32_t w,
                                      int32_t h) {
    const int v = value & 255;
    uint32_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int a = s[y * ss + x] - v, e = a < 0 ? -a : a;
            d[y * ds + x] = static_cast<int16_t>(e);
            sum += static_cast<uint32_t>(e);
        }
    return sum;
}

uint32_t rvcCBlockMapHelper_kernel4_c(uint8_t* d, int64_t ds, const uint8_t* yp, int64_t ys, const uint8_t* up,
                                      int64_t us, const uint8_t* vp, int64_t vs, const float* m, int32_t w, int32_t h) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float py = static_cast<float>(yp[y * ys + x]) * m[0];
            const float pu = static_cast<float>(up[y * us + x]) * m[1];
            const float pv = static_cast<float>(vp[y * vs + x]) * m[2];
            const float t = ((py + pu) + pv) + m[3];
            // Outside the int32 range (and NaN) the conversion is undefined;
            // the vector conversion gives INT32_MIN there, which counts as
            // below 8.
            int v = 0;
            // 7.9 truncates to 7 and becomes 0, 8.2 gives 8 and 300.5 gives 255. NaN fails both
            // comparisons and leaves 0.
            if (t > -2147483648.0f && t < 2147483648.0f) {
                const int32_t i = static_cast<int32_t>(t);
                v = i < 8 ? 0 : i > 255 ? 255 : i;
            }
            d[y * ds + x] = static_cast<uint8_t>(v);
            sum += static_cast<uint32_t>(v);
        }
    return sum;
}

uint32_t rvcCBlockMapHelper_kernel5_c(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) sum += static_cast<uint32_t>(p[y * st + x] * p[y * st + x]);
    return sum;
}

uint32_t rvcCBlockMapHelper_kernel6_c(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w,
                                      int32_t h) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) sum += static_cast<uint32_t>(a[y * as + x] * b[y * bs + x]);
    return sum;
}

void rvcCBlockMapHelper_kernel7_c(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t m = 255;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const uint8_t v = s[(y + dy) * ss + x + dx];
                    m = v < m ? v : m;
                }
            d[y * ds + x] = m;
        }
}

void rvcCBlockMapHelper_kernel8_c(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) sum += s[(y + dy) * ss + x + dx];
            // The factor 28.5/256 stands in for 1/9 and keeps flat areas exact: nine samples of
            // 255 sum to 2295, giving 64260 + 1147 = 65407, and >> 8 yields 255. No clamp is
            // needed.
            d[y * ds + x] = static_cast<uint8_t>((28 * sum + (sum >> 1)) >> 8);
        }
}

void rvcCBlockMapHelper_kernel9_c(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int s = p[y * st + x], d = s > 128 ? s - 128 : 0;
            // The lift first shows at 151, where d = 23 and 529 >> 9 = 1. At 255 it adds 31, hence
            // the clamp below.
            const int v = s + ((d * d) >> 9);
            p[y * st + x] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
}

}  // namespace

// The entries are positional and must follow the order of the table's fields. The first three are
// null here; shared_for fills them in the copies that build_forms makes.
const blockmap::table ref = {nullptr,
                             nullptr,
                             nullptr,
                             rvcCBlockMapHelper_kernel3_c,
                             rvcCBlockMapHelper_kernel4_c,
                             rvcCBlockMapHelper_kernel5_c,
                             rvcCBlockMapHelper_kernel6_c,
                             rvcCBlockMapHelper_kernel7_c,
                             rvcCBlockMapHelper_kernel8_c,
                             rvcCBlockMapHelper_kernel9_c};

}  // namespace ns_vpp::kernels::blockmap_forms

namespace ns_vpp::kernels::blockmap {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
table g_ref;
kpl::kernels::form<fn> g_forms[3];

// Positions 0-2 are other families' routines, taken in the form the same
// CPU word selects there.
void shared_for(table& t, uint32_t needs) {
    // A form qualifies when all the bits it requires are in needs. Later matches overwrite earlier
    // ones, so the last qualifying entry of the family's list wins.
    for (const auto& f : bilinear::forms())
        if ((f.needs & needs) == f.needs) t.downsample = f.fn->down2to1;
    for (const auto& f : special::forms())
        if ((f.needs & needs) == f.needs) t.upsample2x = f.fn->upsample2x, t.plane_sum = f.fn->plane_sum;
}

size_t build_forms() {
    size_t n = 0;
    g_ref = blockmap_forms::ref;
    shared_for(g_ref, 0);
    g_forms[n++] = {"ref", 0, &g_ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // An early return leaves a shorter list, and forms() exposes only the n entries filled so far.
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = g_ref;
    blockmap_forms::fill_sse2(g_sse2);
    shared_for(g_sse2, sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    // The AVX2 level names the SSSE3 and SSE4.1 bits too (every AVX2
    // processor has them), so that position 0 takes the bilinear family's
    // AVX2 form; positions 1 and 2 keep their SSE2 forms.
    constexpr uint32_t avx2_needs = sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2;
    if (!rvcMachineHas(avx2_needs)) return n;
    g_avx2 = g_sse2;
    // fill_avx2 keeps the table it receives for row remainders, so g_avx2 must already hold the
    // SSE2 routines here.
    blockmap_forms::fill_avx2(g_avx2);
    for (const auto& f : bilinear::forms())
        if ((f.needs & avx2_needs) == f.needs) g_avx2.downsample = f.fn->down2to1;
    g_forms[n++] = {"avx2", avx2_needs, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initialiser runs once even when several threads arrive together, so the tables
    // are not rebuilt under a reader.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    // The release store pairs with the acquire load in active(): a thread that sees the pointer
    // also sees the tables written before it.
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Threads racing through the first call may all run reselect(); each then reads back a
    // non-null pointer, whichever store came last.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::blockmap
