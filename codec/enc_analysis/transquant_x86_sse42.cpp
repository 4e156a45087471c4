// SSE4.2 forms of the run-level primitives (4, 15, 16 and 64 values).
//
// The block is taken four values at a time, from its last nonempty group of
// four down (the next one found by a bit scan of the nonzero mask): a
// 16-entry table of byte shuffles, indexed by the group's 4-bit nonzero
// mask, gathers the group's levels in descending order, and a second table
// gives their positions; POPCNT counts them. The runs are then differences
// of consecutive positions, sixteen at a time. Levels and positions are
// gathered in local buffers and copied out with stores that cover exactly
// what the plain form writes (the levels, the 2s after fewer than three of
// them, one run per level), so no caller byte beyond those is touched.
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <nmmintrin.h>

namespace ns_avc::tq_forms {
namespace {

struct GroupTables {
    alignas(16) uint8_t levels[16][16];  // byte shuffle: the group's nonzero values, highest first
    uint32_t positions[16];              // their positions in the group (bytes), highest first
};

constexpr GroupTables MakeGroupTables() {
    GroupTables t{};
    for (int m = 0; m < 16; ++m) {
        for (int b = 0; b < 16; ++b) t.levels[m][b] = 0x80;
        int j = 0;
        for (int bit = 3; bit >= 0; --bit) {
            if (!(m & (1 << bit))) continue;
            t.levels[m][2 * j] = static_cast<uint8_t>(2 * bit);
            t.levels[m][2 * j + 1] = static_cast<uint8_t>(2 * bit + 1);
            t.positions[m] |= static_cast<uint32_t>(bit) << (8 * j);
            ++j;
        }
    }
    return t;
}

constexpr GroupTables kGroups = MakeGroupTables();

inline __m128i Load(const void* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Copies n bytes (1 to 128) with stores that stay inside dst[0, n).
inline void CopyExact(uint8_t* dst, const uint8_t* src, int32_t n) {
    if (n >= 16) {
        int32_t i = 0;
        for (; i + 16 <= n; i += 16) Store(dst + i, Load(src + i));
        if (i < n) Store(dst + n - 16, Load(src + n - 16));
        return;
    }
    if (n >= 8) {
        uint64_t a, b;
        __builtin_memcpy(&a, src, 8);
        __builtin_memcpy(&b, src + n - 8, 8);
        __builtin_memcpy(dst, &a, 8);
        __builtin_memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, src, 4);
        __builtin_memcpy(&b, src + n - 4, 4);
        __builtin_memcpy(dst, &a, 4);
        __builtin_memcpy(dst + n - 4, &b, 4);
    } else if (n >= 2) {
        uint16_t a, b;
        __builtin_memcpy(&a, src, 2);
        __builtin_memcpy(&b, src + n - 2, 2);
        __builtin_memcpy(dst, &a, 2);
        __builtin_memcpy(dst + n - 2, &b, 2);
    } else {
        dst[0] = src[0];
    }
}

// Bit k set where value k of sixteen is nonzero.
inline uint32_t NonzeroMask16(const int16_t* p) {
    const __m128i packed = _mm_packs_epi16(Load(p), Load(p + 8));  // saturation keeps zero and nonzero apart
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) & 0xFFFF;
}

// `base[k]` is nonzero where bit k of `mask` is set; the block starts at
// base[first] (1 for the 15-value form, whose base[0] is not part of it).
inline int32_t RunLevelGroups(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* base, uint64_t mask,
                              int32_t first) {
    if (mask == 0) return 0;
    alignas(16) int16_t lv[64 + 8];
    alignas(16) uint8_t pos[64 + 32];
    const int32_t top = 63 - __builtin_clzll(mask);
    *last = top - first;
    const int32_t count = static_cast<int32_t>(_mm_popcnt_u64(mask));
    int32_t n = 0;
    for (uint64_t rest = mask; rest != 0;) {
        const int32_t g = (63 - __builtin_clzll(rest)) >> 2;
        const uint32_t m = static_cast<uint32_t>(rest >> (4 * g)) & 0xF;
        rest &= ~(uint64_t{0xF} << (4 * g));
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + 4 * g));
        Store(lv + n, _mm_shuffle_epi8(v, Load(kGroups.levels[m])));
        const uint32_t p = kGroups.positions[m] + 0x04040404u * static_cast<uint32_t>(g);
        __builtin_memcpy(pos + n, &p, 4);
        n += static_cast<int32_t>(_mm_popcnt_u32(m));
    }
    // The run below the lowest level reaches the block's first value: its
    // "next position" is first - 1.
    pos[count] = static_cast<uint8_t>(first - 1);
    alignas(16) uint8_t rn[64 + 16];
    const __m128i one = _mm_set1_epi8(1);
    for (int32_t j = 0; j < count; j += 16)
        Store(rn + j, _mm_sub_epi8(_mm_sub_epi8(Load(pos + j), Load(pos + j + 1)), one));
    CopyExact(runs, rn, count);
    for (int32_t k = count; k < 3; ++k) lv[k] = 2;
    CopyExact(reinterpret_cast<uint8_t*>(levels), reinterpret_cast<const uint8_t*>(lv), 2 * (count < 3 ? 3 : count));
    return count;
}

}  // namespace

int32_t RunLevel4Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    const uint32_t mask =
        ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(v, v), _mm_setzero_si128()))) & 0xF;
    return RunLevelGroups(levels, runs, last, s, mask, 0);
}
int32_t RunLevel15Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    // Values s[-1] .. s[14]: bit 0 stands for s[-1], which is not part of the block.
    return RunLevelGroups(levels, runs, last, s - 1, NonzeroMask16(s - 1) & 0xFFFE, 1);
}
int32_t RunLevel16Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    return RunLevelGroups(levels, runs, last, s, NonzeroMask16(s), 0);
}
int32_t RunLevel64Sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    const uint64_t mask = uint64_t{NonzeroMask16(s)} | uint64_t{NonzeroMask16(s + 16)} << 16 |
                          uint64_t{NonzeroMask16(s + 32)} << 32 | uint64_t{NonzeroMask16(s + 48)} << 48;
    return RunLevelGroups(levels, runs, last, s, mask, 0);
}

}  // namespace ns_avc::tq_forms
#endif
