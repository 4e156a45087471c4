// AVX2 forms of the bilinear up-sampler's routines: the exact factor-2 pass
// (32 input samples, 64 output bytes a step), the exact factor-3 pass (8
// input samples, 24 output bytes a step, in 128-bit lanes), the exact
// factor-4 pass (16 input samples, 64 output bytes a step), the row passes (16 outputs a
// step from byte shuffles) and the column passes (32 samples a step), with the 16-bit arithmetic of the SSE2 forms
// (upsample_bilinear_x86_sse2.cpp). Rows shorter than a step, and the
// samples after the last whole step, take the plain arithmetic.
#if defined(__x86_64__)

#include "vpp/upsample_bilinear_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::upsample_bilinear_forms {

namespace {

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

void rvcCLightAdaption_kernel7_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                    int32_t rows, int32_t k) {
    if (in_w < 32) return ref.exact[1](dst, ds, src, ss, in_w, rows, k);
    const __m256i zero = _mm256_setzero_si256();
    for (int32_t y = 0; y < 2 * rows; ++y) {
        const uint8_t* r0 = src + (y / 2) * ss;
        const uint8_t* r1 = r0 + ss;
        const int16_t fy = (y & 1) ? 8 : 0;
        const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm256_set1_epi16(fy);
        uint8_t* out = dst + y * ds;
        auto blend = [&](__m256i a, __m256i b) {
            return _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1));
        };
        for (int32_t x = 0;; x += 32) {
            if (x > in_w - 32) x = in_w - 32;
            const __m256i a0 = load(r0 + x), a1 = load(r0 + x + 1), b0 = load(r1 + x), b1 = load(r1 + x + 1);
            // Halves: inputs 0-7 | 16-23 (lo) and 8-15 | 24-31 (hi).
            __m256i bytes[2];
            for (int h = 0; h < 2; ++h) {
                const __m256i v0 = h ? blend(_mm256_unpackhi_epi8(a0, zero), _mm256_unpackhi_epi8(b0, zero))
                                     : blend(_mm256_unpacklo_epi8(a0, zero), _mm256_unpacklo_epi8(b0, zero));
                const __m256i v1 = h ? blend(_mm256_unpackhi_epi8(a1, zero), _mm256_unpackhi_epi8(b1, zero))
                                     : blend(_mm256_unpacklo_epi8(a1, zero), _mm256_unpacklo_epi8(b1, zero));
                const __m256i even = _mm256_srli_epi16(v0, 4);
                const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(v0, v1), 5);
                // Outputs of inputs 0-7 | 16-23 (h = 0) or 8-15 | 24-31 (h = 1).
                bytes[h] = _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
            }
            store(out + 2 * x, _mm256_permute2x128_si256(bytes[0], bytes[1], 0x20));
            store(out + 2 * x + 32, _mm256_permute2x128_si256(bytes[0], bytes[1], 0x31));
            if (x == in_w - 32) break;
        }
    }
    _mm256_zeroupper();
}

void column_pass(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples, int32_t in_rows,
                 int32_t factor, const int16_t* fractions, bool half) {
    const double ratio = half ? factor / 2.0 : factor;
    const auto out_h = static_cast<int32_t>(in_rows * ratio);
    for (int32_t y = 0; y < out_h; ++y) {
        const auto iy = static_cast<int32_t>(y / ratio);
        const int32_t fy = fractions[y];
        const int16_t* r0 = src + iy * ss;
        const int16_t* r1 = r0 + ss;
        uint8_t* out = dst + y * ds;
        const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(16 - fy));
        const __m256i w1 = _mm256_set1_epi16(static_cast<int16_t>(fy));
        int32_t j = 0;
        for (; j + 32 <= samples; j += 32) {
            const __m256i lo = _mm256_srli_epi16(
                _mm256_add_epi16(_mm256_mullo_epi16(load(r0 + j), w0), _mm256_mullo_epi16(load(r1 + j), w1)), 8);
            const __m256i hi = _mm256_srli_epi16(
                _mm256_add_epi16(_mm256_mullo_epi16(load(r0 + j + 16), w0), _mm256_mullo_epi16(load(r1 + j + 16), w1)), 8);
            store(out + j, _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8));
        }
        for (; j < samples; ++j) out[j] = static_cast<uint8_t>(((16 - fy) * r0[j] + fy * r1[j]) >> 8);
    }
    _mm256_zeroupper();
}

