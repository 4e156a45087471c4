/*
 * Computes features, 20-point transforms and spectrum products for correlating 20 x 20 cell grids,
 * and picks the plain or SSE2 form of those kernels. A luma patch becomes 18 cell channels;
 * rvcTrackRowDft and then the forward slot turn a grid into a spectrum, cmac combines two spectra,
 * and the inverse slot followed by rvcTrackRowIdft leads back to a grid. The acos, weight and
 * window tables must be filled before the feature slot runs. The transforms here share one twiddle
 * table, which is also handed to the SSE2 form.
 */
#include "vpp/face/face_track_kernels.h"
#include "vpp/face/face_track_forms.h"

#include "common/platform/util/h/cpu_features.h"
#include "vpp/kernel_choice.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace ns_vpp {
namespace {

// e^(-2 pi i k / 20) for k = 0..19, rounded from double precision.
struct twiddles {
    float re[20], im[20];
    twiddles() {
        for (int32_t k = 0; k < 20; ++k) {
            const double a = -2.0 * M_PI * k / 20.0;
            re[k] = static_cast<float>(std::cos(a));
            im[k] = static_cast<float>(std::sin(a));
        }
    }
};
const twiddles& tw() {
    static const twiddles t;
    return t;
}

// One 20-point transform down column j; sign -1 forward, +1 inverse.
void column_transform(const float* in, float* out, int32_t j, int32_t sign) {
    const twiddles& t = tw();
    float xr[20], xi[20];
    // The whole column is copied out before the first store, which is what lets in and out be the
    // same buffer.
    for (int32_t n = 0; n < 20; ++n) xr[n] = in[n * 24 + 2 * j], xi[n] = in[n * 24 + 2 * j + 1];
    for (int32_t k = 0; k < 20; ++k) {
        float sr = 0, si = 0;
        for (int32_t n = 0; n < 20; ++n) {
            const int32_t e = (n * k) % 20;
            const float cr = t.re[e], ci = sign < 0 ? t.im[e] : -t.im[e];
            // Each product pair is formed first, then added, n ascending. The SSE2 form adds in
            // this same order; regrouping here would make the two differ in the low bits.
            sr = sr + (xr[n] * cr - xi[n] * ci);
            si = si + (xr[n] * ci + xi[n] * cr);
        }
        out[k * 24 + 2 * j] = sr;
        out[k * 24 + 2 * j + 1] = si;
    }
}

}  // namespace

void rvcTrackRowDft(const float* grid, float* spectrum) {
    const twiddles& t = tw();
    for (int32_t i = 0; i < 24; ++i) spectrum[i] = 0, spectrum[19 * 24 + i] = 0;
    for (int32_t r = 1; r < 19; ++r) {
        const float* x = grid + r * 20;
        float* s = spectrum + r * 24;
        for (int32_t v = 0; v <= 10; ++v) {
            float sr = 0, si = 0;
            for (int32_t c = 0; c < 20; ++c) {
                const int32_t e = (v * c) % 20;
                sr = sr + x[c] * t.re[e];
                si = si + x[c] * t.im[e];
            }
            s[2 * v] = sr;
            // A real row has no imaginary part in columns 0 and 10. At v = 10 the rounded im[10]
            // is tiny but not zero, so the residue is replaced by an exact zero.
            s[2 * v + 1] = (v == 0 || v == 10) ? 0.0f : si;
        }
    }
}

void rvcTrackRowIdft(const float* spectrum, float* grid) {
    const twiddles& t = tw();
    for (int32_t r = 0; r < 20; ++r) {
        const float* s = spectrum + r * 24;
        for (int32_t c = 0; c < 20; ++c) {
            float sum = 0;
            // Columns 11 to 19 of the full spectrum are not stored: for a real result they mirror
            // 9 to 1 as conjugates, so columns 1 to 9 count twice, 0 and 10 once.
            for (int32_t v = 1; v <= 9; ++v) {
                const int32_t e = (v * c) % 20;
                // Re(X e^(+i a)) = Re X cos a - Im X sin a, with t.im = -sin a.
                sum = sum + (s[2 * v] * t.re[e] + s[2 * v + 1] * t.im[e]);
            }
            grid[r * 20 + c] = s[0] + ((c & 1) ? -s[20] : s[20]) + 2.0f * sum;
        }
    }
}

