// SSE2 forms of the interpolation kernels. The six-tap sums of 8-bit samples
// lie in -2550..10710, so they are formed in 16-bit lanes; (T + 16) >> 5 is
// an arithmetic shift and the clip the unsigned saturation of the pack. The
// centre sample j sums six of those sums: 32-bit lanes (multiply-adds of
// interleaved pairs). Averages of two clipped bytes are the rounding average
// of the pack's bytes. Chroma weights stay within 16-bit lanes.
#if defined(__x86_64__)
#include "codec/avc/interpolation_forms.h"

#include <emmintrin.h>

#include <initializer_list>

#include "codec/avc/interpolation.h"

namespace ns_avc::mc_forms {
namespace {

// Reads exactly eight bytes and widens them to 16-bit lanes by interleaving with zero, so the
// values are 0..255 and can be added as signed words.
inline __m128i Load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Eight six-tap results from the samples at p + k * step, k = -2..3.
inline __m128i Tap8(const uint8_t* p, int64_t step) {
    // With step 1 the six loads overlap and together read the 13 bytes p - 2 .. p + 10; with step
    // equal to the stride they read eight bytes from each of six rows. The samples filtered lie
    // between g and h.
    const __m128i e = Load8(p - 2 * step), f = Load8(p - step), g = Load8(p), h = Load8(p + step);
    const __m128i i = Load8(p + 2 * step), j = Load8(p + 3 * step);
    // The taps are symmetric, so equal weights are added first. Each pair is at most 510, which
    // bounds the result: 20 * 510 + 510 = 10710 at the top and -5 * 510 = -2550 at the bottom.
    const __m128i gh = _mm_add_epi16(g, h), fi = _mm_add_epi16(f, i), ej = _mm_add_epi16(e, j);
    // 20 (g + h) - 5 (f + i) + (e + j)
    const __m128i t20 = _mm_add_epi16(_mm_slli_epi16(gh, 4), _mm_slli_epi16(gh, 2));
    // Multiplication by 5 as 4x + x; like the 16x + 4x above it, it needs no multiply.
    const __m128i t5 = _mm_add_epi16(_mm_slli_epi16(fi, 2), fi);
    // The taps add up to 32. On a flat area of 100 each pair is 200, giving 4000 - 1000 + 200 =
    // 3200, and the later (3200 + 16) >> 5 returns 100.
    return _mm_add_epi16(_mm_sub_epi16(t20, t5), ej);
}

// Rounds, scales and clips eight sums. The shift has to be arithmetic because sums can be
// negative: -2550 becomes -80 and packs to 0, while 10710 becomes 335 and packs to 255.
inline void Store8(uint8_t* d, __m128i t) {
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
}

// Four-column forms: 32-bit loads and stores, so that a 4-wide block reads
// only its filter's support (the upper lanes are zero).
inline __m128i Load4(const uint8_t* p) {
    int32_t v;
    // memcpy gives an unaligned four-byte load without breaking the aliasing rules.
    __builtin_memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

inline __m128i Tap4(const uint8_t* p, int64_t step) {
    // Same filter as Tap8 on four columns. With step 1 it reads only the nine bytes p - 2 .. p +
    // 6, where Tap8 would read four more to the right.
    const __m128i e = Load4(p - 2 * step), f = Load4(p - step), g = Load4(p), h = Load4(p + step);
    const __m128i i = Load4(p + 2 * step), j = Load4(p + 3 * step);
    const __m128i gh = _mm_add_epi16(g, h), fi = _mm_add_epi16(f, i), ej = _mm_add_epi16(e, j);
    const __m128i t20 = _mm_add_epi16(_mm_slli_epi16(gh, 4), _mm_slli_epi16(gh, 2));
    const __m128i t5 = _mm_add_epi16(_mm_slli_epi16(fi, 2), fi);
    return _mm_add_epi16(_mm_sub_epi16(t20, t5), ej);
}

// Writes only the low four bytes of the register, so the bytes to the right of a 4-wide block stay
// untouched.
inline void Store4Bytes(uint8_t* d, __m128i bytes) {
    const int32_t v = _mm_cvtsi128_si32(bytes);
    __builtin_memcpy(d, &v, 4);
}

inline void Store4(uint8_t* d, __m128i t) {
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
    Store4Bytes(d, _mm_packus_epi16(v, v));
}

// Calls step(x) for eight-column steps covering columns 0 .. w - 1 (w >= 8);
// the last step overlaps the one before when w is not a multiple of 8, and
// writes the same values again.
template <class Step>
inline void Columns8(int32_t w, const Step& step) {
    // Width 16 steps at 0 and 8, width 9 at 0 and 1, width 17 at 0, 8 and 9. A width below 8 would
    // make w - 8 negative and start the step left of the block, so the kernels that serve width 4
    // branch before coming here.
    for (int32_t x = 0;; x += 8) {
        if (x > w - 8) x = w - 8;
        step(x);
        if (x == w - 8) break;
    }
}

// Each row is filtered straight from src to dst with no intermediate buffer. The overlapping last
// step of widths 9 and 17 reads src again, so dst must not overlap src.
void HalfH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        if (w == 4) Store4(dst + y * dstStride, Tap4(src + y * srcStride, 1));
        else Columns8(w, [&](int32_t x) { Store8(dst + y * dstStride + x, Tap8(src + y * srcStride + x, 1)); });
    }
}

// The same loop as HalfH with the taps a stride apart: it reads source rows -2 .. h + 2, so two
// rows above and three below the block must be readable. Rows above the current one are read
// again, hence dst must not overlap src here either.
void HalfV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        if (w == 4) Store4(dst + y * dstStride, Tap4(src + y * srcStride, srcStride));
        else Columns8(w, [&](int32_t x) { Store8(dst + y * dstStride + x, Tap8(src + y * srcStride + x, srcStride)); });
    }
}

