// AVX2 forms of matting's NV12-on-I420 and I420-on-I420 entries: 32 luma
// columns of two rows (16 chroma samples) a step in 16-bit lanes (exact, as
// F x a + B x (255 - a) + 128 stays below 65 536); the chroma alpha is the
// truncated mean of the block, (sum) >> 2, on this level, also in the tail,
// where the columns after the last whole step go one block at a time.
// Unaligned access, each output computed once from the inputs as they were
// (in place allowed).
#if defined(__x86_64__)

#include "vpp/matting_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::matting_forms {

namespace {

__m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
__m256i load16w(const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
void store16w(uint8_t* p, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

__m256i blend_words(__m256i f, __m256i b, __m256i a) {
    const __m256i inv = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
    const __m256i sum =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(f, a), _mm256_mullo_epi16(b, inv)), _mm256_set1_epi16(128));
    return _mm256_srli_epi16(sum, 8);
}

// Both unpacks and the pack work within 128-bit halves, so bytes keep their order.
__m256i blend_bytes(__m256i f, __m256i b, __m256i a) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i lo = blend_words(_mm256_unpacklo_epi8(f, z), _mm256_unpacklo_epi8(b, z), _mm256_unpacklo_epi8(a, z));
    const __m256i hi = blend_words(_mm256_unpackhi_epi8(f, z), _mm256_unpackhi_epi8(b, z), _mm256_unpackhi_epi8(a, z));
    return _mm256_packus_epi16(lo, hi);
}

__m256i even_bytes(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi16(0xFF)); }
__m256i odd_bytes(__m256i v) { return _mm256_srli_epi16(v, 8); }

uint8_t blend_one(int f, int b, int a) { return static_cast<uint8_t>((f * a + b * (255 - a) + 128) >> 8); }

// Foreground chroma planar (step 1, stride fs / 2) or interleaved (step 2, stride fs).
template <bool interleaved>
void matte(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv, int64_t fs,
           const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy, uint8_t* du, uint8_t* dv,
           int64_t ds, int32_t w, int32_t h) {
    const int64_t fcs = interleaved ? fs : fs / 2, bcs = bs / 2, dcs = ds / 2;
    for (int32_t i = 0; i + 1 < h; i += 2) {
        const int64_t ci = i / 2;
        int32_t j = 0;
        for (; j + 32 <= w; j += 32) {
            const __m256i a0 = load32(alpha + i * as + j), a1 = load32(alpha + (i + 1) * as + j);
            const __m256i f0 = load32(fy + i * fs + j), f1 = load32(fy + (i + 1) * fs + j);
            const __m256i b0 = load32(by + i * bs + j), b1 = load32(by + (i + 1) * bs + j);
            const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(even_bytes(a0), odd_bytes(a0)),
                                                 _mm256_add_epi16(even_bytes(a1), odd_bytes(a1)));
            const __m256i ac = _mm256_srli_epi16(sum, 2);
            const int64_t k = j / 2;
            __m256i cu, cv;
            if (interleaved) {
                const __m256i pairs = load32(fu + ci * fcs + 2 * k);
                cu = even_bytes(pairs);
                cv = odd_bytes(pairs);
            } else {
                cu = load16w(fu + ci * fcs + k);
                cv = load16w(fv + ci * fcs + k);
            }
            const __m256i u = blend_words(cu, load16w(bu + ci * bcs + k), ac);
            const __m256i v = blend_words(cv, load16w(bv + ci * bcs + k), ac);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dy + i * ds + j), blend_bytes(f0, b0, a0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dy + (i + 1) * ds + j), blend_bytes(f1, b1, a1));
            store16w(du + ci * dcs + k, u);
            store16w(dv + ci * dcs + k, v);
        }
        for (; j + 1 < w; j += 2) {
            int sum = 0;
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) {
                    const int a = alpha[(i + r) * as + j + c];
                    sum += a;
                    dy[(i + r) * ds + j + c] = blend_one(fy[(i + r) * fs + j + c], by[(i + r) * bs + j + c], a);
                }
            const int ac = sum >> 2;
            const int64_t k = j / 2;
            const int64_t fk = interleaved ? 2 * k : k;
            const uint8_t u = blend_one(fu[ci * fcs + fk], bu[ci * bcs + k], ac);
            const uint8_t v = blend_one(fv[ci * fcs + fk], bv[ci * bcs + k], ac);
            du[ci * dcs + k] = u;
            dv[ci * dcs + k] = v;
        }
    }
}

void rvcCMatting_kernel0_avx2(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fuv, int64_t fs,
                              const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, uint8_t* dy,
                              uint8_t* du, uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    matte<true>(alpha, as, fy, fuv, fuv + 1, fs, by, bu, bv, bs, dy, du, dv, ds, w, h);
}

void rvcCMatting_kernel1_avx2(const uint8_t* alpha, int64_t as, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
                              int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs,
                              uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, int32_t w, int32_t h) {
    matte<false>(alpha, as, fy, fu, fv, fs, by, bu, bv, bs, dy, du, dv, ds, w, h);
}

}  // namespace

void fill_avx2(matting::table& t) {
    t.matteNv12OnI420 = rvcCMatting_kernel0_avx2;
    t.matteI420OnI420 = rvcCMatting_kernel1_avx2;
}

}  // namespace ns_vpp::kernels::matting_forms

#endif
