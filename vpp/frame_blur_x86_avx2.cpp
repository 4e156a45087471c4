// AVX2 forms of frame blur's kernels: the row pass 8 outputs a step, the two
// 128-bit halves holding the windows of columns i .. i + 3 and i + 4 .. i + 7,
// then one 4-output step; the column pass 8 columns at a time with running
// sums down the column, then one group of 4. The arithmetic is the SSE2
// forms' (frame_blur_x86_sse2.cpp), so every output is the integer quotient.
#if defined(__x86_64__)

#include "vpp/frame_blur_forms.h"

#include <immintrin.h>

#include <cstring>

namespace ns_vpp::kernels::frame_blur_forms {

namespace {

__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Both 128-bit halves: 8 samples and 8 weights (16-bit lanes) in, the window
// sums of their first 4 outputs out.
void window4(__m256i s, __m256i wt, __m256i& num, __m256i& den) {
    const __m256i zero = _mm256_setzero_si256();
    // The low 16 bits hold the whole product, at most 255 x 256 = 65280. That exceeds the signed
    // range, so widening must be with zeros, not sign extension.
    const __m256i prod = _mm256_mullo_epi16(s, wt);
    const __m256i lo = _mm256_unpacklo_epi16(prod, zero), hi = _mm256_unpackhi_epi16(prod, zero);
    // In each half lo holds products 0 to 3 and hi 4 to 7. The byte shifts of 4, 8 and 12 give
    // products 1 to 4, 2 to 5 and 3 to 6, and adding hi supplies the fifth tap, so output 0 sums
    // products 0 to 4 and output 3 sums 3 to 7.
    num = _mm256_add_epi32(_mm256_add_epi32(lo, _mm256_alignr_epi8(hi, lo, 4)),
                           _mm256_add_epi32(_mm256_alignr_epi8(hi, lo, 8), _mm256_alignr_epi8(hi, lo, 12)));
    num = _mm256_add_epi32(num, hi);
    // Weight sums reach at most 5 x 256 = 1280 and stay in 16-bit lanes. Only the low four lanes
    // of each half hold complete windows, as zeros are shifted into the others; the unpack below
    // keeps just those four.
    const __m256i ws = _mm256_add_epi16(_mm256_add_epi16(wt, _mm256_srli_si256(wt, 2)),
                                        _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_si256(wt, 4),
                                                                          _mm256_srli_si256(wt, 6)),
                                                         _mm256_srli_si256(wt, 8)));
    den = _mm256_unpacklo_epi16(ws, zero);
}

__m256i quotients(__m256i num, __m256i den) {
    // Numerators reach at most 5 x 255 x 256 = 326400, below 2^24, so the conversion to float is
    // exact. For 0 / 0 the conversion gives the most negative integer, which the saturating packs
    // in the stores turn into 0.
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(den)));
}

__m128i quotients4(__m128i num, __m128i den) {
    return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(num), _mm_cvtepi32_ps(den)));
}

void store4(uint8_t* dst, __m128i q) {
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const int32_t v = _mm_cvtsi128_si32(b);
    // Exactly 4 bytes are written, so bytes beyond the group stay untouched.
    std::memcpy(dst, &v, 4);
}

// 8 quotients in lane order to 8 bytes.
void store8(uint8_t* dst, __m256i q) {
    // The halves are packed as two 128-bit values because a 256-bit pack works within each half
    // and would leave the outputs out of order.
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(w, w));
}

