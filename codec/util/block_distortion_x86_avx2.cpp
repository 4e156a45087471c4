// AVX2 forms of the block-comparison kernels. The Hadamard sums hold two
// blocks a register, one in each 128-bit lane (two 8x4 or 8x8 blocks side by
// side for 16-wide sizes; the top and bottom halves of an 8-wide block), so
// every in-lane shuffle and blend of the 128-bit form carries over; per-block
// rounding is applied to each lane's sum. The byte tests take two 16-byte or
// four 8-byte rows a register.
#if defined(__x86_64__)

#include "codec/util/block_distortion.h"
#include "codec/util/block_distortion_forms.h"

#include <immintrin.h>

#include <cstdint>

namespace ns_util::distortion_forms {

namespace {

// The load is unaligned, so a row may start at any address. It reads 16 bytes, so all 16 must be
// readable.
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Reads exactly eight bytes and zeroes the upper half, so an 8-wide block is never read past its
// right edge.
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// The cast leaves the high lane undefined; the insert fills it at once, so no undefined bits reach
// a caller.
inline __m256i pair(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// 16-bit differences: one 16-sample row, or two 8-sample rows (lanes).
inline __m256i diff16(const uint8_t* a, const uint8_t* b) {
    // Samples are zero-extended before the subtraction, so each difference is exact in its signed
    // 16-bit lane, from -255 to 255.
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(a)), _mm256_cvtepu8_epi16(load16(b)));
}
inline __m256i diff8x2(const uint8_t* a0, const uint8_t* a1, const uint8_t* b0, const uint8_t* b1) {
    // The widening sends bytes 0..7 to the low lane and 8..15 to the high one. Joining the two
    // 8-byte rows first therefore puts row 0 of the pair in the low lane and row 1 in the high
    // lane.
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(a0), load8(a1))),
                            _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(b0), load8(b1))));
}

inline __m256i butterfly1(__m256i v) {
    // 0xB1 swaps neighbouring 16-bit lanes, so y holds each lane's partner. The blend keeps the
    // sum in even lanes and low minus high in odd ones: 5, 3 becomes 8, 2.
    const __m256i y = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1);
    return _mm256_blend_epi16(_mm256_add_epi16(v, y), _mm256_sub_epi16(y, v), 0xAA);
}
inline __m256i butterfly2(__m256i v) {
    // The same step at distance 2: 0x4E swaps the pairs within each group of four lanes, and mask
    // 0xCC takes the differences at lanes 2, 3, 6 and 7. For example 1, 2, 3, 4 becomes 4, 6, -2,
    // -2.
    const __m256i y = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0x4E), 0x4E);
    return _mm256_blend_epi16(_mm256_add_epi16(v, y), _mm256_sub_epi16(y, v), 0xCC);
}
// Joins the two groups of four in each 128-bit lane. Only the 8-point SA8D rows need it; in the
// SATD path those groups are separate 4x4 blocks and must not be mixed.
inline __m256i butterfly4(__m256i v) {
    const __m256i y = _mm256_shuffle_epi32(v, 0x4E);
    return _mm256_blend_epi16(_mm256_add_epi16(v, y), _mm256_sub_epi16(y, v), 0xF0);
}
// Rows r (low lane) against r + 4 (high lane).
inline __m256i butterfly_lanes(__m256i v) {
    // Selector 1 swaps the two 128-bit lanes. The 32-bit blend then keeps the sum in the low lane
    // and low minus high in the high lane, which a 16-bit blend could not do because its mask
    // repeats in both lanes.
    const __m256i y = _mm256_permute2x128_si256(v, v, 1);
    return _mm256_blend_epi32(_mm256_add_epi16(v, y), _mm256_sub_epi16(y, v), 0xF0);
}

// Multiplying by one and adding neighbours widens to 32 bits. The largest 8x8 coefficient, 64 x
// 255 = 16320, still fits the signed 16-bit input.
inline __m256i abs_sums(__m256i v) { return _mm256_madd_epi16(_mm256_abs_epi16(v), _mm256_set1_epi16(1)); }
// Each lane's 32-bit sum in every element of the lane.
inline __m256i lane_totals(__m256i v) {
    // Two folds inside each lane: 1, 2, 3, 4 becomes 4, 6, 4, 6 and then 10 in every element.
    // Nothing crosses lanes, so two blocks stay apart.
    v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
    return _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
}
// Elements 0 and 4 are the first of each lane, so this works only on totals already spread by
// lane_totals, or values derived from them.
inline uint32_t low_plus_high(__m256i totals) {
    return static_cast<uint32_t>(_mm256_extract_epi32(totals, 0)) +
           static_cast<uint32_t>(_mm256_extract_epi32(totals, 4));
}

