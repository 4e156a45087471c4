// SSE2 forms of the bilinear up-sampler's routines: the exact factor-2 pass
// (16 input samples, 32 output bytes a step), the exact factor-3 pass (8
// input samples, 24 output bytes a step), the exact factor-4 pass (8
// input samples, 32 output bytes a step), the row passes (8 outputs of one
// input a step) and the column passes (16 samples a step), in 16-bit lanes: every weighted sum is at most 16 x 16 x
// 255 = 65 280, so the wrapping multiplies and the logical shifts give the
// plain results. The exact passes read the one padded column after the
// row as the plain routine does; rows shorter than a step, and the samples
// after the last whole step, take the plain arithmetic.
#if defined(__x86_64__)

#include "vpp/upsample_bilinear_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::upsample_bilinear_forms {

namespace {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Output (x, y) of factor 2 from the vertically blended inputs v: even x
// v[x/2] x 16 >> 8, odd x (v[x/2] + v[x/2 + 1]) x 8 >> 8.
void rvcCLightAdaption_kernel7_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                    int32_t rows, int32_t k) {
    if (in_w < 16) return ref.exact[1](dst, ds, src, ss, in_w, rows, k);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < 2 * rows; ++y) {
        const uint8_t* r0 = src + (y / 2) * ss;
        const uint8_t* r1 = r0 + ss;
        const int16_t fy = (y & 1) ? 8 : 0;
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm_set1_epi16(fy);
        uint8_t* out = dst + y * ds;
        auto blend = [&](__m128i a, __m128i b) { return _mm_add_epi16(_mm_mullo_epi16(a, w0), _mm_mullo_epi16(b, w1)); };
        for (int32_t x = 0;; x += 16) {
            if (x > in_w - 16) x = in_w - 16;
            const __m128i a0 = load(r0 + x), a1 = load(r0 + x + 1), b0 = load(r1 + x), b1 = load(r1 + x + 1);
            const __m128i v0[2] = {blend(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero)),
                                   blend(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero))};
            const __m128i v1[2] = {blend(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero)),
                                   blend(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero))};
            for (int h = 0; h < 2; ++h) {
                const __m128i even = _mm_srli_epi16(v0[h], 4);
                const __m128i odd = _mm_srli_epi16(_mm_add_epi16(v0[h], v1[h]), 5);
                store(out + 2 * x + 16 * h, _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
            }
            if (x == in_w - 16) break;
        }
    }
}

// Output row y of an exact factor-k pass: the two source rows it blends and
// their weights; at(x) gives the vertically blended inputs x .. x + 7 in
// 16-bit lanes.
struct blended_row {
    const uint8_t* r0;
    const uint8_t* r1;
    __m128i w0, w1;
    blended_row(const uint8_t* src, int64_t ss, int32_t y, int32_t k) : r0(src + (y / k) * ss), r1(r0 + ss) {
        const int16_t fy = upsample_bilinear::fraction16(y, k);
        w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy));
        w1 = _mm_set1_epi16(fy);
    }
    static __m128i load8(const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(static_cast<const __m128i*>(static_cast<const void*>(p))),
                                 _mm_setzero_si128());
    }
    __m128i at(int32_t x) const {
        return _mm_add_epi16(_mm_mullo_epi16(load8(r0 + x), w0), _mm_mullo_epi16(load8(r1 + x), w1));
    }
};

