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

namespace {

// ---- Nine-mode 4x4 -------------------------------------------------------
//
// The edge as the 8x8 filtered reference array lays it out (R[14 - y] the
// left sample of row y, R[15] the top-left, R[16 + x] the top row), lane j
// of one register holding R[9 + j]: lanes 1, 2 the last left sample, 3-5
// the others upwards, 6 the top-left, 7-14 the eight samples above and 15
// the last of them again. Every sample of a directional candidate is the
// two-tap average a(c) = (R[c] + R[c+1] + 1) >> 1 or the three-tap filter
// f(c) = (R[c-1] + 2 R[c] + R[c+1] + 2) >> 2 of that edge, so a and f are
// computed for 16 positions at once and each candidate is two byte
// shuffles, their constants worked out at compile time from the modes'
// formulas (the same the plain kernels use).

constexpr uint8_t kNone = 0x80;

struct Source {
    int kind;  // 0 the edge itself, 1 f, 2 a
    int c;
};

// Sample (x, y) of H.264 4x4 mode `mode` (0-8, DC excluded) on R.
constexpr Source Source4(int mode, int x, int y) {
    if (mode == 0) return {0, 16 + x};
    if (mode == 1) return {0, 14 - y};
    if (mode == 3) return {1, 17 + x + y};  // R[24] is the last top sample again
    if (mode == 4) return {1, 15 + x - y};
    if (mode == 5) {
        const int z = 2 * x - y;
        if (z >= 0) return {(z & 1) != 0 ? 1 : 2, 15 + x - (y >> 1)};
        if (z == -1) return {1, 15};
        return {1, 16 + 2 * x - y};
    }
    if (mode == 6) {
        const int z = 2 * y - x;
        if (z >= 0 && (z & 1) == 0) return {2, 14 - y + (x >> 1)};
        if (z >= 0) return {1, 15 - y + (x >> 1)};
        if (z == -1) return {1, 15};
        return {1, 14 + x - 2 * y};
    }
    if (mode == 7) {
        const int i = x + (y >> 1);
        return (y & 1) == 0 ? Source{2, 16 + i} : Source{1, 17 + i};
    }
    // Horizontal up, with R[10] = R[11] (the last left sample repeated).
    const int z = x + 2 * y, i = y + (x >> 1);
    if (z < 5) return {(z & 1) != 0 ? 1 : 2, 13 - i};
    if (z == 5) return {1, 11};
    return {0, 11};
}

struct Shuffles {
    alignas(16) uint8_t index[3][16];  // from the edge, from f, from a
    bool uses[3];
};

constexpr Shuffles MakeShuffles(int mode) {
    Shuffles s{};
    for (int k = 0; k < 16; ++k) {
        const Source src = Source4(mode, k % 4, k / 4);
        for (int kind = 0; kind < 3; ++kind) s.index[kind][k] = kind == src.kind ? static_cast<uint8_t>(src.c - 9) : kNone;
        s.uses[src.kind] = true;
    }
    return s;
}

// The nine candidates in the operation's index order: DC, horizontal,
// vertical, horizontal up, diagonal down left, vertical left, diagonal down
// right, vertical right, horizontal down (prediction modes 2, 1, 0, 8, 3, 7,
// 4, 5, 6).
constexpr Shuffles kNineShuffles[9] = {MakeShuffles(0), MakeShuffles(1), MakeShuffles(0), MakeShuffles(8),
                                       MakeShuffles(3), MakeShuffles(7), MakeShuffles(4), MakeShuffles(5),
                                       MakeShuffles(6)};  // entry 0 unused (DC)

inline __m128i Arrange(const Shuffles& s, __m128i e, __m128i f, __m128i a) {
    const __m128i* in[3] = {&e, &f, &a};
    __m128i r = _mm_setzero_si128();
    for (int kind = 0; kind < 3; ++kind)
        if (s.uses[kind])
            r = _mm_or_si128(r, _mm_shuffle_epi8(*in[kind], _mm_load_si128(reinterpret_cast<const __m128i*>(s.index[kind]))));
    return r;
}

// (a + 2 b + c + 2) >> 2, exactly.
inline __m128i Avg3(__m128i a, __m128i b, __m128i c) {
    const __m128i floorAc = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floorAc, b);
}