void rvcTrackFillAcos(float* table) {
    // Just under pi, so that a capped angle stays in the last bin of its half turn: 3.1415918 * 18
    // / 6.2831855 is about 8.999997, bin 8 and not 9.
    constexpr float kCap = 3.1415918f;
    for (int32_t i = 0; i < 10; ++i) table[i] = static_cast<float>(M_PI);
    for (int32_t i = -10000; i < 10000; ++i)
        table[10010 + i] = static_cast<float>(std::acos(static_cast<double>(static_cast<float>(i) / 10000.0f)));
    // The ten entries at each end catch an index just outside -10000..9999; index 10000, a cosine
    // of 1, lands on the first zero here.
    for (int32_t i = 20010; i < 20020; ++i) table[i] = 0;
    for (int32_t i = 0; i < 20020; ++i)
        if (table[i] > kCap) table[i] = kCap;
}

void rvcTrackFillCellWeights(float* weights) {
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t j = 0; j < 4; ++j) {
            // Fractions of the pixel centre across and down its cell. For i = j = 0 both are 0.125
            // and the four shares are 0.765625, 0.109375, 0.109375 and 0.015625, which add up to
            // 1.
            const float a = 0.125f + 0.25f * static_cast<float>(j), b = 0.125f + 0.25f * static_cast<float>(i);
            weights[16 * i + 0 + j] = (1 - a) * (1 - b);
            weights[16 * i + 4 + j] = a * (1 - b);
            weights[16 * i + 8 + j] = (1 - a) * b;
            weights[16 * i + 12 + j] = a * b;
        }
}

void rvcTrackFillHann(float* window) {
    float h[20];
    for (int32_t i = 0; i < 20; ++i) {
        const float arg = static_cast<float>(i) * 6.2831855f / 19.0f;
        h[i] = static_cast<float>((1.0 - std::cos(static_cast<double>(arg))) * 0.5);
    }
    for (int32_t r = 0; r < 20; ++r)
        for (int32_t c = 0; c < 20; ++c) window[r * 20 + c] = 0.5f * h[r] * h[c];
}