// Two 8x4 SATDs (one per lane), each halved on its own as the plain kernel does.
inline uint32_t satd8x4_pair(__m256i d0, __m256i d1, __m256i d2, __m256i d3) {
    // The vertical transform over four rows comes first, then the horizontal one inside each
    // register. The order of the resulting coefficients does not matter, since only their absolute
    // values are added.
    const __m256i s0 = _mm256_add_epi16(d0, d1), s1 = _mm256_sub_epi16(d0, d1);
    const __m256i s2 = _mm256_add_epi16(d2, d3), s3 = _mm256_sub_epi16(d2, d3);
    const __m256i t0 = butterfly2(butterfly1(_mm256_add_epi16(s0, s2)));
    const __m256i t1 = butterfly2(butterfly1(_mm256_add_epi16(s1, s3)));
    const __m256i t2 = butterfly2(butterfly1(_mm256_sub_epi16(s0, s2)));
    const __m256i t3 = butterfly2(butterfly1(_mm256_sub_epi16(s1, s3)));
    const __m256i sums = _mm256_add_epi32(_mm256_add_epi32(abs_sums(t0), abs_sums(t1)),
                                          _mm256_add_epi32(abs_sums(t2), abs_sums(t3)));
    // All 16 coefficients of a 4x4 block share one parity, so each lane's sum is even and the
    // shift drops nothing. A single difference of 1 gives 16 coefficients of magnitude 1, a sum of
    // 16 and a SATD of 8.
    return low_plus_high(_mm256_srli_epi32(lane_totals(sums), 1));
}

// 8x8 as its top 8x4 (low lanes) and bottom 8x4 (high lanes).
uint32_t satd8x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m256i d[4];
    // d[0] holds rows 0 and 4, d[3] rows 3 and 7, so the row butterflies between registers stay
    // within the top or the bottom half.
    for (int r = 0; r < 4; ++r) d[r] = diff8x2(a + r * sa, a + (r + 4) * sa, b + r * sb, b + (r + 4) * sb);
    return satd8x4_pair(d[0], d[1], d[2], d[3]);
}
uint32_t satd8x16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return satd8x8(a, sa, b, sb) + satd8x8(a + 8 * sa, sa, b + 8 * sb, sb);
}
// Four 16-wide rows: the left 8x4 (low lanes) and the right one (high lanes).
uint32_t satd16x4(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return satd8x4_pair(diff16(a, b), diff16(a + sa, b + sb), diff16(a + 2 * sa, b + 2 * sb),
                        diff16(a + 3 * sa, b + 3 * sb));
}
template <int H>
uint32_t satd16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    // H must be a multiple of 4, as each step consumes four full rows.
    for (int y = 0; y < H; y += 4) s += satd16x4(a + y * sa, sa, b + y * sb, sb);
    return s;
}

// Transforms down the rows in place, doubling the distance each pass. A count of 4 runs distances
// 1 and 2, a count of 8 also 4; count must be a power of two.
inline void vertical8(__m256i* d, int count) {
    for (int len = 1; len < count; len <<= 1)
        for (int i = 0; i < count; i += 2 * len)
            for (int j = i; j < i + len; ++j) {
                // Both inputs are copied first, because the next line overwrites d[j] while the
                // difference still needs it.
                const __m256i p = d[j], q = d[j + len];
                d[j] = _mm256_add_epi16(p, q);
                d[j + len] = _mm256_sub_epi16(p, q);
            }
}