// The halved Hadamard sum of a 4x4 difference, both blocks as four 4-byte
// rows: rows 0|1 and 2|3 share a register, their sums and differences
// regrouped give the vertical combinations, then each group of four lanes
// is transformed horizontally.
inline __m128i Hadamard4Lanes(__m128i x) {
    const __m128i swap1 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m128i swap2 = _mm_setr_epi8(4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    x = _mm_add_epi16(_mm_shuffle_epi8(x, swap1), _mm_sign_epi16(x, _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1)));
    return _mm_add_epi16(_mm_shuffle_epi8(x, swap2), _mm_sign_epi16(x, _mm_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1)));
}

inline uint32_t Satd4x4(__m128i s, __m128i p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero));
    const __m128i y = _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero));
    const __m128i sum = _mm_add_epi16(x, y), diff = _mm_sub_epi16(x, y);
    const __m128i u = _mm_unpacklo_epi64(sum, diff), w = _mm_unpackhi_epi64(sum, diff);
    const __m128i a = Hadamard4Lanes(_mm_add_epi16(u, w)), b = Hadamard4Lanes(_mm_sub_epi16(u, w));
    return Total32(_mm_madd_epi16(_mm_add_epi16(_mm_abs_epi16(a), _mm_abs_epi16(b)), _mm_set1_epi16(1))) >> 1;
}

inline uint32_t Sad(__m128i s, __m128i p) {
    const __m128i v = _mm_sad_epu8(s, p);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
}

template <bool Satd>
uint32_t NineModes(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch, uint8_t* out) {
    const auto left = [window](int y) { return uint64_t{window[32 * y - 1]}; };
    const uint64_t l3 = left(3);
    const uint64_t low = (l3 << 8) | (l3 << 16) | (left(2) << 24) | (left(1) << 32) | (left(0) << 40) | (left(-1) << 48);
    const __m128i place = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, 0, 1, 2, 3, 4, 5, 6, 7, 7);
    const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(window - 32));
    const __m128i e = _mm_or_si128(_mm_cvtsi64_si128(static_cast<long long>(low)), _mm_shuffle_epi8(top, place));
    const __m128i next = _mm_srli_si128(e, 1);
    const __m128i f = Avg3(_mm_slli_si128(e, 1), e, next);  // lane j: f(9 + j)
    const __m128i a = _mm_avg_epu8(e, next);                 // lane j: a(9 + j)
    // DC of the four samples above and the four on the left.
    const uint64_t topLeft = uint64_t(uint32_t(_mm_cvtsi128_si32(top))) |
                             (left(0) | left(1) << 8 | left(2) << 16 | left(3) << 24) << 32;
    const uint32_t dc = Sad(_mm_cvtsi64_si128(static_cast<long long>(topLeft)), _mm_setzero_si128());
    uint32_t s0, s1, s2, s3;
    __builtin_memcpy(&s0, src, 4);
    __builtin_memcpy(&s1, src + 16, 4);
    __builtin_memcpy(&s2, src + 32, 4);
    __builtin_memcpy(&s3, src + 48, 4);
    const __m128i s = _mm_setr_epi32(static_cast<int>(s0), static_cast<int>(s1), static_cast<int>(s2), static_cast<int>(s3));
    uint32_t best = 0xFFFFFFFFu, index = 0;
    __m128i winner = _mm_setzero_si128();
    for (int i = 0; i < 9; ++i) {
        const __m128i p = i == 0 ? _mm_set1_epi8(static_cast<char>((dc + 4) >> 3)) : Arrange(kNineShuffles[i], e, f, a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 16 * i), p);
        const uint32_t total = (Satd ? Satd4x4(s, p) : Sad(s, p)) + static_cast<uint32_t>(costs[i]);
        if (total < best) {
            best = total;
            index = static_cast<uint32_t>(i);
            winner = p;
        }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), winner);
    return (index << 16) | (best & 0xFFFF);
}

}  // namespace

