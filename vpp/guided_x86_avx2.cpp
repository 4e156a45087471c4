// AVX2 forms of the guided-filter kernels: the SSE2 arithmetic (guided_x86_sse2.cpp)
// on 256-bit vectors. Columns after the last whole step take the SSE2 level's
// rules through the plain forms.
#if defined(__x86_64__)

#include "vpp/guided_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::guided_forms {

namespace {

// Unsigned 16-bit lanes suffice: the largest product with its rounding is 255 x 255 + 128 = 65153,
// hence the logical shift.
void rvcCFaceBeautification_kernel4_avx2(const uint8_t* src, const uint8_t* a, const uint8_t* b, int32_t w, int32_t h,
                                         uint8_t* dst, int64_t s) {
    const __m256i k128 = _mm256_set1_epi16(128);
    const int32_t whole = w - w % 16;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t r = y * s;
        for (int32_t x = 0; x < whole; x += 16) {
            auto load16 = [&](const uint8_t* p) {
                return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r + x)));
            };
            const __m256i prod = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(load16(src), load16(a)), k128), 8);
            const __m256i v = _mm256_add_epi16(prod, load16(b));
            // The pack reads its lanes as signed. A sum is at most 254 + 255 = 509, so the pack
            // itself does the cut at 255.
            const __m256i packed = _mm256_packus_epi16(v, v);  // lanes: 0-7 | 8-15 in the two halves
            const __m128i out = _mm_unpacklo_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r + x), out);
        }
    }
    // Clearing the upper halves first spares SSE code that runs next a slow change of state.
    _mm256_zeroupper();
    // The columns left over run as a narrower image with the same stride: for w = 21, 16 go
    // through the vectors and 5 through here.
    if (whole < w) ref.apply(src + whole, a + whole, b + whole, w - whole, h, dst + whole, s);
}

void rvcCFaceBeautification_kernel6_avx2(const uint8_t* mean, const uint16_t* var, int32_t w, int32_t h, uint8_t* a,
                                         uint8_t* b, int64_t s, const float* eps_at, const float* scale_at) {
    const __m256 eps = _mm256_set1_ps(*eps_at), k256 = _mm256_set1_ps(256.0f);
    const __m256 gain_scale = _mm256_set1_ps(*scale_at * 256.0f);
    const int32_t whole = w - w % 8;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t r = y * s;
        for (int32_t x = 0; x < whole; x += 8) {
            const __m256 v = _mm256_cvtepi32_ps(
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(var + r + x))));
            // Not a number gives 256 (the minimum's second operand), then 0..256.
            const __m256 gain =
                _mm256_max_ps(_mm256_min_ps(_mm256_div_ps(_mm256_mul_ps(v, gain_scale), _mm256_add_ps(v, eps)), k256),
                              _mm256_setzero_ps());
            const __m256i q32 = _mm256_cvttps_epi32(gain);
            // A gain of 256 becomes the byte 255 here, while rest below still takes 256 - 256 = 0
            // from the uncut gain and makes the offset 0.
            const __m128i q = _mm_min_epi16(
                _mm_packs_epi32(_mm256_castsi256_si128(q32), _mm256_extracti128_si256(q32, 1)), _mm_set1_epi16(255));
            const __m256 m = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mean + r + x))));
            const __m256 rest = _mm256_sub_ps(k256, gain);
            // The product is at most 255 x 256 = 65280, so the shifted value fits a byte and the
            // packs below cut nothing.
            const __m256i b32 = _mm256_srli_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(m, rest)), 8);
            const __m128i bb = _mm_packs_epi32(_mm256_castsi256_si128(b32), _mm256_extracti128_si256(b32, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(a + r + x), _mm_packus_epi16(q, q));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(b + r + x), _mm_packus_epi16(bb, bb));
        }
    }
    _mm256_zeroupper();
    // Not ref.coefficients: the plain routine forms the offset in double precision, so its columns
    // could be off by one from the vectors' beside them.
    if (whole < w)
        coefficients_single(mean + whole, var + whole, w - whole, h, a + whole, b + whole, s, eps_at, scale_at);
}

