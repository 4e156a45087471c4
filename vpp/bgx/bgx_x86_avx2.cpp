// AVX2 forms of background extraction's kernels (bgx_forms.h).
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// (f a + b (255 - a) + 128) >> 8 on sixteen 16-bit lanes (below 65536).
__m256i mix16(__m256i f, __m256i b, __m256i a) {
    // The largest sum is 255 x 255 + 128 = 65153, so unsigned 16-bit lanes hold it, but the final
    // shift must be logical. It divides by 256, not 255: f = 200, b = 100, a = 128 gives 38428 >>
    // 8 = 150, while f = b = 200 gives 51128 >> 8 = 199.
    const __m256i c255 = _mm256_set1_epi16(255), c128 = _mm256_set1_epi16(128);
    const __m256i v =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(f, a), _mm256_mullo_epi16(b, _mm256_sub_epi16(c255, a))), c128);
    return _mm256_srli_epi16(v, 8);
}

// Reads sixteen bytes from any alignment and zero-extends them, so every caller needs sixteen
// readable bytes at p.
__m256i widen(const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Sixteen 16-bit lanes back to bytes in their order.
__m128i narrow(__m256i v) {
    // The 256-bit pack works within each 128-bit half and leaves the wanted bytes in quarters 0
    // and 2; the permute brings those two together in the low half.
    const __m256i packed = _mm256_packus_epi16(v, v);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

// Blends a 16 x 16 luma block and its two 8 x 8 chroma blocks, with the mask weighting the f
// planes against the b planes. Chroma strides are half the luma ones, and each chroma sample uses
// the mean of its four mask samples.
void rvcCBackgroundExtraction_kernel3_avx2(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy,
                                           const uint8_t* fu, const uint8_t* fv, int64_t fs, const uint8_t* by,
                                           const uint8_t* bu, const uint8_t* bv, int64_t bs, const uint8_t* mask,
                                           int64_t ms) {
    for (int y = 0; y < 16; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + y * ds),
                         narrow(mix16(widen(fy + y * fs), widen(by + y * bs), widen(mask + y * ms))));
    const int64_t dc = ds / 2, fc = fs / 2, bc = bs / 2;
    const __m256i ones = _mm256_set1_epi16(1);
    const __m128i two128 = _mm_set1_epi16(2);
    for (int y = 0; y < 8; ++y) {
        // The 2 x 2 mask means of one chroma row: rows added in 16 lanes,
        // neighbouring columns in 32-bit pairs.
        const __m256i rows = _mm256_add_epi16(widen(mask + 2 * y * ms), widen(mask + (2 * y + 1) * ms));
        const __m256i pairs32 = _mm256_madd_epi16(rows, ones);
        // The halves are split before packing because a 256-bit pack would interleave them and put
        // the eight sums out of column order.
        const __m128i pairs = _mm_packs_epi32(_mm256_castsi256_si128(pairs32), _mm256_extracti128_si256(pairs32, 1));
        // Mask samples 255, 255, 0 and 0 give (510 + 2) >> 2 = 128.
        const __m128i a = _mm_srli_epi16(_mm_add_epi16(pairs, two128), 2);
        // Both halves get the same mask means, since U and V of one row go through a single mix16
        // call below.
        const __m256i a2 = _mm256_set_m128i(a, a);
        const __m128i fu8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fu + y * fc));
        const __m128i fv8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fv + y * fc));
        const __m128i bu8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bu + y * bc));
        const __m128i bv8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bv + y * bc));
        // U in the low lane, V in the high lane.
        const __m256i f = _mm256_set_m128i(_mm_cvtepu8_epi16(fv8), _mm_cvtepu8_epi16(fu8));
        const __m256i b = _mm256_set_m128i(_mm_cvtepu8_epi16(bv8), _mm_cvtepu8_epi16(bu8));
        const __m256i uv = mix16(f, b, a2);
        const __m128i u = _mm256_castsi256_si128(uv), v = _mm256_extracti128_si256(uv, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(du + y * dc), _mm_packus_epi16(u, u));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dv + y * dc), _mm_packus_epi16(v, v));
    }
}

// Each output is the rounded mean of the eight neighbours, the centre left out: seven of 10 and
// one of 90 give (160 + 4) >> 3 = 20. One row and one column of src beyond the 16 x 16 block must
// be readable on every side. dst must not overlap src, or later rows would average values already
// replaced.
void rvcCBackgroundExtraction_kernel4_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    const __m256i four = _mm256_set1_epi16(4);
    for (int y = 0; y < 16; ++y) {
        const uint8_t* p = src + y * ss;
        __m256i sum = four;
        const uint8_t* taps[8] = {p - ss - 1, p - ss, p - ss + 1, p - 1, p + 1, p + ss - 1, p + ss, p + ss + 1};
        for (const uint8_t* t : taps) sum = _mm256_add_epi16(sum, widen(t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), narrow(_mm256_srli_epi16(sum, 3)));
    }
}

// Multiplies two byte planes sample by sample; the largest product, 65025, fits the 16-bit output.
// stride counts elements, so the same number steps bytes in a and b and 16-bit entries in dst.
void rvcCBackgroundExtraction_kernel11_avx2(uint16_t* dst, const uint8_t* a, const uint8_t* b, int64_t stride,
                                            int32_t rows, int32_t cols) {
    for (int32_t y = 0; y < rows; ++y) {
        int32_t x = 0;
        for (; x + 32 <= cols; x += 32) {
            uint16_t* d = dst + y * stride + x;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                                _mm256_mullo_epi16(widen(a + y * stride + x), widen(b + y * stride + x)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 16),
                                _mm256_mullo_epi16(widen(a + y * stride + x + 16), widen(b + y * stride + x + 16)));
        }
        // Only whole groups of 16 columns are written: 48 columns take one step of 32 and this
        // one, while with 40 the last 8 entries of the row keep their old values.
        if (x + 16 <= cols)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + y * stride + x),
                                _mm256_mullo_epi16(widen(a + y * stride + x), widen(b + y * stride + x)));
    }
}