// Row passes: for each block of 16 outputs the input columns (as the plain
// routine computes them) are turned into two byte shuffles of one 16-byte
// load, used for every row; a block whose inputs do not fit one load, or
// whose load would pass the padded column, and the outputs after the last
// whole block, take the plain arithmetic.
void row_pass(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w, int32_t count, int32_t factor,
              const int16_t* fractions, bool half) {
    const double ratio = half ? factor / 2.0 : factor;
    const auto out_w = static_cast<int32_t>(in_w * ratio);
    const __m128i zero = _mm_setzero_si128(), sixteen = _mm_set1_epi16(16);
    int32_t x = 0;
    for (; x + 16 <= out_w; x += 16) {
        int32_t index[16];
        for (int l = 0; l < 16; ++l) index[l] = static_cast<int32_t>((x + l) / ratio);
        const int32_t base = index[0];
        if (index[15] + 1 - base > 15 || base + 15 > in_w) break;
        alignas(16) int8_t left[16], right[16];
        for (int l = 0; l < 16; ++l) {
            left[l] = static_cast<int8_t>(index[l] - base);
            right[l] = static_cast<int8_t>(index[l] + 1 - base);
        }
        const __m128i ml = _mm_load_si128(reinterpret_cast<const __m128i*>(left));
        const __m128i mr = _mm_load_si128(reinterpret_cast<const __m128i*>(right));
        const __m128i f_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fractions + x));
        const __m128i f_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fractions + x + 8));
        const __m128i g_lo = _mm_sub_epi16(sixteen, f_lo), g_hi = _mm_sub_epi16(sixteen, f_hi);
        for (int32_t y = 0; y < count; ++y) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * ss + base));
            const __m128i a = _mm_shuffle_epi8(in, ml), b = _mm_shuffle_epi8(in, mr);
            int16_t* out = dst + y * ds + x;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), g_lo),
                                           _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), f_lo)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8),
                             _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), g_hi),
                                           _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), f_hi)));
        }
    }
    for (int32_t y = 0; y < count; ++y) {
        const uint8_t* in = src + y * ss;
        int16_t* out = dst + y * ds;
        for (int32_t k = x; k < out_w; ++k) {
            const auto ix = static_cast<int32_t>(k / ratio);
            const int32_t fx = fractions[k];
            out[k] = static_cast<int16_t>((16 - fx) * in[ix] + fx * in[ix + 1]);
        }
    }
}

}  // namespace

// Exact factor 3, 8 input samples (24 output bytes) a step in 128-bit
// lanes: per output row the vertically blended inputs v, output 3i + m =
// ((16 - f_m) v[i] + f_m v[i + 1]) >> 8 with f = 0, 5, 10 (the 1/16
// fractions of thirds), the three phases interleaved by byte shuffles.
void rvcCUpSampleBilinear_kernel3_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                       int32_t rows, int32_t k) {
    if (in_w < 8) return ref.exact[2](dst, ds, src, ss, in_w, rows, k);
    // Byte j of the first 16 output bytes comes from phase j % 3 of input j / 3;
    // p01 holds phases 0 and 1 (inputs 0..7 each), p2 phase 2.
    alignas(16) int8_t lo01[16], lo2[16], hi01[16], hi2[16];
    for (int j = 0; j < 16; ++j) {
        const int i = j / 3, m = j % 3;
        lo01[j] = static_cast<int8_t>(m < 2 ? 8 * m + i : -1);
        lo2[j] = static_cast<int8_t>(m == 2 ? i : -1);
        const int jj = j + 16, ii = jj / 3, mm = jj % 3;
        hi01[j] = static_cast<int8_t>(jj < 24 && mm < 2 ? 8 * mm + ii : -1);
        hi2[j] = static_cast<int8_t>(jj < 24 && mm == 2 ? ii : -1);
    }
    const __m128i s01 = _mm_load_si128(reinterpret_cast<const __m128i*>(lo01));
    const __m128i s2 = _mm_load_si128(reinterpret_cast<const __m128i*>(lo2));
    const __m128i t01 = _mm_load_si128(reinterpret_cast<const __m128i*>(hi01));
    const __m128i t2 = _mm_load_si128(reinterpret_cast<const __m128i*>(hi2));
    const __m128i f1 = _mm_set1_epi16(upsample_bilinear::fraction16(1, 3));
    const __m128i f2 = _mm_set1_epi16(upsample_bilinear::fraction16(2, 3));
    const __m128i sixteen = _mm_set1_epi16(16);
    auto load8 = [](const uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); };
    for (int32_t y = 0; y < 3 * rows; ++y) {
        const uint8_t* r0 = src + (y / 3) * ss;
        const uint8_t* r1 = r0 + ss;
        const int16_t fy = upsample_bilinear::fraction16(y, 3);
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm_set1_epi16(fy);
        uint8_t* out = dst + y * ds;
        auto blend = [&](const uint8_t* a, const uint8_t* b) {
            return _mm_add_epi16(_mm_mullo_epi16(load8(a), w0), _mm_mullo_epi16(load8(b), w1));
        };
        auto phase = [&](__m128i v0, __m128i v1, __m128i f) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v0, _mm_sub_epi16(sixteen, f)), _mm_mullo_epi16(v1, f)), 8);
        };
        for (int32_t x = 0;; x += 8) {
            if (x > in_w - 8) x = in_w - 8;
            const __m128i v0 = blend(r0 + x, r1 + x), v1 = blend(r0 + x + 1, r1 + x + 1);
            const __m128i p01 = _mm_packus_epi16(_mm_srli_epi16(v0, 4), phase(v0, v1, f1));
            const __m128i p2 = _mm_packus_epi16(phase(v0, v1, f2), phase(v0, v1, f2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x),
                             _mm_or_si128(_mm_shuffle_epi8(p01, s01), _mm_shuffle_epi8(p2, s2)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * x + 16),
                             _mm_or_si128(_mm_shuffle_epi8(p01, t01), _mm_shuffle_epi8(p2, t2)));
            if (x == in_w - 8) break;
        }
    }
}


