// SSE2 forms of the single-pass up-scalers (rvc_upscale_x2p5_sse2 and rvc_upscale_x5_sse2,
// fixed_upscale_kernels.h); rvc_upscale_x2p5_sse2 is described at its routine below. Per output row the two source rows
// and their weights are fixed; eight source columns a step give their five phases as five registers in 16-bit lanes: on
// a source row ((5 - p) s0 + p s1) x 13108 >> 16, at column phase 0 (rn s00 + rf s10) x 13108 >> 16, elsewhere the
// 25-weight sum x 2622 >> 16 (every sum at most 6375, so the high half of an unsigned 16-bit product is the plain
// quotient). The phases are interleaved into the 40 output bytes of the step by byte stores. The columns after the last
// whole step (whose right neighbour is not loaded with the step) and outputs 0 and 1 take the plain arithmetic.
#if defined(__x86_64__)

#include "vpp/fixed_upscale_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::fixed_upscale_forms {

namespace {

uint8_t fifth(int32_t sum) { return static_cast<uint8_t>((sum * 13108) >> 16); }

// Output phase p of source column x (right neighbour `far`) between the
// rows sn (weight rn) and sf (weight rf).
uint8_t single_output(const uint8_t* sn, const uint8_t* sf, int32_t x, int32_t far, int32_t p, int32_t rn, int32_t rf) {
    const int32_t s00 = sn[x], s01 = sn[far], s10 = sf[x];
    if (rf == 0) return fifth((5 - p) * s00 + p * s01);
    if (p == 0) return fifth(rn * s00 + rf * s10);
    return static_cast<uint8_t>(((rn * ((5 - p) * s00 + p * s01) + rf * ((5 - p) * s10 + p * sf[far])) * 2622) >> 16);
}

__m128i widen8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i times(__m128i v, int32_t k) { return _mm_mullo_epi16(v, _mm_set1_epi16(static_cast<short>(k))); }

void rvc_upscale_x5_sse2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    const __m128i k_fifth = _mm_set1_epi16(13108), k_25th = _mm_set1_epi16(2622);
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        const int32_t j = (Y < 2 ? 2 : Y) - 2, near = j / 5, rf = j % 5, rn = 5 - rf;
        const uint8_t* sn = s + near * ss;
        const uint8_t* sf = s + (near + 1 < b ? near + 1 : b - 1) * ss;
        uint8_t* o = d + Y * ds;
        int32_t x = 0;
        for (; x + 9 <= a; x += 8) {
            const __m128i n0 = widen8(sn + x), n1 = widen8(sn + x + 1), f0 = widen8(sf + x), f1 = widen8(sf + x + 1);
            alignas(16) uint8_t phase[5][16];
            for (int32_t p = 0; p < 5; ++p) {
                const __m128i across = _mm_add_epi16(times(n0, 5 - p), times(n1, p));
                __m128i v;
                if (rf == 0)
                    v = _mm_mulhi_epu16(across, k_fifth);
                else if (p == 0)
                    v = _mm_mulhi_epu16(_mm_add_epi16(times(n0, rn), times(f0, rf)), k_fifth);
                else
                    v = _mm_mulhi_epu16(
                        _mm_add_epi16(times(across, rn), times(_mm_add_epi16(times(f0, 5 - p), times(f1, p)), rf)),
                        k_25th);
                _mm_store_si128(reinterpret_cast<__m128i*>(phase[p]), _mm_packus_epi16(v, v));
            }
            uint8_t* out = o + 5 * x + 2;
            for (int32_t l = 0; l < 8; ++l)
                for (int32_t p = 0; p < 5; ++p) out[5 * l + p] = phase[p][l];
        }
        for (; x < a; ++x) {
            const int32_t far = x + 1 < a ? x + 1 : a - 1;
            for (int32_t p = 0; p < 5 && 5 * x + 2 + p < 5 * a; ++p)
                o[5 * x + 2 + p] = single_output(sn, sf, x, far, p, rn, rf);
        }
        o[0] = o[1] = o[2];
    }
}


