// AVX2 form of the GF(2^8) multiply-add: the nibble lookups of the SSSE3 form
// on 32 bytes a step (the 16-entry tables repeated in both lanes); the bytes
// after the last whole step take the SSSE3 form.
#if defined(__x86_64__)

#include <immintrin.h>

#include "as/vantor/asproxy/media/gf_mul_add_forms.h"

namespace rs::kernels::gf_mul_add_forms {

void avx2(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length) {
    alignas(16) uint8_t tables[32];
    nibble_tables(products, tables);
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tables)));
    const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tables + 16)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    uint32_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i low = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
        const __m256i high = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(low, high)));
    }
    ssse3(dst + i, src + i, products, length - i);
}

}  // namespace rs::kernels::gf_mul_add_forms

#endif
