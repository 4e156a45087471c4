// The nine-mode searches of the SSSE3 and SSE4.1 forms (included by
// intra_cost_x86_ssse3.cpp and intra_cost_x86_sse41.cpp inside their
// anonymous namespaces, after each defines how the winner is picked from
// the nine totals: PickNine4x4 and PickNine8x8, the lowest total with the
// lowest index on ties) and the Hadamard helpers the SSSE3 forms share.
// SSSE3 intrinsics only.
#pragma once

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
        for (int kind = 0; kind < 3; ++kind)
            s.index[kind][k] = kind == src.kind ? static_cast<uint8_t>(src.c - 9) : kNone;
        s.uses[src.kind] = true;
    }
    return s;
}

// The nine candidates in the operation's index order: DC, horizontal,
// vertical, horizontal up, diagonal down left, vertical left, diagonal down
// right, vertical right, horizontal down (prediction modes 2, 1, 0, 8, 3, 7,
// 4, 5, 6).
constexpr Shuffles kNineShuffles[9] = {MakeShuffles(0), MakeShuffles(1), MakeShuffles(0),
                                       MakeShuffles(8), MakeShuffles(3), MakeShuffles(7),
                                       MakeShuffles(4), MakeShuffles(5), MakeShuffles(6)};  // entry 0 unused (DC)

inline __m128i Arrange(const Shuffles& s, __m128i e, __m128i f, __m128i a) {
    const __m128i* in[3] = {&e, &f, &a};
    __m128i r = _mm_setzero_si128();
    for (int kind = 0; kind < 3; ++kind)
        if (s.uses[kind])
            r = _mm_or_si128(
                r, _mm_shuffle_epi8(*in[kind], _mm_load_si128(reinterpret_cast<const __m128i*>(s.index[kind]))));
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
    const uint64_t low =
        (l3 << 8) | (l3 << 16) | (left(2) << 24) | (left(1) << 32) | (left(0) << 40) | (left(-1) << 48);
    const __m128i place = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, 0, 1, 2, 3, 4, 5, 6, 7, 7);
    const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(window - 32));
    const __m128i e = _mm_or_si128(_mm_cvtsi64_si128(static_cast<long long>(low)), _mm_shuffle_epi8(top, place));
    const __m128i next = _mm_srli_si128(e, 1);
    const __m128i f = Avg3(_mm_slli_si128(e, 1), e, next);  // lane j: f(9 + j)
    const __m128i a = _mm_avg_epu8(e, next);                // lane j: a(9 + j)
    // DC of the four samples above and the four on the left.
    const uint64_t topLeft =
        uint64_t(uint32_t(_mm_cvtsi128_si32(top))) | (left(0) | left(1) << 8 | left(2) << 16 | left(3) << 24) << 32;
    const uint32_t dc = Sad(_mm_cvtsi64_si128(static_cast<long long>(topLeft)), _mm_setzero_si128());
    uint32_t s0, s1, s2, s3;
    __builtin_memcpy(&s0, src, 4);
    __builtin_memcpy(&s1, src + 16, 4);
    __builtin_memcpy(&s2, src + 32, 4);
    __builtin_memcpy(&s3, src + 48, 4);
    const __m128i s =
        _mm_setr_epi32(static_cast<int>(s0), static_cast<int>(s1), static_cast<int>(s2), static_cast<int>(s3));
    uint32_t totals[9];
    for (int i = 0; i < 9; ++i) {
        const __m128i p = i == 0 ? _mm_set1_epi8(static_cast<char>((dc + 4) >> 3)) : Arrange(kNineShuffles[i], e, f, a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 16 * i), p);
        totals[i] = (Satd ? Satd4x4(s, p) : Sad(s, p)) + static_cast<uint32_t>(costs[i]);
    }
    const uint32_t index = PickNine4x4(totals);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 16 * index)));
    return (index << 16) | (totals[index] & 0xFFFF);
}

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
    const uint32_t dcValue =
        (Sad(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(refs + 7)), above), zero) + 8) >> 4;
    uint32_t totals[9];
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
        totals[i] = measure + static_cast<uint32_t>(costs[i]);
    }
    const uint32_t index = PickNine8x8(totals);
    for (int r = 0; r < 4; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * r),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 64 * index + 16 * r)));
    return (index << 16) | (totals[index] & 0xFFFF);
}
