/*
 * Converts one row of unscaled YUV to 8-bit RGB, building each pixel's chroma from two columns in
 * each of two chroma rows. ref defines the arithmetic, and start_even uses it to shade a single
 * leading pixel so that the rest of the row begins on an even column. The form to call comes from
 * active(), which selects on first use and shares the choice through an atomic.
 */
#include "orrery/orrery/source/windows/d3d11_yuv_span.h"

#include <atomic>

#include "common/platform/util/h/cpu_features.h"
#include "orrery/orrery/source/windows/d3d11_yuv_span_forms.h"

namespace Orrery::kernels {

namespace yuv_span_forms {

namespace {

uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The chroma of pixel column a in sixteenths, less 2040.
int32_t Chroma(const uint8_t* near, const uint8_t* far, int32_t a) {
    // The nearer chroma column weighs 3 and its neighbour 1, as do the rows, so the four texels
    // weigh 9, 3, 3 and 1. Column 5 takes texels 2 and 3, column 4 takes 2 and 1. Column 0 reads
    // index -1, so that texel must be readable.
    const int32_t m = a >> 1, other = (a & 1) ? m + 1 : m - 1;
    const int32_t c = 3 * near[m] + far[m], o = 3 * near[other] + far[other];
    return 3 * c + o - 2040;
}

}  // namespace

void ref(const yuv_span::row& r, int32_t count, uint8_t* out) {
    const yuv_span::coefficients& k = r.k;
    for (int32_t i = 0; i < count; ++i, out += 4) {
        const int32_t a = r.phase + i;
        const int32_t du = Chroma(r.u_near, r.u_far, a), dv = Chroma(r.v_near, r.v_far, a);
        const int32_t s = k.luma * (16 * r.y[i] - k.luma_offset) + 32768;
        const uint8_t R = Clamp8((s + k.rv * dv) >> 16);
        const uint8_t G = Clamp8((s + k.gu * du + k.gv * dv) >> 16);
        const uint8_t B = Clamp8((s + k.bu * du) >> 16);
        out[0] = r.bgr ? B : R;
        out[1] = G;
        out[2] = r.bgr ? R : B;
        out[3] = 255;
    }
}

// Shades the odd first pixel before moving the pointers. From phase 1 the next pixel is column 2,
// whose chroma texel is 1, hence chroma advances by one and the phase returns to 0.
void start_even(yuv_span::row& at, int32_t& count, uint8_t*& out) {
    if (!(at.phase & 1) || count <= 0) return;
    ref(at, 1, out);
    ++at.y, ++at.u_near, ++at.u_far, ++at.v_near, ++at.v_far;
    at.phase = 0;
    --count;
    out += 4;
}

}  // namespace yuv_span_forms

namespace yuv_span {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, yuv_span_forms::ref},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, yuv_span_forms::sse2},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2, yuv_span_forms::avx2},
    {"avx512icl",
     kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::avx512f | kpl::cpu::avx512bw | kpl::cpu::avx512vl |
         kpl::cpu::avx512vbmi | kpl::cpu::avx512vnni,
     yuv_span_forms::avx512icl},
#endif
};

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return all_forms; }

void reselect() { g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release); }

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Threads racing here may each select, but what they store points into the constant table,
    // which outlives them.
    if (f == nullptr) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace yuv_span
}  // namespace Orrery::kernels
