// SSE2 forms of the temporal denoise kernels: 16 samples a step. Byte
// comparisons are unsigned (through saturating subtraction); means and box
// sums run in 16-bit lanes, where every sum fits; the 3x3 sum adds with
// unsigned saturation, which gives min(255, sum) since no term is negative;
// the median of nine is a network of 19 compare-exchange steps. Rows of
// the row-wise routines end with one step that overlaps the one before and
// recomputes the same bytes; areas narrower than a step go to the plain
// routines, as do the rest of a row after whole cells.
#if defined(__x86_64__)

#include "vpp/temporal_denoise_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::temporal_denoise_forms {

namespace {

using td = temporal_denoise::table;

// Unaligned access is required: kernels read at offsets such as p - 1 and p + 1, and the last step
// of a row starts at width - 16, which can be any address.
__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i ones() { return _mm_set1_epi8(1); }
// 1 where a > b (unsigned), else 0.
__m128i gt01(__m128i a, __m128i b) {
    // The saturating difference is 0 exactly where a <= b; those bytes become all ones and andnot
    // clears them, leaving 1 elsewhere. With a = 7, b = 5 the difference is 2 and the result 1;
    // with a = b it is 0.
    return _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), _mm_setzero_si128()), ones());
}
// All ones where a < b (unsigned).
__m128i lt_mask(__m128i a, __m128i b) {
    // b - a saturates to 0 where b <= a, so the comparison marks "not less" and the xor flips it.
    // Equal bytes give 0, and with b = 0 no byte can pass.
    return _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(b, a), _mm_setzero_si128()), _mm_set1_epi8(-1));
}
// One of the two saturating differences is 0 in each byte, so the OR yields the other one, |a -
// b|, without widening.
__m128i absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
__m128i select(__m128i mask, __m128i a, __m128i b) {
    // The choice is made bit by bit, so each mask byte must be 0 or 255; a 0/1 mask from gt01
    // would mix bits of a and b.
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Step positions of a row of `width` (>= 16): whole steps, then one that
// ends at the last sample.
template <class F>
void row_steps(int32_t width, F&& f) {
    // Width 40 gives steps at 0, 16 and 24, so samples 24 to 31 are handled twice. f must
    // therefore produce the same bytes the second time: a kernel whose output overwrites its own
    // source would filter those samples again. Below 16 the last step would start at a negative x,
    // hence the width checks in the callers.
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) f(x);
    if (x < width) f(width - 16);
}

// 5x5 box mean with running column sums. colsum[k] holds the sum of five rows at column k - 2, so
// the window of column x is colsum[x] to colsum[x + 4]. colsum needs width + 8 entries, and src
// must be readable from column -2 to width + 5 and from row -2 to height + 2, the last being read
// by the final slide.
void rvcCTemporalDenoise_kernel2_sse2(const uint8_t* src, uint8_t* dst, uint16_t* colsum, int32_t width, int32_t height,
                                      int64_t stride) {
    if (width <= 0 || height <= 0) return;
    // The loops below write 8 samples at a time and have no tail, so any other width would run
    // past the end of the row.
    if (width % 8) return ref.box5(src, dst, colsum, width, height, stride);
    const __m128i zero = _mm_setzero_si128();
    // Reads exactly 8 bytes and zero-extends them to 16-bit lanes.
    auto widen = [&](const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    // Seeds the sums for row 0 from rows -2 to 2. The extra 8 entries past width supply the
    // right-hand part of the last windows.
    for (int32_t k = 0; k < width + 8; k += 8) {
        __m128i s = zero;
        for (int32_t r = -2; r <= 2; ++r) s = _mm_add_epi16(s, widen(src + r * stride + k - 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colsum + k), s);
    }
    // 2621 is 65536 / 25 rounded down, so the high half of the product divides the 25-sample sum
    // by 25. The result is truncated, not rounded: the largest sum, 25 x 255 = 6375, gives 254,
    // and 2500 gives 99.
    const __m128i k2621 = _mm_set1_epi16(2621);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; x += 8) {
            __m128i s = zero;
            for (int i = 0; i < 5; ++i)
                s = _mm_add_epi16(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(colsum + x + i)));
            const __m128i v = _mm_mulhi_epu16(s, k2621);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride + x), _mm_packus_epi16(v, v));
        }
        // Moves the window from row y to y + 1: row y + 3 enters and row y - 2 leaves. The leaving
        // row is read from src again after dst rows were written, so dst must not share memory
        // with src; otherwise filtered values would be subtracted and the sums would drift.
        const uint8_t* add = src + (y + 3) * stride - 2;
        const uint8_t* drop = src + (y - 2) * stride - 2;
        for (int32_t k = 0; k < width + 8; k += 8) {
            __m128i* c = reinterpret_cast<__m128i*>(colsum + k);
            _mm_storeu_si128(c, _mm_sub_epi16(_mm_add_epi16(_mm_loadu_si128(c), widen(add + k)), widen(drop + k)));
        }
    }
}

