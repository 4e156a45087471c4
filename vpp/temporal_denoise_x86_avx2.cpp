// AVX2 forms of the temporal denoise kernels: 32 samples a step, the
// arithmetic of the SSE2 forms (temporal_denoise_x86_sse2.cpp). Widening
// to 16 bits unpacks and packs within each 128-bit lane, which keeps the
// byte order. The block differences and sums of absolute differences keep
// their SSE2 forms.
#if defined(__x86_64__)

#include "vpp/temporal_denoise_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::temporal_denoise_forms {

namespace {

using td = temporal_denoise::table;

__m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
__m256i ones() { return _mm256_set1_epi8(1); }
// Byte 1 where a > b, otherwise 0. AVX2 orders bytes as signed only, so the unsigned test uses
// saturating subtraction, which stays above zero exactly when a is larger. For a = 200 and b = 100
// it leaves 100 and gives 1, where a signed compare would see -56.
__m256i gt01(__m256i a, __m256i b) {
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(a, b), _mm256_setzero_si256()), ones());
}
// Mask 255 where a < b, otherwise 0, from the same subtraction with the operands swapped and the
// zero test inverted. With b = 0 the mask is 0 throughout.
__m256i lt_mask(__m256i a, __m256i b) {
    return _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(b, a), _mm256_setzero_si256()), _mm256_set1_epi8(-1));
}
// At least one of the two saturated differences is zero, so OR gives |a - b| without widening: 10
// and 14 give 0 | 4.
__m256i absdiff(__m256i a, __m256i b) { return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a)); }
// The blend looks at the top bit of each mask byte, so it needs masks of 0 or 255; the 0 or 1
// bytes of gt01 would pick b throughout.
__m256i select(__m256i mask, __m256i a, __m256i b) { return _mm256_blendv_epi8(b, a, mask); }

// Calls f at steps of 32 columns and once more at width - 32 for a remainder. Width 40 gives f(0)
// and f(8), which covers columns 8 to 31 twice, so f must produce the same bytes on a repeat; a
// mean written over one of its own sources would not. Widths below 32 would start left of the row,
// so callers send those to the plain form.
template <class F>
void row_steps(int32_t width, F&& f) {
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) f(x);
    if (x < width) f(width - 32);
}

void rvcCTemporalDenoise_kernel2_avx2(const uint8_t* src, uint8_t* dst, uint16_t* colsum, int32_t width, int32_t height,
                                      int64_t stride) {
    if (width <= 0 || height <= 0) return;
    // The loop writes 16 samples at a time, so other widths would run past the end of the row.
    if (width % 16) return ref.box5(src, dst, colsum, width, height, stride);
    auto widen = [](const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    auto at = [&](int32_t k) { return reinterpret_cast<__m256i*>(colsum + k); };
    // Goes one step beyond the width, because the last output block needs four more column sums.
    // This fills colsum up to entry width + 15 and reads src up to column width + 13.
    for (int32_t k = 0; k < width + 16; k += 16) {
        __m256i s = _mm256_setzero_si256();
        for (int32_t r = -2; r <= 2; ++r) s = _mm256_add_epi16(s, widen(src + r * stride + k - 2));
        _mm256_storeu_si256(at(k), s);
    }
    const __m256i k2621 = _mm256_set1_epi16(2621);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; x += 16) {
            __m256i s = _mm256_setzero_si256();
            // Five loads, each shifted by one entry, add up the neighbouring columns for 16
            // samples at once; for x = 0, lane 0 gets entries 0 to 4, which are columns -2 to 2.
            for (int i = 0; i < 5; ++i) s = _mm256_add_epi16(s, _mm256_loadu_si256(at(x + i)));
            // The high half of the 16-bit product is the plain form's (s x 2621) >> 16. The sum is
            // at most 6375, so it fits the lane.
            const __m256i v = _mm256_mulhi_epu16(s, k2621);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride + x),
                             _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
        }
        const uint8_t* add = src + (y + 3) * stride - 2;
        const uint8_t* drop = src + (y - 2) * stride - 2;
        for (int32_t k = 0; k < width + 16; k += 16)
            _mm256_storeu_si256(
                at(k), _mm256_sub_epi16(_mm256_add_epi16(_mm256_loadu_si256(at(k)), widen(add + k)), widen(drop + k)));
    }
}