// Exact factor 4, 8 input samples (32 output bytes) a step: per output row
// the vertically blended inputs v, then output 4i + m = ((16 - 4m) v[i] +
// 4m v[i + 1]) >> 8, the four phases interleaved by word and dword unpacks.
void rvcCLightAdaption_kernel8_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                    int32_t rows, int32_t k) {
    if (in_w < 8) return ref.exact[3](dst, ds, src, ss, in_w, rows, k);
    for (int32_t y = 0; y < 4 * rows; ++y) {
        const blended_row row(src, ss, y, 4);
        uint8_t* out = dst + y * ds;
        for (int32_t x = 0;; x += 8) {
            if (x > in_w - 8) x = in_w - 8;
            const __m128i v0 = row.at(x), v1 = row.at(x + 1);
            __m128i o[4];
            for (int m = 0; m < 4; ++m)
                o[m] = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v0, _mm_set1_epi16(static_cast<int16_t>(16 - 4 * m))),
                                                    _mm_mullo_epi16(v1, _mm_set1_epi16(static_cast<int16_t>(4 * m)))),
                                      8);
            const __m128i p01l = _mm_unpacklo_epi16(o[0], o[1]), p01h = _mm_unpackhi_epi16(o[0], o[1]);
            const __m128i p23l = _mm_unpacklo_epi16(o[2], o[3]), p23h = _mm_unpackhi_epi16(o[2], o[3]);
            store(out + 4 * x, _mm_packus_epi16(_mm_unpacklo_epi32(p01l, p23l), _mm_unpackhi_epi32(p01l, p23l)));
            store(out + 4 * x + 16, _mm_packus_epi16(_mm_unpacklo_epi32(p01h, p23h), _mm_unpackhi_epi32(p01h, p23h)));
            if (x == in_w - 8) break;
        }
    }
}

// Column passes: the rows and fractions as the plain routine computes them,
// each row blended 16 samples a step.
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
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(16 - fy)), w1 = _mm_set1_epi16(static_cast<int16_t>(fy));
        int32_t j = 0;
        for (; j + 16 <= samples; j += 16) {
            const __m128i lo = _mm_srli_epi16(
                _mm_add_epi16(_mm_mullo_epi16(load(r0 + j), w0), _mm_mullo_epi16(load(r1 + j), w1)), 8);
            const __m128i hi = _mm_srli_epi16(
                _mm_add_epi16(_mm_mullo_epi16(load(r0 + j + 8), w0), _mm_mullo_epi16(load(r1 + j + 8), w1)), 8);
            store(out + j, _mm_packus_epi16(lo, hi));
        }
        for (; j < samples; ++j) out[j] = static_cast<uint8_t>(((16 - fy) * r0[j] + fy * r1[j]) >> 8);
    }
}


// Row passes: output j belongs to input x = j / k (integer factor k) or
// 2j / k (half-integer, k twice the ratio), the same column as the plain
// routine's double quotient. Per input the run of its outputs blends the
// broadcast pair (s[x], s[x + 1]) with the run's fractions, 8 outputs a
// step, then 4, 2 and 1.
void row_pass(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w, int32_t count, int32_t factor,
              const int16_t* fractions, bool half) {
    const double ratio = half ? factor / 2.0 : factor;
    const auto out_w = static_cast<int32_t>(in_w * ratio);
    const int32_t num = half ? 2 : 1;
    const __m128i sixteen = _mm_set1_epi16(16);
    for (int32_t y = 0; y < count; ++y) {
        const uint8_t* in = src + y * ss;
        int16_t* out = dst + y * ds;
        for (int32_t j = 0; j < out_w;) {
            const int32_t x = num * j / factor;
            int32_t end = ((x + 1) * factor + num - 1) / num;
            if (end > out_w) end = out_w;
            const __m128i a = _mm_set1_epi16(in[x]), b = _mm_set1_epi16(in[x + 1]);
            const auto blend = [&](int32_t at) {
                const __m128i f = load(fractions + at);
                return _mm_add_epi16(_mm_mullo_epi16(a, _mm_sub_epi16(sixteen, f)), _mm_mullo_epi16(b, f));
            };
            for (; j + 8 <= end; j += 8) store(out + j, blend(j));
            if (j < end) {
                // The fractions are read 8 at a time; a run's last outputs
                // take theirs from a copy so nothing past the table is read.
                int16_t f[8] = {};
                for (int32_t k = j; k < end; ++k) f[k - j] = fractions[k];
                const __m128i fv = load(f);
                const __m128i v = _mm_add_epi16(_mm_mullo_epi16(a, _mm_sub_epi16(sixteen, fv)), _mm_mullo_epi16(b, fv));
                int16_t o[8];
                store(o, v);
                for (int32_t k = j; k < end; ++k) out[k] = o[k - j];
                j = end;
            }
        }
    }
}

