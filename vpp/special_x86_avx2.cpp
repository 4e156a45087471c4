// AVX2 forms of the special method's kernels: the key mask 32 luma columns
// (16 samples) a step, then the SSE2 form; a minimum tile one 32-column row
// per vector with the horizontal minima of the rows kept; the highlight
// curve 32 samples a step, then the SSE2 form. Nothing past the last byte a
// plain routine reads is loaded. The other positions keep their SSE2 forms.
#if defined(__x86_64__)

#include "vpp/special_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::special_forms {

namespace {

__m256i loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
void storeu(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

special::key_fn g_key_rest;
special::in_place_fn g_highlight_rest;

void rvcCSpecialMethod_kernel3_avx2(uint8_t* mask, int64_t mst, const uint8_t* yp, const uint8_t* up, const uint8_t* vp,
                                    int64_t yst, int32_t w, int32_t h) {
    const int64_t cst = yst >> 1;
    // A w of zero or less gives body 0, so the pointers passed on below never move backwards. With
    // w = 62, mw is 31 and body 16, leaving 15 mask samples for the saved form.
    const int32_t mw = w / 2, body = mw > 0 ? mw & ~15 : 0;
    const __m256i low_byte = _mm256_set1_epi16(0xFF), limit = _mm256_set1_epi16(78), full = _mm256_set1_epi16(255);
    for (int32_t i = 0; i < h / 2; ++i) {
        const uint8_t* y0 = yp + 2 * i * yst;
        for (int32_t j = 0; j < body; j += 16) {
            const __m256i both = _mm256_min_epu8(loadu(y0 + 2 * j), loadu(y0 + yst + 2 * j));
            const __m256i ymin = _mm256_min_epi16(_mm256_and_si256(both, low_byte), _mm256_srli_epi16(both, 8));
            const __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i * cst + j)));
            const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vp + i * cst + j)));
            const __m256i sum_low = _mm256_cmpgt_epi16(limit, _mm256_add_epi16(u, v));
            const __m256i all_low =
                _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi16(limit, u), _mm256_cmpgt_epi16(limit, v)),
                                 _mm256_cmpgt_epi16(limit, ymin));
            // A lane becomes 0 when u + v < 78, or when u, v and ymin are all below 78; otherwise
            // 255. With u = v = 77 the sum is 154, so ymin decides: 77 gives 0, 78 gives 255.
            const __m256i out = _mm256_andnot_si256(_mm256_or_si256(sum_low, all_low), full);
            // The pack works inside each 128-bit lane and leaves the 64-bit parts as A A B B; 0xD8
            // reorders them to A B A B, so the low half holds the 16 samples in column order.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(out, out), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + i * mst + j), _mm256_castsi256_si128(packed));
        }
    }
    _mm256_zeroupper();  // the rest runs SSE2 code without VEX
    if (body < mw) g_key_rest(mask + body, mst, yp + 2 * body, up + body, vp + body, yst, 2 * (mw - body), h);
}

template <int R>
void min_filter(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    // Each row gets its horizontal minimum once, then 2R + 1 of them are combined vertically. The
    // source must be readable R rows and R columns beyond the tile on every side.
    constexpr int rows = special::kTileHeight + 2 * R;
    __m256i hor[rows];
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = src + (r - R) * ss;
        __m256i m = loadu(s - R);
        for (int dx = -R + 1; dx <= R; ++dx) m = _mm256_min_epu8(m, loadu(s + dx));
        hor[r] = m;
    }
    for (int y = 0; y < special::kTileHeight; ++y) {
        // hor[y] belongs to source row y - R, so hor[y] to hor[y + 2R] is the window centred on
        // row y.
        __m256i m = hor[y];
        for (int dy = 1; dy <= 2 * R; ++dy) m = _mm256_min_epu8(m, hor[y + dy]);
        storeu(dst + y * ds, m);
    }
}

void rvcCSpecialMethod_kernel4_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<1>(dst, ds, src, ss);
}
void rvcCSpecialMethod_kernel5_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<2>(dst, ds, src, ss);
}
void rvcCSpecialMethod_kernel6_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<3>(dst, ds, src, ss);
}

// d is at most 127, so its square, 16129, fits a 16-bit lane. A sample of 200 has d = 72, and 5184
// >> 9 = 10 gives 190.
__m256i rolloff16(__m256i s, __m256i d) {
    return _mm256_sub_epi16(s, _mm256_srli_epi16(_mm256_mullo_epi16(d, d), 9));
}

void rvcCSpecialMethod_kernel8_avx2(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~31 : 0;
    const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi8(static_cast<char>(128));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 32) {
            uint8_t* at = p + y * st + x;
            const __m256i s = loadu(at), d = _mm256_subs_epu8(s, half);
            const __m256i lo = rolloff16(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero));
            const __m256i hi = rolloff16(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero));
            // Unpack and pack both work per 128-bit lane, so the order is restored without the
            // permute the key mask needs.
            storeu(at, _mm256_packus_epi16(lo, hi));
        }
    _mm256_zeroupper();  // the rest runs SSE2 code without VEX
    g_highlight_rest(p + body, st, w - body, h);
}


}  // namespace

// t must already hold working forms for the key and the highlight curve, since they take the
// columns left over. A second run on the same table would save the AVX2 kernels as their own rest.
void fill_avx2(special::table& t) {
    g_key_rest = t.green_key;
    g_highlight_rest = t.highlight_rolloff;
    t.green_key = rvcCSpecialMethod_kernel3_avx2;
    t.min_filter[1] = rvcCSpecialMethod_kernel4_avx2;
    t.min_filter[2] = rvcCSpecialMethod_kernel5_avx2;
    t.min_filter[3] = rvcCSpecialMethod_kernel6_avx2;
    t.highlight_rolloff = rvcCSpecialMethod_kernel8_avx2;
}

}  // namespace ns_vpp::kernels::special_forms

#endif
