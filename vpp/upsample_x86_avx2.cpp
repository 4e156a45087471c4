// AVX2 forms of the cubic resampler's one-channel row kernels (the
// positions beside its table; the table's vertical and horizontal kernels
// keep their SSE2 and SSSE3 forms on AVX2 processors).
#if defined(__x86_64__)

#include "vpp/upsample_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::upsample_forms {

namespace {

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
}

}  // namespace ns_vpp::kernels::upsample_forms

#endif