// Sums the 3x3 neighbourhood of each sample, capped at 255, so src needs a readable border of one
// sample on every side. On 0/1 input the result is a count from 0 to 9; nine samples of 30 make
// 270 and store 255.
void rvcCTemporalSpatialDenoise_kernel1_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t width,
                                             int32_t height) {
    // Areas this small leave dst untouched, so the caller can't rely on it being written.
    if (width <= 1 || height <= 2) return;
    if (width < 16) return ref.box3(dst, ds, src, ss, width, height);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            __m128i s = _mm_setzero_si128();
            for (int dy = -1; dy <= 1; ++dy) {
                const uint8_t* p = src + (y + dy) * ss + x;
                s = _mm_adds_epu8(s, _mm_adds_epu8(load(p - 1), _mm_adds_epu8(load(p), load(p + 1))));
            }
            store(dst + y * ds + x, s);
        });
}

// Writes 1 where src exceeds its threshold and 0 where it is equal or below. One map byte serves a
// 2x2 cell of samples, hence the halved row and column indices.
void rvcCTemporalSpatialDenoise_kernel3_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss,
                                             const uint8_t* map, int64_t ms, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* m = map + (y >> 1) * ms;
        int32_t x = 0;
        // row_steps doesn't fit here: its last step may start at an odd x, and the doubled
        // thresholds would then be off by one sample. Whole steps from 0 keep each pair on its own
        // map byte.
        for (; x + 16 <= width; x += 16) {
            // Eight map bytes cover 16 samples; unpacking the register with itself turns t0 t1 ...
            // into t0 t0 t1 t1 ....
            const __m128i t8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + (x >> 1)));
            store(dst + y * ds + x, gt01(load(src + y * ss + x), _mm_unpacklo_epi8(t8, t8)));
        }
        // The tail passes one row at a time with the pointers already moved. x is a multiple of 16
        // here, so m + (x >> 1) is the start of a cell and the plain routine can index its map
        // from 0.
        if (x < width) ref.mask_half(dst + y * ds + x, ds, src + y * ss + x, ss, m + (x >> 1), ms, width - x, 1);
    }
}

// The threshold and box limit bytes of 16 samples from x on.
void limits(const uint8_t* m, int shift, int32_t x, __m128i& t, __m128i& l) {
    // The aligned loads below need these arrays on a 16-byte boundary.
    alignas(16) uint8_t tv[16], lv[16];
    for (int i = 0; i < 16; ++i) {
        const int32_t c = m[(x + i) >> shift];
        tv[i] = static_cast<uint8_t>(c);
        // The box limit is nine times the sample threshold, as it is compared with a sum of nine.
        // It stops at 254 so that a box sum saturated at 255 can still exceed it: c = 28 gives
        // 252, while c = 29 would give 261 and becomes 254.
        lv[i] = static_cast<uint8_t>(9 * c < 254 ? 9 * c : 254);
    }
    t = _mm_load_si128(reinterpret_cast<const __m128i*>(tv));
    l = _mm_load_si128(reinterpret_cast<const __m128i*>(lv));
}

// Sets 1 where a is above its cell's threshold or b is above the box limit derived from the same
// map byte. For a map byte of 10 that means a > 10 or b > 90. Cells are 1 << Shift samples on a
// side, and steps start at multiples of 16, so they never begin inside a cell.
template <int Shift>
void mask_two(uint8_t* dst, int64_t ds, const uint8_t* a, const uint8_t* b, int64_t ss, const uint8_t* map, int64_t ms,
              int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* m = map + (y >> Shift) * ms;
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            __m128i t, l;
            limits(m, Shift, x, t, l);
            const __m128i set = _mm_or_si128(gt01(load(a + y * ss + x), t), gt01(load(b + y * ss + x), l));
            store(dst + y * ds + x, set);
        }
        // The plain routine has to match the cell size: mask_16 for Shift 4, mask_4 otherwise. x
        // is a whole number of cells, so its map index can restart at 0.
        if (x < width)
            (Shift == 4 ? ref.mask_16 : ref.mask_4)(dst + y * ds + x, ds, a + y * ss + x, b + y * ss + x, ss,
                                                    m + (x >> Shift), ms, width - x, 1);
    }
}

void rvcCTemporalSpatialDenoise_kernel4_sse2(uint8_t* dst, int64_t ds, const uint8_t* a, const uint8_t* b, int64_t ss,
                                             const uint8_t* map, int64_t ms, int32_t width, int32_t height) {
    mask_two<4>(dst, ds, a, b, ss, map, ms, width, height);
}

void rvcCTemporalSpatialDenoise_kernel5_sse2(uint8_t* dst, int64_t ds, const uint8_t* a, const uint8_t* b, int64_t ss,
                                             const uint8_t* map, int64_t ms, int32_t width, int32_t height) {
    mask_two<2>(dst, ds, a, b, ss, map, ms, width, height);
}

