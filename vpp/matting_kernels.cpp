/*
 * Blends a foreground over a background by per-pixel alpha in plain C++, and selects at run time
 * between this table and the vector ones. The plain entries all end in one template, matte, and
 * differ in how they describe the chroma layout of foreground and output and in the rounding of
 * the chroma alpha. The vector tables are built in layers, each starting as a copy of the one
 * before, and active() returns the stored choice, making it first if there is none.
 */
#include "vpp/matting_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::matting_forms {

namespace {

// The two weights add up to 255, so the sum is at most 255 * 255 + 128 = 65153 and the result fits
// a byte. With f = 200, b = 100 and a = 128 it is 38428 >> 8 = 150.
uint8_t blend(int f, int b, int a) { return static_cast<uint8_t>((f * a + b * (255 - a) + 128) >> 8); }

// Where the foreground's and output's chroma live: planar rows at half the
// stride, or interleaved pairs at the full stride.
struct chroma_at {
    const uint8_t* u;
    const uint8_t* v;
    int64_t stride;
    int step;  // 1 planar, 2 interleaved
};

// `round` is added to the sum of four alphas before the division by 4: a sum of 7 gives 2 with
// round 2 and 1 with round 0. The output chroma has its own stride and step because it may be
// interleaved while the background's is planar.
template <int round>
void matte(const uint8_t* alpha, int64_t as, const uint8_t* fy, chroma_at fc, int64_t fs, const uint8_t* by,
           const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t dcs,
           int dstep, int64_t ds, int32_t w, int32_t h) {
    // Only whole 2x2 blocks are handled; with h = 5 the rows 0 to 3 are written and the last is
    // left alone.
    for (int32_t i = 0; i + 1 < h; i += 2) {
        for (int32_t j = 0; j + 1 < w; j += 2) {
            int sum = 0;
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) {
                    const int a = alpha[(i + r) * as + j + c];
                    sum += a;
                    dy[(i + r) * ds + j + c] = blend(fy[(i + r) * fs + j + c], by[(i + r) * bs + j + c], a);
                }
            const int ac = (sum + round) >> 2;
            const int64_t k = j / 2;
            const int fu = fc.u[(i / 2) * fc.stride + k * fc.step], fv = fc.v[(i / 2) * fc.stride + k * fc.step];
            // Background chroma is read as planar at half the luma stride: with bs = 1920, i = 2
            // and j = 6 the index is 960 + 3 = 963.
            const int64_t b_at = (i / 2) * (bs / 2) + k;
            // Both values are computed before either is stored, so writing U cannot change an
            // input of this block's V.
            const uint8_t u = blend(fu, bu[b_at], ac), v = blend(fv, bv[b_at], ac);
            du[(i / 2) * dcs + k * dstep] = u;
            dv[(i / 2) * dcs + k * dstep] = v;
        }
    }
}

template <int round>
void nv12_on_i420(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fuv, int64_t fs,
                  const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy, uint8_t* du,
                  uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    // U and V share one plane, so V starts a byte after U and both advance by 2 along full-stride
    // rows.
    matte<round>(alpha, as, fy, {fuv, fuv + 1, fs, 2}, fs, by, bu, bv, bs, dy, du, dv, ds / 2, 1, ds, w, h);
}

template <int round>
void i420_on_i420(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                  int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy,
                  uint8_t* du, uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    matte<round>(alpha, as, fy, {fu, fv, fs / 2, 1}, fs, by, bu, bv, bs, dy, du, dv, ds / 2, 1, ds, w, h);
}

void rvcCMatting_kernel2_c(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                           int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy,
                           uint8_t* dvu, int64_t ds, int32_t w, int32_t h) {
    // V comes first in each output pair, hence U goes to dvu + 1; the background is still read
    // from separate U and V planes.
    matte<2>(alpha, as, fy, {fu, fv, fs / 2, 1}, fs, by, bu, bv, bs, dy, dvu + 1, dvu, ds, 2, ds, w, h);
}

void rvcCMatting_kernel0_c(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fuv, int64_t fs,
                           const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy,
                           uint8_t* du, uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    nv12_on_i420<2>(alpha, as, fy, fuv, fs, by, bu, bv, bs, dy, du, dv, ds, w, h);
}

void rvcCMatting_kernel1_c(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                           int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy,
                           uint8_t* du, uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    i420_on_i420<2>(alpha, as, fy, fu, fv, fs, by, bu, bv, bs, dy, du, dv, ds, w, h);
}

}  // namespace

const matting::table ref = {rvcCMatting_kernel0_c, rvcCMatting_kernel1_c, rvcCMatting_kernel2_c};
// Entry 2 is the same rounding routine as in ref; just entries 0 and 1 truncate.
const matting::table ref_truncating = {nv12_on_i420<0>, i420_on_i420<0>, rvcCMatting_kernel2_c};

}  // namespace ns_vpp::kernels::matting_forms

namespace ns_vpp::kernels::matting {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &matting_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // Each level builds on the table before it, so the first set the processor lacks ends the
    // list.
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = matting_forms::ref;
    matting_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    // Starting from a copy keeps the entries that fill_avx2 does not set, such as matteI420OnNv21,
    // callable.
    g_avx2 = g_sse2;
    matting_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& truncating_reference() { return matting_forms::ref_truncating; }

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initialiser runs build_forms() once even when threads race here, and the span
    // covers just the entries filled in.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // The choice is made on first use; a later reselect() replaces the pointer, so callers that
    // keep the returned reference stay with the older form.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::matting
