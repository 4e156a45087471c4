// CRC-32 by carry-less multiplication on 512-bit registers (AVX-512 +
// VPCLMULQDQ): four registers of four 128-bit lanes fold 256 bytes a step,
// then fold into one register. That register, read as 64 bytes of message
// with a zero state, has the CRC of everything folded into it; it goes with
// the remaining bytes through the 128-bit form. Inputs under 256 bytes go
// there at once. Fold constants as in crc32_x86_pclmul.cpp.
#include "common/platform/util/crc32_forms.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kpl::kernels::crc32_forms {

namespace {

__m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }

__m512i fold(__m512i x, __m512i k, __m512i next) {
    const __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // lo ^ hi ^ next
}

// The same two constants in every 128-bit lane.
__m512i lanes(uint64_t low, uint64_t high) {
    return _mm512_set_epi64(static_cast<long long>(high), static_cast<long long>(low), static_cast<long long>(high),
                            static_cast<long long>(low), static_cast<long long>(high), static_cast<long long>(low),
                            static_cast<long long>(high), static_cast<long long>(low));
}

}  // namespace

uint32_t vpclmul(uint32_t state, const uint8_t* p, size_t len) {
    if (len < 256) return pclmul(state, p, len);
    __m512i z0 = _mm512_xor_si512(load(p), _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state))));
    __m512i z1 = load(p + 64);
    __m512i z2 = load(p + 128);
    __m512i z3 = load(p + 192);
    p += 256;
    len -= 256;

    const __m512i k2048 = lanes(0x11542778a, 0x1322d1430);  // x^2080, x^2016
    for (; len >= 256; p += 256, len -= 256) {
        z0 = fold(z0, k2048, load(p));
        z1 = fold(z1, k2048, load(p + 64));
        z2 = fold(z2, k2048, load(p + 128));
        z3 = fold(z3, k2048, load(p + 192));
    }

    const __m512i k512 = lanes(0x154442bd4, 0x1c6e41596);  // x^544, x^480
    z0 = fold(z0, k512, z1);
    z0 = fold(z0, k512, z2);
    z0 = fold(z0, k512, z3);
    for (; len >= 64; p += 64, len -= 64) z0 = fold(z0, k512, load(p));

    alignas(64) uint8_t rest[128];
    _mm512_store_si512(rest, z0);
    __builtin_memcpy(rest + 64, p, len);
    return pclmul(0, rest, 64 + len);
}

}  // namespace kpl::kernels::crc32_forms

#endif