// Clears mask bytes in place where the count is 2 or less and keeps the others as they are. The
// overlapping last step is harmless although it rereads mask, since clearing a byte twice changes
// nothing.
void rvcCTemporalSpatialDenoise_kernel6_sse2(uint8_t* mask, const uint8_t* count, int64_t stride, int32_t width,
                                             int32_t height) {
    if (width < 16) return ref.drop_lone(mask, count, stride, width, height);
    const __m128i two = _mm_set1_epi8(2);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * stride + x;
            // Subtracting 2 with saturation leaves 0 for counts 0, 1 and 2, so a count of 3 is the
            // first that keeps its mask byte.
            const __m128i clear = _mm_cmpeq_epi8(_mm_subs_epu8(load(count + i), two), _mm_setzero_si128());
            store(mask + i, _mm_andnot_si128(clear, load(mask + i)));
        });
}

// Rounded mean, (a + b + c + d + 2) >> 2: 1, 2, 2, 2 gives 9 >> 2 = 2. The sum reaches at most
// 1022, so the quotient never exceeds 255 and the final pack only narrows; it also puts the low
// and high halves back in order.
__m128i mean_of4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    auto half = [&](auto unpack) {
        __m128i s = _mm_add_epi16(_mm_add_epi16(unpack(a, z), unpack(b, z)), _mm_add_epi16(unpack(c, z), unpack(d, z)));
        return _mm_srli_epi16(_mm_add_epi16(s, two), 2);
    };
    const __m128i lo = half([](__m128i x, __m128i y) { return _mm_unpacklo_epi8(x, y); });
    const __m128i hi = half([](__m128i x, __m128i y) { return _mm_unpackhi_epi8(x, y); });
    return _mm_packus_epi16(lo, hi);
}

// The four sources share the stride ss and the offset i, while dst has its own. dst must be
// separate from the sources, or the overlapping last step would average samples that are already
// averaged.
void rvcCTemporalSpatialDenoise_kernel7_sse2(uint8_t* dst, int64_t ds, const uint8_t* p0, const uint8_t* p1,
                                             const uint8_t* p2, const uint8_t* p3, int64_t ss, int32_t width,
                                             int32_t height) {
    if (width < 16) return ref.mean4(dst, ds, p0, p1, p2, p3, ss, width, height);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            store(dst + y * ds + x, mean_of4(load(p0 + i), load(p1 + i), load(p2 + i), load(p3 + i)));
        });
}

void sort2(__m128i& a, __m128i& b) {
    // The minimum is held in lo because a is still needed for the maximum.
    const __m128i lo = _mm_min_epu8(a, b);
    b = _mm_max_epu8(a, b);
    a = lo;
}

// The gated median of 16 samples at prev / cur.
__m128i gated_median(const uint8_t* prev, const uint8_t* cur, int64_t s, __m128i t) {
    // Takes the median of cur with its four direct neighbours and the four direct neighbours in
    // prev. The centre of prev is not among the nine; it serves only in the gate. Both frames need
    // one readable sample beyond the area on each side.
    const __m128i c = load(cur), pv = load(prev);
    __m128i p[9] = {c,
                    load(cur - s),
                    load(cur + s),
                    load(cur - 1),
                    load(cur + 1),
                    load(prev - s),
                    load(prev + s),
                    load(prev - 1),
                    load(prev + 1)};
    // The first three lines sort the triples 0-2, 3-5 and 6-8. The next steps bring the largest of
    // the three minima to p[6], the smallest of the maxima to p[2] and the median of the middles
    // to p[4]; the last three exchanges leave the median of those in p[4]. The other entries don't
    // end up sorted. Order matters, and so do reversed pairs such as p[4], p[2], where the minimum
    // goes to p[4].
    sort2(p[1], p[2]), sort2(p[4], p[5]), sort2(p[7], p[8]);
    sort2(p[0], p[1]), sort2(p[3], p[4]), sort2(p[6], p[7]);
    sort2(p[1], p[2]), sort2(p[4], p[5]), sort2(p[7], p[8]);
    sort2(p[0], p[3]), sort2(p[5], p[8]), sort2(p[4], p[7]);
    sort2(p[3], p[6]), sort2(p[1], p[4]), sort2(p[2], p[5]);
    sort2(p[4], p[7]), sort2(p[4], p[2]), sort2(p[6], p[4]);
    sort2(p[4], p[2]);
    const __m128i m = p[4];
    // The median replaces the sample only if prev is close to cur and the median is too, both
    // strictly below t. With t = 10, cur = 100 and prev = 105, a median of 97 is taken, but one of
    // 88 is 12 away and 100 stays. With t = 0 cur passes through unchanged.
    const __m128i use = _mm_and_si128(lt_mask(absdiff(pv, c), t), lt_mask(absdiff(c, m), t));
    return select(use, m, c);
}

