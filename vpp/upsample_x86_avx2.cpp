// AVX2 forms of the cubic resampler's row kernels. Vertical: 32 output bytes
// a step with the arithmetic of the SSE4.1 forms, then 16 at a time; a count
// that is not a multiple of 16 ends with one step over its last 16 bytes;
// fewer than 16 go to the reference.
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

// 16 outputs at src + i as 16-bit words (in-lane order: 0-3, 8-11 | 4-7, 12-15 after the packs).
template <int T>
inline __m256i vertical_words(const int16_t* src, const __m256i* w, int64_t stride) {
    __m256i lo = _mm256_set1_epi32(1 << 19), hi = lo;
    for (int k = 0; k < T / 2; ++k) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (2 * k) * stride));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (2 * k + 1) * stride));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w[k]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w[k]));
    }
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 20), _mm256_srai_epi32(hi, 20));
}

template <int T>
void vertical(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride, int32_t tap_count) {
    if (count < 16) return upsample::rvcCUpsample_kernel0_c(src, taps, dst, count, stride, tap_count);
    __m256i w[T / 2];
    for (int k = 0; k < T / 2; ++k)
        w[k] = _mm256_set1_epi32(static_cast<int32_t>(
            (static_cast<uint32_t>(static_cast<uint16_t>(taps[2 * k + 1])) << 16) | static_cast<uint16_t>(taps[2 * k])));
    // 32 outputs a step: the two word vectors packed into one, the quarters put in order by one permute.
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i bytes =
            _mm256_packus_epi16(vertical_words<T>(src + i, w, stride), vertical_words<T>(src + i + 16, w, stride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(bytes, 0xD8));
    }
    // The rest, 16 at a time, the last step ending at count (over outputs already written).
    for (; i < count; i += 16) {
        if (i > count - 16) i = count - 16;
        const __m256i words = vertical_words<T>(src + i, w, stride);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    }
    _mm256_zeroupper();
}

// Exactly N bytes (4, 12 or 16) into the low bytes of a 128-bit register.
template <int N>
inline __m128i load_bytes(const uint8_t* p) {
    if constexpr (N == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (N == 4) {
        int32_t w;
        __builtin_memcpy(&w, p, 4);
        return _mm_cvtsi32_si128(w);
    } else {
        int32_t w;
        __builtin_memcpy(&w, p + 8, 4);
        return _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), w, 2);
    }
}

