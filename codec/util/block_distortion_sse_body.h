// The 128-bit block-comparison kernels, written once for the SSE2, SSSE3 and
// SSE4.1 files (block_distortion_x86_sse2.cpp, _ssse3.cpp, _sse41.cpp), which
// include this inside their own anonymous namespace after the intrinsics
// header of their set: each file compiles its own copy with its own flags, so
// no instruction of a later set leaks into an earlier file. The set decides
// two helpers: the absolute value (SSSE3 has one) and the lane blend and
// all-zero test (SSE4.1 has them).
//
// Sums stay exact: a 4x4 Hadamard of 8-bit differences is at most 16 x 255 in
// magnitude and an 8x8 one 64 x 255, both inside 16-bit lanes; they are
// summed in 32-bit lanes.

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load4(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline __m128i widen(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }

inline __m128i abs16(__m128i v) {
#if defined(__SSSE3__)
    return _mm_abs_epi16(v);
#else
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
#endif
}

// Lanes of `m` where the 16-bit lane mask `imm` has a bit, else lanes of `p`.
template <int imm>
inline __m128i blend16(__m128i p, __m128i m) {
#if defined(__SSE4_1__)
    return _mm_blend_epi16(p, m, imm);
#else
    const __m128i mask = _mm_set_epi16(imm & 0x80 ? -1 : 0, imm & 0x40 ? -1 : 0, imm & 0x20 ? -1 : 0,
                                       imm & 0x10 ? -1 : 0, imm & 0x08 ? -1 : 0, imm & 0x04 ? -1 : 0,
                                       imm & 0x02 ? -1 : 0, imm & 0x01 ? -1 : 0);
    return _mm_or_si128(_mm_and_si128(mask, m), _mm_andnot_si128(mask, p));
#endif
}

inline bool all_zero(__m128i v) {
#if defined(__SSE4_1__)
    return _mm_testz_si128(v, v) != 0;
#else
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
#endif
}

// One butterfly stage inside each register: lane i and its partner at
// distance 1, 2 or 4 become (low + high) at the lower lane and (low - high)
// at the upper one, as the plain transform orders them.
inline __m128i butterfly1(__m128i v) {
    const __m128i y = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    return blend16<0xAA>(_mm_add_epi16(v, y), _mm_sub_epi16(y, v));
}
inline __m128i butterfly2(__m128i v) {
    const __m128i y = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x4E), 0x4E);
    return blend16<0xCC>(_mm_add_epi16(v, y), _mm_sub_epi16(y, v));
}
inline __m128i butterfly4(__m128i v) {
    const __m128i y = _mm_shuffle_epi32(v, 0x4E);
    return blend16<0xF0>(_mm_add_epi16(v, y), _mm_sub_epi16(y, v));
}

// The sum of the absolute 16-bit lanes, in 32-bit lanes.
inline __m128i abs_sums(__m128i v) { return _mm_madd_epi16(abs16(v), _mm_set1_epi16(1)); }
inline uint32_t total32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Sum of |H D H| over the 4x4 blocks of four rows of differences (each
// register one row, two blocks side by side, or one with zero lanes).
inline uint32_t hadamard4_rows(__m128i d0, __m128i d1, __m128i d2, __m128i d3) {
    const __m128i s0 = _mm_add_epi16(d0, d1), s1 = _mm_sub_epi16(d0, d1);
    const __m128i s2 = _mm_add_epi16(d2, d3), s3 = _mm_sub_epi16(d2, d3);
    const __m128i t0 = butterfly2(butterfly1(_mm_add_epi16(s0, s2)));
    const __m128i t1 = butterfly2(butterfly1(_mm_add_epi16(s1, s3)));
    const __m128i t2 = butterfly2(butterfly1(_mm_sub_epi16(s0, s2)));
    const __m128i t3 = butterfly2(butterfly1(_mm_sub_epi16(s1, s3)));
    return total32(_mm_add_epi32(_mm_add_epi32(abs_sums(t0), abs_sums(t1)), _mm_add_epi32(abs_sums(t2), abs_sums(t3))));
}

inline __m128i diff8(const uint8_t* a, const uint8_t* b) { return _mm_sub_epi16(widen(load8(a)), widen(load8(b))); }
inline __m128i diff4(const uint8_t* a, const uint8_t* b) { return _mm_sub_epi16(widen(load4(a)), widen(load4(b))); }

inline uint32_t satd4x4_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return hadamard4_rows(diff4(a, b), diff4(a + sa, b + sb), diff4(a + 2 * sa, b + 2 * sb),
                          diff4(a + 3 * sa, b + 3 * sb)) >> 1;
}
inline uint32_t satd8x4_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return hadamard4_rows(diff8(a, b), diff8(a + sa, b + sb), diff8(a + 2 * sa, b + 2 * sb),
                          diff8(a + 3 * sa, b + 3 * sb)) >> 1;
}
template <int W, int H>
uint32_t satd_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8) s += satd8x4_v(a + y * sa + x, sa, b + y * sb + x, sb);
    return s;
}

