// CRC-32 by carry-less multiplication (SSE4.1 + PCLMULQDQ): four 128-bit
// lanes fold 64 bytes a step; the lanes then fold into one, which reduces
// to 64 and 32 bits and a Barrett reduction gives the state. Inputs under 64
// bytes, and the bytes after the last whole 16, go through slice8.
//
// A fold over a distance of D bits multiplies the lane's low half by
// x^(D+32) mod P and its high half by x^(D-32) mod P (bit-reflected, as the
// CRC is), so the two products land D bits further on.
#include "common/platform/util/crc32_forms.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kpl::kernels::crc32_forms {

namespace {

alignas(16) const uint64_t fold_512[2] = {0x154442bd4, 0x1c6e41596};  // x^544, x^480
alignas(16) const uint64_t fold_128[2] = {0x1751997d0, 0x0ccaa009e};  // x^160, x^96
const uint64_t fold_64 = 0x163cd6124;                                 // x^64
alignas(16) const uint64_t barrett[2] = {0x1db710641, 0x1f7011641};   // P (reflected), floor(x^64 / P)

__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

__m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

}  // namespace

uint32_t pclmul(uint32_t state, const uint8_t* p, size_t len) {
    if (len < 64) return slice8(state, p, len);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    len -= 64;

    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(fold_512));
    for (; len >= 64; p += 64, len -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }

    k = _mm_load_si128(reinterpret_cast<const __m128i*>(fold_128));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    for (; len >= 16; p += 16, len -= 16) x1 = fold(x1, k, load(p));

    // 128 to 64 bits, appending the 32 zero bits the CRC implies.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    // 64 to 32 bits.
    const __m128i low32 = _mm_setr_epi32(-1, 0, 0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x1, low32),
                                            _mm_cvtsi64_si128(static_cast<long long>(fold_64)), 0x00));
    // Barrett reduction: the remainder of the 64-bit value by P.
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(barrett));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), b, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), b, 0x00);
    x1 = _mm_xor_si128(x1, t);
    state = static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
    return slice8(state, p, len);
}

}  // namespace kpl::kernels::crc32_forms

#endif