void rvcCTemporalSpatialDenoise_kernel1_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t width,
                                             int32_t height) {
    if (width <= 1 || height <= 2) return;
    if (width < 32) return ref.box3(dst, ds, src, ss, width, height);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            __m256i s = _mm256_setzero_si256();
            for (int dy = -1; dy <= 1; ++dy) {
                const uint8_t* p = src + (y + dy) * ss + x;
                // Saturating at each addition ends at the same value as capping the full sum at
                // 255, because no term is negative.
                s = _mm256_adds_epu8(s, _mm256_adds_epu8(load(p - 1), _mm256_adds_epu8(load(p), load(p + 1))));
            }
            store(dst + y * ds + x, s);
        });
}

void rvcCTemporalSpatialDenoise_kernel3_avx2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss,
                                             const uint8_t* map, int64_t ms, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* m = map + (y >> 1) * ms;
        int32_t x = 0;
        for (; x + 32 <= width; x += 32) {
            // Widens 16 cells to words, then copies the low byte into the high one, so a cell
            // covers two neighbouring samples: 0x12 becomes 0x0012 and then 0x1212.
            const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + (x >> 1))));
            store(dst + y * ds + x, gt01(load(src + y * ss + x), _mm256_or_si256(w, _mm256_slli_epi16(w, 8))));
        }
        // Finishes the row with the plain form, one row high. m already points at this row's cells
        // and x is a multiple of 32, so the call starts on a cell boundary.
        if (x < width) ref.mask_half(dst + y * ds + x, ds, src + y * ss + x, ss, m + (x >> 1), ms, width - x, 1);
    }
}

// Spreads the cells over 32 bytes by scalar lookup, once as the threshold and once as the limit
// min(9t, 254). The plain mask_two states the same rule, and the two must change together.
void limits(const uint8_t* m, int shift, int32_t x, __m256i& t, __m256i& l) {
    alignas(32) uint8_t tv[32], lv[32];
    for (int i = 0; i < 32; ++i) {
        const int32_t c = m[(x + i) >> shift];
        tv[i] = static_cast<uint8_t>(c);
        lv[i] = static_cast<uint8_t>(9 * c < 254 ? 9 * c : 254);
    }
    t = _mm256_load_si256(reinterpret_cast<const __m256i*>(tv));
    l = _mm256_load_si256(reinterpret_cast<const __m256i*>(lv));
}

template <int Shift>
void mask_two(uint8_t* dst, int64_t ds, const uint8_t* a, const uint8_t* b, int64_t ss, const uint8_t* map, int64_t ms,
              int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* m = map + (y >> Shift) * ms;
        int32_t x = 0;
        for (; x + 32 <= width; x += 32) {
            __m256i t, l;
            limits(m, Shift, x, t, l);
            store(dst + y * ds + x, _mm256_or_si256(gt01(load(a + y * ss + x), t), gt01(load(b + y * ss + x), l)));
        }
        // The remainder goes to the plain routine with the same cell size. The step of 32 is a
        // multiple of both 16 and 4, so x >> Shift is the first cell of the remainder and no cell
        // is split.
        if (x < width)
            (Shift == 4 ? ref.mask_16 : ref.mask_4)(dst + y * ds + x, ds, a + y * ss + x, b + y * ss + x, ss,
                                                    m + (x >> Shift), ms, width - x, 1);
    }
}

void rvcCTemporalSpatialDenoise_kernel4_avx2(uint8_t* dst, int64_t ds, const uint8_t* a, const uint8_t* b, int64_t ss,
                                             const uint8_t* map, int64_t ms, int32_t width, int32_t height) {
    mask_two<4>(dst, ds, a, b, ss, map, ms, width, height);
}

void rvcCTemporalSpatialDenoise_kernel5_avx2(uint8_t* dst, int64_t ds, const uint8_t* a, const uint8_t* b, int64_t ss,
                                             const uint8_t* map, int64_t ms, int32_t width, int32_t height) {
    mask_two<2>(dst, ds, a, b, ss, map, ms, width, height);
}