// Slot 0: the ten pairs of the five samples in one register of sixteen
// 16-bit lanes (lanes 10..15 compare sample 0 with itself).
void rvcCBackgroundExtraction_kernel0_avx2(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g,
                                           const uint8_t* b, int64_t stride) {
    // The samples are the four corners of a 16 x 16 block and the point at row 8, column 8.
    const int64_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    static constexpr int kI[16] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 0, 0, 0, 0, 0, 0};
    static constexpr int kJ[16] = {1, 2, 3, 4, 2, 3, 4, 3, 4, 4, 0, 0, 0, 0, 0, 0};
    auto gather = [&](const uint8_t* p, const int (&idx)[16]) {
        int16_t v[16];
        for (int k = 0; k < 16; ++k) v[k] = p[at[idx[k]]];
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    };
    const __m256i two = _mm256_set1_epi16(2), zero = _mm256_setzero_si256();
    // The order within a pair matters, because the +2 >> 2 rounding below is not symmetric:
    // channel differences summing to 2 give 1, but summing to -2 give 0.
    const __m256i dr = _mm256_sub_epi16(gather(r, kJ), gather(r, kI));
    const __m256i dg = _mm256_sub_epi16(gather(g, kJ), gather(g, kI));
    const __m256i db = _mm256_sub_epi16(gather(b, kJ), gather(b, kI));
    // Zero differences come out as (0 + 2) >> 2 = 0 here and in the three chroma lines, so the
    // padding lanes cannot raise either maximum.
    const __m256i l = _mm256_abs_epi16(_mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(dr, dg), _mm256_add_epi16(db, two)), 2));
    const __m256i cr = _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_add_epi16(dr, dr), _mm256_add_epi16(dg, db)), two), 2);
    const __m256i cg = _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_add_epi16(dg, dg), _mm256_add_epi16(dr, db)), two), 2);
    const __m256i cb = _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(_mm256_add_epi16(db, db), _mm256_add_epi16(dr, dg)), two), 2);
    const __m256i rg_lo = _mm256_unpacklo_epi16(cr, cg), rg_hi = _mm256_unpackhi_epi16(cr, cg);
    const __m256i b_lo = _mm256_unpacklo_epi16(cb, zero), b_hi = _mm256_unpackhi_epi16(cb, zero);
    // Squares and adds the three chroma terms in 32 bits, as one term alone can reach 65025.
    // Unpacking scatters the pairs across lanes, which does no harm because only the maximum is
    // kept. Differences 255, -255, -255 give 65025 + 2 x 16129 = 97283, which the last line caps
    // at 65535.
    const __m256i c = _mm256_max_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_lo, rg_lo), _mm256_madd_epi16(b_lo, b_lo)),
                                       _mm256_add_epi32(_mm256_madd_epi16(rg_hi, rg_hi), _mm256_madd_epi16(b_hi, b_hi)));
    alignas(32) int16_t ls[16];
    alignas(32) int32_t cs[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ls), l);
    _mm256_store_si256(reinterpret_cast<__m256i*>(cs), c);
    int32_t max_l = 0, max_c = 0;
    for (int k = 0; k < 16; ++k)
        if (ls[k] > max_l) max_l = ls[k];
    for (int k = 0; k < 8; ++k)
        if (cs[k] > max_c) max_c = cs[k];
    *luma_var = static_cast<uint16_t>(max_l);
    *chroma_var = static_cast<uint16_t>(max_c > 65535 ? 65535 : max_c);
}

// Slot 12: two rows of the 8 x 8 area a register, sixteen products an
// instruction.
void rvcCBackgroundExtraction_kernel12_avx2(uint16_t* dst, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                            const uint8_t* m, int64_t stride) {
    const uint8_t* planes[4] = {r, g, b, m};
    // This order fixes the layout of dst: nine tables of 64 products, first the squares of r, g
    // and b, then their cross products, then each times m. Entry (t, y, x) sits at 64 t + 8 y + x,
    // so row 2 of g times m (t = 7) starts at 464.
    static constexpr int pairs[9][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}};
    for (int y = 0; y < 8; y += 2) {
        __m256i row[4];
        for (int k = 0; k < 4; ++k) {
            const uint8_t* p = planes[k] + y * stride;
            // Two rows of eight bytes are joined before widening, so one register fills sixteen
            // consecutive entries of each table. Only the inputs step by stride; the tables have
            // no gaps.
            row[k] = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride))));
        }
        for (int t = 0; t < 9; ++t)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t * 64 + y * 8), _mm256_mullo_epi16(row[pairs[t][0]], row[pairs[t][1]]));
    }
}

}  // namespace

// Makes no check of the processor itself: the caller must know that AVX2 is present before any of
// these five entries is called. Entries not named here keep their earlier values.
void fill_avx2(bgx::table& t) {
    t.block_sampler = rvcCBackgroundExtraction_kernel0_avx2;
    t.tiles = rvcCBackgroundExtraction_kernel12_avx2;
    t.blend_mb = rvcCBackgroundExtraction_kernel3_avx2;
    t.mean8_16 = rvcCBackgroundExtraction_kernel4_avx2;
    t.products = rvcCBackgroundExtraction_kernel11_avx2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