// dst must not overlap prev or cur, since later rows and the overlapping step still read
// neighbours from both.
void rvcCTemporalSpatialDenoise_kernel8_sse2(uint8_t* dst, int64_t ds, const uint8_t* prev, const uint8_t* cur,
                                             int64_t ss, int32_t width, int32_t height, int32_t threshold) {
    if (width < 16) return ref.median2(dst, ds, prev, cur, ss, width, height, threshold);
    // Only the low 8 bits of the threshold count, so 256 acts like 0.
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold & 255));
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            store(dst + y * ds + x, gated_median(prev + i, cur + i, ss, t));
        });
}

// Picks one of three results by the motion byte: below 20 the mean of the four frames, from 20 to
// 199 the gated median of prev and cur, from 200 on cur itself. All are computed for every sample
// and then blended by masks, so the border that gated_median reads must exist even where motion is
// low.
void rvcCTemporalSpatialDenoise_kernel9_sse2(uint8_t* dst, int64_t ds, const uint8_t* p0, const uint8_t* p1,
                                             const uint8_t* prev, const uint8_t* cur, const uint8_t* motion, int64_t ss,
                                             int32_t width, int32_t height, int32_t threshold) {
    if (width < 16) return ref.weighted(dst, ds, p0, p1, prev, cur, motion, ss, width, height, threshold);
    const __m128i t = _mm_set1_epi8(static_cast<char>(threshold & 255));
    // 200 doesn't fit a signed char; the cast keeps its bit pattern, and lt_mask compares it as
    // unsigned.
    const __m128i k20 = _mm_set1_epi8(20), k200 = _mm_set1_epi8(static_cast<char>(200));
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            const __m128i e = load(motion + i), c = load(cur + i);
            const __m128i mean = mean_of4(load(p0 + i), load(p1 + i), load(prev + i), c);
            const __m128i med = gated_median(prev + i, cur + i, ss, t);
            // The test against 200 comes first and the one against 20 overrides it, because a
            // motion value below 20 passes both.
            const __m128i v = select(lt_mask(e, k200), med, c);
            store(dst + y * ds + x, select(lt_mask(e, k20), mean, v));
        });
}

// The two-way form of the choice in the weighted kernel: the mean of four frames where motion is
// below 20, otherwise cur. It looks at no neighbours, so the frames need no border.
void rvcCTemporalSpatialDenoise_kernel10_sse2(uint8_t* dst, int64_t ds, const uint8_t* p0, const uint8_t* p1,
                                              const uint8_t* p2, const uint8_t* cur, const uint8_t* motion, int64_t ss,
                                              int32_t width, int32_t height) {
    if (width < 16) return ref.chroma_pick(dst, ds, p0, p1, p2, cur, motion, ss, width, height);
    const __m128i k20 = _mm_set1_epi8(20);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * ss + x;
            const __m128i c = load(cur + i);
            const __m128i mean = mean_of4(load(p0 + i), load(p1 + i), load(p2 + i), c);
            store(dst + y * ds + x, select(lt_mask(load(motion + i), k20), mean, c));
        });
}

// Stores |a - b| and returns the signed sum of a - b and the sum of its squares over an N x N
// block. absd, a and b share one stride. For an 8x8 block with a - b = -3 throughout, absd is 3,
// sum -192 and sqsum 576.
template <int N>
void diff_block(int32_t* sum, int32_t* sqsum, uint8_t* absd, const uint8_t* a, const uint8_t* b, int64_t stride) {
    const __m128i z = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    // Four 32-bit partial sums each for the differences and squares; a 16x16 block reaches at most
    // 256 x 65025 = 16646400, well within range.
    __m128i s = z, q = z;
    for (int32_t y = 0; y < N; ++y) {
        const int64_t o = y * stride;
        __m128i va, vb;
        if (N == 16) {
            va = load(a + o), vb = load(b + o);
            store(absd + o, absdiff(va, vb));
        } else {
            // The 8-byte load and store keep the 8x8 form from touching the columns beside the
            // block.
            va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + o));
            vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + o));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(absd + o), absdiff(va, vb));
        }
        const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
        // Multiplying by 1 is a way to add neighbouring signed 16-bit lanes into 32-bit ones; the
        // same instruction on dlo twice gives the sums of squares.
        s = _mm_add_epi32(s, _mm_madd_epi16(dlo, one));
        q = _mm_add_epi32(q, _mm_madd_epi16(dlo, dlo));
        if (N == 16) {
            const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z));
            s = _mm_add_epi32(s, _mm_madd_epi16(dhi, one));
            q = _mm_add_epi32(q, _mm_madd_epi16(dhi, dhi));
        }
    }
    auto total = [](__m128i v) {
        // Adds the two 64-bit halves, then the neighbouring lanes, so lane 0 ends up with the sum
        // of all four.
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
        return _mm_cvtsi128_si32(v);
    };
    *sum = total(s);
    *sqsum = total(q);
}

