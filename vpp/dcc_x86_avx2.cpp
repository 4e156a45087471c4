// AVX2 form of directional cubic conversion's gradient maps: 32 columns of
// each map a step from column 1 while a whole step and its right neighbour
// fit, then one step of 16, then single entries (the first column, the rest
// and the last row, whose neighbours below are its own samples).
#if defined(__x86_64__)

#include "vpp/dcc_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::dcc_forms {

namespace {

__m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
__m256i absdiff(__m256i a, __m256i b) { return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a)); }
__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

uint8_t absdiff1(int a, int b) { return static_cast<uint8_t>(a > b ? a - b : b - a); }

void gradient_entries(const uint8_t* row, const uint8_t* next, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh,
                      int32_t x, int32_t w) {
    const int32_t l = x > 0 ? x - 1 : 0, r = x + 1 < w ? x + 1 : x;
    m45[x] = absdiff1(row[x], next[l]);
    m135[x] = absdiff1(row[x], next[r]);
    mv[x] = absdiff1(row[x], next[x]);
    mh[x] = absdiff1(row[x], row[r]);
}

void rvcCDCC_kernel0_avx2(const uint8_t* s, int64_t ss, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh,
                          int32_t w, int32_t h) {
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* row = s + i * ss;
        const uint8_t* next = s + (i + 1 < h ? i + 1 : i) * ss;
        uint8_t *a = m45 + int64_t{i} * w, *b = m135 + int64_t{i} * w, *c = mv + int64_t{i} * w, *d = mh + int64_t{i} * w;
        int32_t x = 0;
        if (w > 0) gradient_entries(row, next, a, b, c, d, x++, w);
        if (i + 1 < h) {
            for (; x + 33 <= w; x += 32) {
                const __m256i v = load32(row + x);
                store32(a + x, absdiff(v, load32(next + x - 1)));
                store32(b + x, absdiff(v, load32(next + x + 1)));
                store32(c + x, absdiff(v, load32(next + x)));
                store32(d + x, absdiff(v, load32(row + x + 1)));
            }
            if (x + 17 <= w) {
                const __m128i v = load16(row + x);
                store16(a + x, absdiff(v, load16(next + x - 1)));
                store16(b + x, absdiff(v, load16(next + x + 1)));
                store16(c + x, absdiff(v, load16(next + x)));
                store16(d + x, absdiff(v, load16(row + x + 1)));
                x += 16;
            }
        }
        for (; x < w; ++x) gradient_entries(row, next, a, b, c, d, x, w);
    }
    // The interpolation that follows is SSE2 without VEX: leave the upper
    // halves clean (the compiler's own clean-up misses the paths through
    // the 16-column step).
    _mm256_zeroupper();
}

}  // namespace

void fill_avx2(dcc::table& t) { t.gradients = rvcCDCC_kernel0_avx2; }

}  // namespace ns_vpp::kernels::dcc_forms

#endif
