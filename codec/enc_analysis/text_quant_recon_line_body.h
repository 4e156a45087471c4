// The parts of the line-range forms that do not depend on the instruction
// set (included by text_quant_recon_x86_sse2.cpp and _sse41.cpp inside their
// anonymous namespaces; SSE2 intrinsics only).
#pragma once

// Masks and constant-line counts from the row and column ranges (bytes
// 0..n-1 of each register), stored after the ranges.
inline uint32_t Bits(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return (v * 0x01010101u) >> 24;
}

inline uint32_t Finish(__m128i rows, __m128i cols, int32_t n, int32_t tolerance, uint16_t* flatCounts) {
    const __m128i zero = _mm_setzero_si128();
    const uint32_t keep = n == 16 ? 0xFFFFu : 0xFFu;
    uint32_t rowMask = 0, colMask = 0;
    if (tolerance >= 0) {
        const __m128i t = _mm_set1_epi8(static_cast<char>(tolerance > 255 ? 255 : tolerance));
        rowMask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(rows, t), zero))) & keep;
        colMask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(cols, t), zero))) & keep;
    }
    const uint32_t flatRows = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(rows, zero))) & keep;
    const uint32_t flatCols = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(cols, zero))) & keep;
    // A constant line counts only among the lines within the tolerance.
    flatCounts[0] = static_cast<uint16_t>(tolerance >= 0 ? Bits(flatRows) : 0);
    flatCounts[1] = static_cast<uint16_t>(tolerance >= 0 ? Bits(flatCols) : 0);
    return (colMask << 16) | rowMask;
}

inline void StoreRanges(__m128i rows, __m128i cols, int32_t n, uint8_t* work) {
    if (n == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(work), rows);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(work + 16), cols);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(work), _mm_unpacklo_epi64(rows, cols));
    }
}

// Column maxima and minima of n rows (n bytes each).
inline void Columns(const uint8_t* block, int64_t stride, int32_t n, __m128i* hi, __m128i* lo) {
    __m128i mx = _mm_setzero_si128(), mn = _mm_set1_epi8(-1);
    for (int32_t y = 0; y < n; ++y) {
        const __m128i r = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + y * stride))
                                  : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + y * stride));
        mx = _mm_max_epu8(mx, r);
        mn = _mm_min_epu8(mn, r);
    }
    *hi = mx;
    *lo = mn;
}
