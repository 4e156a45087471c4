// SSE4.2 forms of the run-level primitives (4, 15, 16 and 64 values).
//
// The block is taken four values at a time, from its last nonempty group of
// four down (the next one found by a bit scan of the nonzero mask): a
// 16-entry table of byte shuffles, indexed by the group's 4-bit nonzero
// mask, gathers the group's levels in descending order, and a second table
// gives the runs between them inside the group; POPCNT counts the levels
// (all of them first, so that each store can be kept inside what the plain
// form writes: the levels, the 2s after fewer than three of them, one run
// per level; no caller byte beyond those is touched).
#if defined(__x86_64__)
#include "codec/enc_analysis/transquant_forms.h"

#include <nmmintrin.h>

namespace ns_avc::tq_forms {
namespace {

struct GroupTables {
    alignas(16) uint8_t levels[16][16];  // byte shuffle: the group's nonzero values, highest first
    uint32_t runs[16];                   // the zeros between them inside the group (bytes), highest first
};

constexpr GroupTables MakeGroupTables() {
    GroupTables t{};
    for (int m = 0; m < 16; ++m) {
        for (int b = 0; b < 16; ++b) t.levels[m][b] = 0x80;
        int j = 0, prev = -1;
        for (int bit = 3; bit >= 0; --bit) {
            if (!(m & (1 << bit))) continue;
            t.levels[m][2 * j] = static_cast<uint8_t>(2 * bit);
            t.levels[m][2 * j + 1] = static_cast<uint8_t>(2 * bit + 1);
            if (prev >= 0) t.runs[m] |= static_cast<uint32_t>(prev - bit - 1) << (8 * (j - 1));
            prev = bit;
            ++j;
        }
    }
    return t;
}

constexpr GroupTables kGroups = MakeGroupTables();

inline __m128i Load(const void* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit k set where value k of sixteen is nonzero.
inline uint32_t NonzeroMask16(const int16_t* p) {
    const __m128i packed = _mm_packs_epi16(Load(p), Load(p + 8));  // saturation keeps zero and nonzero apart
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, _mm_setzero_si128()))) & 0xFFFF;
}

// `base[k]` is nonzero where bit k of `mask` is set; the block starts at
// base[first] (1 for the 15-value form, whose base[0] is not part of it).
// Each group's levels go out as one 8-byte store and its inner runs as one
// 4-byte store while those stay inside what the plain form writes (the
// levels up to max(count, 3), the runs up to count; the lanes past a
// group's own values are written again by the groups that follow), else
// one value at a time. The run after a group's lowest level is known at
// the next nonempty group, the last one at the end.
inline int32_t RunLevelGroups(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* base, uint64_t mask,
                              int32_t first) {
    if (mask == 0) return 0;
    const int32_t top = 63 - __builtin_clzll(mask);
    *last = top - first;
    const int32_t count = static_cast<int32_t>(_mm_popcnt_u64(mask));
    const int32_t levelLimit = count < 3 ? 3 : count;
    int32_t n = 0, prevLow = -1;
    for (uint64_t rest = mask; rest != 0;) {
        const int32_t g = (63 - __builtin_clzll(rest)) >> 2;
        const uint32_t m = static_cast<uint32_t>(rest >> (4 * g)) & 0xF;
        rest &= ~(uint64_t{0xF} << (4 * g));
        const int32_t k = static_cast<int32_t>(_mm_popcnt_u32(m));
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + 4 * g));
        const __m128i lev = _mm_shuffle_epi8(v, Load(kGroups.levels[m]));
        if (n + 4 <= levelLimit) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + n), lev);
        } else {
            alignas(16) int16_t tmp[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(tmp), lev);
            for (int32_t j = 0; j < k; ++j) levels[n + j] = tmp[j];
        }
        const int32_t high = 4 * g + 31 - __builtin_clz(m), low = 4 * g + __builtin_ctz(m);
        if (n > 0) runs[n - 1] = static_cast<uint8_t>(prevLow - high - 1);
        if (k > 1) {
            const uint32_t inner = kGroups.runs[m];
            if (n + 4 <= count) {
                __builtin_memcpy(runs + n, &inner, 4);
            } else {
                for (int32_t j = 0; j < k - 1; ++j) runs[n + j] = static_cast<uint8_t>(inner >> (8 * j));
            }
        }
        prevLow = low;
        n += k;
    }
    runs[count - 1] = static_cast<uint8_t>(prevLow - first);
    for (int32_t j = count; j < 3; ++j) levels[j] = 2;
    return count;
}

}  // namespace

int32_t rvcCEncTransQuant_kernel18_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    const uint32_t mask =
        ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(v, v), _mm_setzero_si128()))) & 0xF;
    return RunLevelGroups(levels, runs, last, s, mask, 0);
}
int32_t rvcCEncTransQuant_kernel19_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    // Values s[-1] .. s[14]: bit 0 stands for s[-1], which is not part of the block.
    return RunLevelGroups(levels, runs, last, s - 1, NonzeroMask16(s - 1) & 0xFFFE, 1);
}
int32_t rvcCEncTransQuant_kernel20_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    return RunLevelGroups(levels, runs, last, s, NonzeroMask16(s), 0);
}
int32_t rvcCEncTransQuant_kernel21_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* s) {
    const uint64_t mask = uint64_t{NonzeroMask16(s)} | uint64_t{NonzeroMask16(s + 16)} << 16 |
                          uint64_t{NonzeroMask16(s + 32)} << 32 | uint64_t{NonzeroMask16(s + 48)} << 48;
    return RunLevelGroups(levels, runs, last, s, mask, 0);
}

}  // namespace ns_avc::tq_forms
#endif
