// SSSE3 form of the GF(2^8) multiply-add: each source byte split into its
// nibbles, the two partial products looked up in 16-entry tables with PSHUFB
// and added (XOR) into the destination, 16 bytes a step; the bytes after the
// last whole step take the reference.
#if defined(__x86_64__)

#include <tmmintrin.h>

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

}  // namespace rs::kernels::gf_mul_add_forms

#endif