// Horizontal pass. One channel: eight rows a step, the 4 bytes of each
// group of taps of the eight rows in one register. Three or four channels:
// two rows a step, one per 128-bit half, with the byte order of the SSE4.1
// form ({channel c of tap 0, of tap 1} for each c, then taps 2 and 3).
// Rows left over go one at a time through the same arithmetic in one half.
template <int T, int C>
void horizontal(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                int64_t dst_stride, int32_t channels, int32_t tap_count) {
    constexpr int groups = T / 4;
    const __m256i round = _mm256_set1_epi32(128);
    int32_t r = 0;
    if constexpr (C == 1) {
        __m256i w[groups];
        for (int g = 0; g < groups; ++g) {
            const int16_t* t = taps + 4 * g;
            w[g] = _mm256_setr_epi16(t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3], t[0],
                                     t[1], t[2], t[3]);
        }
        for (; r + 8 <= rows; r += 8) {
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            for (int g = 0; g < groups; ++g) {
                int32_t b[8];
                for (int k = 0; k < 8; ++k) __builtin_memcpy(&b[k], src + (r + k) * src_stride + 4 * g, 4);
                // Rows 0-3 and rows 4-7, each row's four bytes widened to words.
                const __m256i v0 = _mm256_cvtepu8_epi16(_mm_setr_epi32(b[0], b[1], b[2], b[3]));
                const __m256i v1 = _mm256_cvtepu8_epi16(_mm_setr_epi32(b[4], b[5], b[6], b[7]));
                lo = _mm256_add_epi32(lo, _mm256_madd_epi16(v0, w[g]));
                hi = _mm256_add_epi32(hi, _mm256_madd_epi16(v1, w[g]));
            }
            // Lanes: rows 0, 1, 4, 5 | 2, 3, 6, 7.
            const __m256i out = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), round), 8);
            const __m128i a = _mm256_castsi256_si128(out), c = _mm256_extracti128_si256(out, 1);
            dst[r * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(a, 0));
            dst[(r + 1) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(a, 2));
            dst[(r + 2) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(c, 0));
            dst[(r + 3) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(c, 2));
            dst[(r + 4) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(a, 4));
            dst[(r + 5) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(a, 6));
            dst[(r + 6) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(c, 4));
            dst[(r + 7) * dst_stride] = static_cast<int16_t>(_mm_extract_epi16(c, 6));
        }
    } else {
        const __m128i order128 = C == 3 ? _mm_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1)
                                        : _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
        const __m256i order = _mm256_broadcastsi128_si256(order128);
        __m256i wlo[groups], whi[groups];
        for (int g = 0; g < groups; ++g) {
            const int16_t* t = taps + 4 * g;
            wlo[g] = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(t[1])) << 16) |
                                                            static_cast<uint16_t>(t[0])));
            whi[g] = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(t[3])) << 16) |
                                                            static_cast<uint16_t>(t[2])));
        }
        // The low 16 bits of each sum, as the reference stores them.
        const __m256i low_halves = _mm256_broadcastsi128_si256(
            _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
        for (; r + 2 <= rows; r += 2) {
            const uint8_t* p0 = src + r * src_stride;
            const uint8_t* p1 = p0 + src_stride;
            __m256i acc = _mm256_setzero_si256();
            for (int g = 0; g < groups; ++g) {
                const __m256i v = _mm256_shuffle_epi8(
                    _mm256_set_m128i(load_bytes<4 * C>(p1 + 4 * C * g), load_bytes<4 * C>(p0 + 4 * C * g)), order);
                // Per half: taps 0, 1 from the low 8 bytes, taps 2, 3 from the high 8.
                const __m256i lo = _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
                const __m256i hi = _mm256_unpackhi_epi8(v, _mm256_setzero_si256());
                acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(lo, wlo[g]), _mm256_madd_epi16(hi, whi[g])));
            }
            const __m256i words = _mm256_shuffle_epi8(_mm256_srai_epi32(_mm256_add_epi32(acc, round), 8), low_halves);
            const int64_t w0 = _mm256_extract_epi64(words, 0), w1 = _mm256_extract_epi64(words, 2);
            __builtin_memcpy(dst + r * dst_stride, &w0, 2 * C);
            __builtin_memcpy(dst + (r + 1) * dst_stride, &w1, 2 * C);
        }
    }
    if (r < rows)
        upsample::rvcCUpsample_kernel3_c(src + r * src_stride, taps, dst + r * dst_stride, rows - r, src_stride,
                                         dst_stride, channels, tap_count);
    _mm256_zeroupper();
}

// One-channel row, 4 taps: 16 positions a step, in four groups of four
// positions (one 128-bit half each). A group whose windows all start within
// 12 bytes after its first window's start (as the resampler's do when it
// enlarges) takes its 16 source bytes in one load from that start and puts
// each position's 4 bytes in place by a byte shuffle; other groups, and those
// whose 16 bytes would pass the end of the row, gather each position's 4
// bytes. The bytes are widened to words, multiply-added with the taps, and
// the two pair sums of each position added; the low 16 bits of the rounded
// sums are put in order. A count that is not a multiple of 16 ends with one
// step over its last 16 positions; fewer than 16 go to the reference.
void row4(const uint8_t* src, int32_t src_len, const int32_t* first, const int16_t* taps, int16_t* dst, int32_t count) {
    if (count < 16) return upsample::horizontal_row4_ref(src, src_len, first, taps, dst, count);
    const __m256i round = _mm256_set1_epi32(128), low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i group_start = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
    const __m256i spread = _mm256_set1_epi32(0x01010101), tap_bytes = _mm256_set1_epi32(0x03020100);
    const __m256i reach = _mm256_set1_epi32(12);
    const int* base = reinterpret_cast<const int*>(src);
    auto taps4 = [&](int32_t i) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps + 4 * i)); };
    // The 4 bytes of each of eight positions from i, one dword each.
    auto bytes8 = [&](int32_t i) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
        const int32_t a = first[i], b = first[i + 4];
        const __m256i offset = _mm256_sub_epi32(idx, _mm256_permutevar8x32_epi32(idx, group_start));
        const bool near = _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(offset, reach), offset)) == -1;
        if (!near || a > src_len - 16 || b > src_len - 16) return _mm256_i32gather_epi32(base, idx, 1);
        const __m256i row =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + a))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + b)), 1);
        return _mm256_shuffle_epi8(row, _mm256_add_epi32(_mm256_mullo_epi32(offset, spread), tap_bytes));
    };
    // Eight positions from i: lanes hold positions 0, 1, 4, 5 | 2, 3, 6, 7.
    auto eight = [&](int32_t i) {
        const __m256i bytes = bytes8(i);
        const __m256i m0 = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)), taps4(i));
        const __m256i m1 = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)), taps4(i + 4));
        const __m256i sums = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(m0, m1), round), 8);
        return _mm256_and_si256(sums, low16);
    };
    for (int32_t i = 0;; i += 16) {
        if (i > count - 16) i = count - 16;
        // Words (positions) 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15, put in order by dword pairs.
        const __m256i words = _mm256_packus_epi32(eight(i), eight(i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permutevar8x32_epi32(words, order));
        if (i == count - 16) break;
    }
    _mm256_zeroupper();
}

