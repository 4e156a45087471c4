// SSE2 forms of the text analysis's line kernels (text_quant_recon_forms.h).
#if defined(__x86_64__)
#include "codec/enc_analysis/text_quant_recon_forms.h"

#include <emmintrin.h>

namespace ns_avc::tqr_forms {
namespace {

#include "codec/enc_analysis/text_quant_recon_line_body.h"

// For n = 8 only 8 bytes are read and the upper half of the register is zero, so a row at the end
// of a plane is never overread.
inline __m128i Load(const uint8_t* p, int32_t n) {
    return n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                   : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// One reduction step: a and b hold k interleaved rows each; the result holds
// their 2k rows, each the maximum (minimum) of two partials.
template <int Step>
inline __m128i Interleave(__m128i a, __m128i b, bool high) {
    if (Step == 8) return high ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
    if (Step == 16) return high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    if (Step == 32) return high ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    return high ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// Works in place: output i is written after inputs 2i and 2i + 1 are read, and later passes read
// only higher indices, so i must ascend. Each call halves both the registers and the partials held
// per row.
template <int Step>
inline void Fold(__m128i* mx, __m128i* mn, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const __m128i a = mx[2 * i], b = mx[2 * i + 1], c = mn[2 * i], d = mn[2 * i + 1];
        mx[i] = _mm_max_epu8(Interleave<Step>(a, b, false), Interleave<Step>(a, b, true));
        mn[i] = _mm_min_epu8(Interleave<Step>(c, d, false), Interleave<Step>(c, d, true));
    }
}

// Row ranges of n rows (byte i of the result: row i).
inline __m128i RowRanges(const uint8_t* block, int64_t stride, int32_t n) {
    __m128i mx[16], mn[16];
    for (int32_t y = 0; y < n; ++y) mx[y] = mn[y] = Load(block + y * stride, n);
    // With 16 rows the partials per row go 16, 8, 4, 2, 1 while the rows per register go 1, 2, 4,
    // 8, 16. The widening steps keep the rows in ascending byte order, so byte i ends as row i.
    if (n == 16) {
        Fold<8>(mx, mn, 8);
        Fold<16>(mx, mn, 4);
        Fold<32>(mx, mn, 2);
        Fold<64>(mx, mn, 1);
        return _mm_sub_epi8(mx[0], mn[0]);
    }
    // Eight 8-byte rows: pairs interleaved bytewise hold all 8 columns; the
    // following steps halve the partials (8, 4, 2, 1 per row).
    for (int32_t i = 0; i < 4; ++i) {
        mx[i] = _mm_unpacklo_epi8(mx[2 * i], mx[2 * i + 1]);
        mn[i] = _mm_unpacklo_epi8(mn[2 * i], mn[2 * i + 1]);
    }
    Fold<16>(mx, mn, 2);
    Fold<32>(mx, mn, 1);
    // Two partials per row remain, one in each half. Only the low 8 bytes of the result are row
    // ranges; the upper ones are leftovers, which StoreRanges drops and Finish masks off.
    const __m128i hi = _mm_max_epu8(mx[0], _mm_srli_si128(mx[0], 8));
    const __m128i lo = _mm_min_epu8(mn[0], _mm_srli_si128(mn[0], 8));
    return _mm_sub_epi8(hi, lo);
}

// Fills work with n row ranges and then n column ranges, the layout ClippedSums reads back, and
// returns the row mask in the low and the column mask in the high 16 bits.
uint32_t LineRanges(const uint8_t* block, int64_t stride, int32_t n, int32_t tolerance, uint16_t* flatCounts,
                    uint8_t* work) {
    __m128i hi, lo;
    Columns(block, stride, n, &hi, &lo);
    const __m128i cols = _mm_sub_epi8(hi, lo), rows = RowRanges(block, stride, n);
    StoreRanges(rows, cols, n, work);
    return Finish(rows, cols, n, tolerance, flatCounts);
}

uint32_t ClippedSums(const uint8_t* work, int32_t n, int32_t tolerance) {
    if (tolerance < 0) {  // every range counts as tolerance + 1 (at most 0)
        // The product is formed in 64 bits so that a very negative tolerance cannot overflow
        // before the cut to 32 bits.
        const auto v = static_cast<uint32_t>(int64_t{n} * (int64_t{tolerance} + 1));
        return (v << 16) | v;
    }
    // The cap saturates at 255, where the minimum changes nothing because a range is a byte. With
    // tolerance 10 the cap is 11, so ranges 4 and 40 count as 4 and 11.
    const __m128i cap = _mm_set1_epi8(static_cast<char>(tolerance >= 254 ? 255 : tolerance + 1));
    const __m128i zero = _mm_setzero_si128();
    // The sum against zero yields one total per 8 bytes. For n = 8 these are already the row and
    // the column total; for n = 16 both halves belong to the rows. A total is at most 16 * 255 =
    // 4080, so it fits its 16-bit field.
    const __m128i a = _mm_sad_epu8(_mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(work)), cap), zero);
    uint32_t rows, cols;
    if (n == 16) {
        const __m128i b =
            _mm_sad_epu8(_mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(work + 16)), cap), zero);
        rows = static_cast<uint32_t>(_mm_cvtsi128_si32(a) + _mm_cvtsi128_si32(_mm_srli_si128(a, 8)));
        cols = static_cast<uint32_t>(_mm_cvtsi128_si32(b) + _mm_cvtsi128_si32(_mm_srli_si128(b, 8)));
    } else {
        rows = static_cast<uint32_t>(_mm_cvtsi128_si32(a));
        cols = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(a, 8)));
    }
    return (cols << 16) | rows;
}

}  // namespace

uint32_t rvcCEncTextQuantRecon_kernel6_sse2(const uint8_t* block, int64_t stride, int32_t tolerance,
                                            uint16_t* flatCounts, uint8_t* work) {
    return LineRanges(block, stride, 16, tolerance, flatCounts, work);
}
uint32_t rvcCEncTextQuantRecon_kernel5_sse2(const uint8_t* block, int64_t stride, int32_t tolerance,
                                            uint16_t* flatCounts, uint8_t* work) {
    return LineRanges(block, stride, 8, tolerance, flatCounts, work);
}
// work must hold ranges stored by the 16-line kernel, since the columns are read from byte 16; the
// 8-line form expects them at byte 8.
uint32_t rvcCEncTextQuantRecon_kernel8_sse2(const uint8_t* work, int32_t tolerance) { return ClippedSums(work, 16, tolerance); }
uint32_t rvcCEncTextQuantRecon_kernel7_sse2(const uint8_t* work, int32_t tolerance) { return ClippedSums(work, 8, tolerance); }

}  // namespace ns_avc::tqr_forms
#endif
