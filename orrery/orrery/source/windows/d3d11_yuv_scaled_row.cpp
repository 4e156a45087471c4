/*
 * Converts one output row of scaled YUV to 8-bit RGB in two passes: ref blends each plane's two
 * texel rows into the caller's buffers, then filters along the row with the per-pixel taps and
 * converts. With `blended` set it skips the first pass and relies on what the buffers already
 * hold. active() hands out the form to call, choosing it by processor features on first use and
 * keeping it until reselect() stores another.
 */
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row.h"

#include <atomic>

#include "common/platform/util/h/cpu_features.h"
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row_forms.h"

namespace Orrery::kernels {

namespace yuv_scaled_row_forms {

namespace {

uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Texels `step` bytes apart from `first` on.
void Blend(const yuv_scaled_row::plane& p, int step, int first, int16_t* out) {
    for (int32_t x = 0; x < p.columns; ++x) {
        const int32_t i = x * step + first;
        // With wy = 64, texels 100 and 200 give (100 * 192 + 200 * 64 + 8) >> 4 = 2000, which is
        // 125 in sixteenths.
        out[x] = static_cast<int16_t>((p.top[i] * (256 - p.wy) + p.bottom[i] * p.wy + 8) >> 4);
    }
    // At reads b[i + 1] even at weight 0, so a tap on the last column needs this extra slot.
    out[p.columns] = 0;
}

int32_t At(const int16_t* b, const yuv_scaled_row::taps& t, int32_t k) {
    const int32_t i = t.index[k], w = t.weight[k];
    return (b[i] * (w & 0xFFFF) + b[i + 1] * (w >> 16) + 128) >> 8;
}

}  // namespace

void ref(const yuv_scaled_row::row& r, int32_t count, uint8_t* out) {
    namespace ys = yuv_scaled_row;
    int16_t* by = r.blend_y;
    int16_t* bu = r.blend_u;
    int16_t* bv = r.blend_v;
    if (!r.blended) {
        Blend(r.y, 1, 0, by);
        if (r.nv12) {
            Blend(r.u, 2, 0, bu);
            Blend(r.u, 2, 1, bv);
        } else {
            Blend(r.u, 1, 0, bu);
            Blend(r.v, 1, 0, bv);
        }
    }
    const ys::coefficients& k = r.k;
    for (int32_t i = 0; i < count; ++i, out += 4) {
        const int32_t du = At(bu, r.c_taps, i) - 2040, dv = At(bv, r.c_taps, i) - 2040;
        // The 32768 is half of the divisor in the final >> 16, so one addition rounds all three
        // channels.
        const int32_t s = k.luma * (At(by, r.y_taps, i) - k.luma_offset) + 32768;
        const uint8_t R = Clamp8((s + k.rv * dv) >> 16);
        const uint8_t G = Clamp8((s + k.gu * du + k.gv * dv) >> 16);
        const uint8_t B = Clamp8((s + k.bu * du) >> 16);
        out[0] = r.bgr ? B : R;
        out[1] = G;
        out[2] = r.bgr ? R : B;
        out[3] = 255;
    }
}

}  // namespace yuv_scaled_row_forms

namespace yuv_scaled_row {
namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, yuv_scaled_row_forms::ref},
#if defined(__x86_64__)
    {"sse2", kpl::cpu::sse2, yuv_scaled_row_forms::sse2},
    {"avx2", kpl::cpu::avx | kpl::cpu::avx2, yuv_scaled_row_forms::avx2},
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

}  // namespace yuv_scaled_row
}  // namespace Orrery::kernels
