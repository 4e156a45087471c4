// AVX2 form of directional cubic conversion's interpolation: the SSE2 form's
// arithmetic (dcc_x86_sse2.cpp) on 16 source columns a step, whole output
// rows of 32 bytes: the window sums and comparisons in 16-bit lanes (100:115
// as 20:23, 575:800 as 23 g + 24 < 32 g', 920:500 as 46 g + 30 < 25 g',
// compared unsigned), an odd row's diagonal centres with its even columns
// (each even column's left centre taken across the register halves by a
// lane permutation and a byte alignment), an even row's sources with its odd
// columns. The source samples are placed by the plain piece first; row
// remainders and the frame go through the plain pieces (dcc_forms.h), and
// blocks narrower than 18 columns through the SSE2 form. Nothing outside the
// maps' and planes' rows is read.
#if defined(__x86_64__)

#include "vpp/dcc_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::dcc_forms {

namespace {

__m256i load16w(const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
__m256i ult(__m256i a, __m256i b) {
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    return _mm256_cmpgt_epi16(_mm256_xor_si256(b, bias), _mm256_xor_si256(a, bias));
}
__m256i mul(__m256i v, short k) { return _mm256_mullo_epi16(v, _mm256_set1_epi16(k)); }
__m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
__m256i select(__m256i mask, __m256i yes, __m256i no) { return _mm256_blendv_epi8(no, yes, mask); }
__m256i avg2(__m256i a, __m256i b) { return _mm256_avg_epu16(a, b); }
__m256i avg4(__m256i a, __m256i b, __m256i c, __m256i d) {
    return _mm256_srli_epi16(add(add(add(a, b), add(c, d)), _mm256_set1_epi16(2)), 2);
}

// 32 output bytes with `even` at even columns and `odd` at odd ones.
void store_interleaved(uint8_t* p, __m256i even, __m256i odd) {
    const __m256i packed = _mm256_packus_epi16(even, odd);  // per half: 8 even, 8 odd
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_unpacklo_epi8(packed, _mm256_srli_si256(packed, 8)));
}

struct rows16 {
    const interp_args& a;
    __m256i map(const uint8_t* m, int32_t r, int32_t c) const { return load16w(m + int64_t{r} * a.width + c); }
    __m256i src(int32_t i, int32_t j) const { return load16w(a.src + i * a.src_stride + j); }
};

// Output row 2i+1 for source columns j .. j+15; `prev` holds the centres of
// the step before (lane 15 is column j-1's).
__m256i odd_step(const rows16& r, int32_t i, int32_t j, __m256i prev) {
    const interp_args& a = r.a;
    __m256i d45 = _mm256_setzero_si256(), d135 = _mm256_setzero_si256();
    for (int32_t k = i - 1; k <= i + 1; ++k) {
        d45 = add(d45, add(add(r.map(a.m45, k, j), r.map(a.m45, k, j + 1)), r.map(a.m45, k, j + 2)));
        d135 = add(d135, add(add(r.map(a.m135, k, j - 1), r.map(a.m135, k, j)), r.map(a.m135, k, j + 1)));
    }
    const __m256i along135 = ult(mul(d135, 23), mul(d45, 20));
    const __m256i along45 = ult(mul(d45, 23), mul(d135, 20));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i cubic135 =
        _mm256_srli_epi16(_mm256_max_epi16(_mm256_sub_epi16(mul(add(r.src(i, j), r.src(i + 1, j + 1)), 9),
                                                            add(r.src(i - 1, j - 1), r.src(i + 2, j + 2))),
                                           zero),
                          4);
    const __m256i cubic45 =
        _mm256_srli_epi16(_mm256_max_epi16(_mm256_sub_epi16(mul(add(r.src(i, j + 1), r.src(i + 1, j)), 9),
                                                            add(r.src(i - 1, j + 2), r.src(i + 2, j - 1))),
                                           zero),
                          4);
    const __m256i mean =
        _mm256_srli_epi16(add(add(r.src(i, j), r.src(i, j + 1)), add(r.src(i + 1, j), r.src(i + 1, j + 1))), 2);
    const __m256i centre = select(along135, cubic135, select(along45, cubic45, mean));
    const int32_t y = i, x = j;
    const __m256i gv =
        add(add(add(r.map(a.mv, y, x), r.map(a.mv, y - 1, x)), add(r.map(a.mv, y + 1, x), r.map(a.mv, y, x - 1))),
            r.map(a.mv, y, x + 1));
    __m256i gh = _mm256_setzero_si256();
    for (int32_t k = y - 1; k <= y + 2; ++k) gh = add(gh, add(r.map(a.mh, k, x - 1), r.map(a.mh, k, x)));
    const __m256i vertical = ult(add(mul(gv, 46), _mm256_set1_epi16(30)), mul(gh, 25));
    const __m256i horizontal = ult(add(mul(gh, 23), _mm256_set1_epi16(24)), mul(gv, 32));
    const __m256i up = r.src(y, x), down = r.src(y + 1, x);
    const __m256i right = _mm256_min_epi16(centre, _mm256_set1_epi16(255));
    // left[k] = right[k - 1], left[0] = prev[15].
    const __m256i left = _mm256_alignr_epi8(right, _mm256_permute2x128_si256(prev, right, 0x21), 14);
    const __m256i even =
        select(vertical, avg2(up, down), select(horizontal, avg2(left, right), avg4(up, down, left, right)));
    store_interleaved(a.dst + (2 * i + 1) * a.dst_stride + 2 * j, even, right);
    return right;
}

// Output row 2y for source columns x .. x+15: sources and odd columns.
void even_step(const rows16& r, int32_t y, int32_t x) {
    const interp_args& a = r.a;
    __m256i gv = _mm256_setzero_si256();
    for (int32_t k = y - 1; k <= y; ++k)
        gv = add(gv,
                 add(add(r.map(a.mv, k, x - 1), r.map(a.mv, k, x)), add(r.map(a.mv, k, x + 1), r.map(a.mv, k, x + 2))));
    const __m256i gh =
        add(add(add(r.map(a.mh, y, x), r.map(a.mh, y - 1, x)), add(r.map(a.mh, y + 1, x), r.map(a.mh, y, x - 1))),
            r.map(a.mh, y, x + 1));
    const __m256i vertical = ult(add(mul(gv, 23), _mm256_set1_epi16(24)), mul(gh, 32));
    const __m256i horizontal = ult(add(mul(gh, 46), _mm256_set1_epi16(30)), mul(gv, 25));
    const auto odd_bytes = [&](int64_t row) {
        return _mm256_srli_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.dst + row * a.dst_stride + 2 * x)), 8);
    };
    const __m256i up = odd_bytes(2 * y - 1), down = odd_bytes(2 * y + 1);
    const __m256i left = r.src(y, x), right = r.src(y, x + 1);
    const __m256i odd =
        select(vertical, avg2(up, down), select(horizontal, avg2(left, right), avg4(up, down, left, right)));
    store_interleaved(a.dst + 2 * y * a.dst_stride + 2 * x, left, odd);
}