// Full-sample copies: one 4-, 8- or 16-byte load and store a row.
void Copy4(uint8_t* dst, const uint8_t* src, int64_t srcStride, int64_t dstStride, int32_t h) {
    // Note the parameter order: here the source stride comes before the destination stride, while
    // the filter kernels pair each pointer with its own stride.
    for (int32_t y = 0; y < h; ++y) {
        int32_t v;
        __builtin_memcpy(&v, src + y * srcStride, 4);
        __builtin_memcpy(dst + y * dstStride, &v, 4);
    }
}

void Copy8(uint8_t* dst, const uint8_t* src, int64_t srcStride, int64_t dstStride, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * srcStride)));
}

// The unaligned load and store put no alignment demand on either pointer or stride.
void Copy16(uint8_t* dst, const uint8_t* src, int64_t srcStride, int64_t dstStride, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + y * srcStride)));
}

// Rounding average (a + b + 1) >> 1 of two blocks, each with its own stride; 10 and 13 give 12.
// Both strides of the inputs come before dst in the parameter list.
void Average4(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
              int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        int32_t va, vb;
        __builtin_memcpy(&va, a + y * aStride, 4);
        __builtin_memcpy(&vb, b + y * bStride, 4);
        // The lanes above the four samples are zero in both inputs, so their averages are zero and
        // are dropped by the 32-bit extract.
        const int32_t v = _mm_cvtsi128_si32(_mm_avg_epu8(_mm_cvtsi32_si128(va), _mm_cvtsi32_si128(vb)));
        __builtin_memcpy(dst + y * dstStride, &v, 4);
    }
}

void Average8(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
              int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        // Eight-byte loads keep the reads inside an 8-wide block; the upper halves are zeroed and
        // never stored.
        const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * aStride));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bStride));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_avg_epu8(va, vb));
    }
}

void Average16(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
               int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * aStride));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * bStride));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * dstStride), _mm_avg_epu8(va, vb));
    }
}

