// AVX2 forms of light adaption's gain kernels: per step two rows of 16 luma
// samples and their 8 chroma samples. The gains are gathered (curve: by
// luma; table: by illumination x 256 + luma), each luma sample becomes
// min(255, (Y g) >> 8) and each chroma sample clamp((((C - 128) E) >> 6) +
// 128), which equal the plain routine's tests against 65536 and +-8192 for
// gains up to 1792 (8.8 fixed point, x7). Columns after the last whole step
// take the plain forms.
#if defined(__x86_64__)

#include "vpp/light_adaption_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::light_forms {

using light::planes;

namespace {

__m256i widen8(const uint8_t* p) { return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// Eight 32-bit values 0..255 (after clamping) as 8 bytes in the low half.
__m128i to_bytes(__m256i v) {
    const __m256i p16 = _mm256_packus_epi32(v, v);       // per 128-bit half: 4 values twice
    const __m128i lo = _mm256_castsi256_si128(p16), hi = _mm256_extracti128_si256(p16, 1);
    const __m128i w = _mm_unpacklo_epi64(lo, hi);          // 8 x 16-bit in order
    return _mm_packus_epi16(w, w);
}

__m256i luma_out(__m256i y, __m256i g) {
    return _mm256_min_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(y, g), 8), _mm256_set1_epi32(255));
}

__m256i chroma_out(const uint8_t* c, __m256i e) {
    const __m256i v = _mm256_mullo_epi32(_mm256_sub_epi32(widen8(c), _mm256_set1_epi32(128)), e);
    const __m256i r = _mm256_add_epi32(_mm256_srai_epi32(v, 6), _mm256_set1_epi32(128));
    return _mm256_max_epi32(_mm256_min_epi32(r, _mm256_set1_epi32(255)), _mm256_setzero_si256());
}

// One step at luma column x of row pair i; `gains(row, x)` gathers the
// gains of 8 luma samples from column x of that row.
template <class Gains>
void step(const planes& p, int32_t i, int32_t x, Gains gains) {
    const int64_t ys = p.in_stride[0], cs = p.in_stride[1], oys = p.out_stride[0], ocs = p.out_stride[1];
    __m256i sum_lo = _mm256_setzero_si256(), sum_hi = _mm256_setzero_si256();
    for (int r = 0; r < 2; ++r) {
        const int64_t row = 2 * i + r;
        const uint8_t* y = p.in[0] + row * ys + x;
        const __m256i y0 = widen8(y), y1 = widen8(y + 8);
        const __m256i g0 = gains(row, x, y0), g1 = gains(row, x + 8, y1);
        sum_lo = _mm256_add_epi32(sum_lo, g0);
        sum_hi = _mm256_add_epi32(sum_hi, g1);
        const __m128i out = _mm_unpacklo_epi64(to_bytes(luma_out(y0, g0)), to_bytes(luma_out(y1, g1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p.out[0] + row * oys + x), out);
    }
    // Adjacent columns paired: chroma samples 0..7 of the step in order.
    const __m256i pairs = _mm256_permute4x64_epi64(_mm256_hadd_epi32(sum_lo, sum_hi), 0xD8);
    const __m256i e = _mm256_srai_epi32(_mm256_add_epi32(pairs, _mm256_set1_epi32(1042)), 5);
    const int64_t c = i * cs + x / 2, oc = i * ocs + x / 2;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.out[1] + oc), to_bytes(chroma_out(p.in[1] + c, e)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p.out[2] + oc), to_bytes(chroma_out(p.in[2] + c, e)));
}

planes shifted(const planes& p, int32_t x) {
    planes q = p;
    q.in[0] += x, q.out[0] += x;
    for (int k = 1; k < 3; ++k) q.in[k] += x / 2, q.out[k] += x / 2;
    return q;
}

void rvcCLightAdaption_kernel0_avx2(const planes& p, int32_t w, int32_t h, const int32_t* gain) {
    const int32_t whole = w - w % 16;
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t x = 0; x < whole; x += 16)
            step(p, i, x, [&](int64_t, int32_t, __m256i y) { return _mm256_i32gather_epi32(gain, y, 4); });
    _mm256_zeroupper();
    if (whole < w) ref.apply_curve(shifted(p, whole), w - whole, h, gain);
}

void rvcCLightAdaption_kernel1_avx2(const planes& p, int32_t w, int32_t h, const int32_t* t, const uint8_t* map,
                                    int64_t ms) {
    const int32_t whole = w - w % 16;
    for (int32_t i = 0; i < h / 2; ++i)
        for (int32_t x = 0; x < whole; x += 16)
            step(p, i, x, [&](int64_t row, int32_t col, __m256i y) {
                const __m256i idx = _mm256_add_epi32(_mm256_slli_epi32(widen8(map + row * ms + col), 8), y);
                return _mm256_i32gather_epi32(t, idx, 4);
            });
    _mm256_zeroupper();
    if (whole < w) ref.apply_table(shifted(p, whole), w - whole, h, t, map + whole, ms);
}

}  // namespace

void fill_avx2(light::table& t) {
    t.apply_curve = rvcCLightAdaption_kernel0_avx2;
    t.apply_table = rvcCLightAdaption_kernel1_avx2;
}

}  // namespace ns_vpp::kernels::light_forms

#endif
