// AVX2 forms of the bilinear scaler's fixed-ratio down-samplers s4, s5, s7
// and s8, with the arithmetic of the SSE4.1 forms (bilinear_x86_sse41.cpp) on
// twice the groups a step. Rows narrower than one step go to the reference.
#if defined(__x86_64__)

#include "vpp/bilinear_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bilinear_forms {

namespace {

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

template <int N, class Step>
inline void steps(int32_t count, Step step) {
    for (int32_t x = 0;; x += N) {
        if (x > count - N) x = count - N;
        step(x);
        if (x == count - N) break;
    }
}

// s5: 32 groups a step.
void down2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 32) return ref.down2(src, ss, dst, ds, gx, gy);
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* a = src + 2 * y * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + y * ds;
        steps<32>(gx, [&](int32_t x) {
            const __m256i s0 =
                _mm256_add_epi16(_mm256_maddubs_epi16(load(a + 2 * x), ones), _mm256_maddubs_epi16(load(b + 2 * x), ones));
            const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(load(a + 2 * x + 32), ones),
                                                _mm256_maddubs_epi16(load(b + 2 * x + 32), ones));
            const __m256i r = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(s0, two), 2),
                                                  _mm256_srli_epi16(_mm256_add_epi16(s1, two), 2));
            store(d + x, _mm256_permute4x64_epi64(r, 0xd8));
        });
    }
    _mm256_zeroupper();
}

// s4: 16 groups a step.
void down4(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down4(src, ss, dst, ds, gx, gy);
    const __m256i ones = _mm256_set1_epi8(1), eight = _mm256_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 4 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<16>(gx, [&](int32_t x) {
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            for (int r = 0; r < 4; ++r) {
                lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(load(p + r * ss + 4 * x), ones));
                hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(load(p + r * ss + 4 * x + 32), ones));
            }
            // Pairwise sums within lanes give groups 0-3, 8-11 | 4-7, 12-15.
            const __m256i sums = _mm256_permute4x64_epi64(
                _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(lo, hi), eight), 4), 0xd8);
            store128(d + x, _mm_packus_epi16(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
        });
    }
    _mm256_zeroupper();
}

// s8: 8 groups a step.
void down8(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down8(src, ss, dst, ds, gx, gy);
    const __m256i zero = _mm256_setzero_si256();
    const __m128i round = _mm_set1_epi16(32);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 8 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m256i acc0 = zero, acc1 = zero;
            for (int r = 0; r < 8; ++r) {
                acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(load(p + r * ss + 8 * x), zero));
                acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(load(p + r * ss + 8 * x + 32), zero));
            }
            const __m128i a = _mm_packus_epi32(_mm256_castsi256_si128(acc0), _mm256_extracti128_si256(acc0, 1));
            const __m128i b = _mm_packus_epi32(_mm256_castsi256_si128(acc1), _mm256_extracti128_si256(acc1, 1));
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_packus_epi32(a, b), round), 6);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(sums, sums));
        });
    }
    _mm256_zeroupper();
}

// s7: 16 groups (48 source bytes of each of 3 rows, 32 outputs of each of 2 rows) a step.
void down3_2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down3_2(src, ss, dst, ds, gx, gy);
    const __m256i pick = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    const __m256i w = _mm256_setr_epi8(3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3,
                                       3, 1, 1, 3);
    const __m256i round = _mm256_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 3 * y * ss;
        uint8_t* d0 = dst + 2 * y * ds;
        uint8_t* d1 = d0 + ds;
        steps<16>(gx, [&](int32_t x) {
            // Eight groups per register: source bytes 0-15 in the low lane, 8-23 in the high.
            __m256i h[3][2];
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 2; ++k) {
                    const uint8_t* q = p + r * ss + 3 * x + 24 * k;
                    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(q)), load128(q + 8), 1);
                    h[r][k] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, pick), w);
                }
            __m256i o0[2], o1[2];
            for (int k = 0; k < 2; ++k) {
                const __m256i mid = _mm256_add_epi16(h[1][k], round);
                o0[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(h[0][k], _mm256_add_epi16(h[0][k], h[0][k])), mid), 4);
                o1[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(h[2][k], _mm256_add_epi16(h[2][k], h[2][k])), mid), 4);
            }
            store(d0 + 2 * x, _mm256_permute4x64_epi64(_mm256_packus_epi16(o0[0], o0[1]), 0xd8));
            store(d1 + 2 * x, _mm256_permute4x64_epi64(_mm256_packus_epi16(o1[0], o1[1]), 0xd8));
        });
    }
    _mm256_zeroupper();
}

}  // namespace

void fill_avx2(bilinear::table& t) {
    t.down2 = down2;
    t.down4 = down4;
    t.down8 = down8;
    t.down3_2 = down3_2;
}

}  // namespace ns_vpp::kernels::bilinear_forms

#endif
