// SSE2 forms of the guided-filter kernels. The apply step (kernel 4) runs in 16-bit
// lanes (every product and sum fits), the coefficients (kernel 6) are computed in single
// precision (coefficients_single: the plain gain, an offset one lower in
// rare cases), and the box mean and variance are formed in single
// precision and rounded to the nearest integer, halves to even, as this
// level requires (mean_variance_rounded). Columns after the last whole step
// take the plain forms.
#if defined(__x86_64__)

#include "vpp/guided_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::guided_forms {

namespace {

void rvcCFaceBeautification_kernel4_sse2(const uint8_t* src, const uint8_t* a, const uint8_t* b, int32_t w, int32_t h,
                                         uint8_t* dst, int64_t s) {
    const __m128i zero = _mm_setzero_si128(), k128 = _mm_set1_epi16(128);
    const int32_t whole = w - w % 8;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t r = y * s;
        for (int32_t x = 0; x < whole; x += 8) {
            auto load8 = [&](const uint8_t* p) {
                return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + r + x)), zero);
            };
            const __m128i prod = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(load8(src), load8(a)), k128), 8);
            const __m128i v = _mm_add_epi16(prod, load8(b));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r + x), _mm_packus_epi16(v, v));
        }
    }
    if (whole < w) ref.apply(src + whole, a + whole, b + whole, w - whole, h, dst + whole, s);
}

void rvcCFaceBeautification_kernel6_sse2(const uint8_t* mean, const uint16_t* var, int32_t w, int32_t h, uint8_t* a,
                                         uint8_t* b, int64_t s, const float* eps_at, const float* scale_at) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 eps = _mm_set1_ps(*eps_at), k256 = _mm_set1_ps(256.0f), gain_scale = _mm_set1_ps(*scale_at * 256.0f);
    const int32_t whole = w - w % 4;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t r = y * s;
        for (int32_t x = 0; x < whole; x += 4) {
            const __m128i v16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(var + r + x));
            const __m128 v = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v16, zero));
            // Not a number gives 256 (the minimum's second operand), then 0..256.
            const __m128 gain = _mm_max_ps(_mm_min_ps(_mm_div_ps(_mm_mul_ps(v, gain_scale), _mm_add_ps(v, eps)), k256),
                                           _mm_setzero_ps());
            __m128i q = _mm_cvttps_epi32(gain);
            q = _mm_min_epi16(_mm_packs_epi32(q, q), _mm_set1_epi16(255));
            int32_t m4;
            __builtin_memcpy(&m4, mean + r + x, 4);
            const __m128 m = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(m4), zero), zero));
            const __m128 rest = _mm_sub_ps(k256, gain);
            __m128i bb = _mm_srli_epi32(_mm_cvttps_epi32(_mm_mul_ps(m, rest)), 8);
            bb = _mm_packs_epi32(bb, bb);
            const int32_t av = _mm_cvtsi128_si32(_mm_packus_epi16(q, q)), bv = _mm_cvtsi128_si32(_mm_packus_epi16(bb, bb));
            __builtin_memcpy(a + r + x, &av, 4);
            __builtin_memcpy(b + r + x, &bv, 4);
        }
    }
    if (whole < w)
        coefficients_single(mean + whole, var + whole, w - whole, h, a + whole, b + whole, s, eps_at, scale_at);
}

// The box mean and variance of Q (the square sums' box taken modulo 2^32 as
// a signed value) and S in single precision, 4 a step: mean = S (1/N),
// variance = (Q N - S S) (1/N^2), N^2 and both reciprocals formed in single
// precision, converted to the nearest integer (halves to even) and stored
// saturated (mean 0..255, variance -32768..32767).
void rvcCFaceBeautification_kernel5_sse2(const uint32_t* sum, const uint64_t* sq, int64_t is, int32_t n, int32_t w,
                                         int32_t h, uint8_t* mean, int64_t ms, uint16_t* var, int64_t vs) {
    const float area = static_cast<float>(n) * static_cast<float>(n);
    const __m128 k_area = _mm_set1_ps(area), inv = _mm_set1_ps(1.0f / area), inv2 = _mm_set1_ps(1.0f / (area * area));
    const int32_t whole = w - w % 4;
    auto load4 = [](const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // The low halves of four 64-bit sums.
    auto load4q = [](const uint64_t* p) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* st = sum + y * is;
        const uint32_t* sb = sum + (y + n) * is;
        const uint64_t* qt = sq + y * is;
        const uint64_t* qb = sq + (y + n) * is;
        for (int32_t x = 0; x < whole; x += 4) {
            const __m128i s32 = _mm_add_epi32(
                _mm_sub_epi32(_mm_sub_epi32(load4(sb + x + n), load4(sb + x)), load4(st + x + n)), load4(st + x));
            const __m128i q32 = _mm_add_epi32(
                _mm_sub_epi32(_mm_sub_epi32(load4q(qb + x + n), load4q(qb + x)), load4q(qt + x + n)), load4q(qt + x));
            const __m128 sf = _mm_cvtepi32_ps(s32), qf = _mm_cvtepi32_ps(q32);
            const __m128i m = _mm_cvtps_epi32(_mm_mul_ps(sf, inv));
            const __m128i v = _mm_cvtps_epi32(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(qf, k_area), _mm_mul_ps(sf, sf)), inv2));
            const __m128i m16 = _mm_packs_epi32(m, m), v16 = _mm_packs_epi32(v, v);
            const int32_t m4 = _mm_cvtsi128_si32(_mm_packus_epi16(m16, m16));
            __builtin_memcpy(mean + y * ms + x, &m4, 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(var + y * vs + x), v16);
        }
    }
    if (whole < w) mean_variance_rounded(sum + whole, sq + whole, is, n, w - whole, h, mean + whole, ms, var + whole, vs);
}