namespace kernels::track_forms {

void rvcCTrack_kernel0_c(const uint8_t* I, float* H, const float* acos_centre, const float* cw, const float* window) {
    for (int32_t y = 2; y <= 77; ++y)
        for (int32_t x = 2; x <= 77; ++x) {
            const int32_t dx = I[y * 80 + x + 1] - I[y * 80 + x - 1];
            const int32_t dy = I[(y + 1) * 80 + x] - I[(y - 1) * 80 + x];
            const float m = static_cast<float>(std::abs(dx) + std::abs(dy));
            // The cosine is dx over |dx| + |dy|, not over the Euclidean length. With dx = 3, dy =
            // -1: m = 4, g = 7500, negated with base pi; the angle is about 5.560, pos 15.93, so
            // bin 15 shares out 0.28 and bin 16 shares out 3.72.
            float g = m == 0.0f ? 0.0f : std::min(10000.0f / m, 1e10f) * static_cast<float>(dx);
            float base = 0.0f;
            if (dy < 0) g = -g, base = 3.1415927f;
            const float angle = base + acos_centre[static_cast<int32_t>(g)];
            const float pos = angle * 18.0f / 6.2831855f;
            int32_t bin = static_cast<int32_t>(pos);
            const float hi = (pos - static_cast<float>(bin)) * m, lo = m - hi;
            bin %= 18;
            const int32_t next = (bin + 1) % 18;
            const int32_t cell = ((y - 2) >> 2) * 20 + ((x - 2) >> 2);
            const int32_t i = (y - 2) & 3, j = (x - 2) & 3;
            const int32_t cells[4] = {cell, cell + 1, cell + 20, cell + 21};
            for (int32_t k = 0; k < 4; ++k) {
                const float w = cw[16 * i + 4 * k + j];
                H[bin * 400 + cells[k]] += lo * w;
                H[next * 400 + cells[k]] += hi * w;
            }
        }
    float* E = H + 7200;
    for (int32_t m = 0; m < 400; ++m) {
        float e = 0;
        for (int32_t o = 0; o < 9; ++o) {
            const float s = H[o * 400 + m] + H[(o + 9) * 400 + m];
            e = e + s * s;
        }
        E[m] = e;
    }
    // Done in place, so m must ascend: the energies at m + 1, m + 20 and m + 21 are still needed
    // unreplaced. The small constant keeps an empty block finite, at 1 / sqrt(9.765625e-8) = 3200.
    for (int32_t m = 0; m <= 378; ++m) {
        const float sum = E[m] + E[m + 1] + E[m + 20] + E[m + 21] + 9.765625e-8f;
        E[m] = 1.0f / static_cast<float>(std::sqrt(static_cast<double>(sum)));
    }
    for (int32_t o = 0; o < 18; ++o) {
        float* h = H + o * 400;
        for (int32_t m = 0; m <= 20; ++m) h[m] = 0;
        for (int32_t m = 379; m < 400; ++m) h[m] = 0;
        // Column 0 also passes here, where m - 1 is the end of the row above; the window from
        // rvcTrackFillHann is zero there, so the value drops out.
        for (int32_t m = 21; m <= 378; ++m) {
            const float v = h[m];
            const float f = std::min(v * E[m - 20], 0.2f) + std::min(v * E[m - 21], 0.2f) +
                            std::min(v * E[m - 1], 0.2f) + std::min(v * E[m], 0.2f);
            h[m] = f * window[m];
        }
    }
}

void rvcCTrack_kernel1_c(const float* in, float* out) {
    for (int32_t j = 0; j <= 10; ++j) column_transform(in, out, j, -1);
}

void rvcCTrack_kernel2_c(const float* in, float* out) {
    for (int32_t j = 0; j <= 10; ++j) column_transform(in, out, j, +1);
}

void rvcCTrack_kernel3_c(const float* a, const float* b, float* acc) {
    for (int32_t i = 0; i < 240; ++i) {
        // With a = 1 + 2i and b = 3 + 4i the bin grows by 11 + 2i.
        const float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        acc[2 * i] = acc[2 * i] + (ai * bi + ar * br);
        acc[2 * i + 1] = acc[2 * i + 1] + (ai * br - ar * bi);
    }
}

}  // namespace kernels::track_forms

namespace {

const kernels::track::table kRef = {
    kernels::track_forms::rvcCTrack_kernel0_c, kernels::track_forms::rvcCTrack_kernel1_c,
    kernels::track_forms::rvcCTrack_kernel2_c, kernels::track_forms::rvcCTrack_kernel3_c};

}  // namespace

namespace kernels::track {
namespace {

kpl::kernels::form<fn> g_forms[2];
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};
#if defined(__x86_64__)
table g_sse2;
#endif

// Runs once, from the static in forms(). The SSE2 entry is listed only after its table and twiddle
// copy are filled, since a listed form may be chosen and called.
size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &kRef};
#if defined(__x86_64__)
    if (!rvcMachineHas(kpl::cpu::sse2)) return n;
    g_sse2 = kRef;
    track_forms::fill_sse2(g_sse2, tw().re, tw().im);
    g_forms[n++] = {"sse2", kpl::cpu::sse2, &g_sse2};
#endif
    return n;
}

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// The first call selects. Threads that meet null together each run reselect, while forms() still
// builds its list once; the acquire load pairs with the release store there.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace kernels::track
}  // namespace ns_vpp