// Exact factor 3, 8 input samples (24 output bytes) a step: per output row
// the vertically blended inputs v, output 3i + m = ((16 - f_m) v[i] + f_m
// v[i + 1]) >> 8 with f = 0, 5, 10; each input's three bytes are one 32-bit
// lane, stored as overlapping 4-byte writes, the last input's as two
// 2-byte writes. A row not a multiple of 8 ends with a step that overlaps
// the one before; rows narrower than 8 take the plain arithmetic.
void rvcCUpSampleBilinear_kernel3_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                       int32_t rows, int32_t k) {
    if (in_w < 8) return ref.exact[2](dst, ds, src, ss, in_w, rows, k);
    const __m128i sixteen = _mm_set1_epi16(16);
    const __m128i f1 = _mm_set1_epi16(upsample_bilinear::fraction16(1, 3));
    const __m128i f2 = _mm_set1_epi16(upsample_bilinear::fraction16(2, 3));
    for (int32_t y = 0; y < 3 * rows; ++y) {
        const blended_row row(src, ss, y, 3);
        uint8_t* out = dst + y * ds;
        const auto phase = [&](__m128i v0, __m128i v1, __m128i f) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v0, _mm_sub_epi16(sixteen, f)), _mm_mullo_epi16(v1, f)),
                                  8);
        };
        for (int32_t x = 0;; x += 8) {
            if (x > in_w - 8) x = in_w - 8;
            const __m128i v0 = row.at(x), v1 = row.at(x + 1);
            const __m128i p0 = _mm_srli_epi16(v0, 4), p1 = phase(v0, v1, f1), p2 = phase(v0, v1, f2);
            // Lanes p0 | p1 << 8 | p2 << 16 for inputs 0-3 and 4-7.
            const __m128i p01 = _mm_or_si128(p0, _mm_slli_epi16(p1, 8));
            int32_t lane[8];
            store(lane, _mm_unpacklo_epi16(p01, p2));
            store(lane + 4, _mm_unpackhi_epi16(p01, p2));
            uint8_t* o = out + 3 * x;
            for (int i = 0; i < 7; ++i) __builtin_memcpy(o + 3 * i, &lane[i], 4);
            const uint16_t last_lo = static_cast<uint16_t>(lane[7]), last_hi = static_cast<uint16_t>(lane[7] >> 8);
            __builtin_memcpy(o + 21, &last_lo, 2);
            __builtin_memcpy(o + 22, &last_hi, 2);
            if (x == in_w - 8) break;
        }
    }
}

void rvcCUpSampleBilinear_kernel5_sse2(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                       int32_t count, int32_t factor, const int16_t* fractions, bool half) {
    row_pass(dst, ds, src, ss, in_w, count, factor, fractions, half);
}
void rvcCUpSampleBilinear_kernel6_sse2(int16_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t in_w,
                                       int32_t count, int32_t factor, const int16_t* fractions, bool half) {
    row_pass(dst, ds, src, ss, in_w, count, factor, fractions, half);
}
void rvcCUpSampleBilinear_kernel7_sse2(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples,
                                       int32_t in_rows, int32_t factor, const int16_t* fractions, bool half) {
    column_pass(dst, ds, src, ss, samples, in_rows, factor, fractions, half);
}
void rvcCUpSampleBilinear_kernel8_sse2(uint8_t* dst, int64_t ds, const int16_t* src, int64_t ss, int32_t samples,
                                       int32_t in_rows, int32_t factor, const int16_t* fractions, bool half) {
    column_pass(dst, ds, src, ss, samples, in_rows, factor, fractions, half);
}

}  // namespace

void fill_sse2(upsample_bilinear::table& t) {
    t.exact[1] = rvcCLightAdaption_kernel7_sse2;
    t.exact[2] = rvcCUpSampleBilinear_kernel3_sse2;
    t.exact[3] = rvcCLightAdaption_kernel8_sse2;
    t.rows[0] = rvcCUpSampleBilinear_kernel5_sse2;
    t.rows[1] = rvcCUpSampleBilinear_kernel6_sse2;
    t.columns[0] = rvcCUpSampleBilinear_kernel7_sse2;
    t.columns[1] = rvcCUpSampleBilinear_kernel8_sse2;
}

}  // namespace ns_vpp::kernels::upsample_bilinear_forms

#endif