// Nine-mode 4x4 searches: every candidate from one edge register (two byte
// shuffles each), measured as it is made, stored to the caller's scratch at
// 16 bytes per index as the plain operation does.
uint32_t Intra4x4NineSatdSsse3(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                               uint8_t* out) {
    return NineModes<true>(window, src, costs, scratch, out);
}

uint32_t Intra4x4NineSadSsse3(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                              uint8_t* out) {
    return NineModes<false>(window, src, costs, scratch, out);
}

namespace {

// ---- Nine-mode 8x8 -------------------------------------------------------
//
// The same scheme on the 8x8 filtered reference array (R[6] = R[7] and
// R[32] = R[31] as the plain operation sets them): each directional mode's
// samples are two-tap averages or three-tap filters at 16 consecutive edge
// positions from a base of its own, and each pair of rows is two byte
// shuffles of those.

constexpr Source Source8(int mode, int x, int y) {
    if (mode == 3) return {1, (x == 7 && y == 7) ? 31 : 17 + x + y};
    if (mode == 8) {
        const int z = x + 2 * y, i = y + (x >> 1);
        if (z <= 13) return {(z & 1) != 0 ? 1 : 2, 13 - i};
        return {0, 7};
    }
    return Source4(mode, x, y);  // diagonal down right, vertical right, horizontal down, vertical left
}

struct Shuffles8 {
    Shuffles rows[4];  // two rows each
};

constexpr Shuffles8 MakeShuffles8(int mode, int base) {
    Shuffles8 s{};
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 16; ++k) {
            const Source src = Source8(mode, k % 8, 2 * r + k / 8);
            for (int kind = 0; kind < 3; ++kind)
                s.rows[r].index[kind][k] = kind == src.kind ? static_cast<uint8_t>(src.c - base) : kNone;
            s.rows[r].uses[src.kind] = true;
        }
    return s;
}

// The directional modes in index order 3-8 (horizontal up, diagonal down
// left, vertical left, diagonal down right, vertical right, horizontal
// down) and the first edge position of each one's 16.
constexpr int kBase8[6] = {6, 16, 16, 8, 9, 7};
constexpr Shuffles8 kNine8[6] = {MakeShuffles8(8, 6), MakeShuffles8(3, 16), MakeShuffles8(7, 16),
                                 MakeShuffles8(4, 8), MakeShuffles8(5, 9),  MakeShuffles8(6, 7)};

// The SA8D of an 8x8 block of the source (pitch 16) against four packed
// row pairs: (sum of |8x8 Hadamard| + 2) >> 2.
inline uint32_t Sa8d(const __m128i src[8], const __m128i pred[4]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i d[8];
    for (int r = 0; r < 4; ++r) {
        d[2 * r] = _mm_sub_epi16(src[2 * r], _mm_unpacklo_epi8(pred[r], zero));
        d[2 * r + 1] = _mm_sub_epi16(src[2 * r + 1], _mm_unpackhi_epi8(pred[r], zero));
    }
    Hadamard8(d);
    __m128i sum = zero;
    for (int k = 0; k < 8; k += 2)
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_add_epi16(_mm_abs_epi16(Hadamard8Lanes(d[k])),
                                                              _mm_abs_epi16(Hadamard8Lanes(d[k + 1]))),
                                                _mm_set1_epi16(1)));
    return (Total32(sum) + 2) >> 2;
}

