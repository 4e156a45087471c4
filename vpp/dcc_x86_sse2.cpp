// SSE2 forms of directional cubic conversion's kernels. Gradients: 16
// columns of each map a step from columns 1 .. W-17, the first column, the
// rest and the last row one entry at a time. Interpolation: 8 source columns
// a step in 16-bit lanes, whole output rows of 16 bytes interleaved (an odd
// row's diagonal centres with its even columns, which read the centres
// beside them; an even row's sources with its odd columns); the window
// comparisons scaled to fit 16 bits (100:115 as 20:23, 575:800 as
// 23 g + 24 < 32 g', 920:500 as 46 g + 30 < 25 g') and compared unsigned.
// Row remainders, the frame and blocks under 6 rows or 12 columns go through
// the plain pieces (dcc_forms.h). Nothing outside the maps' and planes' rows
// is read.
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

void gradients(const uint8_t* s, int64_t ss, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh, int32_t w,
               int32_t h) {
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

// a < b for unsigned 16-bit lanes.
__m128i ult(__m128i a, __m128i b) {
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    return _mm_cmpgt_epi16(_mm_xor_si128(b, bias), _mm_xor_si128(a, bias));
}
__m128i mul(__m128i v, short k) { return _mm_mullo_epi16(v, _mm_set1_epi16(k)); }
__m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
__m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
__m128i avg2(__m128i a, __m128i b) { return _mm_avg_epu16(a, b); }  // (a + b + 1) >> 1
__m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_srli_epi16(add(add(add(a, b), add(c, d)), _mm_set1_epi16(2)), 2);
}

// Output row with bytes `even` at even columns and `odd` at odd ones.
void store_interleaved(uint8_t* p, __m128i even, __m128i odd) {
    const __m128i packed = _mm_packus_epi16(even, odd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8)));
}

struct rows {
    const interp_args& a;
    __m128i map(const uint8_t* m, int32_t r, int32_t c) const { return load8w(m + int64_t{r} * a.width + c); }
    __m128i src(int32_t i, int32_t j) const { return load8w(a.src + i * a.src_stride + j); }
};

// Output row 2i+1 for source columns j .. j+7: centres and even columns;
// `prev` holds the centres of the step before (lane 7 is column j-1's).
__m128i odd_step(const rows& r, int32_t i, int32_t j, __m128i prev) {
    const interp_args& a = r.a;
    __m128i d45 = _mm_setzero_si128(), d135 = _mm_setzero_si128();
    for (int32_t k = i - 1; k <= i + 1; ++k) {
        d45 = add(d45, add(add(r.map(a.m45, k, j), r.map(a.m45, k, j + 1)), r.map(a.m45, k, j + 2)));
        d135 = add(d135, add(add(r.map(a.m135, k, j - 1), r.map(a.m135, k, j)), r.map(a.m135, k, j + 1)));
    }
    const __m128i along135 = ult(mul(d135, 23), mul(d45, 20));  // 100 d45 > 115 d135
    const __m128i along45 = ult(mul(d45, 23), mul(d135, 20));
    const __m128i zero = _mm_setzero_si128();
    const __m128i cubic135 = _mm_srli_epi16(_mm_max_epi16(_mm_sub_epi16(mul(add(r.src(i, j), r.src(i + 1, j + 1)), 9),
                                                                        add(r.src(i - 1, j - 1), r.src(i + 2, j + 2))),
                                                          zero),
                                            4);
    const __m128i cubic45 = _mm_srli_epi16(_mm_max_epi16(_mm_sub_epi16(mul(add(r.src(i, j + 1), r.src(i + 1, j)), 9),
                                                                       add(r.src(i - 1, j + 2), r.src(i + 2, j - 1))),
                                                         zero),
                                           4);
    const __m128i mean =
        _mm_srli_epi16(add(add(r.src(i, j), r.src(i, j + 1)), add(r.src(i + 1, j), r.src(i + 1, j + 1))), 2);
    const __m128i centre = select(along135, cubic135, select(along45, cubic45, mean));
    // Even columns x = j .. j+7 of the same row (y = i).
    const int32_t y = i, x = j;
    const __m128i gv =
        add(add(add(r.map(a.mv, y, x), r.map(a.mv, y - 1, x)), add(r.map(a.mv, y + 1, x), r.map(a.mv, y, x - 1))),
            r.map(a.mv, y, x + 1));
    __m128i gh = _mm_setzero_si128();
    for (int32_t k = y - 1; k <= y + 2; ++k) gh = add(gh, add(r.map(a.mh, k, x - 1), r.map(a.mh, k, x)));
    const __m128i vertical = ult(add(mul(gv, 46), _mm_set1_epi16(30)), mul(gh, 25));
    const __m128i horizontal = ult(add(mul(gh, 23), _mm_set1_epi16(24)), mul(gv, 32));
    const __m128i up = r.src(y, x), down = r.src(y + 1, x);
    const __m128i right = _mm_min_epi16(centre, _mm_set1_epi16(255));
    const __m128i left = _mm_or_si128(_mm_slli_si128(right, 2), _mm_srli_si128(prev, 14));
    const __m128i even =
        select(vertical, avg2(up, down), select(horizontal, avg2(left, right), avg4(up, down, left, right)));
    store_interleaved(a.dst + (2 * i + 1) * a.dst_stride + 2 * j, even, right);
    return right;
}