// These loads are unaligned because callers pass addresses offset by single columns, such as t +
// 1. The four-value form zeroes the upper lanes and reads nothing past the fourth sum.
inline __m128i Load16x8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16x4(const int16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// The stride of the sums buffer is in bytes, not values, so the offset is taken on a byte pointer.
// A stride of 64 puts row 1 at 32 values after row 0.
inline int16_t* Row16(int16_t* base, int64_t strideBytes, int32_t row) {
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(base) + row * strideBytes);
}

// The six-tap sum of eight columns of 16-bit sums (rows or columns a..f),
// in two halves of four 32-bit lanes, then (sum + 512) >> 10 clipped to bytes
// (in the low eight bytes of the result).
inline __m128i Tap32Round(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
    // The inputs reach -2550..10710, so the second filter pass can reach 42 * 10710 + 10 * 2550 =
    // 475320, far outside 16 bits. That is why it is summed in 32-bit lanes.
    const __m128i one = _mm_set1_epi16(1), m5 = _mm_set1_epi16(-5), p20 = _mm_set1_epi16(20);
    const __m128i r = _mm_set1_epi32(512);
    __m128i half[2];
    for (int k = 0; k < 2; ++k) {
        // Interleaving puts the two values that share a tap next to each other, so one
        // multiply-add yields a + f, -5 (b + e) or 20 (c + d) per 32-bit lane. Pass 0 handles
        // columns 0..3 and pass 1 columns 4..7.
        const __m128i af = k ? _mm_unpackhi_epi16(a, f) : _mm_unpacklo_epi16(a, f);
        const __m128i be = k ? _mm_unpackhi_epi16(b, e) : _mm_unpacklo_epi16(b, e);
        const __m128i cd = k ? _mm_unpackhi_epi16(c, d) : _mm_unpacklo_epi16(c, d);
        const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(af, one), _mm_madd_epi16(be, m5)),
                                          _mm_madd_epi16(cd, p20));
        // Two passes each scale by 32, so the divisor is 1024 and 512 rounds. A flat area of 100
        // has sums of 3200, the second pass gives 102400, and (102400 + 512) >> 10 is 100.
        half[k] = _mm_srai_epi32(_mm_add_epi32(sum, r), 10);
    }
    // After the shift the values lie within -209..464, so the signed pack to words loses nothing;
    // the clip to 0..255 happens in the unsigned pack that follows. Packing low half before high
    // half keeps column order.
    const __m128i w = _mm_packs_epi32(half[0], half[1]);
    return _mm_packus_epi16(w, w);
}

// (half + j + 1) >> 1 of the eight half-sample sums `t` (before their
// (t + 16) >> 5 and clip) and the eight j bytes.
inline __m128i AverageHalf(__m128i t, __m128i j) {
    // The half sample has to be clipped before it is averaged. A sum of 10710 shifts to 335; with
    // j = 201 the clipped average is (255 + 201 + 1) >> 1 = 228, whereas 335 would give 268.
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
    return _mm_avg_epu8(_mm_packus_epi16(v, v), j);
}

// Horizontal six-tap sums of block rows -2 .. h + 2 into tmp (row r holds
// block row r - 2), columns 0 .. w - 1 only.
inline void HorizontalSums(const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride, int32_t w, int32_t h) {
    // The vertical filter needs two rows above and three below the block, hence h + 5 rows: for h
    // = 4, tmp rows 0..8 hold block rows -2..6. The caller's tmp must have room for them.
    for (int32_t r = 0; r < h + 5; ++r) {
        int16_t* t = Row16(tmp, tmpStride, r);
        const uint8_t* s = src + (r - 2) * srcStride;
        // Stores just four sums, matching the four-value loads used later for this width.
        if (w == 4) _mm_storel_epi64(reinterpret_cast<__m128i*>(t), Tap4(s, 1));
        else Columns8(w, [&](int32_t x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(t + x), Tap8(s + x, 1)); });
    }
}

