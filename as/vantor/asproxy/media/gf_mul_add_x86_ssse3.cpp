// SSSE3 forms of the GF(2^8) multiply-add and dot product: each source byte
// split into its nibbles, the two partial products looked up in 16-entry
// tables with PSHUFB and added (XOR), 16 bytes a step; the multiply-add's
// bytes after the last whole step take the reference.
#if defined(__x86_64__)

#include <tmmintrin.h>

#include <cstring>

#include "as/vantor/asproxy/media/gf_mul_add_forms.h"

namespace rs::kernels::gf_mul_add_forms {

void ssse3(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length) {
    alignas(16) uint8_t tables[32];
    nibble_tables(products, tables);
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(tables));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(tables + 16));
    const __m128i mask = _mm_set1_epi8(0x0F);
    uint32_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i low = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
        const __m128i high = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, _mm_xor_si128(low, high)));
    }
    ref(dst + i, src + i, products, length - i);
}

// The dot product, 16 output bytes a step: the sum of every source's nibble
// products kept in a register; a source ending inside the step is read
// through a zero-padded copy of its last bytes, a source already ended is
// left out; the last partial step is written through a copy.
void dot_ssse3(uint8_t* dst, const uint8_t* const* srcs, const uint32_t* lengths, const uint8_t* const* products,
               uint32_t count, uint32_t length) {
    alignas(32) uint8_t tables[256][32];
    for (uint32_t j = 0; j < count; ++j) nibble_tables(products[j], tables[j]);
    const __m128i mask = _mm_set1_epi8(0x0F);
    alignas(32) uint8_t tail[16];
    for (uint32_t i = 0; i < length; i += 16) {
        __m128i acc = _mm_setzero_si128();
        for (uint32_t j = 0; j < count; ++j) {
            if (lengths[j] <= i) continue;
            __m128i s;
            if (lengths[j] - i >= 16) {
                s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(srcs[j] + i));
            } else {
                std::memset(tail, 0, sizeof tail);
                std::memcpy(tail, srcs[j] + i, lengths[j] - i);
                s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail));
            }
            const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(tables[j]));
            const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(tables[j] + 16));
            acc = _mm_xor_si128(acc, _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(s, mask)),
                                                   _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask))));
        }
        if (length - i >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), acc);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tail), acc);
            std::memcpy(dst + i, tail, length - i);
        }
    }
}

}  // namespace rs::kernels::gf_mul_add_forms

#endif