// Exact factor 4, 16 input samples (64 output bytes) a step, with the
// arithmetic of the SSE2 form: per output row the vertically blended inputs
// v, output 4i + m = ((16 - 4m) v[i] + 4m v[i + 1]) >> 8, the phases
// interleaved by word and dword unpacks within each 128-bit half and the
// halves put in order by two lane permutations. Rows narrower than 16 go
// to the SSE2 form; a row not a multiple of 16 ends with a step that
// overlaps the one before.
void rvcCLightAdaption_kernel8_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                    int32_t rows, int32_t k) {
    if (in_w < 16) {
        upsample_bilinear::table sse2 = ref;
        fill_sse2(sse2);
        return sse2.exact[3](dst, ds, src, ss, in_w, rows, k);
    }
    const auto load16 = [](const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    for (int32_t y = 0; y < 4 * rows; ++y) {
        const uint8_t* r0 = src + (y / 4) * ss;
        const uint8_t* r1 = r0 + ss;
        const int16_t fy = upsample_bilinear::fraction16(y, 4);
        const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm256_set1_epi16(fy);
        uint8_t* out = dst + y * ds;
        const auto blend = [&](const uint8_t* a, const uint8_t* b) {
            return _mm256_add_epi16(_mm256_mullo_epi16(load16(a), w0), _mm256_mullo_epi16(load16(b), w1));
        };
        for (int32_t x = 0;; x += 16) {
            if (x > in_w - 16) x = in_w - 16;
            const __m256i v0 = blend(r0 + x, r1 + x), v1 = blend(r0 + x + 1, r1 + x + 1);
            __m256i o[4];
            for (int m = 0; m < 4; ++m)
                o[m] = _mm256_srli_epi16(
                    _mm256_add_epi16(_mm256_mullo_epi16(v0, _mm256_set1_epi16(static_cast<int16_t>(16 - 4 * m))),
                                     _mm256_mullo_epi16(v1, _mm256_set1_epi16(static_cast<int16_t>(4 * m)))),
                    8);
            const __m256i p01l = _mm256_unpacklo_epi16(o[0], o[1]), p01h = _mm256_unpackhi_epi16(o[0], o[1]);
            const __m256i p23l = _mm256_unpacklo_epi16(o[2], o[3]), p23h = _mm256_unpackhi_epi16(o[2], o[3]);
            // a: inputs 0-3 | 8-11, b: inputs 4-7 | 12-15.
            const __m256i a = _mm256_packus_epi16(_mm256_unpacklo_epi32(p01l, p23l), _mm256_unpackhi_epi32(p01l, p23l));
            const __m256i b = _mm256_packus_epi16(_mm256_unpacklo_epi32(p01h, p23h), _mm256_unpackhi_epi32(p01h, p23h));
            store(out + 4 * x, _mm256_permute2x128_si256(a, b, 0x20));
            store(out + 4 * x + 32, _mm256_permute2x128_si256(a, b, 0x31));
            if (x == in_w - 16) break;
        }
    }
    _mm256_zeroupper();
}

void rvcCUpSampleBilinear_kernel5_avx2(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                       int32_t count, int32_t factor, const int16_t* fractions, bool half) {
    row_pass(dst, ds, src, ss, in_w, count, factor, fractions, half);
}
void rvcCUpSampleBilinear_kernel6_avx2(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                       int32_t count, int32_t factor, const int16_t* fractions, bool half) {
    row_pass(dst, ds, src, ss, in_w, count, factor, fractions, half);
}
void rvcCUpSampleBilinear_kernel7_avx2(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples,
                                       int32_t in_rows, int32_t factor, const int16_t* fractions, bool half) {
    column_pass(dst, ds, src, ss, samples, in_rows, factor, fractions, half);
}
void rvcCUpSampleBilinear_kernel8_avx2(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples,
                                       int32_t in_rows, int32_t factor, const int16_t* fractions, bool half) {
    column_pass(dst, ds, src, ss, samples, in_rows, factor, fractions, half);
}

void fill_avx2(upsample_bilinear::table& t) {
    t.exact[2] = rvcCUpSampleBilinear_kernel3_avx2;
    t.exact[3] = rvcCLightAdaption_kernel8_avx2;
    t.rows[0] = rvcCUpSampleBilinear_kernel5_avx2;
    t.rows[1] = rvcCUpSampleBilinear_kernel6_avx2;
    t.exact[1] = rvcCLightAdaption_kernel7_avx2;
    t.columns[0] = rvcCUpSampleBilinear_kernel7_avx2;
    t.columns[1] = rvcCUpSampleBilinear_kernel8_avx2;
}

}  // namespace ns_vpp::kernels::upsample_bilinear_forms

#endif
