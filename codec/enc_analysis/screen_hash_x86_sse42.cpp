// SSE4.2 forms of the screen analysis's hash routines: the CRC32 instruction
// computes the reflected Castagnoli CRC of eight bytes in memory order, so
// two steps a 16-sample row give the table walk's value.
#if defined(__x86_64__)
#include "codec/enc_analysis/screen_hash_forms.h"

#include <nmmintrin.h>
#include <smmintrin.h>

namespace ns_avc {
namespace {

inline uint64_t Word(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

inline void Enter(rvcScHashEntry* e, uint32_t hash, uint32_t* histogram) {
    e->bucket = hash & 0x7FFF;
    e->rest = hash >> 15;
    ++histogram[e->bucket];
}

}  // namespace

void rvcCScreenAnalyzeCore_kernel0_sse42(const uint8_t* block, int64_t stride, int64_t rowStep, rvcScHashEntry* entry,
                                         uint32_t* histogram, const uint32_t*) {
    for (int64_t r = 0; r < 16; ++r)
        for (int64_t c = 0; c < 16; c += 4) {
            // Blocks c .. c + 3 of the row: block k's two words of sample
            // row y start at c + k and c + k + 8.
            const uint8_t* at = block + r * stride + c;
            uint64_t h[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
            for (int64_t y = 0; y < 16; ++y) {
                const uint8_t* row = at + y * stride;
                for (int64_t half = 0; half < 16; half += 8)
                    for (int64_t k = 0; k < 4; ++k) h[k] = _mm_crc32_u64(h[k], Word(row + half + k));
            }
            for (int64_t k = 0; k < 4; ++k) Enter(entry + r * rowStep + c + k, ~static_cast<uint32_t>(h[k]), histogram);
        }
}

void rvcCScreenAnalyzeCore_kernel1_sse42(const uint8_t* block, int64_t stride, rvcScHashEntry* entry,
                                         uint32_t* histogram, const uint32_t*) {
    uint64_t c = 0xFFFFFFFFu;
    for (int64_t y = 0; y < 16; ++y)
        c = _mm_crc32_u64(_mm_crc32_u64(c, Word(block + y * stride)), Word(block + y * stride + 8));
    Enter(entry, ~static_cast<uint32_t>(c), histogram);
}

void rvcCScreenAnalyzeCore_kernel2_sse42(rvcScBucketItem** writePositions, const rvcScHashEntry* entry, int32_t x,
                                         int32_t y, int64_t rowStep) {
    // An item is {rest, x | y << 16}: two entries {bucket, rest} give two
    // items by pairing their rests with two packed positions.
    for (int32_t r = 0; r < 16; ++r) {
        const rvcScHashEntry* e = entry + int64_t{r} * rowStep;
        const uint32_t yy = static_cast<uint32_t>(static_cast<uint16_t>(y + r)) << 16;
        for (int32_t c = 0; c < 16; c += 2) {
            const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + c));
            const __m128i rests = _mm_shuffle_epi32(two, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128i pos = _mm_set_epi32(0, 0, static_cast<int>(yy | static_cast<uint16_t>(x + c + 1)),
                                              static_cast<int>(yy | static_cast<uint16_t>(x + c)));
            const __m128i items = _mm_unpacklo_epi32(rests, pos);
            const auto b0 = static_cast<uint32_t>(_mm_cvtsi128_si32(two));
            const auto b1 = static_cast<uint32_t>(_mm_extract_epi32(two, 2));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(writePositions[b0]++), items);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(writePositions[b1]++), _mm_unpackhi_epi64(items, items));
        }
    }
}

namespace hash_forms {

uint32_t Crc32cSse42(const uint8_t* data, size_t length) {
    uint64_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) c = _mm_crc32_u64(c, Word(data + i));
    auto c32 = static_cast<uint32_t>(c);
    for (; i < length; ++i) c32 = _mm_crc32_u8(c32, data[i]);
    return ~c32;
}

}  // namespace hash_forms
}  // namespace ns_avc
#endif