// Eight j samples at column x of block row y from the horizontal sums.
inline __m128i CentreFromRows(int16_t* tmp, int64_t tmpStride, int32_t x, int32_t y) {
    // Since tmp row r is block row r - 2, rows y .. y + 5 are block rows y - 2 .. y + 3, the six
    // taps around the point midway between rows y and y + 1.
    return Tap32Round(Load16x8(Row16(tmp, tmpStride, y) + x), Load16x8(Row16(tmp, tmpStride, y + 1) + x),
                      Load16x8(Row16(tmp, tmpStride, y + 2) + x), Load16x8(Row16(tmp, tmpStride, y + 3) + x),
                      Load16x8(Row16(tmp, tmpStride, y + 4) + x), Load16x8(Row16(tmp, tmpStride, y + 5) + x));
}
// Four of them (columns 0..3), reading four sums a row.
inline __m128i CentreFromRows4(int16_t* tmp, int64_t tmpStride, int32_t y) {
    // The upper lanes are zero, so the second half of Tap32Round computes zeros and only the low
    // four bytes of the result carry samples.
    return Tap32Round(Load16x4(Row16(tmp, tmpStride, y)), Load16x4(Row16(tmp, tmpStride, y + 1)),
                      Load16x4(Row16(tmp, tmpStride, y + 2)), Load16x4(Row16(tmp, tmpStride, y + 3)),
                      Load16x4(Row16(tmp, tmpStride, y + 4)), Load16x4(Row16(tmp, tmpStride, y + 5)));
}

void HalfHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride,
            int32_t w, int32_t h) {
    // All rows of sums are formed before any output, because each output row draws on six of them;
    // neighbouring rows then share the sums instead of filtering again.
    HorizontalSums(src, srcStride, tmp, tmpStride, w, h);
    for (int32_t y = 0; y < h; ++y) {
        if (w == 4) {
            Store4Bytes(dst + y * dstStride, CentreFromRows4(tmp, tmpStride, y));
        } else {
            // Uses the same column steps as HorizontalSums, so each load of eight sums stays
            // within the columns that were written, also at the overlapping step of widths 9 and
            // 17.
            Columns8(w, [&](int32_t x) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride + x), CentreFromRows(tmp, tmpStride, x, y));
            });
        }
    }
}

// f (V 0) and q (V 1): j averaged with the half sample of row y + V.
template <int V>
void HalfXQuarterY(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                   int64_t tmpStride, int32_t w, int32_t h) {
    HorizontalSums(src, srcStride, tmp, tmpStride, w, h);
    for (int32_t y = 0; y < h; ++y) {
        if (w == 4) {
            const __m128i j = CentreFromRows4(tmp, tmpStride, y);
            // The 2 undoes the two leading rows of tmp: for y = 0, V = 0 takes tmp row 2 (block
            // row 0) and V = 1 takes tmp row 3 (block row 1). The sums already made for j thus
            // supply the half sample too.
            Store4Bytes(dst + y * dstStride, AverageHalf(Load16x4(Row16(tmp, tmpStride, y + 2 + V)), j));
            continue;
        }
        // A plain step of 8 without overlap, so the width must be a multiple of 8; width 9 would
        // write up to column 15. The function is installed for 4, 8 and 16 only.
        for (int32_t x = 0; x < w; x += 8) {
            const __m128i j = CentreFromRows(tmp, tmpStride, x, y);
            const __m128i t = Load16x8(Row16(tmp, tmpStride, y + 2 + V) + x);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride + x), AverageHalf(t, j));
        }
    }
}

// Rows of 32 values hold the 17 columns of the widest block. The AVX2 forms use the same spacing,
// so sums kept by one set can be read by the other.
constexpr int64_t kKeptRow = 32;  // int16 values per kept row (the plain kernels' layout)

