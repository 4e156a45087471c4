// SSSE3 single-pass forms of intra-cost operations (intra_cost_forms.h):
// the three-mode 16x16 SAD (the 16 left samples gathered into one register
// once, each row's horizontal candidate broadcast from it by a byte shuffle
// with a running index, one PSADBW per row and mode) and the three-mode 8x8
// SA8D (one 8x8 Hadamard of the source, byte-shuffle butterflies).
#if defined(__x86_64__)
#include "codec/enc_analysis/intra_cost_forms.h"

#include <tmmintrin.h>

namespace ns_avc::intra_cost_forms {
namespace {

inline uint32_t Total(__m128i sad) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

inline int PickVhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

}  // namespace

uint32_t Intra16x16SadSsse3(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    // The left column, sample y in lane y (pairs joined into words).
    const auto pair = [window](int y) { return static_cast<short>(window[32 * y - 1] | window[32 * y + 31] << 8); };
    const __m128i left = _mm_setr_epi16(pair(0), pair(2), pair(4), pair(6), pair(8), pair(10), pair(12), pair(14));
    const uint32_t sum = Total(_mm_sad_epu8(top, zero)) + Total(_mm_sad_epu8(left, zero));
    const __m128i dc = _mm_set1_epi8(static_cast<char>((sum + 16) >> 5));
    const __m128i one = _mm_set1_epi8(1);
    __m128i v = zero, h = zero, d = zero, index = zero;
    for (int y = 0; y < 16; ++y) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * y));
        v = _mm_add_epi64(v, _mm_sad_epu8(s, top));
        h = _mm_add_epi64(h, _mm_sad_epu8(s, _mm_shuffle_epi8(left, index)));
        d = _mm_add_epi64(d, _mm_sad_epu8(s, dc));
        index = _mm_add_epi8(index, one);
    }
    costs[0] += static_cast<int32_t>(Total(v));
    costs[1] += static_cast<int32_t>(Total(h));
    costs[2] += static_cast<int32_t>(Total(d));
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    index = zero;
    for (int y = 0; y < 16; ++y) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y),
                         w == 0 ? top : w == 1 ? _mm_shuffle_epi8(left, index) : dc);
        index = _mm_add_epi8(index, one);
    }
    return static_cast<uint32_t>(w);
}

namespace {

// The 8-point Hadamard of the eight 16-bit lanes, lane 0 taking their sum:
// neighbours, pairs, then halves, each stage a shuffle and a sign pattern.
inline __m128i Hadamard8Lanes(__m128i x) {
    const __m128i swap1 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m128i swap2 = _mm_setr_epi8(4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    x = _mm_add_epi16(_mm_shuffle_epi8(x, swap1), _mm_sign_epi16(x, _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1)));
    x = _mm_add_epi16(_mm_shuffle_epi8(x, swap2), _mm_sign_epi16(x, _mm_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1)));
    return _mm_add_epi16(_mm_shuffle_epi32(x, 0x4E), _mm_sign_epi16(x, _mm_setr_epi16(1, 1, 1, 1, -1, -1, -1, -1)));
}

// |x| summed into 32-bit lanes (the lanes hold at most 32767 in magnitude).
inline __m128i AbsSum32(__m128i x) { return _mm_madd_epi16(_mm_abs_epi16(x), _mm_set1_epi16(1)); }

inline uint32_t Total32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// The 8-point Hadamard of eight values in the order the lanes' transform
// and the plain SA8D use (index 0 the sum): of eight rows of 16-bit lanes,
// and of eight integers.
inline void Hadamard8(__m128i* v) {
    for (int len = 1; len < 8; len <<= 1)
        for (int i = 0; i < 8; i += 2 * len)
            for (int j = i; j < i + len; ++j) {
                const __m128i p = v[j], q = v[j + len];
                v[j] = _mm_add_epi16(p, q);
                v[j + len] = _mm_sub_epi16(p, q);
            }
}

inline void Hadamard8(int32_t* v) {
    for (int len = 1; len < 8; len <<= 1)
        for (int i = 0; i < 8; i += 2 * len)
            for (int j = i; j < i + len; ++j) {
                const int32_t p = v[j], q = v[j + len];
                v[j] = p + q;
                v[j + len] = p - q;
            }
}

}  // namespace

// The three-mode 8x8 SA8D search in one pass: the source's 8x8 Hadamard
// (vertical butterflies across the eight rows, then each row's lanes) taken
// once; the vertical candidate changes only the first coefficient row (the
// rows' sum less eight times the samples above, transformed), the
// horizontal one each row's horizontal DC (less eight times the vertical
// transform of the left samples), DC the DC coefficient (less 64 DC).
uint32_t Intra8x8ThreeSa8dSsse3(uint8_t* out, const uint8_t* edge, const uint8_t* src, const int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(edge + 16));
    const __m128i sums = _mm_sad_epu8(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(edge + 7)), above), zero);
    const uint32_t dcValue = (static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
                              static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8))) + 8) >> 4;
    __m128i v[8];
    for (int y = 0; y < 8; ++y)
        v[y] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16 * y)), zero);
    Hadamard8(v);  // vertical: v[k] lane x = vertical combination k of column x
    int32_t left[8];
    for (int y = 0; y < 8; ++y) left[y] = 8 * edge[14 - y];
    Hadamard8(left);
    const __m128i top8 = _mm_slli_epi16(_mm_unpacklo_epi8(above, zero), 3);
    const int16_t dc64 = static_cast<int16_t>(64 * dcValue);
    __m128i rest = zero, horizontal = zero, first = zero;
    for (int k = 0; k < 8; ++k) {
        const __m128i c = Hadamard8Lanes(v[k]);
        if (k > 0) rest = _mm_add_epi32(rest, AbsSum32(c));
        else first = c;
        horizontal = _mm_add_epi32(horizontal,
                                   AbsSum32(_mm_sub_epi16(c, _mm_setr_epi16(static_cast<int16_t>(left[k]), 0, 0, 0, 0, 0, 0, 0))));
    }
    const __m128i vertical = _mm_add_epi32(rest, AbsSum32(Hadamard8Lanes(_mm_sub_epi16(v[0], top8))));
    const __m128i dcSum = _mm_add_epi32(rest, AbsSum32(_mm_sub_epi16(first, _mm_setr_epi16(dc64, 0, 0, 0, 0, 0, 0, 0))));
    const uint32_t total[3] = {((Total32(dcSum) + 2) >> 2) + static_cast<uint32_t>(costs[0]),
                               ((Total32(horizontal) + 2) >> 2) + static_cast<uint32_t>(costs[1]),
                               ((Total32(vertical) + 2) >> 2) + static_cast<uint32_t>(costs[2])};
    int w;
    if (total[1] < total[0]) w = total[2] < total[1] ? 2 : 1;
    else w = total[2] < total[0] ? 2 : 0;
    const __m128i dc = _mm_set1_epi8(static_cast<char>(dcValue)), twice = _mm_unpacklo_epi64(above, above);
    for (int y = 0; y < 8; y += 2) {
        const __m128i rows = w == 0   ? dc
                             : w == 1 ? _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(edge[14 - y])),
                                                           _mm_set1_epi8(static_cast<char>(edge[13 - y])))
                                      : twice;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), rows);
    }
    static constexpr uint32_t kModes[3] = {2, 1, 0};  // DC, horizontal, vertical
    return (kModes[w] << 16) + total[w];
}

}  // namespace ns_avc::intra_cost_forms
#endif
