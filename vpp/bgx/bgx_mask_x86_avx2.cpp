// AVX2 forms of background extraction's 4 x 4 mask kernels (bgx_forms.h):
// the 5 x 5 mean (slot 6, in place allowed) and the 4x bilinear expansion
// (slot 9), two rows a register, reading exactly what the plain forms read
// and giving their bytes (slot 5 keeps its SSE2 form).
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Four bytes from p as 16-bit lanes (the upper four zero).
__m128i load4w(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(w));
}

void store4(uint8_t* p, __m128i bytes) {
    const int32_t w = _mm_cvtsi128_si32(bytes);
    __builtin_memcpy(p, &w, 4);
}

// Slot 6: output rows y and y + 1 in the two halves; every source row is
// loaded before the first store, so the destination may be the source.
void rvcCBackgroundExtraction_kernel6_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    __m128i row[8];
    for (int j = 0; j < 8; ++j)
        row[j] = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (j - 2) * ss - 2)));
    const __m256i k41 = _mm256_set1_epi16(41), round = _mm256_set1_epi32(512);
    __m128i out[2];
    for (int y = 0; y < 4; y += 2) {
        __m256i v = _mm256_setzero_si256();
        for (int k = 0; k < 5; ++k) v = _mm256_add_epi16(v, _mm256_set_m128i(row[y + k + 1], row[y + k]));
        const __m256i s = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(v, _mm256_srli_si256(v, 2)),
                                                            _mm256_add_epi16(_mm256_srli_si256(v, 4), _mm256_srli_si256(v, 6))),
                                           _mm256_srli_si256(v, 8));
        // s 41 in 32 bits (lanes 0..3 of each half), + 512, >> 10.
        const __m256i p = _mm256_unpacklo_epi16(_mm256_mullo_epi16(s, k41), _mm256_mulhi_epu16(s, k41));
        const __m256i q = _mm256_srli_epi32(_mm256_add_epi32(p, round), 10);
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        out[y / 2] = _mm_packus_epi16(w, w);
    }
    for (int y = 0; y < 4; y += 2) {
        store4(dst + y * ds, out[y / 2]);
        store4(dst + (y + 1) * ds, _mm_srli_si128(out[y / 2], 4));
    }
}

// Slot 9: output rows 4i + p and 4i + p + 1 in the two halves; rows blended
// first (5/3, 7/1, 7/1, 5/3 eighths toward the row above or below), then
// columns likewise.
void rvcCBackgroundExtraction_kernel9_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    __m128i left[6], mid[6], right[6];
    for (int j = 0; j < 6; ++j) {
        const uint8_t* p = src + (j - 1) * ss;
        left[j] = load4w(p - 1);
        mid[j] = load4w(p);
        right[j] = load4w(p + 1);
    }
    const __m256i c5 = _mm256_set1_epi16(5), c3 = _mm256_set1_epi16(3), c7 = _mm256_set1_epi16(7);
    const __m256i c32 = _mm256_set1_epi16(32);
    // Phases 0, 1 take the row above (weights 5/3, 7/1), phases 2, 3 the row
    // below (7/1, 5/3).
    const __m256i near_w[2] = {_mm256_set_m128i(_mm_set1_epi16(7), _mm_set1_epi16(5)),
                               _mm256_set_m128i(_mm_set1_epi16(5), _mm_set1_epi16(7))};
    const __m256i far_w[2] = {_mm256_set_m128i(_mm_set1_epi16(1), _mm_set1_epi16(3)),
                              _mm256_set_m128i(_mm_set1_epi16(3), _mm_set1_epi16(1))};
    for (int i = 0; i < 4; ++i)
        for (int h = 0; h < 2; ++h) {
            const int other = h == 0 ? i : i + 2;  // row i - 1 or i + 1
            auto vert = [&](const __m128i* rows) {
                const __m256i centre = _mm256_set_m128i(rows[i + 1], rows[i + 1]);
                const __m256i neighbour = _mm256_set_m128i(rows[other], rows[other]);
                return _mm256_add_epi16(_mm256_mullo_epi16(centre, near_w[h]), _mm256_mullo_epi16(neighbour, far_w[h]));
            };
            const __m256i vl = vert(left), vc = vert(mid), vr = vert(right);
            const __m256i o0 = _mm256_add_epi16(_mm256_mullo_epi16(vc, c5), _mm256_mullo_epi16(vl, c3));
            const __m256i o1 = _mm256_add_epi16(_mm256_mullo_epi16(vc, c7), vl);
            const __m256i o2 = _mm256_add_epi16(_mm256_mullo_epi16(vc, c7), vr);
            const __m256i o3 = _mm256_add_epi16(_mm256_mullo_epi16(vc, c5), _mm256_mullo_epi16(vr, c3));
            const __m256i a = _mm256_unpacklo_epi16(o0, o1), b = _mm256_unpacklo_epi16(o2, o3);
            const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi32(a, b), c32), 6);
            const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpackhi_epi32(a, b), c32), 6);
            const __m256i bytes = _mm256_packus_epi16(lo, hi);
            const int row = 4 * i + 2 * h;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + row * ds), _mm256_castsi256_si128(bytes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (row + 1) * ds), _mm256_extracti128_si256(bytes, 1));
        }
}

}  // namespace

void fill_mask_avx2(bgx::table& t) {
    t.mean25_4 = rvcCBackgroundExtraction_kernel6_avx2;
    t.expand4 = rvcCBackgroundExtraction_kernel9_avx2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