// Half samples b of rows 0 .. h + 5 kept as sums, b of rows 3 .. h + 2 written.
void HalfHKeep(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
               int16_t* kept) {
    // There is no row offset here, unlike HorizontalSums: kept row r is source row r, so src must
    // point three rows above the first row written to dst. The h + 6 rows are enough for h + 1
    // rows of centre samples.
    for (int32_t r = 0; r < h + 6; ++r)
        Columns8(w, [&](int32_t x) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + r * kKeptRow + x), Tap8(src + r * srcStride + x, 1));
        });
    for (int32_t y = 0; y < h; ++y)
        Columns8(w, [&](int32_t x) {
            // Takes the stored sums back rather than filtering again; the offset of 3 matches dst
            // row 0 to source row 3.
            const __m128i t = Load16x8(kept + (y + 3) * kKeptRow + x);
            const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride + x), _mm_packus_epi16(v, v));
        });
}

// Relies on kept having been filled by a keep form for at least this width and h + 5 rows; it
// reads no source samples itself.
void HalfHVFromKept(uint8_t* dst, int64_t dstStride, int32_t w, int32_t h, const int16_t* kept) {
    for (int32_t y = 0; y < h; ++y)
        Columns8(w, [&](int32_t x) {
            // Output row y uses kept rows y .. y + 5 and so lies midway between kept rows y + 2
            // and y + 3. The keep form writes kept row y + 3 as its row y, which places this
            // centre half a row above it.
            const int16_t* k = kept + y * kKeptRow + x;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride + x),
                             Tap32Round(Load16x8(k), Load16x8(k + kKeptRow), Load16x8(k + 2 * kKeptRow),
                                        Load16x8(k + 3 * kKeptRow), Load16x8(k + 4 * kKeptRow), Load16x8(k + 5 * kKeptRow)));
        });
}

// i (V 0) and k (V 1): vertical sums of columns -2 .. w + 2 (tmp column c
// holds block column c - 2; the last eight-column step overlaps the one
// before), then j from them and the half sample of column x + V.
template <int V>
void QuarterXHalfY(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                   int64_t tmpStride, int32_t w, int32_t h) {
    // The horizontal filter needs two columns to the left and three to the right. The steps are at
    // 0 and 1 for width 4 (9 columns), 0 and 5 for width 8 (13), and 0, 8 and 13 for width 16
    // (21).
    const int32_t cols = w + 5;
    for (int32_t y = 0; y < h; ++y) {
        // The vertical filter runs first here, so each output row needs only its own row of sums,
        // and tmp needs h rows instead of the h + 5 of the horizontal-first kernels.
        int16_t* t = Row16(tmp, tmpStride, y);
        for (int32_t c = 0;; c += 8) {
            if (c > cols - 8) c = cols - 8;
            // The - 2 makes tmp column 0 block column -2, so source columns -2 .. w + 2 and rows
            // -2 .. h + 2 are read.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + c), Tap8(src + y * srcStride + c - 2, srcStride));
            if (c == cols - 8) break;
        }
        if (w == 4) {
            // Loads shifted by one value each stand for the six horizontal taps, so no shuffling
            // is needed. The last one ends at t[8], the ninth and final sum of the row.
            const __m128i j = Tap32Round(Load16x4(t), Load16x4(t + 1), Load16x4(t + 2), Load16x4(t + 3),
                                         Load16x4(t + 4), Load16x4(t + 5));
            Store4Bytes(dst + y * dstStride, AverageHalf(Load16x4(t + 2 + V), j));
            continue;
        }
        // As in HalfXQuarterY the width must be a multiple of 8 here. In the last step q + 5 reads
        // up to tmp column w + 4, exactly the last one written.
        for (int32_t x = 0; x < w; x += 8) {
            const int16_t* q = t + x;
            const __m128i j = Tap32Round(Load16x8(q), Load16x8(q + 1), Load16x8(q + 2), Load16x8(q + 3),
                                         Load16x8(q + 4), Load16x8(q + 5));
            // Tmp column x + 2 is block column x, so V = 0 averages j with the vertical half
            // sample on its left and V = 1 with the one on its right.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * dstStride + x), AverageHalf(Load16x8(q + 2 + V), j));
        }
    }
}

