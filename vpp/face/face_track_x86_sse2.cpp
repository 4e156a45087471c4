// SSE2 forms of the face tracker's transforms and conjugate multiply
// (face_track_forms.h); the feature kernel's is in
// face_track_features_x86_sse2.cpp.
#if defined(__x86_64__)
#include "vpp/face/face_track_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::track_forms {
namespace {

float g_re[20], g_im[20];  // e^(-2 pi i k / 20), the plain form's values

// x = (re0, im0, re1, im1) times (cr + i ci): (re cr - im ci, re ci + im cr) per column.
inline __m128 cmul(__m128 x, float cr, float ci) {
    const __m128 swapped = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 t1 = _mm_mul_ps(x, _mm_set1_ps(cr));
    const __m128 t2 = _mm_mul_ps(swapped, _mm_setr_ps(-ci, ci, -ci, ci));
    return _mm_add_ps(t1, t2);
}

template <int Sign>
void transform(const float* in, float* out) {
    for (int j = 0; j < 10; j += 2) {
        __m128 x[20];
        for (int n = 0; n < 20; ++n) x[n] = _mm_loadu_ps(in + n * 24 + 2 * j);
        for (int k = 0; k < 20; ++k) {
            __m128 s = _mm_setzero_ps();
            for (int n = 0; n < 20; ++n) {
                const int e = (n * k) % 20;
                s = _mm_add_ps(s, cmul(x[n], g_re[e], Sign < 0 ? g_im[e] : -g_im[e]));
            }
            _mm_storeu_ps(out + k * 24 + 2 * j, s);
        }
    }
    // Column 10 alone, in the low half.
    __m128 x[20];
    for (int n = 0; n < 20; ++n) x[n] = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + n * 24 + 20)));
    for (int k = 0; k < 20; ++k) {
        __m128 s = _mm_setzero_ps();
        for (int n = 0; n < 20; ++n) {
            const int e = (n * k) % 20;
            s = _mm_add_ps(s, cmul(x[n], g_re[e], Sign < 0 ? g_im[e] : -g_im[e]));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k * 24 + 20), _mm_castps_si128(s));
    }
}


void cmac_bins(const float* a, const float* b, float* acc) {
    for (int i = 0; i < 480; i += 4) {
        const __m128 va = _mm_loadu_ps(a + i), vb = _mm_loadu_ps(b + i);
        const __m128 p1 = _mm_mul_ps(va, vb);                                           // ar br, ai bi
        const __m128 re = _mm_add_ps(_mm_shuffle_ps(p1, p1, _MM_SHUFFLE(2, 3, 0, 1)), p1);  // ai bi + ar br
        const __m128 p2 = _mm_mul_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(2, 3, 0, 1)), vb);  // ai br, ar bi
        const __m128 im = _mm_sub_ps(p2, _mm_shuffle_ps(p2, p2, _MM_SHUFFLE(2, 3, 0, 1)));  // ai br - ar bi
        // (re0, im0, re1, im1) from lanes 0 and 2 of each.
        const __m128 lo = _mm_unpacklo_ps(re, im);  // re0, im0, re0', im0'
        const __m128 hi = _mm_unpackhi_ps(re, im);  // re1, im1, ...
        const __m128 sum = _mm_movelh_ps(lo, hi);
        _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), sum));
    }
}

}  // namespace

void rvcCTrack_kernel1_sse2(const float* in, float* out) { transform<-1>(in, out); }
void rvcCTrack_kernel2_sse2(const float* in, float* out) { transform<+1>(in, out); }
void rvcCTrack_kernel3_sse2(const float* a, const float* b, float* acc) { cmac_bins(a, b, acc); }

void fill_sse2(track::table& t, const float* twiddle_re, const float* twiddle_im) {
    for (int k = 0; k < 20; ++k) g_re[k] = twiddle_re[k], g_im[k] = twiddle_im[k];
    t.features = rvcCTrack_kernel0_sse2;
    t.forward = rvcCTrack_kernel1_sse2;
    t.inverse = rvcCTrack_kernel2_sse2;
    t.cmac = rvcCTrack_kernel3_sse2;
}

}  // namespace ns_vpp::kernels::track_forms
#endif