void rvcCTemporalSpatialDenoise_kernel6_avx2(uint8_t* mask, const uint8_t* count, int64_t stride, int32_t width,
                                             int32_t height) {
    if (width < 32) return ref.drop_lone(mask, count, stride, width, height);
    const __m256i two = _mm256_set1_epi8(2);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * stride + x;
            // Subtracting 2 with saturation leaves zero for counts 0, 1 and 2, the ones below 3.
            // Clearing a byte twice changes nothing, so the overlapping last step works in place.
            const __m256i clear = _mm256_cmpeq_epi8(_mm256_subs_epu8(load(count + i), two), _mm256_setzero_si256());
            store(mask + i, _mm256_andnot_si256(clear, load(mask + i)));
        });
}

// Sums in 16 bits, since four samples plus the rounding 2 reach 1022. The shift brings that back
// to 255 at most, so the saturating pack clips nothing.
__m256i mean_of4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i z = _mm256_setzero_si256(), two = _mm256_set1_epi16(2);
    const __m256i lo = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(a, z), _mm256_unpacklo_epi8(b, z)),
                                        _mm256_add_epi16(_mm256_unpacklo_epi8(c, z), _mm256_unpacklo_epi8(d, z)));
    const __m256i hi = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpackhi_epi8(a, z), _mm256_unpackhi_epi8(b, z)),
                                        _mm256_add_epi16(_mm256_unpackhi_epi8(c, z), _mm256_unpackhi_epi8(d, z)));
    return _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two), 2),
                               _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2));
}

void rvcCTemporalSpatialDenoise_kernel7_avx2(uint8_t* dst, int64_t ds, const uint8_t* p0, const uint8_t* p1,
                                             const uint8_t* p2, const uint8_t* p3, int64_t ss, int32_t width,
                                             int32_t height) {
    if (width < 32) return ref.mean4(dst, ds, p0, p1, p2, p3, ss, width, height);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            store(dst + y * ds + x, mean_of4(load(p0 + i), load(p1 + i), load(p2 + i), load(p3 + i)));
        });
}

// Compare and exchange: the smaller byte ends in a, the larger in b. The minimum has to wait in
// lo, because the maximum still needs the old a.
void sort2(__m256i& a, __m256i& b) {
    const __m256i lo = _mm256_min_epu8(a, b);
    b = _mm256_max_epu8(a, b);
    a = lo;
}

// Computes the median for 32 positions without branches and applies both gates at the end, so
// neighbours are read even where the first gate fails. One sample around the step must be readable
// in both planes.
__m256i gated_median(const uint8_t* prev, const uint8_t* cur, int64_t s, __m256i t) {
    const __m256i c = load(cur), pv = load(prev);
    __m256i p[9] = {c,
                    load(cur - s),
                    load(cur + s),
                    load(cur - 1),
                    load(cur + 1),
                    load(prev - s),
                    load(prev + s),
                    load(prev - 1),
                    load(prev + 1)};
    // The first three lines sort the triples 0-2, 3-5 and 6-8. The exchanges after them leave the
    // largest of the three minima in p[6], the median of the middles in p[4] and the smallest of
    // the maxima in p[2]; the last three put the median of those in p[4]. The remaining entries
    // are not in sorted order, and the sequence must stay as it is.
    sort2(p[1], p[2]), sort2(p[4], p[5]), sort2(p[7], p[8]);
    sort2(p[0], p[1]), sort2(p[3], p[4]), sort2(p[6], p[7]);
    sort2(p[1], p[2]), sort2(p[4], p[5]), sort2(p[7], p[8]);
    sort2(p[0], p[3]), sort2(p[5], p[8]), sort2(p[4], p[7]);
    sort2(p[3], p[6]), sort2(p[1], p[4]), sort2(p[2], p[5]);
    sort2(p[4], p[7]), sort2(p[4], p[2]), sort2(p[6], p[4]);
    sort2(p[4], p[2]);
    const __m256i m = p[4];
    // Both differences must be strictly below t, the reverse of the plain form's >= tests. With t
    // = 0 no byte passes and cur is returned.
    const __m256i use = _mm256_and_si256(lt_mask(absdiff(pv, c), t), lt_mask(absdiff(c, m), t));
    return select(use, m, c);
}