// Chroma: weights of at most 64 on bytes, so every sum stays below 2^15.
// Rows of 2, 4 or 8 samples, read and written exactly.
inline __m128i LoadChroma(const uint8_t* p, int32_t w) {
    if (w == 8) return Load8(p);
    if (w == 4) return Load4(p);
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

inline void StoreChroma(uint8_t* d, __m128i words, int32_t w) {
    const __m128i b = _mm_packus_epi16(words, words);
    if (w == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), b);
    } else if (w == 4) {
        Store4Bytes(d, b);
    } else {
        const uint16_t v = static_cast<uint16_t>(_mm_cvtsi128_si32(b));
        __builtin_memcpy(d, &v, 2);
    }
}

// One-direction chroma: ((8 - f) s[0] + f s[step] + 4) >> 3.
inline void ChromaOne(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int64_t step, int32_t w,
                      int32_t h, int32_t frac) {
    // The two weights add up to 8. With frac = 3, samples 100 and 180 give (5 * 100 + 3 * 180 + 4)
    // >> 3 = 130.
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(8 - frac)), wb = _mm_set1_epi16(static_cast<int16_t>(frac));
    const __m128i four = _mm_set1_epi16(4);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * srcStride;
        // The second sample is loaded even when its weight is 0, so the row or column one step
        // beyond the block must be readable for every frac.
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(LoadChroma(s, w), wa),
                                                        _mm_mullo_epi16(LoadChroma(s + step, w), wb)),
                                          four);
        // The sum cannot be negative and is at most 8 * 255 + 4 = 2044, so a logical shift is
        // enough and the result never exceeds 255.
        StoreChroma(dst + y * dstStride, _mm_srli_epi16(sum, 3), w);
    }
}

// A step of 1 blends each sample with its right neighbour, so w + 1 columns are read.
void ChromaH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
             int32_t xFrac) {
    ChromaOne(dst, dstStride, src, srcStride, 1, w, h, xFrac);
}

// A step of one stride blends each sample with the one below, so h + 1 rows are read.
void ChromaV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
             int32_t yFrac) {
    ChromaOne(dst, dstStride, src, srcStride, srcStride, w, h, yFrac);
}

// The two fraction parameters are ignored; the four weights arrive packed in one word, lowest byte
// first, for the sample itself, its right neighbour, the one below and the one below right.
void ChromaHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h, int32_t,
              int32_t, uint32_t weights) {
    // For example 0x08180818 unpacks to 24, 8, 24, 8, which add up to 64. With 100 in the left
    // column and 116 in the right, each row gives 3328 and (6656 + 32) >> 6 = 104.
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(weights & 0xff));
    const __m128i b = _mm_set1_epi16(static_cast<int16_t>((weights >> 8) & 0xff));
    const __m128i c = _mm_set1_epi16(static_cast<int16_t>((weights >> 16) & 0xff));
    // No mask is needed, since the shift of an unsigned value leaves only the top byte.
    const __m128i d = _mm_set1_epi16(static_cast<int16_t>(weights >> 24));
    const __m128i r = _mm_set1_epi16(32);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * srcStride;
        const __m128i top = _mm_add_epi16(_mm_mullo_epi16(LoadChroma(s, w), a), _mm_mullo_epi16(LoadChroma(s + 1, w), b));
        // Reads one row below and one column to the right of the block, whatever the weights are.
        const __m128i bottom = _mm_add_epi16(_mm_mullo_epi16(LoadChroma(s + srcStride, w), c),
                                             _mm_mullo_epi16(LoadChroma(s + srcStride + 1, w), d));
        // With weights adding up to 64 the sum is at most 64 * 255 + 32 = 16352, which fits a
        // signed 16-bit lane and shifts down to 255 at most.
        StoreChroma(dst + y * dstStride, _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top, bottom), r), 6), w);
    }
}

}  // namespace