template <bool Satd>
uint32_t NineModes8(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch, const int32_t* costs) {
    // The reference array with its two repeated samples, room for 16-byte
    // loads around every base.
    alignas(16) uint8_t refs[48] = {};
    __builtin_memcpy(refs, edge, 32);
    refs[6] = refs[7];
    refs[32] = refs[31];
    const auto load = [&refs](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(refs + at)); };
    const __m128i zero = _mm_setzero_si128();
    // Source rows: 16-bit lanes for the SA8D, row pairs for the SAD.
    __m128i rows16[8], pairs[4];
    for (int y = 0; y < 8; ++y)
        rows16[y] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16 * y)), zero);
    for (int r = 0; r < 4; ++r)
        pairs[r] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 32 * r)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 32 * r + 16)));
    const __m128i above = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(refs + 16));
    const uint32_t dcValue = (Sad(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(refs + 7)), above),
                                  zero) + 8) >> 4;
    uint32_t best = 0xFFFFFFFFu, index = 0;
    for (int i = 0; i < 9; ++i) {
        __m128i p[4];
        if (i == 0) {
            p[0] = p[1] = p[2] = p[3] = _mm_set1_epi8(static_cast<char>(dcValue));
        } else if (i == 1) {
            for (int r = 0; r < 4; ++r)
                p[r] = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(refs[14 - 2 * r])),
                                          _mm_set1_epi8(static_cast<char>(refs[13 - 2 * r])));
        } else if (i == 2) {
            p[0] = p[1] = p[2] = p[3] = _mm_unpacklo_epi64(above, above);
        } else {
            const int b = kBase8[i - 3];
            const __m128i e = load(b), prev = load(b - 1), next = load(b + 1);
            const __m128i f = Avg3(prev, e, next), a = _mm_avg_epu8(e, next);
            for (int r = 0; r < 4; ++r) p[r] = Arrange(kNine8[i - 3].rows[r], e, f, a);
        }
        for (int r = 0; r < 4; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 64 * i + 16 * r), p[r]);
        uint32_t measure = 0;
        if (Satd) {
            measure = Sa8d(rows16, p);
        } else {
            for (int r = 0; r < 4; ++r) measure += Sad(pairs[r], p[r]);
        }
        const uint32_t total = measure + static_cast<uint32_t>(costs[i]);
        if (total < best) {
            best = total;
            index = static_cast<uint32_t>(i);
        }
    }
    for (int r = 0; r < 4; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * r),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 64 * index + 16 * r)));
    return (index << 16) | (best & 0xFFFF);
}

}  // namespace

// Nine-mode 8x8 searches: every candidate from the reference array in
// registers (two byte shuffles a row pair for the directional ones),
// measured as it is made (the SA8D by one 8x8 Hadamard of the difference),
// stored to the caller's scratch at 64 bytes per index as the plain
// operation does.
uint32_t Intra8x8NineSa8dSsse3(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                               const int32_t* costs) {
    return NineModes8<true>(out, src, edge, scratch, costs);
}

uint32_t Intra8x8NineSadSsse3(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                              const int32_t* costs) {
    return NineModes8<false>(out, src, edge, scratch, costs);
}

namespace {

// ---- Three-mode 16x16 and chroma SATD -------------------------------------
//
// The SSE2 forms' shared transform (intra_cost_x86_sse2.cpp) with the
// absolute-value instruction and the byte-shuffle butterflies above.

inline void LeftTransform(const uint8_t* l, int32_t out[4]) {
    const int32_t a0 = l[0] + l[1], a1 = l[0] - l[1], a2 = l[2] + l[3], a3 = l[2] - l[3];
    out[0] = 4 * (a0 + a2);
    out[1] = 4 * (a1 + a3);
    out[2] = 4 * (a0 - a2);
    out[3] = 4 * (a1 - a3);
}

// The three SATD sums (not halved) of two 4x4 blocks side by side: r[y] the
// rows as 8 lanes, above4 four times the samples above, dcCoef 16 times
// each block's DC at its lane 0, horizontal[k] four times vertical
// combination k of the left samples at each block's lane 0.
inline void PairSums(const __m128i r[4], __m128i above4, __m128i dcCoef, const __m128i horizontal[4], __m128i* accV,
                     __m128i* accH, __m128i* accD) {
    const __m128i b0 = _mm_add_epi16(r[0], r[1]), b1 = _mm_sub_epi16(r[0], r[1]);
    const __m128i b2 = _mm_add_epi16(r[2], r[3]), b3 = _mm_sub_epi16(r[2], r[3]);
    const __m128i v[4] = {_mm_add_epi16(b0, b2), _mm_add_epi16(b1, b3), _mm_sub_epi16(b0, b2), _mm_sub_epi16(b1, b3)};
    __m128i c[4];
    for (int k = 0; k < 4; ++k) c[k] = Hadamard4Lanes(v[k]);
    const __m128i rest = _mm_add_epi16(_mm_add_epi16(_mm_abs_epi16(c[1]), _mm_abs_epi16(c[2])), _mm_abs_epi16(c[3]));
    const __m128i one = _mm_set1_epi16(1);
    *accV = _mm_add_epi32(*accV, _mm_madd_epi16(_mm_add_epi16(rest, _mm_abs_epi16(Hadamard4Lanes(_mm_sub_epi16(v[0], above4)))), one));
    *accD = _mm_add_epi32(*accD, _mm_madd_epi16(_mm_add_epi16(rest, _mm_abs_epi16(_mm_sub_epi16(c[0], dcCoef))), one));
    __m128i h = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) h = _mm_add_epi16(h, _mm_abs_epi16(_mm_sub_epi16(c[k], horizontal[k])));
    *accH = _mm_add_epi32(*accH, _mm_madd_epi16(h, one));
}

