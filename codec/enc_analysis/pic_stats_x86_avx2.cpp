// AVX2 form of the picture statistics (slot 0 apart, below): one macroblock per step with rows y
// and y + 8 in the two 128-bit halves of a register, so that the four 64-bit
// lanes of a VPSADBW are the four 8x8 blocks in block order; otherwise the
// arithmetic of the SSE2 form (pic_stats_x86_sse2.cpp): squares and squared
// differences by 16-bit multiply-adds, absolute differences as the two
// saturated differences joined, running byte maxima, one byte counter per
// lane for the changed samples (at most 8 samples a lane).
#if defined(__x86_64__)
#include "codec/enc_analysis/pic_stats_forms.h"

#include <immintrin.h>

namespace ns_avc::ps_forms {
namespace {

// Each bit selects one statistic, and the served modes are sums of them: 12 is kSum + kSumSq, 15
// adds kSad and kSsd, 113 (0x71) is kSad + kDiff + kMax + kChanged, 125 is 113 + 12, and 127 sets
// all seven.
constexpr uint32_t kSad = 0x01, kSsd = 0x02, kSum = 0x04, kSumSq = 0x08, kDiff = 0x10, kMax = 0x20, kChanged = 0x40;

// Row y of the macroblock in the low half, row y + 8 in the high half.
inline __m256i LoadPair(const uint8_t* p, int64_t stride) {
    // Both loads are unaligned 16-byte reads, so a plane needs no alignment. The caller steps y
    // from 0 to 7 only, because the second load already covers rows 8 to 15.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * stride));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Adds the eight 32-bit lanes by folding: high half onto low half, then 0x4E swaps the 64-bit
// halves and 0xB1 the neighbouring 32-bit lanes, so lane 0 ends up with the full sum.
inline uint32_t Sum32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Goes through memory because the extract intrinsics need a constant index and k is a loop
// variable in some callers. k must be 0 to 3, and the buffer must stay 32-byte aligned for the
// aligned store.
inline int64_t Lane(__m256i v, int k) {
    alignas(32) int64_t q[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(q), v);
    return q[k];
}

// Accumulates the statistics of one macroblock over eight row pairs, then writes those that Mode
// selects to the record. lastRow is inclusive; an empty range writes no array and sets *total to
// 0. *total is overwritten, not added to, so the slot kernels pass a local and add it themselves.
// The record needs valid pointers only for the arrays that Mode writes.
template <uint32_t Mode>
void Band(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow, int32_t lastRow,
          int32_t w, const rvcPicStatsData* rec, int32_t* total, int32_t threshold) {
    // False for mode 12 alone among the served modes, so that mode never touches ref. Its slot
    // kernel relies on this when it passes a null plane and stride 0.
    constexpr bool needRef = (Mode & (kSad | kSsd | kDiff | kMax | kChanged)) != 0;
    constexpr bool needAbs = (Mode & (kSsd | kMax | kChanged)) != 0;
    // The cast keeps the low eight bits, and the later unsigned byte maximum reads them back as 0
    // to 255. A threshold outside that range would wrap here.
    const __m256i zero = _mm256_setzero_si256(), t = _mm256_set1_epi8(static_cast<char>(threshold));
    int32_t bandTotal = 0;
    for (int32_t row = firstRow; row <= lastRow; ++row)
        for (int32_t col = 0; col < w; ++col) {
            // Rows count from the start of both the planes and the arrays, not from firstRow. Row
            // 2, column 3 with w = 10 gives m = 23, hence block entries 92 to 95.
            const int32_t m = row * w + col;
            __m256i sad = zero, sumC = zero, sumR = zero, mx = zero, sq = zero, ssd = zero, count = zero;
            for (int y = 0; y < 8; ++y) {
                // The row number is widened before it is multiplied by the stride, so the byte
                // offset is computed in 64 bits.
                const int64_t py = int64_t{16 * row + y};
                const __m256i c = LoadPair(cur + py * cs + 16 * col, cs);
                // Also needed for kDiff without kSum (mode 113), because the signed block
                // difference is formed from the two sample sums after the loop.
                if constexpr ((Mode & (kSum | kDiff)) != 0) sumC = _mm256_add_epi64(sumC, _mm256_sad_epu8(c, zero));
                if constexpr ((Mode & kSumSq) != 0) {
                    // Unpacking works within each 128-bit half and so mixes the blocks' order,
                    // which is harmless because the squares are summed over the whole macroblock.
                    // That total is at most 256 * 255 * 255 = 16,646,400, well inside 32 bits.
                    const __m256i lo = _mm256_unpacklo_epi8(c, zero), hi = _mm256_unpackhi_epi8(c, zero);
                    sq = _mm256_add_epi32(sq, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
                }
                if constexpr (needRef) {
                    const __m256i r = LoadPair(ref + py * rs + 16 * col, rs);
                    if constexpr ((Mode & kSad) != 0) sad = _mm256_add_epi64(sad, _mm256_sad_epu8(c, r));
                    if constexpr ((Mode & kDiff) != 0) sumR = _mm256_add_epi64(sumR, _mm256_sad_epu8(r, zero));
                    if constexpr (needAbs) {
                        // One of the two saturated differences is zero for each byte, so OR gives
                        // the absolute value: c = 10, r = 14 gives 0 | 4 = 4.
                        const __m256i a = _mm256_or_si256(_mm256_subs_epu8(c, r), _mm256_subs_epu8(r, c));
                        if constexpr ((Mode & kSsd) != 0) {
                            const __m256i lo = _mm256_unpacklo_epi8(a, zero), hi = _mm256_unpackhi_epi8(a, zero);
                            ssd = _mm256_add_epi32(ssd,
                                                   _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
                        }
                        if constexpr ((Mode & kMax) != 0) mx = _mm256_max_epu8(mx, a);
                        // Unsigned bytes have no direct >= compare here, so a >= t is tested as
                        // max(a, t) == a. A match yields 0xFF, which is -1, and subtracting it
                        // adds 1. With t = 6, a difference of 6 counts and 5 does not.
                        if constexpr ((Mode & kChanged) != 0)
                            count = _mm256_sub_epi8(count, _mm256_cmpeq_epi8(_mm256_max_epu8(a, t), a));
                    }
                }
            }
            if constexpr ((Mode & kSad) != 0) {
                // Blocks 0..3 are the four 64-bit lanes.
                const __m256i packed = _mm256_permutevar8x32_epi32(sad, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
                // The permute has moved the low 32 bits of each 64-bit lane into the low half,
                // which now holds the SADs of blocks 0 to 3.
                const __m128i s = _mm256_castsi256_si128(packed);
                // The signed saturation of the pack never takes effect, since a block SAD is at
                // most 64 * 255 = 16,320. The store writes exactly this macroblock's four 16-bit
                // entries.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(rec->sad8x8 + 4 * m), _mm_packs_epi32(s, s));
                const __m128i pairs = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
                bandTotal += _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1)));
            }
            if constexpr ((Mode & kDiff) != 0) {
                // Block sums lie in 0 to 16,320, so the difference lies in -16,320 to 16,320 and
                // narrowing to int16_t keeps its value and sign.
                const __m256i d = _mm256_sub_epi64(sumC, sumR);
                for (int k = 0; k < 4; ++k) rec->diff8x8[4 * m + k] = static_cast<int16_t>(Lane(d, k));
            }
            if constexpr ((Mode & kMax) != 0) {
                // Folds each 64-bit lane onto itself by 4, 2 and 1 bytes, leaving the largest of
                // its eight bytes in the lowest one. The zeros shifted in cannot win an unsigned
                // maximum, and the cast below drops the other bytes.
                __m256i v = _mm256_max_epu8(mx, _mm256_srli_epi64(mx, 32));
                v = _mm256_max_epu8(v, _mm256_srli_epi64(v, 16));
                v = _mm256_max_epu8(v, _mm256_srli_epi64(v, 8));
                for (int k = 0; k < 4; ++k) rec->max_diff8x8[4 * m + k] = static_cast<uint8_t>(Lane(v, k));
            }
            if constexpr ((Mode & kSsd) != 0) rec->ssd[m] = Sum32(ssd);
            // 256 samples of 255 give 65,280, so the macroblock sum still fits in uint16_t.
            if constexpr ((Mode & kSum) != 0)
                rec->sum[m] = static_cast<uint16_t>(Lane(sumC, 0) + Lane(sumC, 1) + Lane(sumC, 2) + Lane(sumC, 3));
            if constexpr ((Mode & kSumSq) != 0) rec->sum_sq[m] = Sum32(sq);
            if constexpr ((Mode & kChanged) != 0) {
                // Adds the eight byte counters of each lane. The macroblock count can reach 256,
                // one more than a byte holds, so it is summed in wider lanes.
                const __m256i s = _mm256_sad_epu8(count, zero);
                rec->changed[m] = static_cast<uint16_t>(Lane(s, 0) + Lane(s, 1) + Lane(s, 2) + Lane(s, 3));
            }
        }
    *total = bandTotal;
    // Clears the upper register halves so that SSE code running afterwards pays no AVX transition
    // penalty.
    _mm256_zeroupper();
}

}  // namespace

// Derives the change threshold and turns the run-time mode into a template instance, so that mode
// tests cost nothing inside the loops. Modes without a case of their own run as 127, which writes
// every array, so a caller must not pass them.
void PicStatsAvx2(int32_t mode, const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow,
                  int32_t lastRow, int32_t w, const rvcPicStatsData* rec, int32_t* total, uint16_t changeLevel) {
    // Scales the level by 3/128: 1000 gives 3000 >> 7 = 23. The product stays far below the
    // int32_t limit for any 16-bit level.
    int32_t threshold = (3 * int32_t{changeLevel}) >> 7;
    // Level 200 gives 4 and is raised to 6; level 12000 gives 281 and is cut to 255, which Band
    // can still hold in a byte.
    threshold = threshold < 6 ? 6 : threshold > 255 ? 255 : threshold;
    switch (mode) {
        case 1: Band<1>(cur, cs, ref, rs, firstRow, lastRow, w, rec, total, threshold); break;
        case 12: Band<12>(cur, cs, ref, rs, firstRow, lastRow, w, rec, total, threshold); break;
        case 15: Band<15>(cur, cs, ref, rs, firstRow, lastRow, w, rec, total, threshold); break;
        case 113: Band<113>(cur, cs, ref, rs, firstRow, lastRow, w, rec, total, threshold); break;
        case 125: Band<125>(cur, cs, ref, rs, firstRow, lastRow, w, rec, total, threshold); break;
        default: Band<127>(cur, cs, ref, rs, firstRow, lastRow, w, rec, total, threshold); break;
    }
}

}  // namespace ns_avc::ps_forms

namespace ns_avc {
namespace {

// The four 8x8 SADs of one macroblock in 16-bit lanes 0, 4 (rows 0-7) of
// `top` and of `bottom`, stored in block order.
inline void StoreSads(uint16_t* out, __m128i top, __m128i bottom) {
    // Word 0 and word 4 are the low 16 bits of the two 64-bit SAD lanes, that is the left and the
    // right block.
    out[0] = static_cast<uint16_t>(_mm_cvtsi128_si32(top));
    out[1] = static_cast<uint16_t>(_mm_extract_epi16(top, 4));
    out[2] = static_cast<uint16_t>(_mm_cvtsi128_si32(bottom));
    out[3] = static_cast<uint16_t>(_mm_extract_epi16(bottom, 4));
}

}  // namespace

// Slot 0: a pair of macroblocks per step, one 32-byte row of each plane per
// VPSADBW (64-bit lanes: the left and right 8x8 columns of the first
// macroblock, then of the second), rows 0-7 and 8-15 summed apart; an odd
// last macroblock of a row by 16-byte loads. 8x8 SADs stay below 16,321, so
// the 64-bit lanes are read as 16-bit values.
void rvcCPicStatsASM_kernel0_avx2(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t w,
                                  int32_t rows, int32_t* total, uint16_t* sad8x8) {
    int32_t bandTotal = 0;
    for (int32_t row = 0; row < rows; ++row) {
        // cs is 64-bit, so the offset of the macroblock row is computed in 64 bits; a negative
        // stride works as well.
        const uint8_t* c = cur + 16 * row * cs;
        const uint8_t* r = ref + 16 * row * rs;
        // Four SADs per macroblock and w macroblocks per row, packed without gaps between rows.
        uint16_t* out = sad8x8 + 4 * int64_t{row} * w;
        int32_t mb = 0;
        for (; mb + 2 <= w; mb += 2) {
            __m256i top = _mm256_setzero_si256(), bottom = _mm256_setzero_si256();
            for (int y = 0; y < 8; ++y) {
                const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + y * cs + 16 * mb));
                const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + y * rs + 16 * mb));
                const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + (y + 8) * cs + 16 * mb));
                const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + (y + 8) * rs + 16 * mb));
                top = _mm256_add_epi64(top, _mm256_sad_epu8(c0, r0));
                bottom = _mm256_add_epi64(bottom, _mm256_sad_epu8(c1, r1));
            }
            // The low 128 bits belong to the first macroblock of the pair and the high 128 bits to
            // the second, whose four entries follow directly.
            StoreSads(out + 4 * mb, _mm256_castsi256_si128(top), _mm256_castsi256_si128(bottom));
            StoreSads(out + 4 * mb + 4, _mm256_extracti128_si256(top, 1), _mm256_extracti128_si256(bottom, 1));
            const __m256i both = _mm256_add_epi64(top, bottom);
            const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
            // Element 2 is the low 32 bits of the upper 64-bit lane. The eight SADs of a pair sum
            // to at most 130,560, so the upper 32 bits of both lanes are zero.
            bandTotal += _mm_cvtsi128_si32(half) + _mm_extract_epi32(half, 2);
        }
        // Reached only when w is odd. A 32-byte load here would read 16 bytes past the row's last
        // macroblock.
        if (mb < w) {
            __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
            for (int y = 0; y < 8; ++y) {
                const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + y * cs + 16 * mb));
                const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + y * rs + 16 * mb));
                const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + (y + 8) * cs + 16 * mb));
                const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + (y + 8) * rs + 16 * mb));
                top = _mm_add_epi64(top, _mm_sad_epu8(c0, r0));
                bottom = _mm_add_epi64(bottom, _mm_sad_epu8(c1, r1));
            }
            StoreSads(out + 4 * mb, top, bottom);
            const __m128i both = _mm_add_epi64(top, bottom);
            bandTotal += _mm_cvtsi128_si32(both) + _mm_extract_epi32(both, 2);
        }
    }
    *total += bandTotal;
    _mm256_zeroupper();
}

}  // namespace ns_avc