namespace {
// Each constant has the pointer type of its table entry, so a kernel whose signature drifts from
// that type fails to compile here.
constexpr rvcMcAverage AvgBlock4_sse2 = &Average4;
constexpr rvcMcAverage AvgBlock8_sse2 = &Average8;
constexpr rvcMcAverage AvgBlock16_sse2 = &Average16;
constexpr rvcMcCopy CopyBlock4_sse2 = &Copy4;
constexpr rvcMcCopy CopyBlock8_sse2 = &Copy8;
constexpr rvcMcCopy CopyBlock16_sse2 = &Copy16;
// One function serves all five widths because it takes w at run time; the width in the name only
// says which table entry it fills.
constexpr rvcMcHalf LumaHalfHor4_sse2 = &HalfH;
constexpr rvcMcHalf LumaHalfHor8_sse2 = &HalfH;
constexpr rvcMcHalf LumaHalfHor9_sse2 = &HalfH;
constexpr rvcMcHalf LumaHalfHor16_sse2 = &HalfH;
constexpr rvcMcHalf LumaHalfHor17_sse2 = &HalfH;
constexpr rvcMcHalf LumaHalfVer4_sse2 = &HalfV;
constexpr rvcMcHalf LumaHalfVer8_sse2 = &HalfV;
constexpr rvcMcHalf LumaHalfVer16_sse2 = &HalfV;
constexpr rvcMcHalfTmp LumaHalfCentre4_sse2 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre8_sse2 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre9_sse2 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre16_sse2 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre17_sse2 = &HalfHV;
// Only 9 and 17 are bound: HalfHKeep and HalfHVFromKept have no four-column branch, so a width
// below 8 must not be routed to them.
constexpr rvcMcHalfKeep LumaHalfHorSave9_sse2 = &HalfHKeep;
constexpr rvcMcHalfKeep LumaHalfHorSave17_sse2 = &HalfHKeep;
constexpr rvcMcFromKept LumaHalfCentreUp9_sse2 = &HalfHVFromKept;
constexpr rvcMcFromKept LumaHalfCentreUp17_sse2 = &HalfHVFromKept;
// Near is V = 0 and Far is V = 1. Swapping them would average with the wrong neighbouring half
// sample, and nothing in the types would catch it, as both share one signature.
constexpr rvcMcHalfTmp LumaQuarterCentreVer4Near_sse2 = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer4Far_sse2 = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer8Near_sse2 = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer8Far_sse2 = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer16Near_sse2 = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer16Far_sse2 = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor4Near_sse2 = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor4Far_sse2 = &HalfXQuarterY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor8Near_sse2 = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor8Far_sse2 = &HalfXQuarterY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor16Near_sse2 = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor16Far_sse2 = &HalfXQuarterY<1>;
constexpr rvcMcChroma1 ChromaHor4_sse2 = &ChromaH;
constexpr rvcMcChroma1 ChromaHor8_sse2 = &ChromaH;
constexpr rvcMcChroma1 ChromaVer4_sse2 = &ChromaV;
constexpr rvcMcChroma1 ChromaVer8_sse2 = &ChromaV;
constexpr rvcMcChroma2 ChromaBoth4_sse2 = &ChromaHV;
constexpr rvcMcChroma2 ChromaBoth8_sse2 = &ChromaHV;
}  // namespace