void rvcCTemporalSpatialDenoise_kernel8_avx2(uint8_t* dst, int64_t ds, const uint8_t* prev, const uint8_t* cur,
                                             int64_t ss, int32_t width, int32_t height, int32_t threshold) {
    if (width < 32) return ref.median2(dst, ds, prev, cur, ss, width, height, threshold);
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold & 255));
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            store(dst + y * ds + x, gated_median(prev + i, cur + i, ss, t));
        });
}

void rvcCTemporalSpatialDenoise_kernel9_avx2(uint8_t* dst, int64_t ds, const uint8_t* p0, const uint8_t* p1,
                                             const uint8_t* prev, const uint8_t* cur, const uint8_t* motion, int64_t ss,
                                             int32_t width, int32_t height, int32_t threshold) {
    if (width < 32) return ref.weighted(dst, ds, p0, p1, prev, cur, motion, ss, width, height, threshold);
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold & 255));
    const __m256i k20 = _mm256_set1_epi8(20), k200 = _mm256_set1_epi8(static_cast<char>(200));
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            const __m256i e = load(motion + i), c = load(cur + i);
            const __m256i mean = mean_of4(load(p0 + i), load(p1 + i), load(prev + i), c);
            // The selections nest: this one splits at 200, and the next overrides it below 20.
            // Motion 10 satisfies both masks and gets the mean, 50 gets the median, 200 keeps cur.
            const __m256i v = select(lt_mask(e, k200), gated_median(prev + i, cur + i, ss, t), c);
            store(dst + y * ds + x, select(lt_mask(e, k20), mean, v));
        });
}

void rvcCTemporalSpatialDenoise_kernel10_avx2(uint8_t* dst, int64_t ds, const uint8_t* p0, const uint8_t* p1,
                                              const uint8_t* p2, const uint8_t* cur, const uint8_t* motion, int64_t ss,
                                              int32_t width, int32_t height) {
    if (width < 32) return ref.chroma_pick(dst, ds, p0, p1, p2, cur, motion, ss, width, height);
    const __m256i k20 = _mm256_set1_epi8(20);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            const __m256i c = load(cur + i);
            const __m256i mean = mean_of4(load(p0 + i), load(p1 + i), load(p2 + i), c);
            store(dst + y * ds + x, select(lt_mask(load(motion + i), k20), mean, c));
        });
}

void rvcCTemporalSpatialDenoise_kernel13_avx2(uint8_t* max_out, uint8_t* min_out, const uint8_t* src, int64_t stride,
                                              int32_t width, int32_t height) {
    // Takes whole steps of 32 with no overlapping tail; an empty area also goes to the plain form,
    // which returns 0 and 255.
    if (width <= 0 || height <= 0 || width % 32) return ref.max_min(max_out, min_out, src, stride, width, height);
    __m256i mx = _mm256_setzero_si256(), mn = _mm256_set1_epi8(-1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; x += 32) {
            const __m256i v = load(src + y * stride + x);
            mx = _mm256_max_epu8(mx, v), mn = _mm256_min_epu8(mn, v);
        }
    __m128i a = _mm_max_epu8(_mm256_castsi256_si128(mx), _mm256_extracti128_si256(mx, 1));
    __m128i b = _mm_min_epu8(_mm256_castsi256_si128(mn), _mm256_extracti128_si256(mn, 1));
    // Folds 16 bytes to 8, 4, 2 and 1. The shifts bring in zeros, which spoil the upper bytes of
    // the minimum, but byte 0 is built from real samples at each fold, and it is the one
    // extracted.
    a = _mm_max_epu8(a, _mm_srli_si128(a, 8)), b = _mm_min_epu8(b, _mm_srli_si128(b, 8));
    a = _mm_max_epu8(a, _mm_srli_si128(a, 4)), b = _mm_min_epu8(b, _mm_srli_si128(b, 4));
    a = _mm_max_epu8(a, _mm_srli_si128(a, 2)), b = _mm_min_epu8(b, _mm_srli_si128(b, 2));
    a = _mm_max_epu8(a, _mm_srli_si128(a, 1)), b = _mm_min_epu8(b, _mm_srli_si128(b, 1));
    *max_out = static_cast<uint8_t>(_mm_cvtsi128_si32(a));
    *min_out = static_cast<uint8_t>(_mm_cvtsi128_si32(b));
}

