// SSE4.2 forms of the CRC-32C hashes: the CRC32 instruction computes the
// reflected Castagnoli CRC of eight bytes in memory order, so two steps a
// 16-sample row give the table walk's value.
#if defined(__x86_64__)
#include "codec/enc_analysis/screen_hash_forms.h"

#include <nmmintrin.h>

namespace ns_avc::hash_forms {

uint32_t Crc32cSse42(const uint8_t* data, size_t length) {
    uint64_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        __builtin_memcpy(&v, data + i, 8);
        c = _mm_crc32_u64(c, v);
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    for (; i < length; ++i) c32 = _mm_crc32_u8(c32, data[i]);
    return ~c32;
}

uint32_t BlockHash16Sse42(const uint8_t* block, int64_t stride) {
    uint64_t c = 0xFFFFFFFFu;
    for (int y = 0; y < 16; ++y) {
        uint64_t a, b;
        __builtin_memcpy(&a, block + y * stride, 8);
        __builtin_memcpy(&b, block + y * stride + 8, 8);
        c = _mm_crc32_u64(_mm_crc32_u64(c, a), b);
    }
    return ~static_cast<uint32_t>(c);
}

void BlockHash16x4Sse42(const uint8_t* block, int64_t stride, uint32_t out[4]) {
    // Block k covers bytes k .. k + 15 of each row: its two words start at k and k + 8.
    uint64_t c[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    for (int y = 0; y < 16; ++y) {
        const uint8_t* row = block + y * stride;
        for (int half = 0; half < 16; half += 8)
            for (int k = 0; k < 4; ++k) {
                uint64_t v;
                __builtin_memcpy(&v, row + half + k, 8);
                c[k] = _mm_crc32_u64(c[k], v);
            }
    }
    for (int k = 0; k < 4; ++k) out[k] = ~static_cast<uint32_t>(c[k]);
}

}  // namespace ns_avc::hash_forms
#endif