inline __m128i AtLanes0And4(int32_t a, int32_t b) {
    return _mm_setr_epi16(static_cast<int16_t>(a), 0, 0, 0, static_cast<int16_t>(b), 0, 0, 0);
}

}  // namespace

uint32_t Intra16x16SatdSsse3(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window - 32));
    uint8_t left[16];
    uint32_t leftSum = 0;
    for (int y = 0; y < 16; ++y) {
        left[y] = window[32 * y - 1];
        leftSum += left[y];
    }
    const uint32_t dcValue = (Total(_mm_sad_epu8(top, zero)) + leftSum + 16) >> 5;
    const __m128i above4[2] = {_mm_slli_epi16(_mm_unpacklo_epi8(top, zero), 2), _mm_slli_epi16(_mm_unpackhi_epi8(top, zero), 2)};
    const __m128i dcCoef = AtLanes0And4(16 * int32_t(dcValue), 16 * int32_t(dcValue));
    __m128i accV = zero, accH = zero, accD = zero;
    for (int band = 0; band < 4; ++band) {
        int32_t lv[4];
        LeftTransform(left + 4 * band, lv);
        const __m128i horizontal[4] = {AtLanes0And4(lv[0], lv[0]), AtLanes0And4(lv[1], lv[1]), AtLanes0And4(lv[2], lv[2]),
                                       AtLanes0And4(lv[3], lv[3])};
        for (int half = 0; half < 2; ++half) {
            __m128i r[4];
            for (int y = 0; y < 4; ++y) {
                const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (4 * band + y)));
                r[y] = half == 0 ? _mm_unpacklo_epi8(row, zero) : _mm_unpackhi_epi8(row, zero);
            }
            PairSums(r, above4[half], dcCoef, horizontal, &accV, &accH, &accD);
        }
    }
    costs[0] += static_cast<int32_t>(Total32(accV) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accD) >> 1);
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    const __m128i dc = _mm_set1_epi8(static_cast<char>(dcValue));
    for (int y = 0; y < 16; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y),
                         w == 0 ? top : w == 1 ? _mm_set1_epi8(static_cast<char>(left[y])) : dc);
    return static_cast<uint32_t>(w);
}

