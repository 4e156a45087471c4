// SSE2 forms of directional cubic conversion's kernels. Gradients: 16
// columns of each map a step from columns 1 .. W-17, the first column, the
// rest and the last row one entry at a time. Interpolation: 8 source columns
// a step (dcc_interp_sse_body.h, shared with the SSE4.1 form). The 2x
// bilinear up-sampler: 7 source columns of a row pair a step
// (upsample2x_sse2_body.h). Nothing outside the maps' and planes' rows is
// read; only the output rows' samples are written.
#if defined(__x86_64__)

#include "vpp/dcc_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::dcc_forms {

namespace {

__m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8w(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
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

void rvcCDCC_kernel0_sse2(const uint8_t* s, int64_t ss, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh,
                          int32_t w, int32_t h) {
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* row = s + i * ss;
        const uint8_t* next = s + (i + 1 < h ? i + 1 : i) * ss;
        const int64_t at = int64_t{i} * w;
        int32_t x = 0;
        if (w > 0) gradient_entries(row, next, m45 + at, m135 + at, mv + at, mh + at, x++, w);
        if (i + 1 < h)
            for (; x + 17 <= w; x += 16) {
                const __m128i c = loadu(row + x);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(m45 + at + x), absdiff(c, loadu(next + x - 1)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(m135 + at + x), absdiff(c, loadu(next + x + 1)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(mv + at + x), absdiff(c, loadu(next + x)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(mh + at + x), absdiff(c, loadu(row + x + 1)));
            }
        for (; x < w; ++x) gradient_entries(row, next, m45 + at, m135 + at, mv + at, mh + at, x, w);
    }
}

// The eight sums of four neighbouring map entries.
__m128i window4(const uint8_t* m) {
    return _mm_add_epi16(_mm_add_epi16(load8w(m), load8w(m + 1)), _mm_add_epi16(load8w(m + 2), load8w(m + 3)));
}

#include "vpp/dcc_interp_sse_body.h"

void rvcCDCC_kernel1_sse2(const uint8_t* maps, int64_t p, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds,
                          int32_t w, int32_t h) {
    interpolate(maps, p, s, ss, d, ds, w, h);
}

#include "vpp/upsample2x_sse2_body.h"

}  // namespace

void rvcCDCC_kernel2_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    upsample2x_bilinear(dst, ds, src, ss, w, h);
}

void fill_sse2(dcc::table& t) {
    t.gradients = rvcCDCC_kernel0_sse2;
    t.interpolate = rvcCDCC_kernel1_sse2;
    t.upsample2x = rvcCDCC_kernel2_sse2;
}

}  // namespace ns_vpp::kernels::dcc_forms

#endif