// One 8x8 SA8D: rows r and r + 4 share register r.
uint32_t sa8d8x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m256i d[4];
    for (int r = 0; r < 4; ++r) d[r] = diff8x2(a + r * sa, a + (r + 4) * sa, b + r * sb, b + (r + 4) * sb);
    // Covers row distances 1 and 2 for both halves at once. Distance 4 lies between the lanes of
    // one register and is left to butterfly_lanes below.
    vertical8(d, 4);
    __m256i sum = _mm256_setzero_si256();
    for (int r = 0; r < 4; ++r)
        sum = _mm256_add_epi32(sum, abs_sums(butterfly4(butterfly2(butterfly1(butterfly_lanes(d[r]))))));
    // Both lanes belong to the same 8x8 block, so they are added before the single rounding. One
    // difference of 1 gives 32 + 32 = 64, and (64 + 2) >> 2 = 16.
    return (low_plus_high(lane_totals(sum)) + 2) >> 2;
}
uint32_t sa8d8x16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return sa8d8x8(a, sa, b, sb) + sa8d8x8(a + 8 * sa, sa, b + 8 * sb, sb);
}
// Two 8x8 SA8Ds side by side (one per lane), each rounded on its own.
uint32_t sa8d16x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m256i d[8];
    for (int y = 0; y < 8; ++y) d[y] = diff16(a + y * sa, b + y * sb);
    vertical8(d, 8);
    __m256i sum = _mm256_setzero_si256();
    for (int y = 0; y < 8; ++y) sum = _mm256_add_epi32(sum, abs_sums(butterfly4(butterfly2(butterfly1(d[y])))));
    // Here each lane is a complete block, so the rounding comes before the lanes are added, unlike
    // in sa8d8x8.
    const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(lane_totals(sum), _mm256_set1_epi32(2)), 2);
    return low_plus_high(rounded);
}
uint32_t sa8d16x16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return sa8d16x8(a, sa, b, sb) + sa8d16x8(a + 8 * sa, sa, b + 8 * sb, sb);
}

// Saturating subtraction clamps the negative direction to zero, so the OR keeps the other one: for
// 5 and 9 it is 0 | 4 = 4.
inline __m256i absdiff(__m256i a, __m256i b) { return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a)); }

// An NxN block (N 8 or 16) as registers of four 8-byte or two 16-byte rows.
template <int N, class Step>
inline void blocks(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, Step step) {
    // Both blocks are packed in the same row order, so bytes at the same place match. A step must
    // accumulate over bytes without caring which row they came from.
    if constexpr (N == 8) {
        for (int y = 0; y < 8; y += 4)
            step(pair(_mm_unpacklo_epi64(load8(a + y * sa), load8(a + (y + 1) * sa)),
                      _mm_unpacklo_epi64(load8(a + (y + 2) * sa), load8(a + (y + 3) * sa))),
                 pair(_mm_unpacklo_epi64(load8(b + y * sb), load8(b + (y + 1) * sb)),
                      _mm_unpacklo_epi64(load8(b + (y + 2) * sb), load8(b + (y + 3) * sb))));
    } else {
        for (int y = 0; y < 16; y += 2)
            step(pair(load16(a + y * sa), load16(a + (y + 1) * sa)), pair(load16(b + y * sb), load16(b + (y + 1) * sb)));
    }
}

template <int N>
uint32_t maxdiff(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m256i m = _mm256_setzero_si256();
    blocks<N>(a, sa, b, sb, [&m](__m256i x, __m256i y) { m = _mm256_max_epu8(m, absdiff(x, y)); });
    // Folds 32 bytes down to one, halving the span each time. The upper bytes keep leftovers of
    // the folds, hence the final mask with 0xFF.
    __m128i h = _mm_max_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 4));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 2));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(h) & 0xFF);
}
template <int N>
bool equal(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m256i any = _mm256_setzero_si256();
    // Any differing bit survives in the OR, so the register ends all zero only for identical
    // blocks. There is no early exit.
    blocks<N>(a, sa, b, sb, [&any](__m256i x, __m256i y) { any = _mm256_or_si256(any, _mm256_xor_si256(x, y)); });
    return _mm256_testz_si256(any, any) != 0;
}
template <int N, int T>
uint32_t near(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    // The tolerance is inclusive: with T = 1 a largest difference of 1 returns 1, and 2 returns 0.
    return maxdiff<N>(a, sa, b, sb) < T + 1 ? 1 : 0;
}
template <int N, int T>
uint32_t far_halves(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    // N is the width of one half. Bit 0 reports the left half and bit 1 the right: with T = 2,
    // maxima of 3 and 1 return 1.
    return (maxdiff<N>(a, sa, b, sb) > T ? 1u : 0u) | (maxdiff<N>(a + N, sa, b + N, sb) > T ? 2u : 0u);
}
template <int N>
uint32_t maxdiff_halves(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    // Left maximum in the upper 16 bits, right in the lower. Each is at most 255, so they cannot
    // overlap: 3 and 7 give 0x30007.
    return (maxdiff<N>(a, sa, b, sb) << 16) + maxdiff<N>(a + N, sa, b + N, sb);
}
uint32_t diff_mask32x16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (equal<16>(a, sa, b, sb) ? 0u : 1u) | (equal<16>(a + 16, sa, b + 16, sb) ? 0u : 2u);
}

}  // namespace

