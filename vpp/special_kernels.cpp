/*
 * Plain C++ routines for the pixel work of the special method, and the choice of the set that
 * runs. The loops here fill the ref table, and build_forms() stacks faster tables on it: each
 * starts as a copy of the one before and then has positions overwritten, as far as the processor
 * allows. forms() builds that list once. reselect() picks an entry and publishes its address
 * through an atomic pointer, which active() reads and fills on first use.
 */
#include "vpp/special_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::special_forms {

namespace {

void rvcCSpecialMethod_kernel0_c(int32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * ss;
        int32_t* d = dst + y * ds;
        // Each row adds its running sum to the finished row above, so rows must go from top to
        // bottom and the caller prepares the row before dst. The sums are unsigned because signed
        // overflow would be undefined.
        const int32_t* above = d - ds;
        uint32_t run = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += s[x];
            d[x] = static_cast<int32_t>(static_cast<uint32_t>(above[x]) + run);
        }
    }
}

uint8_t u8(int v) { return static_cast<uint8_t>(v); }

void rvc_upsample2x_bilinear_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    const uint8_t* last = src + (h - 1) * ss;
    uint8_t* top = dst;
    uint8_t* bottom = dst + (2 * h - 1) * ds;
    // The outermost rows just double each source sample, with no vertical blend; for h = 1 these
    // two rows are the whole result and the loop below does not run.
    for (int32_t x = 0; x < 2 * w; ++x) top[x] = src[x / 2], bottom[x] = last[x / 2];
    for (int32_t i = 0; i + 1 < h; ++i) {
        const uint8_t* q = src + i * ss;
        const uint8_t* p = q + ss;
        uint8_t* up = dst + (2 * i + 1) * ds;
        uint8_t* lo = up + ds;
        up[0] = u8((3 * q[0] + p[0] + 2) >> 2);
        lo[0] = u8((3 * p[0] + q[0] + 2) >> 2);
        for (int32_t k = 0; k + 1 < w; ++k) {
            // With q all 100 and p all 200, the row nearer q gets 2008 >> 4 = 125 and the row
            // nearer p gets 2808 >> 4 = 175.
            up[2 * k + 1] = u8((9 * q[k] + 3 * q[k + 1] + 3 * p[k] + p[k + 1] + 8) >> 4);
            up[2 * k + 2] = u8((3 * q[k] + 9 * q[k + 1] + p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 1] = u8((3 * q[k] + q[k + 1] + 9 * p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 2] = u8((q[k] + 3 * q[k + 1] + 3 * p[k] + 9 * p[k + 1] + 8) >> 4);
        }
        up[2 * w - 1] = u8((3 * q[w - 1] + p[w - 1] + 2) >> 2);
        lo[2 * w - 1] = u8((3 * p[w - 1] + q[w - 1] + 2) >> 2);
    }
}

void rvcCSpecialMethod_kernel2_c(uint8_t* p, int64_t ps, const uint8_t* m, int64_t ms, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (m[y * ms + x] == 255) p[y * ps + x] = 0;
}

void rvcCSpecialMethod_kernel3_c(uint8_t* mask, int64_t mst, const uint8_t* yp, const uint8_t* up, const uint8_t* vp,
                                 int64_t yst, int32_t w, int32_t h) {
    const int64_t cst = yst >> 1;
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t j = 0; j < w / 2; ++j) {
            const int u = up[i * cst + j], v = vp[i * cst + j];
            const uint8_t* y0 = yp + 2 * i * yst + 2 * j;
            int ymin = y0[0];
            for (int v2 : {int{y0[1]}, int{y0[yst]}, int{y0[yst + 1]}}) ymin = v2 < ymin ? v2 : ymin;
            // U = 40 with V = 37 gives 0 whatever the luma; U = V = 70 gives 0 only when one of
            // the four luma samples is under 78.
            const bool clear = u + v < 78 || (u < 78 && v < 78 && ymin < 78);
            mask[i * mst + j] = clear ? 0 : 255;
        }
}

template <int R>
void min_filter(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    using special::kTileHeight, special::kTileWidth;
    for (int32_t y = 0; y < kTileHeight; ++y)
        for (int32_t x = 0; x < kTileWidth; ++x) {
            uint8_t m = 255;
            for (int dy = -R; dy <= R; ++dy)
                for (int dx = -R; dx <= R; ++dx) {
                    // The window reaches R samples outside the tile, so the source needs that
                    // margin on each side; ErodeHalf() in special_method.cpp builds it.
                    const uint8_t s = src[(y + dy) * ss + x + dx];
                    m = s < m ? s : m;
                }
            dst[y * ds + x] = m;
        }
}

void rvcCSpecialMethod_kernel4_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<1>(dst, ds, src, ss);
}
void rvcCSpecialMethod_kernel5_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<2>(dst, ds, src, ss);
}
void rvcCSpecialMethod_kernel6_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<3>(dst, ds, src, ss);
}

uint32_t rvc_plane_sum_c(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) sum += p[y * st + x];
    return sum;
}

void rvcCSpecialMethod_kernel8_c(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int s = p[y * st + x], d = s > 128 ? s - 128 : 0;
            // Samples up to 150 stay as they are, since 22 * 22 >> 9 is 0; 200 becomes 200 - (5184
            // >> 9) = 190.
            const int v = s - ((d * d) >> 9);
            p[y * st + x] = u8(v < 0 ? 0 : v);
        }
}

void rvcCSpecialMethod_kernel9_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* s = src + y * ss + 4 * x;
            uint8_t* d = dst + y * ds + 4 * x;
            const int a = s[3];
            for (int c = 0; c < 3; ++c) {
                // Colour 100 at alpha 128 becomes 200. Colour 255 at alpha 255 gives 256, so the
                // clamp is needed even where no colour exceeds its alpha.
                const int q = a == 0 ? 0 : s[c] * 256 / a;
                d[c] = u8(q > 255 ? 255 : q);
            }
            d[3] = s[3];
        }
}

}  // namespace

// The extern declaration in special_forms.h gives this const object external linkage; without it
// the name would be local to this source.
const special::table ref = {
    rvcCSpecialMethod_kernel0_c,
    rvc_upsample2x_bilinear_c,
    rvcCSpecialMethod_kernel2_c,
    rvcCSpecialMethod_kernel3_c,
    {nullptr, rvcCSpecialMethod_kernel4_c, rvcCSpecialMethod_kernel5_c, rvcCSpecialMethod_kernel6_c},
    rvc_plane_sum_c,
    rvcCSpecialMethod_kernel8_c,
    rvcCSpecialMethod_kernel9_c};

}  // namespace ns_vpp::kernels::special_forms

namespace ns_vpp::kernels::special {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &special_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = special_forms::ref;
    special_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    // Copying first matters: positions that fill_avx2() leaves alone keep the SSE2 routine.
    g_avx2 = g_sse2;
    special_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The function-local static runs build_forms() once, even when threads race here, so the
    // entries do not change after the first call.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Threads that meet here on first use may each run the choice; they share the one list that
    // forms() built.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::special