// The SSE2 form's single-precision mean and variance, 8 a step.
void rvcCFaceBeautification_kernel5_avx2(const uint32_t* sum, const uint64_t* sq, int64_t is, int32_t n, int32_t w,
                                         int32_t h, uint8_t* mean, int64_t ms, uint16_t* var, int64_t vs) {
    const float area = static_cast<float>(n) * static_cast<float>(n);
    const __m256 k_area = _mm256_set1_ps(area), inv = _mm256_set1_ps(1.0f / area);
    const __m256 inv2 = _mm256_set1_ps(1.0f / (area * area));
    // The low halves of eight 64-bit sums, in order.
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    auto load8 = [](const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    // Each permute gathers four low halves into its lower 128 bits, and 0x20 joins the two lower
    // parts. Dropping the high halves leaves a box sum below 2^31 intact, as the differences are
    // taken modulo 2^32.
    auto load8q = [&](const uint64_t* p) {
        const __m256i lo =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), low_halves);
        const __m256i hi =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4)), low_halves);
        return _mm256_permute2x128_si256(lo, hi, 0x20);
    };
    const int32_t whole = w - w % 8;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* st = sum + y * is;
        const uint32_t* sb = sum + (y + n) * is;
        const uint64_t* qt = sq + y * is;
        const uint64_t* qb = sq + (y + n) * is;
        for (int32_t x = 0; x < whole; x += 8) {
            // x + 7 is at most w - 1, so the loads at x + n reach no further than entry w - 1 + n,
            // the same bound as one by one.
            const __m256i s32 = _mm256_add_epi32(
                _mm256_sub_epi32(_mm256_sub_epi32(load8(sb + x + n), load8(sb + x)), load8(st + x + n)), load8(st + x));
            const __m256i q32 = _mm256_add_epi32(
                _mm256_sub_epi32(_mm256_sub_epi32(load8q(qb + x + n), load8q(qb + x)), load8q(qt + x + n)),
                load8q(qt + x));
            const __m256 sf = _mm256_cvtepi32_ps(s32), qf = _mm256_cvtepi32_ps(q32);
            // The conversion rounds by the current mode, halves to even by default. A flat 3 x 3
            // window of 16 has S = 144 and Q = 2304: the mean comes to 16, and Q N = S S = 20736
            // gives variance 0.
            const __m256i m = _mm256_cvtps_epi32(_mm256_mul_ps(sf, inv));
            const __m256i v = _mm256_cvtps_epi32(
                _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(qf, k_area), _mm256_mul_ps(sf, sf)), inv2));
            // Two packs saturate the mean, to signed 16 bits and then to 0..255; the variance
            // stops after the first. The clamps in mean_variance_rounded stand for these.
            const __m128i m16 = _mm_packs_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
            const __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(mean + y * ms + x), _mm_packus_epi16(m16, m16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(var + y * vs + x), v16);
        }
    }
    _mm256_zeroupper();
    // Moving both integral images on by whole columns is enough, since a box sum is made of
    // differences and needs no zero column at its left.
    if (whole < w) mean_variance_rounded(sum + whole, sq + whole, is, n, w - whole, h, mean + whole, ms, var + whole, vs);
}


// The integral images (kernel 3), 8 samples a step in 32-bit lanes (the SSE2 form's
// arithmetic, guided_x86_sse2.cpp): prefix sums within each 128-bit half,
// the low half's last value added to the high half, the running row sums
// carried (the square sum in 64-bit lanes), the row above added; the rest
// is integral_rows' (the plain routine's).
inline __m256i load_u32(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load_u64(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store_u32(uint32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void store_u64(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The byte shifts stay within each 128-bit half, so the low half's total has to be carried over.
// For 1 to 8 they give 1 3 6 10 and 5 11 18 26; adding 10 to the high half makes it 15 21 28 36.
inline __m256i prefix8(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i last = _mm256_shuffle_epi32(v, 0xFF);
    return _mm256_add_epi32(v, _mm256_permute2x128_si256(last, last, 0x08));  // low half 0, high half low's last
}

// integral_rows calls this once a row with r and r_sq at 0; they are overwritten, not read. With w
// below 8 both stay 0 and 0 is returned.
int32_t integral_steps(const uint8_t* in, const uint32_t* s0, const uint64_t* q0, uint32_t* s1, uint64_t* q1, int32_t w,
                       uint32_t& r, uint64_t& r_sq) {
    const __m256i zero = _mm256_setzero_si256(), seven = _mm256_set1_epi32(7);
    const int32_t whole = w - w % 8;
    __m256i row = zero, row_sq = zero;  // every 32-bit lane; every 64-bit lane
    for (int32_t x = 0; x < whole; x += 8) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x)));
        const __m256i p = _mm256_add_epi32(prefix8(v), row);
        store_u32(s1 + x, _mm256_add_epi32(p, load_u32(s0 + x)));
        // The carry is lane 7 of p, before the row above is added; taken from the stored sums, it
        // would count that row again in the next step.
        row = _mm256_permutevar8x32_epi32(p, seven);

        const __m256i squares = prefix8(_mm256_mullo_epi32(v, v));  // at most 8 x 65025
        const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(squares));
        const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(squares, 1));
        store_u64(q1 + x, _mm256_add_epi64(_mm256_add_epi64(lo, row_sq), load_u64(q0 + x)));
        store_u64(q1 + x + 4, _mm256_add_epi64(_mm256_add_epi64(hi, row_sq), load_u64(q0 + x + 4)));
        // This follows both stores because both halves need the sum up to the step's start. The
        // top lane of hi holds the whole step's total.
        row_sq = _mm256_add_epi64(row_sq, _mm256_permute4x64_epi64(hi, 0xFF));
    }
    r = static_cast<uint32_t>(_mm256_extract_epi32(row, 0));
    r_sq = static_cast<uint64_t>(_mm256_extract_epi64(row_sq, 0));
    return whole;
}

void rvcCFaceBeautification_kernel3_avx2(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint32_t* sum,
                                         uint64_t* sq, int64_t is) {
    integral_rows(src, ss, w, h, sum, sq, is, integral_steps);
}

}  // namespace

// All four members are replaced, so nothing remains of the SSE2 table that build_forms copied in.
void fill_avx2(guided::table& t) {
    t.integral = rvcCFaceBeautification_kernel3_avx2;
    t.apply = rvcCFaceBeautification_kernel4_avx2;
    t.coefficients = rvcCFaceBeautification_kernel6_avx2;
    t.mean_variance = rvcCFaceBeautification_kernel5_avx2;
}

}  // namespace ns_vpp::kernels::guided_forms

#endif