void rvcCTemporalSpatialDenoise_kernel11_sse2(int32_t* sum, int32_t* sqsum, uint8_t* absd, const uint8_t* a,
                                              const uint8_t* b, int64_t stride) {
    diff_block<16>(sum, sqsum, absd, a, b, stride);
}

void rvcCTemporalSpatialDenoise_kernel12_sse2(int32_t* sum, int32_t* sqsum, uint8_t* absd, const uint8_t* a,
                                              const uint8_t* b, int64_t stride) {
    diff_block<8>(sum, sqsum, absd, a, b, stride);
}

// Finds the largest and smallest sample of the area. Empty areas and widths that aren't a multiple
// of 16 go to the plain routine, because the loop reads whole steps with no tail.
void rvcCTemporalSpatialDenoise_kernel13_sse2(uint8_t* max_out, uint8_t* min_out, const uint8_t* src, int64_t stride,
                                              int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width % 16) return ref.max_min(max_out, min_out, src, stride, width, height);
    // 0 and 255 are the neutral starts for maximum and minimum, so the first samples always
    // replace or equal them.
    __m128i mx = _mm_setzero_si128(), mn = _mm_set1_epi8(-1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; x += 16) {
            const __m128i v = load(src + y * stride + x);
            mx = _mm_max_epu8(mx, v), mn = _mm_min_epu8(mn, v);
        }
    // Each line folds the upper half of what is left onto the lower half, until byte 0 holds the
    // result. The shifts bring in zeros, which would spoil the minimum, but they only reach upper
    // bytes that later folds no longer carry down to byte 0.
    mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 8)), mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 8));
    mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 4)), mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 4));
    mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 2)), mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 2));
    mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 1)), mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 1));
    *max_out = static_cast<uint8_t>(_mm_cvtsi128_si32(mx));
    *min_out = static_cast<uint8_t>(_mm_cvtsi128_si32(mn));
}

// Merges four masks into one of 0 and 1. Any nonzero input byte counts as set, so 0, 0, 4, 0 gives
// 1 and not 4.
void rvcCTemporalSpatialDenoise_kernel14_sse2(uint8_t* dst, const uint8_t* m0, const uint8_t* m1, const uint8_t* m2,
                                              const uint8_t* m3, int64_t stride, int32_t width, int32_t height) {
    if (width < 16) return ref.or4(dst, m0, m1, m2, m3, stride, width, height);
    for (int32_t y = 0; y < height; ++y)
        row_steps(width, [&](int32_t x) {
            const int64_t i = y * stride + x;
            const __m128i any =
                _mm_or_si128(_mm_or_si128(load(m0 + i), load(m1 + i)), _mm_or_si128(load(m2 + i), load(m3 + i)));
            store(dst + i, _mm_andnot_si128(_mm_cmpeq_epi8(any, _mm_setzero_si128()), ones()));
        });
}

// Sum of absolute differences of a 16x16 block, divided by 16. A difference of 1 everywhere sums
// to 256 and returns 16.
uint32_t rvcCTemporalDenoise_kernel0_sse2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs) {
    __m128i s = _mm_setzero_si128();
    for (int32_t y = 0; y < 16; ++y) s = _mm_add_epi64(s, _mm_sad_epu8(load(a + y * as), load(b + y * bs)));
    // _mm_sad_epu8 keeps one sum per 8 columns in each 64-bit half, so both halves have to be
    // added before the shift.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8))) >> 4;
}

// The 8x8 counterpart. Dividing by 4 puts it on the same scale as the 16x16 form: a difference of
// 1 everywhere sums to 64 and also returns 16.
uint32_t rvcCTemporalDenoise_kernel1_sse2(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs) {
    __m128i s = _mm_setzero_si128();
    for (int32_t y = 0; y < 8; ++y)
        s = _mm_add_epi64(s, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * as)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bs))));
    // The 8-byte loads zero the upper half of both registers, so its sum is 0 and only the low one
    // is needed.
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) >> 2;
}