// Tables are indexed directly by block width, and entries not assigned here keep what the row
// already held. Every entry InstallAvx2 sets is also set here, so on a shared row this must run
// first or it replaces the AVX2 forms.
void InstallSse2(rvcMcKernelRow& row) {
    row.AvgBlock[4] = AvgBlock4_sse2;
    row.AvgBlock[8] = AvgBlock8_sse2;
    row.AvgBlock[16] = AvgBlock16_sse2;
    row.CopyBlock[4] = CopyBlock4_sse2;
    row.CopyBlock[8] = CopyBlock8_sse2;
    row.CopyBlock[16] = CopyBlock16_sse2;
    row.LumaHalfHor[4] = LumaHalfHor4_sse2;
    row.LumaHalfHor[8] = LumaHalfHor8_sse2;
    row.LumaHalfHor[9] = LumaHalfHor9_sse2;
    row.LumaHalfHor[16] = LumaHalfHor16_sse2;
    row.LumaHalfHor[17] = LumaHalfHor17_sse2;
    row.LumaHalfVer[4] = LumaHalfVer4_sse2;
    row.LumaHalfVer[8] = LumaHalfVer8_sse2;
    row.LumaHalfVer[16] = LumaHalfVer16_sse2;
    row.LumaHalfCentre[4] = LumaHalfCentre4_sse2;
    row.LumaHalfCentre[8] = LumaHalfCentre8_sse2;
    row.LumaHalfCentre[9] = LumaHalfCentre9_sse2;
    row.LumaHalfCentre[16] = LumaHalfCentre16_sse2;
    row.LumaHalfCentre[17] = LumaHalfCentre17_sse2;
    row.LumaHalfHorSave[9] = LumaHalfHorSave9_sse2;
    row.LumaHalfHorSave[17] = LumaHalfHorSave17_sse2;
    row.LumaHalfCentreUp[9] = LumaHalfCentreUp9_sse2;
    row.LumaHalfCentreUp[17] = LumaHalfCentreUp17_sse2;
    // The quarter tables hold two slots per width, so the index is twice the width plus the near
    // or far selector: width 4 starts at 8, width 8 at 16 and width 16 at 32.
    row.LumaQuarterCentreVer[2 * 4 + kMcNear] = LumaQuarterCentreVer4Near_sse2;
    row.LumaQuarterCentreVer[2 * 4 + kMcFar] = LumaQuarterCentreVer4Far_sse2;
    row.LumaQuarterCentreVer[2 * 8 + kMcNear] = LumaQuarterCentreVer8Near_sse2;
    row.LumaQuarterCentreVer[2 * 8 + kMcFar] = LumaQuarterCentreVer8Far_sse2;
    row.LumaQuarterCentreVer[2 * 16 + kMcNear] = LumaQuarterCentreVer16Near_sse2;
    row.LumaQuarterCentreVer[2 * 16 + kMcFar] = LumaQuarterCentreVer16Far_sse2;
    row.LumaQuarterCentreHor[2 * 4 + kMcNear] = LumaQuarterCentreHor4Near_sse2;
    row.LumaQuarterCentreHor[2 * 4 + kMcFar] = LumaQuarterCentreHor4Far_sse2;
    row.LumaQuarterCentreHor[2 * 8 + kMcNear] = LumaQuarterCentreHor8Near_sse2;
    row.LumaQuarterCentreHor[2 * 8 + kMcFar] = LumaQuarterCentreHor8Far_sse2;
    row.LumaQuarterCentreHor[2 * 16 + kMcNear] = LumaQuarterCentreHor16Near_sse2;
    row.LumaQuarterCentreHor[2 * 16 + kMcFar] = LumaQuarterCentreHor16Far_sse2;
    row.ChromaHor[4] = ChromaHor4_sse2;
    row.ChromaHor[8] = ChromaHor8_sse2;
    row.ChromaVer[4] = ChromaVer4_sse2;
    row.ChromaVer[8] = ChromaVer8_sse2;
    row.ChromaBoth[4] = ChromaBoth4_sse2;
    row.ChromaBoth[8] = ChromaBoth8_sse2;
}

}  // namespace ns_avc::mc_forms
#endif
