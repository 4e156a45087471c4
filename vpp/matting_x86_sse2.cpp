// SSE2 form of matting's I420-on-I420 entry: 16 luma columns of two rows (8
// chroma samples) a step in 16-bit lanes (F x a + B x (255 - a) + 128 stays
// below 65 536, so the wrapping multiplies and logical shifts are exact);
// the rounded chroma alpha; the columns after the last whole step one block
// at a time. Unaligned access, each output computed once from the inputs as
// they were (in place allowed).
#if defined(__x86_64__)

#include "vpp/matting_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::matting_forms {

namespace {

__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8w(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// (f x a + b x (255 - a) + 128) >> 8 in 16-bit lanes.
__m128i blend_words(__m128i f, __m128i b, __m128i a) {
    const __m128i inv = _mm_sub_epi16(_mm_set1_epi16(255), a);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(f, a), _mm_mullo_epi16(b, inv)), _mm_set1_epi16(128));
    return _mm_srli_epi16(sum, 8);
}

__m128i blend_bytes(__m128i f, __m128i b, __m128i a) {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = blend_words(_mm_unpacklo_epi8(f, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(a, z));
    const __m128i hi = blend_words(_mm_unpackhi_epi8(f, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(a, z));
    return _mm_packus_epi16(lo, hi);
}

__m128i pair_sums(__m128i v) { return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_srli_epi16(v, 8)); }

uint8_t blend_one(int f, int b, int a) { return static_cast<uint8_t>((f * a + b * (255 - a) + 128) >> 8); }

void rvcCMatting_kernel1_sse2(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                              int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs,
                              uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    const int64_t fcs = fs / 2, bcs = bs / 2, dcs = ds / 2;
    for (int32_t i = 0; i + 1 < h; i += 2) {
        const int64_t ci = i / 2;
        int32_t j = 0;
        for (; j + 16 <= w; j += 16) {
            const __m128i a0 = load16(alpha + i * as + j), a1 = load16(alpha + (i + 1) * as + j);
            const __m128i f0 = load16(fy + i * fs + j), f1 = load16(fy + (i + 1) * fs + j);
            const __m128i b0 = load16(by + i * bs + j), b1 = load16(by + (i + 1) * bs + j);
            const __m128i ac = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pair_sums(a0), pair_sums(a1)), _mm_set1_epi16(2)), 2);
            const int64_t k = j / 2;
            const __m128i u = blend_words(load8w(fu + ci * fcs + k), load8w(bu + ci * bcs + k), ac);
            const __m128i v = blend_words(load8w(fv + ci * fcs + k), load8w(bv + ci * bcs + k), ac);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + i * ds + j), blend_bytes(f0, b0, a0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + (i + 1) * ds + j), blend_bytes(f1, b1, a1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(du + ci * dcs + k), _mm_packus_epi16(u, u));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dv + ci * dcs + k), _mm_packus_epi16(v, v));
        }
        for (; j + 1 < w; j += 2) {
            int sum = 0;
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) {
                    const int a = alpha[(i + r) * as + j + c];
                    sum += a;
                    dy[(i + r) * ds + j + c] = blend_one(fy[(i + r) * fs + j + c], by[(i + r) * bs + j + c], a);
                }
            const int ac = (sum + 2) >> 2;
            const int64_t k = j / 2;
            const uint8_t u = blend_one(fu[ci * fcs + k], bu[ci * bcs + k], ac);
            const uint8_t v = blend_one(fv[ci * fcs + k], bv[ci * bcs + k], ac);
            du[ci * dcs + k] = u;
            dv[ci * dcs + k] = v;
        }
    }
}

}  // namespace

void fill_sse2(matting::table& t) { t.matteI420OnI420 = rvcCMatting_kernel1_sse2; }

}  // namespace ns_vpp::kernels::matting_forms

#endif