// The five-frame mean, 16 luma columns and 8 chroma samples a step. The
// gate of each older frame is one 16-bit mask per chroma sample (its four
// luma samples and its U and V all within their thresholds), widened to the
// luma lanes; sums (at most 14 x 255) and the weight totals run in 16-bit
// lanes, the reciprocal is chosen per lane by comparison, and
// (r (s + W / 2)) >> 16 is the high half of an unsigned 16-bit product.
void rvcCTemporalDenoise_kernel3_sse2(temporal_denoise::frame_set& y_avg, temporal_denoise::frame_set& u_avg,
                                      temporal_denoise::frame_set& v_avg, temporal_denoise::frame_set& y_cmp,
                                      temporal_denoise::frame_set& u_cmp, temporal_denoise::frame_set& v_cmp,
                                      int64_t ls, int64_t cs, const uint8_t* y_thr, const uint8_t* u_thr,
                                      const uint8_t* v_thr, int64_t thr_stride, uint8_t* y_dst, uint8_t* u_dst,
                                      uint8_t* v_dst, int64_t yds, int64_t uds, int64_t vds, int32_t width,
                                      int32_t height, const int32_t* recip) {
    if (width <= 0 || height <= 0) return;
    // Handing over the whole area here, before anything is written, leaves the frame pointers for
    // the plain routine to use from their starting values.
    if (width % 16)
        return ref.mean5(y_avg, u_avg, v_avg, y_cmp, u_cmp, v_cmp, ls, cs, y_thr, u_thr, v_thr, thr_stride, y_dst,
                         u_dst, v_dst, yds, uds, vds, width, height, recip);
    const __m128i zero = _mm_setzero_si128(), all = _mm_set1_epi8(-1);
    auto low8 = [](const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
    // All ones where |a - b| <= t, bytewise.
    auto within = [&](__m128i a, __m128i b, __m128i t) {
        // A difference equal to the threshold passes here, unlike in lt_mask.
        return _mm_cmpeq_epi8(_mm_subs_epu8(absdiff(a, b), t), zero);
    };
    // Each pass covers two luma rows and one chroma row. With an odd height the last luma row is
    // neither read nor written.
    for (int32_t i = 0; 2 * i + 1 < height; ++i) {
        // One threshold byte per plane covers 16x16 luma samples, so the row changes every eighth
        // i and the column with every step.
        const uint8_t* yt = y_thr + ((2 * i) >> 4) * thr_stride;
        const uint8_t* ut = u_thr + ((2 * i) >> 4) * thr_stride;
        const uint8_t* vt = v_thr + ((2 * i) >> 4) * thr_stride;
        for (int32_t x = 0; x < width; x += 16) {
            const __m128i tY = _mm_set1_epi8(static_cast<char>(yt[x >> 4]));
            const __m128i tU = _mm_set1_epi8(static_cast<char>(ut[x >> 4]));
            const __m128i tV = _mm_set1_epi8(static_cast<char>(vt[x >> 4]));
            const int64_t r0 = 2 * i * ls + x, r1 = r0 + ls, c = i * cs + x / 2;
            const __m128i a0 = load(y_avg[0] + r0), a1 = load(y_avg[0] + r1);
            // Frame 0 enters ungated with weight 4, done as a shift by 2; total starts at 4 to
            // match, so it can never be 0.
            __m128i s0l = _mm_slli_epi16(_mm_unpacklo_epi8(a0, zero), 2),
                    s0h = _mm_slli_epi16(_mm_unpackhi_epi8(a0, zero), 2);
            __m128i s1l = _mm_slli_epi16(_mm_unpacklo_epi8(a1, zero), 2),
                    s1h = _mm_slli_epi16(_mm_unpackhi_epi8(a1, zero), 2);
            __m128i su = _mm_slli_epi16(_mm_unpacklo_epi8(low8(u_avg[0] + c), zero), 2);
            __m128i sv = _mm_slli_epi16(_mm_unpacklo_epi8(low8(v_avg[0] + c), zero), 2);
            __m128i total = _mm_set1_epi16(4);
            const __m128i c0 = load(y_cmp[0] + r0), c1 = load(y_cmp[0] + r1);
            const __m128i cu = low8(u_cmp[0] + c), cv = low8(v_cmp[0] + c);
            // Older frames are gated on the cmp planes against frame 0, but the samples summed
            // come from the avg planes.
            for (int k = 1; k <= 4; ++k) {
                const __m128i luma_ok =
                    _mm_and_si128(within(load(y_cmp[k] + r0), c0, tY), within(load(y_cmp[k] + r1), c1, tY));
                const __m128i u_ok = within(low8(u_cmp[k] + c), cu, tU), v_ok = within(low8(v_cmp[k] + c), cv, tV);
                // A 16-bit lane holds two neighbouring luma columns, and both rows are already
                // combined, so it equals all ones only if the four luma samples of one chroma
                // sample pass. Doubling the U and V bytes below gives them the same lane width.
                __m128i m = _mm_cmpeq_epi16(luma_ok, all);
                m = _mm_and_si128(m, _mm_unpacklo_epi8(u_ok, u_ok));
                m = _mm_and_si128(m, _mm_unpacklo_epi8(v_ok, v_ok));
                // Frames 1 to 4 weigh 4, 3, 2 and 1 where the mask is set and 0 elsewhere. If only
                // frames 1 and 3 pass, total is 4 + 4 + 2 = 10.
                const __m128i w = _mm_and_si128(m, _mm_set1_epi16(static_cast<int16_t>(5 - k)));
                total = _mm_add_epi16(total, w);
                // Each chroma lane governs two luma columns, so every weight is repeated once to
                // line up with the widened luma samples.
                const __m128i wl = _mm_unpacklo_epi16(w, w), wh = _mm_unpackhi_epi16(w, w);
                const __m128i b0 = load(y_avg[k] + r0), b1 = load(y_avg[k] + r1);
                s0l = _mm_add_epi16(s0l, _mm_mullo_epi16(_mm_unpacklo_epi8(b0, zero), wl));
                s0h = _mm_add_epi16(s0h, _mm_mullo_epi16(_mm_unpackhi_epi8(b0, zero), wh));
                s1l = _mm_add_epi16(s1l, _mm_mullo_epi16(_mm_unpacklo_epi8(b1, zero), wl));
                s1h = _mm_add_epi16(s1h, _mm_mullo_epi16(_mm_unpackhi_epi8(b1, zero), wh));
                su = _mm_add_epi16(su, _mm_mullo_epi16(_mm_unpacklo_epi8(low8(u_avg[k] + c), zero), w));
                sv = _mm_add_epi16(sv, _mm_mullo_epi16(_mm_unpacklo_epi8(low8(v_avg[k] + c), zero), w));
            }
            // Exactly one comparison matches in each lane, since total lies between 4 and 14, so
            // the OR collects a single table entry. recip must be filled for 4 to 14; lower
            // entries aren't read. Only its low 16 bits are kept, and the cast to signed is
            // harmless because the product is taken as unsigned.
            __m128i r = zero;
            for (int32_t t = 4; t <= 14; ++t)
                r = _mm_or_si128(r, _mm_and_si128(_mm_cmpeq_epi16(total, _mm_set1_epi16(static_cast<int16_t>(t))),
                                                  _mm_set1_epi16(static_cast<int16_t>(recip[t]))));
            // Half the weight total makes the division round to nearest. With recip[4] = 16384, a
            // sum of 401 and total 4 give (403 x 16384) >> 16 = 100.
            const __m128i half = _mm_srli_epi16(total, 1);
            const __m128i rl = _mm_unpacklo_epi16(r, r), rh = _mm_unpackhi_epi16(r, r);
            const __m128i hl = _mm_unpacklo_epi16(half, half), hh = _mm_unpackhi_epi16(half, half);
            auto out = [](__m128i s, __m128i h, __m128i rr) { return _mm_mulhi_epu16(_mm_add_epi16(s, h), rr); };
            store(y_dst + 2 * i * yds + x, _mm_packus_epi16(out(s0l, hl, rl), out(s0h, hh, rh)));
            store(y_dst + (2 * i + 1) * yds + x, _mm_packus_epi16(out(s1l, hl, rl), out(s1h, hh, rh)));
            const __m128i uo = out(su, half, r), vo = out(sv, half, r);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u_dst + i * uds + x / 2), _mm_packus_epi16(uo, uo));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v_dst + i * vds + x / 2), _mm_packus_epi16(vo, vo));
        }
    }
    // The frame sets are the caller's own objects, and on return they point just past the rows
    // handled, 2 x pairs luma and pairs chroma rows. This has to wait until the loops are done,
    // which index from the original pointers. Destination and threshold pointers are passed by
    // value and do not move for the caller.
    const int64_t pairs = height / 2;
    for (int k = 0; k < 5; ++k) {
        y_avg[k] += 2 * pairs * ls, y_cmp[k] += 2 * pairs * ls;
        u_avg[k] += pairs * cs, v_avg[k] += pairs * cs, u_cmp[k] += pairs * cs, v_cmp[k] += pairs * cs;
    }
}

