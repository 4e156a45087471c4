// SSE2 form of the picture statistics: one macroblock per step, one
// 16-sample row per register. 8x8 SADs and sample sums by PSADBW (against
// the reference, or zero), kept per half macroblock in the two 64-bit lanes
// (left and right block); the signed difference sum of a block is its
// current sum minus its reference sum; squares and squared differences by
// multiply-adds of 16-bit lanes into 32-bit lanes; absolute differences as
// the two saturated differences joined; the block maxima as running byte
// maxima; the changed count as one byte counter per lane (at most 16 samples
// a lane) decremented by the comparison mask and summed by PSADBW.
#if defined(__x86_64__)
#include "codec/enc_analysis/pic_stats_forms.h"

#include <emmintrin.h>

namespace ns_avc::ps_forms {
namespace {

// The values must match the mode numbers used as template arguments: 113 is 0x71, which selects
// SAD, signed difference, maximum and changed count.
constexpr uint32_t kSad = 0x01, kSsd = 0x02, kSum = 0x04, kSumSq = 0x08, kDiff = 0x10, kMax = 0x20, kChanged = 0x40;

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 0x4E swaps the 64-bit halves and 0xB1 the neighbouring 32-bit lanes; after both additions lane 0
// holds the sum of all four.
inline uint32_t Sum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// The largest byte of each 64-bit lane, in bytes 0 and 8.
inline __m128i LaneMax(__m128i v) {
    // Each shift brings the upper part of a lane down onto the lower part, halving the candidates
    // from eight to four, two and one. Bytes other than 0 and 8 hold leftovers, so callers must
    // cut the result to a byte.
    v = _mm_max_epu8(v, _mm_srli_epi64(v, 32));
    v = _mm_max_epu8(v, _mm_srli_epi64(v, 16));
    return _mm_max_epu8(v, _mm_srli_epi64(v, 8));
}

// Runs the macroblock rows firstRow to lastRow inclusive and fills the record's arrays that Mode
// selects, leaving the others untouched. *total is set to the SAD of this band alone, 0 when Mode
// has no kSad, so a caller that accumulates bands must add it up itself.
template <uint32_t Mode>
void Band(const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow, int32_t lastRow,
          int32_t w, const rvcPicStatsData* rec, int32_t* total, int32_t threshold) {
    // In mode 12 the reference is never loaded, so its pointer may be null.
    constexpr bool needRef = (Mode & (kSad | kSsd | kDiff | kMax | kChanged)) != 0;
    constexpr bool needAbs = (Mode & (kSsd | kMax | kChanged)) != 0;
    // Stored as a signed char but compared by unsigned byte maximum, so thresholds of 128 to 255
    // behave as such.
    const __m128i zero = _mm_setzero_si128(), t = _mm_set1_epi8(static_cast<char>(threshold));
    int32_t bandTotal = 0;
    for (int32_t row = firstRow; row <= lastRow; ++row)
        for (int32_t col = 0; col < w; ++col) {
            // Indexed from row 0 even when firstRow is larger, so planes and arrays must both
            // start at the same macroblock row.
            const int32_t m = row * w + col;
            // Index 0 collects rows 0 to 7 and index 1 rows 8 to 15. The statistics kept for the
            // whole macroblock need no such split.
            __m128i sad[2] = {zero, zero}, sumC[2] = {zero, zero}, sumR[2] = {zero, zero}, mx[2] = {zero, zero};
            __m128i sq = zero, ssd = zero, count = zero;
            for (int y = 0; y < 16; ++y) {
                const int h = y >> 3;
                const int64_t py = int64_t{16 * row + y};
                const __m128i c = Load(cur + py * cs + 16 * col);
                // Mode 113 stores no sample sum but still needs this one to form diff8x8.
                if constexpr ((Mode & (kSum | kDiff)) != 0) sumC[h] = _mm_add_epi64(sumC[h], _mm_sad_epu8(c, zero));
                if constexpr ((Mode & kSumSq) != 0) {
                    // Widening to 16 bits lets the multiply-add square the samples; a pair gives
                    // at most 2 * 65,025 = 130,050, which needs the 32-bit lanes.
                    const __m128i lo = _mm_unpacklo_epi8(c, zero), hi = _mm_unpackhi_epi8(c, zero);
                    sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
                }
                if constexpr (needRef) {
                    const __m128i r = Load(ref + py * rs + 16 * col);
                    if constexpr ((Mode & kSad) != 0) sad[h] = _mm_add_epi64(sad[h], _mm_sad_epu8(c, r));
                    if constexpr ((Mode & kDiff) != 0) sumR[h] = _mm_add_epi64(sumR[h], _mm_sad_epu8(r, zero));
                    if constexpr (needAbs) {
                        // Unsigned subtraction that stops at zero leaves |c - r| in one operand
                        // and 0 in the other: c = 200, r = 50 gives 150 | 0.
                        const __m128i a = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
                        if constexpr ((Mode & kSsd) != 0) {
                            const __m128i lo = _mm_unpacklo_epi8(a, zero), hi = _mm_unpackhi_epi8(a, zero);
                            ssd = _mm_add_epi32(ssd, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
                        }
                        if constexpr ((Mode & kMax) != 0) mx[h] = _mm_max_epu8(mx[h], a);
                        if constexpr ((Mode & kChanged) != 0)
                            count = _mm_sub_epi8(count, _mm_cmpeq_epi8(_mm_max_epu8(a, t), a));  // a >= T
                    }
                }
            }
            for (int h = 0; h < 2; ++h) {
                if constexpr ((Mode & kSad) != 0) {
                    // PSADBW leaves the upper 32 bits of these lanes zero after eight rows, so
                    // reading the low 32 bits loses nothing.
                    const int32_t left = _mm_cvtsi128_si32(sad[h]), right = _mm_cvtsi128_si32(_mm_srli_si128(sad[h], 8));
                    // Blocks are stored in the order top left, top right, bottom left, bottom
                    // right: for m = 5, h = 1 the entries are 22 and 23.
                    rec->sad8x8[4 * m + 2 * h] = static_cast<uint16_t>(left);
                    rec->sad8x8[4 * m + 2 * h + 1] = static_cast<uint16_t>(right);
                    bandTotal += left + right;
                }
                if constexpr ((Mode & kDiff) != 0) {
                    // The 64-bit difference may be negative; its low 16 bits are the right int16_t
                    // value because the magnitude is at most 16,320.
                    const __m128i d = _mm_sub_epi64(sumC[h], sumR[h]);
                    rec->diff8x8[4 * m + 2 * h] = static_cast<int16_t>(_mm_cvtsi128_si32(d));
                    rec->diff8x8[4 * m + 2 * h + 1] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm_srli_si128(d, 8)));
                }
                if constexpr ((Mode & kMax) != 0) {
                    const __m128i v = LaneMax(mx[h]);
                    rec->max_diff8x8[4 * m + 2 * h] = static_cast<uint8_t>(_mm_cvtsi128_si32(v));
                    rec->max_diff8x8[4 * m + 2 * h + 1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
                }
            }
            if constexpr ((Mode & kSsd) != 0) rec->ssd[m] = Sum32(ssd);
            if constexpr ((Mode & kSum) != 0) {
                // Joins the top and bottom halves first, then the left and right columns. The
                // largest result, 65,280, fits in uint16_t.
                const __m128i s = _mm_add_epi64(sumC[0], sumC[1]);
                rec->sum[m] = static_cast<uint16_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
            }
            if constexpr ((Mode & kSumSq) != 0) rec->sum_sq[m] = Sum32(sq);
            if constexpr ((Mode & kChanged) != 0) {
                // Turns the sixteen byte counters into two sums of eight; a macroblock in which
                // every sample changed gives 128 + 128 = 256.
                const __m128i s = _mm_sad_epu8(count, zero);
                rec->changed[m] = static_cast<uint16_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
            }
        }
    *total = bandTotal;
}

}  // namespace

// Takes the threshold from the change level and dispatches to the Band instance for the mode. The
// default branch runs mode 127 and needs every array of the record.
void PicStatsSse2(int32_t mode, const uint8_t* cur, int64_t cs, const uint8_t* ref, int64_t rs, int32_t firstRow,
                  int32_t lastRow, int32_t w, const rvcPicStatsData* rec, int32_t* total, uint16_t changeLevel) {
    // 3/128 of the level, rounded down: level 640 gives 1920 >> 7 = 15.
    int32_t threshold = (3 * int32_t{changeLevel}) >> 7;
    // Levels below 256 end at the floor of 6, and the ceiling of 255 keeps the value within a byte
    // for Band.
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
// No VANTOR_PS_SLOT0 is named for this set, so the included body falls back to this kernel for
// slot 0 of the table.
#define VANTOR_PS_KERNEL0 rvcCPicStatsASM_kernel0_sse2
#define VANTOR_PS_KERNEL1 rvcCPicStatsASM_kernel1_sse2
#define VANTOR_PS_KERNEL2 rvcCPicStatsASM_kernel2_sse2
#define VANTOR_PS_KERNEL3 rvcCPicStatsASM_kernel3_sse2
#define VANTOR_PS_KERNEL4 rvcCPicStatsASM_kernel4_sse2
#define VANTOR_PS_KERNEL5 rvcCPicStatsASM_kernel5_sse2
#define VANTOR_PS_ISA_NAME rvcPicStatsKernelsSse2
#include "codec/enc_analysis/pic_stats_slot_body.h"
#undef VANTOR_PS_ISA_NAME
#undef VANTOR_PS_KERNEL0
#undef VANTOR_PS_KERNEL1
#undef VANTOR_PS_KERNEL2
#undef VANTOR_PS_KERNEL3
#undef VANTOR_PS_KERNEL4
#undef VANTOR_PS_KERNEL5
#endif