// The single-pass 2.5x routine's taps on one axis: output i between source
// samples near and far with weights (w_near, w_far); `half` is the weight
// of the half-way phase (5 across, 1 down).
struct tap2p5 {
    int32_t near, far, w_near, w_far;
};
tap2p5 tap_of(int32_t i, int32_t n, int32_t half) {
    static const int32_t w[5] = {9, 0, 1, 7, 3};
    const int32_t j = (i < 1 ? 1 : i) - 1, m = j / 5, k = j % 5;
    const int32_t near = k < 3 ? 2 * m : 2 * m + 1, far = near + 1 < n ? near + 1 : n - 1;
    if (k == 1) return {near, far, half, half};
    return {near, far, w[k], 10 - w[k]};
}

// Eight source column pairs (40 outputs of a row) a step: for pair m the
// outputs 5m + 1 .. 5m + 5 weigh (even, odd) samples 9:1, 5:5, 1:9 and
// (odd, next even) 7:3, 3:7 across; the rows by the row's tap; a total of
// 100 divided as x 656 >> 16, of 20 as x 3277 >> 16 (sums at most 25500).
void rvc_upscale_x2p5_sse2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    const __m128i low = _mm_set1_epi16(0xFF);
    static const int32_t across[5][2] = {{9, 1}, {5, 5}, {1, 9}, {7, 3}, {3, 7}};
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        // The last output row repeats the one above it.
        const tap2p5 r = tap_of(Y == 5 * b - 1 ? Y - 1 : Y, 2 * b, 1);
        const uint8_t* sn = s + r.near * ss;
        const uint8_t* sf = s + r.far * ss;
        const __m128i recip = _mm_set1_epi16(static_cast<short>((r.w_near + r.w_far) * 10 == 100 ? 656 : 3277));
        uint8_t* o = d + Y * ds;
        int32_t m = 0;
        for (; m + 9 <= a; m += 8) {
            __m128i h[5][2];  // per phase, near and far rows
            for (int32_t row = 0; row < 2; ++row) {
                const uint8_t* q = (row ? sf : sn) + 2 * m;
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                const __m128i even = _mm_and_si128(v, low), odd = _mm_srli_epi16(v, 8);
                const __m128i next = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)), low);
                for (int32_t k = 0; k < 5; ++k) {
                    const __m128i left = k < 3 ? even : odd, right = k < 3 ? odd : next;
                    h[k][row] = _mm_add_epi16(times(left, across[k][0]), times(right, across[k][1]));
                }
            }
            alignas(16) uint8_t phase[5][16];
            for (int32_t k = 0; k < 5; ++k) {
                const __m128i sum = _mm_add_epi16(times(h[k][0], r.w_near), times(h[k][1], r.w_far));
                const __m128i v = _mm_mulhi_epu16(sum, recip);
                _mm_store_si128(reinterpret_cast<__m128i*>(phase[k]), _mm_packus_epi16(v, v));
            }
            uint8_t* out = o + 5 * m + 1;
            for (int32_t l = 0; l < 8; ++l)
                for (int32_t k = 0; k < 5; ++k) out[5 * l + k] = phase[k][l];
        }
        for (int32_t X = 5 * m + 1; X < 5 * a; ++X) {
            const tap2p5 c = tap_of(X, 2 * a, 5);
            const int32_t sum = r.w_near * (c.w_near * sn[c.near] + c.w_far * sn[c.far]) +
                                r.w_far * (c.w_near * sf[c.near] + c.w_far * sf[c.far]);
            o[X] = static_cast<uint8_t>((sum * ((r.w_near + r.w_far) * 10 == 100 ? 656 : 3277)) >> 16);
        }
        o[0] = o[1];
    }
}

}  // namespace

void fill_single_sse2(fixed_upscale::table& t) {
    t.x2p5_single = rvc_upscale_x2p5_sse2;
    t.x5_single = rvc_upscale_x5_sse2;
}

}  // namespace ns_vpp::kernels::fixed_upscale_forms

#endif