// N rows of N bytes (N = 4 or 2) gathered into the low N x N bytes of a
// register, and back.
template <int N>
__m128i gather_block(const uint8_t* p, int64_t stride) {
    // Exactly N bytes are read from each row, through memcpy because rows may lie at any
    // alignment. Row 0 goes to the lowest bytes.
    if (N == 4) {
        int32_t row[4];
        for (int y = 0; y < 4; ++y) __builtin_memcpy(&row[y], p + y * stride, 4);
        return _mm_set_epi32(row[3], row[2], row[1], row[0]);
    }
    uint16_t row[2];
    __builtin_memcpy(&row[0], p, 2);
    __builtin_memcpy(&row[1], p + stride, 2);
    // The upper 12 bytes are zeroed, which block_stats relies on when it sums whole registers.
    return _mm_cvtsi32_si128(static_cast<int32_t>(row[0] | (static_cast<uint32_t>(row[1]) << 16)));
}

template <int N>
void scatter_block(uint8_t* p, int64_t stride, __m128i v) {
    if (N == 4) {
        // Each turn writes the lowest 4 bytes and shifts the next row down into their place.
        for (int y = 0; y < 4; ++y, v = _mm_srli_si128(v, 4)) {
            const int32_t row = _mm_cvtsi128_si32(v);
            __builtin_memcpy(p + y * stride, &row, 4);
        }
        return;
    }
    const uint32_t rows = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    const uint16_t lo = static_cast<uint16_t>(rows), hi = static_cast<uint16_t>(rows >> 16);
    __builtin_memcpy(p, &lo, 2);
    __builtin_memcpy(p + stride, &hi, 2);
}