void rvcCTemporalSpatialDenoise_kernel14_avx2(uint8_t* dst, const uint8_t* m0, const uint8_t* m1, const uint8_t* m2,
                                              const uint8_t* m3, int64_t stride, int32_t width, int32_t height) {
    if (width < 32) return ref.or4(dst, m0, m1, m2, m3, stride, width, height);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * stride + x;
            const __m256i any = _mm256_or_si256(_mm256_or_si256(load(m0 + i), load(m1 + i)),
                                                _mm256_or_si256(load(m2 + i), load(m3 + i)));
            store(dst + i, _mm256_andnot_si256(_mm256_cmpeq_epi8(any, _mm256_setzero_si256()), ones()));
        });
}


// The five-frame mean, 32 luma columns and 16 chroma samples a step, with
// the arithmetic of the SSE2 form in 256-bit registers: the two 16-column
// threshold cells of a step sit in the two 128-bit halves of the luma
// comparisons and in the two 8-byte halves of the chroma ones; each chroma
// gate is widened to its 16-bit lane (the lane of its two luma columns),
// and the word unpacks of the weights and reciprocals follow the luma
// bytes' unpacks within each half. A width that leaves 16 columns after the
// 32-column steps finishes them through the SSE2 form; widths that are not
// multiples of 16 go to the plain form.
void rvcCTemporalDenoise_kernel3_avx2(temporal_denoise::frame_set& y_avg, temporal_denoise::frame_set& u_avg,
                                      temporal_denoise::frame_set& v_avg, temporal_denoise::frame_set& y_cmp,
                                      temporal_denoise::frame_set& u_cmp, temporal_denoise::frame_set& v_cmp,
                                      int64_t ls, int64_t cs, const uint8_t* y_thr, const uint8_t* u_thr,
                                      const uint8_t* v_thr, int64_t thr_stride, uint8_t* y_dst, uint8_t* u_dst,
                                      uint8_t* v_dst, int64_t yds, int64_t uds, int64_t vds, int32_t width,
                                      int32_t height, const int32_t* recip) {
    if (width <= 0 || height <= 0) return;
    if (width % 16)
        return ref.mean5(y_avg, u_avg, v_avg, y_cmp, u_cmp, v_cmp, ls, cs, y_thr, u_thr, v_thr, thr_stride, y_dst,
                         u_dst, v_dst, yds, uds, vds, width, height, recip);
    // Rounds the width down to a multiple of 32, which leaves 0 or 16 columns. Width 48 gives 32;
    // width 16 gives 0 and leaves the whole row to the SSE2 call.
    const int32_t wide = width & ~31;
    if (wide < width) {
        // The last 16 columns through the SSE2 form, on copies of the sets.
        td sse2 = ref;
        fill_sse2(sse2);
        temporal_denoise::frame_set sets[6];
        for (int k = 0; k < 5; ++k) {
            // Chroma moves half as far as luma, and the maps move one cell per 16 columns: 32 luma
            // columns are 16 chroma samples and 2 cells. The caller's pointers must stay put here,
            // because the main loop below still reads from them.
            sets[0][k] = y_avg[k] + wide, sets[1][k] = u_avg[k] + wide / 2, sets[2][k] = v_avg[k] + wide / 2;
            sets[3][k] = y_cmp[k] + wide, sets[4][k] = u_cmp[k] + wide / 2, sets[5][k] = v_cmp[k] + wide / 2;
        }
        sse2.mean5(sets[0], sets[1], sets[2], sets[3], sets[4], sets[5], ls, cs, y_thr + wide / 16, u_thr + wide / 16,
                   v_thr + wide / 16, thr_stride, y_dst + wide, u_dst + wide / 2, v_dst + wide / 2, yds, uds, vds, 16,
                   height, recip);
    }
    const __m256i zero = _mm256_setzero_si256(), all = _mm256_set1_epi8(-1);
    const __m128i zero128 = _mm_setzero_si128();
    const auto load16 = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // Inclusive, unlike lt_mask: the excess over the threshold is zero when |a - b| <= t.
    const auto within = [&](__m256i a, __m256i b, __m256i t) {
        return _mm256_cmpeq_epi8(_mm256_subs_epu8(absdiff(a, b), t), zero);
    };
    const auto within16 = [&](__m128i a, __m128i b, __m128i t) {
        const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        return _mm_cmpeq_epi8(_mm_subs_epu8(d, t), zero128);
    };
    // x is a multiple of 32, so x >> 4 is the cell of the first 16 columns and the next cell
    // covers the other 16.
    const auto cells = [](const uint8_t* t, int32_t x) {
        return _mm256_setr_m128i(_mm_set1_epi8(static_cast<char>(t[x >> 4])),
                                 _mm_set1_epi8(static_cast<char>(t[(x >> 4) + 1])));
    };
    const auto chroma_cells = [](const uint8_t* t, int32_t x) {
        return _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(t[x >> 4])),
                                  _mm_set1_epi8(static_cast<char>(t[(x >> 4) + 1])));
    };
    for (int32_t i = 0; 2 * i + 1 < height; ++i) {
        const uint8_t* yt = y_thr + ((2 * i) >> 4) * thr_stride;
        const uint8_t* ut = u_thr + ((2 * i) >> 4) * thr_stride;
        const uint8_t* vt = v_thr + ((2 * i) >> 4) * thr_stride;
        for (int32_t x = 0; x < wide; x += 32) {
            const __m256i tY = cells(yt, x);
            const __m128i tU = chroma_cells(ut, x), tV = chroma_cells(vt, x);
            const int64_t r0 = 2 * i * ls + x, r1 = r0 + ls, c = i * cs + x / 2;
            const __m256i a0 = load(y_avg[0] + r0), a1 = load(y_avg[0] + r1);
            // Weight 4 for the current frame, as a shift by 2. With rounding the sums peak at 14 x
            // 255 + 7 = 3577, so 16 bits suffice.
            __m256i s0l = _mm256_slli_epi16(_mm256_unpacklo_epi8(a0, zero), 2);
            __m256i s0h = _mm256_slli_epi16(_mm256_unpackhi_epi8(a0, zero), 2);
            __m256i s1l = _mm256_slli_epi16(_mm256_unpacklo_epi8(a1, zero), 2);
            __m256i s1h = _mm256_slli_epi16(_mm256_unpackhi_epi8(a1, zero), 2);
            __m256i su = _mm256_slli_epi16(_mm256_cvtepu8_epi16(load16(u_avg[0] + c)), 2);
            __m256i sv = _mm256_slli_epi16(_mm256_cvtepu8_epi16(load16(v_avg[0] + c)), 2);
            __m256i total = _mm256_set1_epi16(4);
            const __m256i c0 = load(y_cmp[0] + r0), c1 = load(y_cmp[0] + r1);
            const __m128i cu = load16(u_cmp[0] + c), cv = load16(v_cmp[0] + c);
            for (int k = 1; k <= 4; ++k) {
                const __m256i luma_ok =
                    _mm256_and_si256(within(load(y_cmp[k] + r0), c0, tY), within(load(y_cmp[k] + r1), c1, tY));
                const __m128i u_ok = within16(load16(u_cmp[k] + c), cu, tU),
                              v_ok = within16(load16(v_cmp[k] + c), cv, tV);
                // A word matches only if both of its bytes are 255, so one lane stands for a 2 x 2
                // luma block: two columns from this test, two rows from the AND above. The U and V
                // masks are sign-extended to whole words and then narrow the same lane.
                __m256i m = _mm256_cmpeq_epi16(luma_ok, all);
                m = _mm256_and_si256(m, _mm256_cvtepi8_epi16(u_ok));
                m = _mm256_and_si256(m, _mm256_cvtepi8_epi16(v_ok));
                // Turns the mask into a weight: 5 - k where the frame is accepted and 0 where it
                // is not, which stands in for the plain form's continue.
                const __m256i w = _mm256_and_si256(m, _mm256_set1_epi16(static_cast<int16_t>(5 - k)));
                total = _mm256_add_epi16(total, w);
                // Doubles each weight for its two luma columns: w0 w0 w1 w1 lines up with columns
                // 0 to 3.
                const __m256i wl = _mm256_unpacklo_epi16(w, w), wh = _mm256_unpackhi_epi16(w, w);
                const __m256i b0 = load(y_avg[k] + r0), b1 = load(y_avg[k] + r1);
                s0l = _mm256_add_epi16(s0l, _mm256_mullo_epi16(_mm256_unpacklo_epi8(b0, zero), wl));
                s0h = _mm256_add_epi16(s0h, _mm256_mullo_epi16(_mm256_unpackhi_epi8(b0, zero), wh));
                s1l = _mm256_add_epi16(s1l, _mm256_mullo_epi16(_mm256_unpacklo_epi8(b1, zero), wl));
                s1h = _mm256_add_epi16(s1h, _mm256_mullo_epi16(_mm256_unpackhi_epi8(b1, zero), wh));
                su = _mm256_add_epi16(su, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load16(u_avg[k] + c)), w));
                sv = _mm256_add_epi16(sv, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load16(v_avg[k] + c)), w));
            }
            __m256i r = zero;
            // Looks up the reciprocal per lane by testing the possible totals 4 to 14. Exactly one
            // test matches in a lane, so OR gathers its entry. recip[t] is cut to 16 bits, which
            // the largest table value, 16384, fits.
            for (int32_t t = 4; t <= 14; ++t)
                r = _mm256_or_si256(
                    r, _mm256_and_si256(_mm256_cmpeq_epi16(total, _mm256_set1_epi16(static_cast<int16_t>(t))),
                                        _mm256_set1_epi16(static_cast<int16_t>(recip[t]))));
            const __m256i half = _mm256_srli_epi16(total, 1);
            const __m256i rl = _mm256_unpacklo_epi16(r, r), rh = _mm256_unpackhi_epi16(r, r);
            const __m256i hl = _mm256_unpacklo_epi16(half, half), hh = _mm256_unpackhi_epi16(half, half);
            const auto out = [](__m256i sum, __m256i h, __m256i rr) {
                return _mm256_mulhi_epu16(_mm256_add_epi16(sum, h), rr);
            };
            store(y_dst + 2 * i * yds + x, _mm256_packus_epi16(out(s0l, hl, rl), out(s0h, hh, rh)));
            store(y_dst + (2 * i + 1) * yds + x, _mm256_packus_epi16(out(s1l, hl, rl), out(s1h, hh, rh)));
            // Packing a register with itself leaves the 16 bytes in quad-words 0 and 2.
            const __m256i uo = out(su, half, r), vo = out(sv, half, r);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u_dst + i * uds + x / 2),
                             _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(uo, uo), 0x08)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v_dst + i * vds + x / 2),
                             _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(vo, vo), 0x08)));
        }
    }
    // Moves the caller's pointers once for the whole width, the columns done by the SSE2 call
    // included, by the same amounts as the plain form.
    const int64_t pairs = height / 2;
    for (int k = 0; k < 5; ++k) {
        y_avg[k] += 2 * pairs * ls, y_cmp[k] += 2 * pairs * ls;
        u_avg[k] += pairs * cs, v_avg[k] += pairs * cs, u_cmp[k] += pairs * cs, v_cmp[k] += pairs * cs;
    }
    // Clears the upper register halves so that later SSE code pays no transition penalty.
    _mm256_zeroupper();
}

}  // namespace