// Output row 2y for source columns x .. x+7: sources and odd columns.
void even_step(const rows& r, int32_t y, int32_t x) {
    const interp_args& a = r.a;
    __m128i gv = _mm_setzero_si128();
    for (int32_t k = y - 1; k <= y; ++k)
        gv = add(gv,
                 add(add(r.map(a.mv, k, x - 1), r.map(a.mv, k, x)), add(r.map(a.mv, k, x + 1), r.map(a.mv, k, x + 2))));
    const __m128i gh =
        add(add(add(r.map(a.mh, y, x), r.map(a.mh, y - 1, x)), add(r.map(a.mh, y + 1, x), r.map(a.mh, y, x - 1))),
            r.map(a.mh, y, x + 1));
    const __m128i vertical = ult(add(mul(gv, 23), _mm_set1_epi16(24)), mul(gh, 32));
    const __m128i horizontal = ult(add(mul(gh, 46), _mm_set1_epi16(30)), mul(gv, 25));
    const __m128i up = _mm_srli_epi16(loadu(a.dst + (2 * y - 1) * a.dst_stride + 2 * x), 8);
    const __m128i down = _mm_srli_epi16(loadu(a.dst + (2 * y + 1) * a.dst_stride + 2 * x), 8);
    const __m128i left = r.src(y, x), right = r.src(y, x + 1);
    const __m128i odd =
        select(vertical, avg2(up, down), select(horizontal, avg2(left, right), avg4(up, down, left, right)));
    store_interleaved(a.dst + 2 * y * a.dst_stride + 2 * x, left, odd);
}

// Every source row doubled into its even output row (each sample twice):
// the odd columns are all written again later, by the interior steps or the
// frame, so only the even ones matter here.
void copy_sources_doubled(const interp_args& a) {
    for (int32_t i = 0; i < a.height; ++i) {
        const uint8_t* s = a.src + i * a.src_stride;
        uint8_t* d = a.dst + 2 * i * a.dst_stride;
        int32_t j = 0;
        for (; j + 16 <= a.width; j += 16) {
            const __m128i v = loadu(s + j);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * j), _mm_unpacklo_epi8(v, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * j + 16), _mm_unpackhi_epi8(v, v));
        }
        for (; j < a.width; ++j) d[2 * j] = d[2 * j + 1] = s[j];
    }
}

void interpolate(const uint8_t* maps, int64_t p, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t w,
                 int32_t h) {
    if (h < 6 || w < 12) {
        ref.interpolate(maps, p, s, ss, d, ds, w, h);
        return;
    }
    const interp_args a{maps, maps + p, maps + 2 * p, maps + 3 * p, s, ss, d, ds, w, h};
    const rows r{a};
    copy_sources_doubled(a);
    // Steps start at column 1 and read up to column j + 9.
    const int32_t steps_end = 1 + ((w - 10) / 8) * 8;
    for (int32_t i = 1; i <= h - 3; ++i) {
        __m128i prev = _mm_setzero_si128();
        for (int32_t j = 1; j < steps_end; j += 8) prev = odd_step(r, i, j, prev);
        odd_row(a, i, steps_end, steps_end);
        if (i >= 2) {
            for (int32_t x = 1; x < steps_end; x += 8) even_step(r, i, x);
            even_row(a, i, steps_end);
        }
    }
    frame(a);
}

}  // namespace

void fill_sse2(dcc::table& t) {
    t.gradients = gradients;
    t.interpolate = interpolate;
}

}  // namespace ns_vpp::kernels::dcc_forms

#endif