// The included body defines this kernel over Band<1>, while the table takes slot 0 from the next
// macro. The body undefines VANTOR_PS_SLOT0 itself, which is why it is absent from the list of
// undefs after the include.
#define VANTOR_PS_KERNEL0 rvcPicStatsSadStatsOneMb_avx2
#define VANTOR_PS_SLOT0 rvcCPicStatsASM_kernel0_avx2
#define VANTOR_PS_KERNEL1 rvcCPicStatsASM_kernel1_avx2
#define VANTOR_PS_KERNEL2 rvcCPicStatsASM_kernel2_avx2
#define VANTOR_PS_KERNEL3 rvcCPicStatsASM_kernel3_avx2
#define VANTOR_PS_KERNEL4 rvcCPicStatsASM_kernel4_avx2
#define VANTOR_PS_KERNEL5 rvcCPicStatsASM_kernel5_avx2
#define VANTOR_PS_ISA_NAME rvcPicStatsKernelsAvx2
#include "codec/enc_analysis/pic_stats_slot_body.h"
#undef VANTOR_PS_ISA_NAME
#undef VANTOR_PS_KERNEL0
#undef VANTOR_PS_KERNEL1
#undef VANTOR_PS_KERNEL2
#undef VANTOR_PS_KERNEL3
#undef VANTOR_PS_KERNEL4
#undef VANTOR_PS_KERNEL5
#endif
