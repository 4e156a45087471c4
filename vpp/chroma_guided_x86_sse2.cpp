// SSE2 forms of the luma-guided chroma up-sampler's kernels: the 2x2
// down-sampling 8 outputs a step (pair sums of two rows in 16-bit lanes),
// the activity test 16 samples a row step (byte minima and maxima), the
// 2x2 replication 16 source samples a step; the rest of a row one sample at
// a time. Nothing past the plain routines' bytes is read or written.
#if defined(__x86_64__)

#include "vpp/chroma_guided_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::chroma_guided_forms {

namespace {

__m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void storeu(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void downsample(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    const __m128i low = _mm_set1_epi16(0xFF), two = _mm_set1_epi16(2);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = s + 2 * y * ss;
        const uint8_t* b = a + ss;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            const __m128i ra = loadu(a + 2 * x), rb = loadu(b + 2 * x);
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(ra, low), _mm_srli_epi16(ra, 8)),
                                              _mm_add_epi16(_mm_and_si128(rb, low), _mm_srli_epi16(rb, 8)));
            const __m128i v = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + y * ds + x), _mm_packus_epi16(v, v));
        }
        for (; x < w; ++x)
            d[y * ds + x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

uint8_t activity(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    __m128i lo = _mm_set1_epi8(static_cast<char>(0xFF)), hi = _mm_setzero_si128();
    int mn = 255, mx = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = p + y * st;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i v = loadu(row + x);
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
        }
        for (; x < w; ++x) mn = row[x] < mn ? row[x] : mn, mx = row[x] > mx ? row[x] : mx;
    }
    alignas(16) uint8_t l[16], u[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(u), hi);
    for (int i = 0; i < 16; ++i) mn = l[i] < mn ? l[i] : mn, mx = u[i] > mx ? u[i] : mx;
    return mx - mn > 4 && (mx > 160 || mn < 96) ? 1 : 0;
}

void replicate(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = s + y * ss;
        uint8_t* d0 = d + 2 * y * ds;
        uint8_t* d1 = d0 + ds;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i v = loadu(row + x), lo = _mm_unpacklo_epi8(v, v), hi = _mm_unpackhi_epi8(v, v);
            storeu(d0 + 2 * x, lo), storeu(d0 + 2 * x + 16, hi);
            storeu(d1 + 2 * x, lo), storeu(d1 + 2 * x + 16, hi);
        }
        for (; x < w; ++x) d0[2 * x] = d0[2 * x + 1] = d1[2 * x] = d1[2 * x + 1] = row[x];
    }
}

}  // namespace

void fill_sse2(chroma_guided::table& t) {
    t.downsample = downsample;
    t.activity = activity;
    t.replicate = replicate;
}

}  // namespace ns_vpp::kernels::chroma_guided_forms

#endif