void rvcCFrameBlur_kernel1_avx2(const uint8_t* p, uint8_t* t, const uint16_t* wt, int32_t w, int32_t h) {
    const int64_t stride = w + 4;
    for (int32_t r = 0; r < h + 4; ++r) {
        const uint8_t* pr = p + r * stride;
        const uint16_t* wr = wt + r * stride;
        uint8_t* tr = t + r * stride;
        int32_t i = 0;
        for (; i + 8 <= w; i += 8) {
            // The low half takes samples i to i + 7 and the high half i + 4 to i + 11, overlapping
            // because four windows of five taps span 8 samples. At the last step, i = w - 8, the
            // reads end at column w + 3, the row's last.
            const __m256i s = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(pr + i), load8(pr + i + 4)));
            const __m256i ws = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(wr + i)), load16(wr + i + 4), 1);
            __m256i num, den;
            window4(s, ws, num, den);
            const __m256i q = quotients(num, den);
            store4(tr + i + 2, _mm256_castsi256_si128(q));
            store4(tr + i + 6, _mm256_extracti128_si256(q, 1));
        }
        // With w a multiple of 4, either nothing or exactly four outputs remain. The casts leave
        // the upper halves undefined, so only the low halves of the sums are used.
        if (i < w) {
            const __m256i s = _mm256_castsi128_si256(_mm_cvtepu8_epi16(load8(pr + i)));
            const __m256i ws = _mm256_castsi128_si256(load16(wr + i));
            __m256i num, den;
            window4(s, ws, num, den);
            store4(tr + i + 2, quotients4(_mm256_castsi256_si128(num), _mm256_castsi256_si128(den)));
        }
    }
    _mm256_zeroupper();
}

void rvcCFrameBlur_kernel2_avx2(uint8_t* o, const uint8_t* t, const uint16_t* wt, int32_t w, int32_t h) {
    const int64_t stride = w + 4;
    int32_t i = 0;
    for (; i + 8 <= w; i += 8) {
        const uint8_t* tc = t + i + 2;
        const uint16_t* wc = wt + i + 2;
        // Expands one row of eight columns into 32-bit products and weights. The same row gives
        // the same terms when it enters and when it leaves, so the integer running sums carry no
        // error down the column.
        auto terms = [&](int32_t row, __m256i& prod, __m256i& weight) {
            weight = _mm256_cvtepu16_epi32(load16(wc + row * stride));
            prod = _mm256_mullo_epi32(_mm256_cvtepu8_epi32(load8(tc + row * stride)), weight);
        };
        __m256i num = _mm256_setzero_si256(), den = _mm256_setzero_si256(), p, q;
        for (int32_t k = 0; k < 5; ++k) {
            terms(k, p, q);
            num = _mm256_add_epi32(num, p);
            den = _mm256_add_epi32(den, q);
        }
        store8(o + i, quotients(num, den));
        // The window for output y covers rows y to y + 4, so row y - 1 leaves and row y + 4
        // enters. At y = 1 that drops row 0 and adds row 5; the last output reads row h + 3.
        for (int32_t y = 1; y < h; ++y) {
            terms(y - 1, p, q);
            num = _mm256_sub_epi32(num, p);
            den = _mm256_sub_epi32(den, q);
            terms(y + 4, p, q);
            num = _mm256_add_epi32(num, p);
            den = _mm256_add_epi32(den, q);
            store8(o + y * static_cast<int64_t>(w) + i, quotients(num, den));
        }
    }
    if (i < w) {
        const uint8_t* tc = t + i + 2;
        const uint16_t* wc = wt + i + 2;
        // The four-column counterpart loads only 4 sample bytes and 4 weights, so it reads nothing
        // to the right of its group.
        auto terms = [&](int32_t row, __m128i& prod, __m128i& weight) {
            int32_t b;
            std::memcpy(&b, tc + row * stride, 4);
            weight = _mm_cvtepu16_epi32(load8(wc + row * stride));
            prod = _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(b)), weight);
        };
        __m128i num = _mm_setzero_si128(), den = _mm_setzero_si128(), p, q;
        for (int32_t k = 0; k < 5; ++k) {
            terms(k, p, q);
            num = _mm_add_epi32(num, p);
            den = _mm_add_epi32(den, q);
        }
        store4(o + i, quotients4(num, den));
        for (int32_t y = 1; y < h; ++y) {
            terms(y - 1, p, q);
            num = _mm_sub_epi32(num, p);
            den = _mm_sub_epi32(den, q);
            terms(y + 4, p, q);
            num = _mm_add_epi32(num, p);
            den = _mm_add_epi32(den, q);
            store4(o + y * static_cast<int64_t>(w) + i, quotients4(num, den));
        }
    }
    _mm256_zeroupper();
}

}  // namespace

// Sets only the two passes; the other slots keep what the caller put in the table beforehand.
void fill_avx2(frame_blur::table& t) {
    t.row_pass = rvcCFrameBlur_kernel1_avx2;
    t.column_pass = rvcCFrameBlur_kernel2_avx2;
}

}  // namespace ns_vpp::kernels::frame_blur_forms

#endif
