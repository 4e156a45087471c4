// SSE2 forms of background extraction's 4 x 4 mask kernels (bgx_forms.h):
// the 8-neighbour mean (slot 5), the 5 x 5 mean (slot 6, in place allowed)
// and the 4x bilinear expansion (slot 9). Each reads exactly the samples the
// plain form reads (four-byte loads at columns -1, 0 and 1, or eight bytes
// from column -2) and gives its bytes: every sum fits 16 bits except the
// 5 x 5 mean's product, taken in 32 bits.
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Four bytes from p as four 16-bit lanes (the upper four zero).
__m128i load4w(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(w), _mm_setzero_si128());
}

void store4(uint8_t* p, __m128i words) {
    const int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    __builtin_memcpy(p, &w, 4);
}

void rvcCBackgroundExtraction_kernel5_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    __m128i left[6], mid[6], right[6];
    for (int j = 0; j < 6; ++j) {
        const uint8_t* p = src + (j - 1) * ss;
        left[j] = load4w(p - 1);
        mid[j] = load4w(p);
        right[j] = load4w(p + 1);
    }
    const __m128i four = _mm_set1_epi16(4);
    for (int y = 0; y < 4; ++y) {
        const __m128i above = _mm_add_epi16(_mm_add_epi16(left[y], mid[y]), right[y]);
        const __m128i below = _mm_add_epi16(_mm_add_epi16(left[y + 2], mid[y + 2]), right[y + 2]);
        const __m128i sides = _mm_add_epi16(left[y + 1], right[y + 1]);
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(above, below), _mm_add_epi16(sides, four));
        store4(dst + y * ds, _mm_srli_epi16(sum, 3));
    }
}

// Every source row is loaded before the first store, so the destination
// may be the source.
void rvcCBackgroundExtraction_kernel6_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    const __m128i zero = _mm_setzero_si128();
    __m128i row[8];
    for (int j = 0; j < 8; ++j)
        row[j] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (j - 2) * ss - 2)), zero);
    __m128i out[4];
    const __m128i k41 = _mm_set1_epi16(41), round = _mm_set1_epi32(512);
    for (int y = 0; y < 4; ++y) {
        const __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(row[y], row[y + 1]), _mm_add_epi16(row[y + 2], row[y + 3])),
                                        row[y + 4]);
        const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(v, _mm_srli_si128(v, 2)),
                                                      _mm_add_epi16(_mm_srli_si128(v, 4), _mm_srli_si128(v, 6))),
                                        _mm_srli_si128(v, 8));
        // s 41 in 32 bits from the low and high halves of the 16-bit products.
        const __m128i p = _mm_unpacklo_epi16(_mm_mullo_epi16(s, k41), _mm_mulhi_epu16(s, k41));
        const __m128i q = _mm_srli_epi32(_mm_add_epi32(p, round), 10);
        out[y] = _mm_packs_epi32(q, q);
    }
    for (int y = 0; y < 4; ++y) store4(dst + y * ds, out[y]);
}

// Slot 9: rows blended first (weights 5/3, 7/1, 7/1, 5/3 in eighths toward
// the row above or below), then columns likewise, four output columns per
// source column.
void rvcCBackgroundExtraction_kernel9_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    __m128i left[6], mid[6], right[6];
    for (int j = 0; j < 6; ++j) {
        const uint8_t* p = src + (j - 1) * ss;
        left[j] = load4w(p - 1);
        mid[j] = load4w(p);
        right[j] = load4w(p + 1);
    }
    const __m128i near_w[4] = {_mm_set1_epi16(5), _mm_set1_epi16(7), _mm_set1_epi16(7), _mm_set1_epi16(5)};
    const __m128i far_w[4] = {_mm_set1_epi16(3), _mm_set1_epi16(1), _mm_set1_epi16(1), _mm_set1_epi16(3)};
    const __m128i c5 = _mm_set1_epi16(5), c3 = _mm_set1_epi16(3), c7 = _mm_set1_epi16(7), c32 = _mm_set1_epi16(32);
    for (int i = 0; i < 4; ++i)
        for (int p = 0; p < 4; ++p) {
            const int other = p < 2 ? i : i + 2;  // index of row i - 1 or i + 1
            auto vert = [&](const __m128i* rows) {
                return _mm_add_epi16(_mm_mullo_epi16(rows[i + 1], near_w[p]), _mm_mullo_epi16(rows[other], far_w[p]));
            };
            const __m128i vl = vert(left), vc = vert(mid), vr = vert(right);
            const __m128i o0 = _mm_add_epi16(_mm_mullo_epi16(vc, c5), _mm_mullo_epi16(vl, c3));
            const __m128i o1 = _mm_add_epi16(_mm_mullo_epi16(vc, c7), vl);
            const __m128i o2 = _mm_add_epi16(_mm_mullo_epi16(vc, c7), vr);
            const __m128i o3 = _mm_add_epi16(_mm_mullo_epi16(vc, c5), _mm_mullo_epi16(vr, c3));
            const __m128i a = _mm_unpacklo_epi16(o0, o1), b = _mm_unpacklo_epi16(o2, o3);
            const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi32(a, b), c32), 6);
            const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_unpackhi_epi32(a, b), c32), 6);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (4 * i + p) * ds), _mm_packus_epi16(lo, hi));
        }
}

}  // namespace

void fill_mask_sse2(bgx::table& t) {
    t.mean8_4 = rvcCBackgroundExtraction_kernel5_sse2;
    t.mean25_4 = rvcCBackgroundExtraction_kernel6_sse2;
    t.expand4 = rvcCBackgroundExtraction_kernel9_sse2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
