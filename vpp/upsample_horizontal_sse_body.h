// The horizontal row kernels of the cubic resampler in 128-bit lanes, for
// the SSE2 file (upsample_x86_sse2.cpp), which includes this inside its
// anonymous namespace after the intrinsics header and its helpers:
//   widen_lo(v)           the low 8 bytes of v in 16-bit lanes;
//   load_bytes<N>(p)      exactly N bytes (4, 12 or 16) into the low bytes;
//   group_sums<C>(b, wlo, whi)  the 4 x C bytes of a group of 4 taps
//                         multiply-added with the group's taps: 32-bit lane c
//                         holds channel c's sum over the group (C of 3 or 4),
//                         or lanes 0 and 1 the two halves of the one
//                         channel's sum (C of 1);
//   pair_sums(a, b)       lanes (a0 + a1, a2 + a3, b0 + b1, b2 + b3);
//   low_halves(v)         the low 16 bits of each 32-bit lane in the low four
//                         16-bit lanes.
// Each file compiles its own copy with its own flags, so no instruction of
// a later set leaks into the SSE2 file.
//
// One row a step (four for one channel: each group's 4 bytes of the four
// rows in one register, multiply-added with the group's taps twice over).
// Products of 16-bit taps and samples are summed in 32 bits by pairwise
// multiply-adds, as exact as the reference; the horizontal kernels store
// exactly `channels` samples a row.

template <int T, int C>
void horizontal(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                int64_t dst_stride, int32_t, int32_t) {
    constexpr int groups = T / 4;
    // Per group: the weights of the taps 0, 1 and of the taps 2, 3.
    __m128i wlo[groups], whi[groups];
    for (int g = 0; g < groups; ++g) {
        const int16_t* t = taps + 4 * g;
        if constexpr (C == 1) {
            wlo[g] = _mm_setr_epi16(t[0], t[1], t[2], t[3], 0, 0, 0, 0);
            whi[g] = _mm_setzero_si128();
        } else {
            wlo[g] = _mm_setr_epi16(t[0], t[1], t[0], t[1], t[0], t[1], t[0], t[1]);
            whi[g] = _mm_setr_epi16(t[2], t[3], t[2], t[3], t[2], t[3], t[2], t[3]);
        }
    }
    const __m128i round = _mm_set1_epi32(128);
    int32_t r = 0;
    if constexpr (C == 1) {
        // Four rows a step: each group's 4 bytes of the four rows in one
        // register, multiply-added with the group's taps twice over.
        __m128i w2[groups];
        for (int g = 0; g < groups; ++g) w2[g] = _mm_unpacklo_epi64(wlo[g], wlo[g]);
        const __m128i zero = _mm_setzero_si128();
        for (; r + 4 <= rows; r += 4) {
            __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
            for (int g = 0; g < groups; ++g) {
                int32_t b[4];
                for (int k = 0; k < 4; ++k) __builtin_memcpy(&b[k], src + (r + k) * src_stride + 4 * g, 4);
                const __m128i v = _mm_setr_epi32(b[0], b[1], b[2], b[3]);
                lo = _mm_add_epi32(lo, _mm_madd_epi16(widen_lo(v), w2[g]));
                hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w2[g]));
            }
            // Lanes (0 + 1, 2 + 3) of lo, then of hi: one sum per row.
            const __m128i out = _mm_srai_epi32(_mm_add_epi32(pair_sums(lo, hi), round), 8);
            dst[r * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 0));
            dst[(r + 1) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 2));
            dst[(r + 2) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 4));
            dst[(r + 3) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(out, 6));
        }
    }
    for (; r < rows; ++r) {
        const uint8_t* p = src + r * src_stride;
        __m128i acc = _mm_setzero_si128();
        for (int g = 0; g < groups; ++g)
            acc = _mm_add_epi32(acc, group_sums<C>(load_bytes<4 * C>(p + 4 * C * g), wlo[g], whi[g]));
        if constexpr (C == 1) acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x55));  // lanes 0 + 1
        const __m128i words = low_halves(_mm_srai_epi32(_mm_add_epi32(acc, round), 8));
        int16_t* d = dst + r * dst_stride;
        if constexpr (C == 1) {
            d[0] = static_cast<int16_t>(_mm_extract_epi16(words, 0));
        } else if constexpr (C == 3) {
            const int64_t all = _mm_cvtsi128_si64(words);
            __builtin_memcpy(d, &all, 6);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), words);
        }
    }
}

// The nine horizontal positions of a table.
inline void fill_horizontal(upsample::table& t) {
    t.horizontal[0] = horizontal<4, 1>;
    t.horizontal[1] = horizontal<4, 3>;
    t.horizontal[2] = horizontal<4, 4>;
    t.horizontal[3] = horizontal<8, 1>;
    t.horizontal[4] = horizontal<8, 3>;
    t.horizontal[5] = horizontal<8, 4>;
    t.horizontal[6] = horizontal<12, 1>;
    t.horizontal[7] = horizontal<12, 3>;
    t.horizontal[8] = horizontal<12, 4>;
}