inline uint32_t sa8d8x8_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m128i d[8];
    for (int y = 0; y < 8; ++y) d[y] = diff8(a + y * sa, b + y * sb);
    for (int len = 1; len < 8; len <<= 1)
        for (int i = 0; i < 8; i += 2 * len)
            for (int j = i; j < i + len; ++j) {
                const __m128i p = d[j], q = d[j + len];
                d[j] = _mm_add_epi16(p, q);
                d[j + len] = _mm_sub_epi16(p, q);
            }
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) sum = _mm_add_epi32(sum, abs_sums(butterfly4(butterfly2(butterfly1(d[y])))));
    return (total32(sum) + 2) >> 2;
}
template <int W, int H>
uint32_t sa8d_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8) s += sa8d8x8_v(a + y * sa + x, sa, b + y * sb + x, sb);
    return s;
}

// SAD: psadbw answers one sum per 8 bytes.
inline uint32_t halves(__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) + static_cast<uint32_t>(_mm_extract_epi16(v, 4));
}
template <int W, int H>
uint32_t sad_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m128i acc = _mm_setzero_si128();
    if constexpr (W == 4) {
        for (int y = 0; y < H; y += 2)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_unpacklo_epi32(load4(a + y * sa), load4(a + (y + 1) * sa)),
                                                  _mm_unpacklo_epi32(load4(b + y * sb), load4(b + (y + 1) * sb))));
    } else if constexpr (W == 8) {
        for (int y = 0; y < H; y += 2)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_unpacklo_epi64(load8(a + y * sa), load8(a + (y + 1) * sa)),
                                                  _mm_unpacklo_epi64(load8(b + y * sb), load8(b + (y + 1) * sb))));
    } else {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; x += 16)
                acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(a + y * sa + x), load16(b + y * sb + x)));
    }
    return halves(acc);
}

template <int W, int H>
void cross4_v(const uint8_t* blk, int64_t sb, const uint8_t* ref, int64_t sr, uint32_t out[4]) {
    out[0] = sad_v<W, H>(blk, sb, ref - sr, sr);
    out[1] = sad_v<W, H>(blk, sb, ref + sr, sr);
    out[2] = sad_v<W, H>(blk, sb, ref - 1, sr);
    out[3] = sad_v<W, H>(blk, sb, ref + 1, sr);
}

// The four 8x8 SADs of a 16x16 block: each row's psadbw holds the left and
// the right quarter's row sums.
inline void quad16x16_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint32_t out[4]) {
    __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) top = _mm_add_epi64(top, _mm_sad_epu8(load16(a + y * sa), load16(b + y * sb)));
    for (int y = 8; y < 16; ++y)
        bottom = _mm_add_epi64(bottom, _mm_sad_epu8(load16(a + y * sa), load16(b + y * sb)));
    out[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(top));
    out[1] = static_cast<uint32_t>(_mm_extract_epi16(top, 4));
    out[2] = static_cast<uint32_t>(_mm_cvtsi128_si32(bottom));
    out[3] = static_cast<uint32_t>(_mm_extract_epi16(bottom, 4));
}

// |a - b| per byte.
inline __m128i absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// Rows of an NxN block (N 8 or 16) two 8-byte rows or one 16-byte row at a time.
template <int N, class Row>
inline void rows(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, Row row) {
    if constexpr (N == 8) {
        for (int y = 0; y < 8; y += 2)
            row(_mm_unpacklo_epi64(load8(a + y * sa), load8(a + (y + 1) * sa)),
                _mm_unpacklo_epi64(load8(b + y * sb), load8(b + (y + 1) * sb)));
    } else {
        for (int y = 0; y < 16; ++y) row(load16(a + y * sa), load16(b + y * sb));
    }
}

template <int N>
uint32_t maxdiff_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m128i m = _mm_setzero_si128();
    rows<N>(a, sa, b, sb, [&m](__m128i x, __m128i y) { m = _mm_max_epu8(m, absdiff(x, y)); });
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(m) & 0xFF);
}
template <int N>
uint32_t equal_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    __m128i any = _mm_setzero_si128();
    rows<N>(a, sa, b, sb, [&any](__m128i x, __m128i y) { any = _mm_or_si128(any, _mm_xor_si128(x, y)); });
    return all_zero(any) ? 1 : 0;
}
template <int N, int T>
uint32_t near_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return maxdiff_v<N>(a, sa, b, sb) < T + 1 ? 1 : 0;
}
template <int N>
uint32_t differ_halves_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (equal_v<N>(a, sa, b, sb) ? 0u : 1u) | (equal_v<N>(a + N, sa, b + N, sb) ? 0u : 2u);
}
template <int N, int T>
uint32_t far_halves_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_v<N>(a, sa, b, sb) > T ? 1u : 0u) | (maxdiff_v<N>(a + N, sa, b + N, sb) > T ? 2u : 0u);
}
template <int N>
uint32_t maxdiff_halves_v(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_v<N>(a, sa, b, sb) << 16) + maxdiff_v<N>(a + N, sa, b + N, sb);
}