void rvcCDCC_kernel1_avx2(const uint8_t* maps, int64_t p, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds,
                          int32_t w, int32_t h) {
    if (h < 6 || w < 18) {
        dcc::table sse2 = ref;
        fill_sse2(sse2);
        sse2.interpolate(maps, p, s, ss, d, ds, w, h);
        return;
    }
    const interp_args a{maps, maps + p, maps + 2 * p, maps + 3 * p, s, ss, d, ds, w, h};
    const rows16 r{a};
    copy_sources(a);
    // Steps start at column 1 and read up to column j + 17.
    const int32_t steps_end = 1 + ((w - 18) / 16) * 16;
    for (int32_t i = 1; i <= h - 3; ++i) {
        __m256i prev = _mm256_setzero_si256();
        for (int32_t j = 1; j < steps_end; j += 16) prev = odd_step(r, i, j, prev);
        odd_row(a, i, steps_end, steps_end);
        if (i >= 2) {
            for (int32_t x = 1; x < steps_end; x += 16) even_step(r, i, x);
            even_row(a, i, steps_end);
        }
    }
    frame(a);
    _mm256_zeroupper();
}

}  // namespace

void fill_interp_avx2(dcc::table& t) { t.interpolate = rvcCDCC_kernel1_avx2; }

}  // namespace ns_vpp::kernels::dcc_forms

#endif