// Prepared blocks (upsample::row_block): per block, the controls and taps are
// loaded once for all the rows; per row, the two 16-byte windows go into the
// two halves of one register, four in-lane byte shuffles make the words of
// taps 0, 1 and of taps 2, 3 for positions 0-3 | 8-11 and 4-7 | 12-15, whose
// multiply-adds summed give each position's sum in one dword. The low 16 bits
// of the rounded sums pack in order (0-7 | 8-15) without a permute.
void row4_blocks(const uint8_t* src, int64_t src_stride, int32_t rows, const upsample::row_block* blocks, int32_t count,
                 int16_t* dst, int64_t dst_stride) {
    const __m256i round = _mm256_set1_epi32(128), low16 = _mm256_set1_epi32(0xFFFF);
    auto load = [](const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); };
    for (int32_t i = 0; i < count; ++i) {
        const upsample::row_block& b = blocks[i];
        const __m256i c0 = load(b.control[0]), c1 = load(b.control[1]), c2 = load(b.control[2]),
                      c3 = load(b.control[3]);
        const __m256i w0 = load(b.weight[0]), w1 = load(b.weight[1]), w2 = load(b.weight[2]), w3 = load(b.weight[3]);
        const uint8_t* p0 = src + b.start[0];
        const uint8_t* p1 = src + b.start[1];
        int16_t* d = dst + 16 * i;
        for (int32_t r = 0; r < rows; ++r, p0 += src_stride, p1 += src_stride, d += dst_stride) {
            const __m256i v =
                _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p1), reinterpret_cast<const __m128i*>(p0));
            const __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, c0), w0),
                                                _mm256_madd_epi16(_mm256_shuffle_epi8(v, c2), w2));
            const __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, c1), w1),
                                                _mm256_madd_epi16(_mm256_shuffle_epi8(v, c3), w3));
            const __m256i o0 = _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(s0, round), 8), low16);
            const __m256i o1 = _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(s1, round), 8), low16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_packus_epi32(o0, o1));
        }
    }
    _mm256_zeroupper();
}

}  // namespace

void fill_avx2(upsample::table& t) {
    t.horizontal_row4 = row4;
    t.horizontal_row4_blocks = row4_blocks;
    t.horizontal[0] = horizontal<4, 1>;
    t.horizontal[1] = horizontal<4, 3>;
    t.horizontal[2] = horizontal<4, 4>;
    t.horizontal[3] = horizontal<8, 1>;
    t.horizontal[4] = horizontal<8, 3>;
    t.horizontal[5] = horizontal<8, 4>;
    t.horizontal[6] = horizontal<12, 1>;
    t.horizontal[7] = horizontal<12, 3>;
    t.horizontal[8] = horizontal<12, 4>;
    t.vertical[0] = vertical<4>;
    t.vertical[1] = vertical<8>;
    t.vertical[2] = vertical<12>;
}

}  // namespace ns_vpp::kernels::upsample_forms

#endif