// The whole block in one register of each plane; the sums and square sums
// by 16-bit multiply-adds (lanes past the block hold 0 in all three).
template <int N>
void block_stats(int32_t* stats, uint8_t* abs_sr, uint8_t* abs_tr, int64_t out_stride, const uint8_t* r,
                 const uint8_t* s, const uint8_t* t, int64_t in_stride) {
    // All three blocks are read before anything is stored, so the results don't depend on whether
    // the outputs overlap the inputs.
    const __m128i vr = gather_block<N>(r, in_stride), vs = gather_block<N>(s, in_stride),
                  vt = gather_block<N>(t, in_stride);
    scatter_block<N>(abs_sr, out_stride, absdiff(vs, vr));
    scatter_block<N>(abs_tr, out_stride, absdiff(vt, vr));
    const __m128i z = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    // The order is that of stats: the sums of r, s - r and t - r, then the sums of their squares.
    // The differences are signed, so stats[1] and stats[2] can be negative.
    __m128i acc[6] = {z, z, z, z, z, z};
    // A 4x4 block fills 16 bytes and needs both halves; a 2x2 block has only 4 bytes, all in the
    // low half.
    for (int half = 0; half < (N == 4 ? 2 : 1); ++half) {
        const __m128i r16 = half ? _mm_unpackhi_epi8(vr, z) : _mm_unpacklo_epi8(vr, z);
        const __m128i a = _mm_sub_epi16(half ? _mm_unpackhi_epi8(vs, z) : _mm_unpacklo_epi8(vs, z), r16);
        const __m128i b = _mm_sub_epi16(half ? _mm_unpackhi_epi8(vt, z) : _mm_unpacklo_epi8(vt, z), r16);
        acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(r16, one));
        acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(a, one));
        acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(b, one));
        acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(r16, r16));
        acc[4] = _mm_add_epi32(acc[4], _mm_madd_epi16(a, a));
        acc[5] = _mm_add_epi32(acc[5], _mm_madd_epi16(b, b));
    }
    for (int k = 0; k < 6; ++k) {
        __m128i v = _mm_add_epi32(acc[k], _mm_shuffle_epi32(acc[k], 0x4E));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
        stats[k] = _mm_cvtsi128_si32(v);
    }
}

void rvc_block_diff_stats4x4_sse2(int32_t* stats, uint8_t* abs_sr, uint8_t* abs_tr, int64_t out_stride,
                                  const uint8_t* r, const uint8_t* s, const uint8_t* t, int64_t in_stride) {
    block_stats<4>(stats, abs_sr, abs_tr, out_stride, r, s, t, in_stride);
}

void rvc_block_diff_stats2x2_sse2(int32_t* stats, uint8_t* abs_sr, uint8_t* abs_tr, int64_t out_stride,
                                  const uint8_t* r, const uint8_t* s, const uint8_t* t, int64_t in_stride) {
    block_stats<2>(stats, abs_sr, abs_tr, out_stride, r, s, t, in_stride);
}

}  // namespace

// Overwrites the listed entries of t and leaves any others alone. The kernels call ref for sizes
// they don't handle, so ref must hold other routines than these: if it were filled here, a narrow
// area would make a kernel call itself without end.
void fill_sse2(td& t) {
    t.box5 = rvcCTemporalDenoise_kernel2_sse2;
    t.box3 = rvcCTemporalSpatialDenoise_kernel1_sse2;
    t.mask_half = rvcCTemporalSpatialDenoise_kernel3_sse2;
    t.mask_16 = rvcCTemporalSpatialDenoise_kernel4_sse2;
    t.mask_4 = rvcCTemporalSpatialDenoise_kernel5_sse2;
    t.drop_lone = rvcCTemporalSpatialDenoise_kernel6_sse2;
    t.mean4 = rvcCTemporalSpatialDenoise_kernel7_sse2;
    t.median2 = rvcCTemporalSpatialDenoise_kernel8_sse2;
    t.weighted = rvcCTemporalSpatialDenoise_kernel9_sse2;
    t.chroma_pick = rvcCTemporalSpatialDenoise_kernel10_sse2;
    t.diff16 = rvcCTemporalSpatialDenoise_kernel11_sse2;
    t.diff8 = rvcCTemporalSpatialDenoise_kernel12_sse2;
    t.max_min = rvcCTemporalSpatialDenoise_kernel13_sse2;
    t.or4 = rvcCTemporalSpatialDenoise_kernel14_sse2;
    t.sad16 = rvcCTemporalDenoise_kernel0_sse2;
    t.sad8 = rvcCTemporalDenoise_kernel1_sse2;
    t.mean5 = rvcCTemporalDenoise_kernel3_sse2;
    t.stats4 = rvc_block_diff_stats4x4_sse2;
    t.stats2 = rvc_block_diff_stats2x2_sse2;
}

}  // namespace ns_vpp::kernels::temporal_denoise_forms

#endif