// The integral images (kernel 3), 8 samples a step: the row's prefix sums by shifted
// additions (16-bit lanes for the samples, 32-bit lanes for their squares),
// the running row sums carried from step to step (the square sum in 64-bit
// lanes, so that no row can overflow it), then the row above added.
// The zero row and column and the columns after the last whole step are
// integral_rows' (the plain routine's).
inline __m128i load_u32(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load_u64(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store_u32(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store_u64(uint64_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

int32_t integral_steps(const uint8_t* in, const uint32_t* s0, const uint64_t* q0, uint32_t* s1, uint64_t* q1, int32_t w,
                       uint32_t& r, uint64_t& r_sq) {
    const __m128i zero = _mm_setzero_si128();
    const int32_t whole = w - w % 8;
    __m128i row = zero, row_sq = zero;  // every 32-bit lane; both 64-bit lanes
    for (int32_t x = 0; x < whole; x += 8) {
        const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x)), zero);
        __m128i p = _mm_add_epi16(v, _mm_slli_si128(v, 2));
        p = _mm_add_epi16(p, _mm_slli_si128(p, 4));
        p = _mm_add_epi16(p, _mm_slli_si128(p, 8));  // at most 8 x 255
        const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(p, zero), row);
        const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(p, zero), row);
        store_u32(s1 + x, _mm_add_epi32(lo, load_u32(s0 + x)));
        store_u32(s1 + x + 4, _mm_add_epi32(hi, load_u32(s0 + x + 4)));
        row = _mm_shuffle_epi32(hi, 0xFF);

        const __m128i squares = _mm_mullo_epi16(v, v);  // at most 65025: unsigned 16 bits
        __m128i a = _mm_unpacklo_epi16(squares, zero), b = _mm_unpackhi_epi16(squares, zero);
        a = _mm_add_epi32(a, _mm_slli_si128(a, 4));
        a = _mm_add_epi32(a, _mm_slli_si128(a, 8));
        b = _mm_add_epi32(b, _mm_slli_si128(b, 4));
        b = _mm_add_epi32(b, _mm_slli_si128(b, 8));
        b = _mm_add_epi32(b, _mm_shuffle_epi32(a, 0xFF));  // at most 8 x 65025
        const __m128i parts[4] = {_mm_unpacklo_epi32(a, zero), _mm_unpackhi_epi32(a, zero), _mm_unpacklo_epi32(b, zero),
                                  _mm_unpackhi_epi32(b, zero)};
        for (int k = 0; k < 4; ++k)
            store_u64(q1 + x + 2 * k, _mm_add_epi64(_mm_add_epi64(parts[k], row_sq), load_u64(q0 + x + 2 * k)));
        row_sq = _mm_add_epi64(row_sq, _mm_unpacklo_epi32(_mm_shuffle_epi32(b, 0xFF), zero));
    }
    r = static_cast<uint32_t>(_mm_cvtsi128_si32(row));
    r_sq = static_cast<uint64_t>(_mm_cvtsi128_si64(row_sq));
    return whole;
}

void rvcCFaceBeautification_kernel3_sse2(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint32_t* sum,
                                         uint64_t* sq, int64_t is) {
    integral_rows(src, ss, w, h, sum, sq, is, integral_steps);
}

}  // namespace

void fill_sse2(guided::table& t) {
    t.integral = rvcCFaceBeautification_kernel3_sse2;
    t.apply = rvcCFaceBeautification_kernel4_sse2;
    t.coefficients = rvcCFaceBeautification_kernel6_sse2;
    t.mean_variance = rvcCFaceBeautification_kernel5_sse2;
}

}  // namespace ns_vpp::kernels::guided_forms

#endif