// Replaces just the entries that have an AVX2 form. The others, plane_sum among them, keep what t
// held, so t must already be a filled table; build_forms passes a copy of the SSE2 one.
void fill_avx2(td& t) {
    t.box5 = rvcCTemporalDenoise_kernel2_avx2;
    t.box3 = rvcCTemporalSpatialDenoise_kernel1_avx2;
    t.mask_half = rvcCTemporalSpatialDenoise_kernel3_avx2;
    t.mask_16 = rvcCTemporalSpatialDenoise_kernel4_avx2;
    t.mask_4 = rvcCTemporalSpatialDenoise_kernel5_avx2;
    t.drop_lone = rvcCTemporalSpatialDenoise_kernel6_avx2;
    t.mean4 = rvcCTemporalSpatialDenoise_kernel7_avx2;
    t.median2 = rvcCTemporalSpatialDenoise_kernel8_avx2;
    t.weighted = rvcCTemporalSpatialDenoise_kernel9_avx2;
    t.chroma_pick = rvcCTemporalSpatialDenoise_kernel10_avx2;
    t.max_min = rvcCTemporalSpatialDenoise_kernel13_avx2;
    t.or4 = rvcCTemporalSpatialDenoise_kernel14_avx2;
    t.mean5 = rvcCTemporalDenoise_kernel3_avx2;
}

}  // namespace ns_vpp::kernels::temporal_denoise_forms

#endif