namespace {
constexpr rvcPairKernel Satd8x8_avx2 = satd8x8, Satd8x16_avx2 = satd8x16, Satd16x8_avx2 = satd16<8>,
                        Satd16x16_avx2 = satd16<16>;
constexpr rvcPairKernel Sa8d8x8_avx2 = sa8d8x8, Sa8d8x16_avx2 = sa8d8x16, Sa8d16x8_avx2 = sa8d16x8,
                        Sa8d16x16_avx2 = sa8d16x16;
constexpr rvcPairKernel Same8x8Tol1_avx2 = near<8, 1>, Same8x8Tol2_avx2 = near<8, 2>, Same16x16Tol1_avx2 = near<16, 1>,
                        Same16x16Tol2_avx2 = near<16, 2>;
constexpr rvcPairKernel DiffMask16x8Tol1_avx2 = far_halves<8, 1>, DiffMask16x8Tol2_avx2 = far_halves<8, 2>,
                        DiffMask32x16Tol1_avx2 = far_halves<16, 1>, DiffMask32x16Tol2_avx2 = far_halves<16, 2>;
constexpr rvcPairKernel MaxAbsDiff8x8_avx2 = maxdiff<8>, MaxAbsDiff16x16_avx2 = maxdiff<16>,
                        MaxAbsDiffPair16x8_avx2 = maxdiff_halves<8>, MaxAbsDiffPair32x16_avx2 = maxdiff_halves<16>;
constexpr rvcPairKernel DiffMask32x16_avx2 = diff_mask32x16;
}  // namespace

// Overwrites only the entries listed; the rest, such as the SADs and the 4x4 SATD, keep the kernel
// installed before. It must run after the lower levels, or their forms would replace these, and
// the kernels need a processor with AVX2.
void install_avx2(rvcCDistortion& d) {
    d.Satd[kBlock8x8] = d.SatdAligned[kBlock8x8] = Satd8x8_avx2;
    d.Satd[kBlock8x16] = d.SatdAligned[kBlock8x16] = Satd8x16_avx2;
    d.Satd[kBlock16x8] = d.SatdAligned[kBlock16x8] = Satd16x8_avx2;
    d.Satd[kBlock16x16] = d.SatdAligned[kBlock16x16] = Satd16x16_avx2;
    d.Sa8d[kBlock8x8] = d.Sa8dAligned[kBlock8x8] = Sa8d8x8_avx2;
    d.Sa8d[kBlock8x16] = d.Sa8dAligned[kBlock8x16] = Sa8d8x16_avx2;
    d.Sa8d[kBlock16x8] = d.Sa8dAligned[kBlock16x8] = Sa8d16x8_avx2;
    d.Sa8d[kBlock16x16] = d.Sa8dAligned[kBlock16x16] = Sa8d16x16_avx2;
    d.Same8x8Tol1 = Same8x8Tol1_avx2;
    d.Same8x8Tol2 = Same8x8Tol2_avx2;
    d.Same16x16Tol1 = Same16x16Tol1_avx2;
    d.Same16x16Tol2 = Same16x16Tol2_avx2;
    d.DiffMask16x8Tol1 = DiffMask16x8Tol1_avx2;
    d.DiffMask16x8Tol2 = DiffMask16x8Tol2_avx2;
    d.DiffMask32x16Tol1 = DiffMask32x16Tol1_avx2;
    d.DiffMask32x16Tol2 = DiffMask32x16Tol2_avx2;
    d.MaxAbsDiff8x8 = MaxAbsDiff8x8_avx2;
    d.MaxAbsDiff16x16 = MaxAbsDiff16x16_avx2;
    d.MaxAbsDiffPair16x8 = MaxAbsDiffPair16x8_avx2;
    d.MaxAbsDiffPair32x16 = MaxAbsDiffPair32x16_avx2;
    d.DiffMask32x16 = DiffMask32x16_avx2;
}

}  // namespace ns_util::distortion_forms

#endif