namespace {

// The chroma SATD search with each plane's source, left column and row above
// at its own address and pitch.
inline uint32_t ChromaSatdSearch(uint8_t* out, const uint8_t* const sources[2], const int64_t srcPitch[2],
                                 const uint8_t* const lefts[2], const int64_t leftPitch[2],
                                 const uint8_t* const aboves[2], int32_t* costs) {
    const __m128i zero = _mm_setzero_si128();
    uint8_t left[2][8];
    uint32_t q[2][2][2];  // [plane][row half][column half]
    __m128i tops[2];
    __m128i accV = zero, accH = zero, accD = zero;
    for (int k = 0; k < 2; ++k) {
        const uint8_t *above = aboves[k], *l = lefts[k];
        uint32_t top0 = 0, top1 = 0, left0 = 0, left1 = 0;
        for (int i = 0; i < 4; ++i) {
            top0 += above[i];
            top1 += above[i + 4];
            left[k][i] = l[leftPitch[k] * i];
            left[k][4 + i] = l[leftPitch[k] * (4 + i)];
            left0 += left[k][i];
            left1 += left[k][4 + i];
        }
        q[k][0][0] = (top0 + left0 + 4) >> 3;
        q[k][0][1] = (top1 + 2) >> 2;
        q[k][1][0] = (left1 + 2) >> 2;
        q[k][1][1] = (top1 + left1 + 4) >> 3;
        tops[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(above));
        const __m128i above4 = _mm_slli_epi16(_mm_unpacklo_epi8(tops[k], zero), 2);
        for (int band = 0; band < 2; ++band) {
            __m128i r[4];
            for (int y = 0; y < 4; ++y)
                r[y] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sources[k] + srcPitch[k] * (4 * band + y))), zero);
            int32_t lv[4];
            LeftTransform(left[k] + 4 * band, lv);
            const __m128i horizontal[4] = {AtLanes0And4(lv[0], lv[0]), AtLanes0And4(lv[1], lv[1]),
                                           AtLanes0And4(lv[2], lv[2]), AtLanes0And4(lv[3], lv[3])};
            PairSums(r, above4, AtLanes0And4(16 * int32_t(q[k][band][0]), 16 * int32_t(q[k][band][1])), horizontal, &accV,
                     &accH, &accD);
        }
    }
    // Every 4x4 block's sum is even: halving the total is the plain measure.
    costs[0] += static_cast<int32_t>(Total32(accD) >> 1);
    costs[1] += static_cast<int32_t>(Total32(accH) >> 1);
    costs[2] += static_cast<int32_t>(Total32(accV) >> 1);
    const int pick = PickVhd(costs[2], costs[1], costs[0]);  // 0 vertical, 1 horizontal, 2 DC
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 8; y += 2) {
            __m128i rows;
            if (pick == 0) {
                rows = _mm_unpacklo_epi64(tops[k], tops[k]);
            } else if (pick == 1) {
                rows = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(left[k][y])),
                                          _mm_set1_epi8(static_cast<char>(left[k][y + 1])));
            } else {
                rows = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(q[k][y / 4][0])),
                                          _mm_set1_epi8(static_cast<char>(q[k][y / 4][1])));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * k + 8 * y), rows);
        }
    return static_cast<uint32_t>(pick == 0 ? 2 : pick == 1 ? 1 : 0);
}

}  // namespace

uint32_t IntraChromaSatdSsse3(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                              const uint8_t* vSrc, int32_t* costs) {
    const uint8_t* const sources[2] = {uSrc, vSrc};
    const uint8_t* const lefts[2] = {uWindow - 1, vWindow - 1};
    const uint8_t* const aboves[2] = {uWindow - 32, vWindow - 32};
    const int64_t srcPitch[2] = {8, 8}, leftPitch[2] = {32, 32};
    return ChromaSatdSearch(out, sources, srcPitch, lefts, leftPitch, aboves, costs);
}

uint32_t IntraChromaSatdStridedSsse3(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                     int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                     int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs) {
    const uint8_t* const sources[2] = {uSrc, vSrc};
    const uint8_t* const lefts[2] = {uLeft, vLeft};
    const uint8_t* const aboves[2] = {uAbove, vAbove};
    const int64_t srcPitch[2] = {uSrcPitch, vSrcPitch}, leftPitch[2] = {uLeftPitch, vLeftPitch};
    return ChromaSatdSearch(out, sources, srcPitch, lefts, leftPitch, aboves, costs);
}

}  // namespace ns_avc::intra_cost_forms
#endif
