// AVX2 forms of the bilinear scaler's fixed-ratio down-samplers s3 to s9: a
// group's bytes gathered by byte shuffles and weighed by byte multiply-adds,
// sums exact in 16-bit lanes (at most 64 x 255 + 32). A row whose group count
// is not a multiple of the step ends with one step over its last groups
// (rewriting some outputs with the same bytes); rows narrower than one step
// go to the reference.
#if defined(__x86_64__)

#include "vpp/bilinear_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bilinear_forms {

namespace {

// Loads and stores are the unaligned kind because the scaler passes planes moved to a crop origin,
// which can be any address.
inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

template <int N, class Step>
inline void steps(int32_t count, Step step) {
    // Needs count >= N, or the clamp would make x negative; each kernel tests this before its
    // first row. With count 40 and N 32 the steps start at 0 and 8, so outputs 8 to 31 are
    // computed twice. That is harmless only while source and destination do not overlap and a step
    // depends on nothing but x.
    for (int32_t x = 0;; x += N) {
        if (x > count - N) x = count - N;
        step(x);
        if (x == count - N) break;
    }
}

// s5: 32 groups a step.
void rvc_downsample2x_box_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 32) return ref.down2to1(src, ss, dst, ds, gx, gy);
    // The byte multiply-add takes its first operand as unsigned and its second as signed, so
    // samples must come first and weights second. Swapped, samples above 127 would count as
    // negative.
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* a = src + 2 * y * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + y * ds;
        // A step reads 64 bytes from each of two rows, exactly the 32 groups it writes, so nothing
        // past the last group is touched.
        steps<32>(gx, [&](int32_t x) {
            const __m256i s0 =
                _mm256_add_epi16(_mm256_maddubs_epi16(load(a + 2 * x), ones), _mm256_maddubs_epi16(load(b + 2 * x), ones));
            const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(load(a + 2 * x + 32), ones),
                                                _mm256_maddubs_epi16(load(b + 2 * x + 32), ones));
            // Adding 2 before the shift rounds to nearest, halves upward: a group 1, 2, 2, 1 sums
            // to 6 and gives (6 + 2) >> 2 = 2.
            const __m256i r = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(s0, two), 2),
                                                  _mm256_srli_epi16(_mm256_add_epi16(s1, two), 2));
            // The pack works within 128-bit lanes and leaves groups 0-7, 16-23, 8-15, 24-31.
            // Selector 0xd8 swaps the two middle quad-words, which restores the order.
            store(d + x, _mm256_permute4x64_epi64(r, 0xd8));
        });
    }
    _mm256_zeroupper();
}

// s4: 16 groups a step.
void rvcCFaceBeautification_kernel1_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx,
                                         int32_t gy) {
    if (gx < 16) return ref.down4to1(src, ss, dst, ds, gx, gy);
    const __m256i ones = _mm256_set1_epi8(1), eight = _mm256_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 4 * y * ss;
        uint8_t* d = dst + y * ds;
        // lo collects source bytes 0 to 31 (groups 0 to 7) and hi bytes 32 to 63 (groups 8 to 15).
        // After four rows each 16-bit lane holds half a group, a block two pixels wide and four
        // high.
        steps<16>(gx, [&](int32_t x) {
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            for (int r = 0; r < 4; ++r) {
                lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(load(p + r * ss + 4 * x), ones));
                hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(load(p + r * ss + 4 * x + 32), ones));
            }
            // Pairwise sums within lanes give groups 0-3, 8-11 | 4-7, 12-15.
            const __m256i sums = _mm256_permute4x64_epi64(
                _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(lo, hi), eight), 4), 0xd8);
            // The largest sum is 16 x 255 + 8 = 4088, and 4088 >> 4 = 255, so the saturating pack
            // never has to clip.
            store128(d + x, _mm_packus_epi16(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1)));
        });
    }
    _mm256_zeroupper();
}

// s8: 8 groups a step.
void rvcCLightAdaption_kernel2_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down8to1(src, ss, dst, ds, gx, gy);
    const __m256i zero = _mm256_setzero_si256();
    const __m128i round = _mm_set1_epi16(32);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 8 * y * ss;
        uint8_t* d = dst + y * ds;
        // The sum of absolute differences against zero adds eight neighbouring bytes into one
        // 64-bit lane, which is one row of a group. acc0 holds groups 0 to 3 and acc1 groups 4 to
        // 7.
        steps<8>(gx, [&](int32_t x) {
            __m256i acc0 = zero, acc1 = zero;
            for (int r = 0; r < 8; ++r) {
                acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(load(p + r * ss + 8 * x), zero));
                acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(load(p + r * ss + 8 * x + 32), zero));
            }
            // A group's sum is at most 64 x 255 = 16320, so the upper half of each 64-bit lane is
            // zero. Two rounds of 32-to-16-bit packing squeeze those zeros out and leave the eight
            // sums in order. Packing the two halves of a register as separate operands avoids a
            // lane permute.
            const __m128i a = _mm_packus_epi32(_mm256_castsi256_si128(acc0), _mm256_extracti128_si256(acc0, 1));
            const __m128i b = _mm_packus_epi32(_mm256_castsi256_si128(acc1), _mm256_extracti128_si256(acc1, 1));
            const __m128i sums = _mm_srli_epi16(_mm_add_epi16(_mm_packus_epi32(a, b), round), 6);
            // Just eight bytes are valid and just eight are stored; a full store would run past
            // the end of the row on its last step.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(sums, sums));
        });
    }
    _mm256_zeroupper();
}

// s7: 16 groups (48 source bytes of each of 3 rows, 32 outputs of each of 2 rows) a step.
void rvcCBilinear_kernel7_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down3to2(src, ss, dst, ds, gx, gy);
    // Each group of three pixels becomes the pairs (p0, p1) and (p1, p2). The high lane's indices
    // start at 4 because that lane begins at source byte 8, and 8 + 4 = 12 is the first byte of
    // group 4.
    const __m256i pick = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    // The pairs give 3 p0 + p1 and p1 + 3 p2, so the outer pixels count three times as much as the
    // shared middle one.
    const __m256i w = _mm256_setr_epi8(3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3,
                                       3, 1, 1, 3);
    const __m256i round = _mm256_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 3 * y * ss;
        uint8_t* d0 = dst + 2 * y * ds;
        uint8_t* d1 = d0 + ds;
        steps<16>(gx, [&](int32_t x) {
            // Eight groups per register: source bytes 0-15 in the low lane, 8-23 in the high.
            __m256i h[3][2];
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 2; ++k) {
                    const uint8_t* q = p + r * ss + 3 * x + 24 * k;
                    // The high half starts at byte 8 and not at 12, so the second register's load
                    // ends at byte 24 + 8 + 16 = 48, the end of the step's 16 groups. Starting at
                    // 12 would read four bytes beyond it.
                    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(q)), load128(q + 8), 1);
                    h[r][k] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, pick), w);
                }
            __m256i o0[2], o1[2];
            for (int k = 0; k < 2; ++k) {
                // The middle row enters both output rows with weight 1, so it is added to the
                // rounding term once and shared.
                const __m256i mid = _mm256_add_epi16(h[1][k], round);
                // Three times the outer row plus the middle row brings the total weight to 16.
                // With 10, 20, 40 in all three rows, the first output is (3 x 50 + 50 + 8) >> 4 =
                // 13 and the second (3 x 140 + 140 + 8) >> 4 = 35.
                o0[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(h[0][k], _mm256_add_epi16(h[0][k], h[0][k])), mid), 4);
                o1[k] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(h[2][k], _mm256_add_epi16(h[2][k], h[2][k])), mid), 4);
            }
            store(d0 + 2 * x, _mm256_permute4x64_epi64(_mm256_packus_epi16(o0[0], o0[1]), 0xd8));
            store(d1 + 2 * x, _mm256_permute4x64_epi64(_mm256_packus_epi16(o1[0], o1[1]), 0xd8));
        });
    }
    _mm256_zeroupper();
}


// Two 16-byte loads as the low and high halves of a register.
inline __m256i load2(const uint8_t* lo, const uint8_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(lo)), load128(hi), 1);
}

// The 16 bytes of quad-words 0 and 2 (a register packed with itself).
inline __m128i even_quads(__m256i v) { return _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0x08)); }

// s3: 16 groups a step, each half of a register as a step of the SSE4.1
// form (groups 0-7 low, 8-15 high): the groups' three bytes spread to four,
// weighed by row with byte multiply-adds, pairs added.
void rvcCBilinear_kernel3_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down3to1(src, ss, dst, ds, gx, gy);
    // An index of -1 writes a zero byte, which fills the fourth place of each group so that two
    // multiply-add pairs and one horizontal add cover it.
    const __m256i first =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    // These indices apply to a load that starts 8 bytes further on: 8 + 4 = 12 is the first byte
    // of group 4. Loading from byte 12 would take the last step past its 48 source bytes.
    const __m256i second =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1));
    // The rows add up to 10, 12 and 10, in all 32, which the shift by 5 divides out. A lone 255 in
    // the centre of a black group gives (4 x 255 + 16) >> 5 = 32, and in a corner (3 x 255 + 16)
    // >> 5 = 24.
    const __m256i outer = _mm256_broadcastsi128_si256(_mm_setr_epi8(3, 4, 3, 0, 3, 4, 3, 0, 3, 4, 3, 0, 3, 4, 3, 0));
    const __m256i middle = _mm256_broadcastsi128_si256(_mm_setr_epi8(4, 4, 4, 0, 4, 4, 4, 0, 4, 4, 4, 0, 4, 4, 4, 0));
    const __m256i round = _mm256_set1_epi16(16);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 3 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<16>(gx, [&](int32_t x) {
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            for (int r = 0; r < 3; ++r) {
                const uint8_t* q = p + r * ss + 3 * x;
                const __m256i w = r == 1 ? middle : outer;
                lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_shuffle_epi8(load2(q, q + 24), first), w));
                hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_shuffle_epi8(load2(q + 8, q + 32), second), w));
            }
            // Here the halves already hold groups 0-7 and 8-15, so the horizontal add leaves the
            // sums in order and no permute is needed before the pack.
            const __m256i sums = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(lo, hi), round), 5);
            store128(d + x, even_quads(_mm256_packus_epi16(sums, sums)));
        });
    }
    _mm256_zeroupper();
}

// s9: 8 groups a step, each half as a step of the SSE4.1 form (groups 0-3
// low, 4-7 high): the five bytes of a group spread to eight and weighed by row.
void rvcCBilinear_kernel9_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 8) return ref.down5to1(src, ss, dst, ds, gx, gy);
    const __m256i first =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1));
    // Used on a load 4 bytes further on, so index 6 is source byte 10, the start of group 2. The
    // furthest load ends at 24 + 16 = 40 bytes, exactly eight groups.
    const __m256i second =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(6, 7, 8, 9, 10, -1, -1, -1, 11, 12, 13, 14, 15, -1, -1, -1));
    // One entry per source row, with row totals 5, 6, 10, 6 and 5. They must keep adding up to 32
    // for the shift by 5, or flat areas change brightness: all 200 gives (32 x 200 + 16) >> 5 =
    // 200.
    const __m256i weights[5] = {
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 1, 2, 1, 1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 0, 0)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 2, 4, 2, 1, 0, 0, 0, 1, 2, 4, 2, 1, 0, 0, 0)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 1, 2, 1, 1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 0, 0)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0)),
    };
    const __m256i round = _mm256_set1_epi16(16);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 5 * y * ss;
        uint8_t* d = dst + y * ds;
        steps<8>(gx, [&](int32_t x) {
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            for (int r = 0; r < 5; ++r) {
                const uint8_t* q = p + r * ss + 5 * x;
                lo = _mm256_add_epi16(lo,
                                      _mm256_maddubs_epi16(_mm256_shuffle_epi8(load2(q, q + 20), first), weights[r]));
                hi = _mm256_add_epi16(
                    hi, _mm256_maddubs_epi16(_mm256_shuffle_epi8(load2(q + 4, q + 24), second), weights[r]));
            }
            // Five bytes spread over eight leave four 16-bit sums per group, so two horizontal
            // adds are needed. The second one adds quads to itself, and the duplicate upper half
            // of each lane is dropped.
            const __m256i quads = _mm256_hadd_epi16(lo, hi);
            const __m256i sums = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(quads, quads), round), 5);
            // Each half holds its four outputs in its low four bytes.
            const __m256i packed = _mm256_packus_epi16(sums, sums);
            const int32_t low = _mm256_cvtsi256_si32(packed), high = _mm256_extract_epi32(packed, 4);
            // The copy writes four bytes at an address that need not be aligned for an int32_t.
            __builtin_memcpy(d + x, &low, 4);
            __builtin_memcpy(d + x + 4, &high, 4);
        });
    }
    _mm256_zeroupper();
}

// s6: 16 groups a step, each half as a step of the SSE4.1 form (groups 0-7
// low, 8-15 high): across, 3 p0 + p1, 2 p1 + 2 p2, p2 + 3 p3 per group by
// byte multiply-adds; down, the rows combine with (3, 1), (2, 2), (1, 3).
void rvcCBilinear_kernel6_avx2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    if (gx < 16) return ref.down4to3(src, ss, dst, ds, gx, gy);
    // Each entry serves eight outputs per half and goes with a load 8 source bytes after the one
    // before. Eight outputs are not a whole number of three-output groups, so the entries begin at
    // different places in a group: the second starts with p2, p3 of group 2, the third with p1, p2
    // of group 5.
    const __m256i pick[3] = {
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, 8, 9, 9, 10)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 3, 4, 5, 5, 6, 6, 7, 8, 9, 9, 10, 10, 11, 12, 13)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(5, 6, 6, 7, 8, 9, 9, 10, 10, 11, 12, 13, 13, 14, 14, 15))};
    // The weights follow the cycle (3, 1), (2, 2), (1, 3), shifted to match where the same entry
    // of pick starts; the two tables must be changed together.
    const __m256i weight[3] = {
        _mm256_broadcastsi128_si256(_mm_setr_epi8(3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 3, 1, 2, 2)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 3, 3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 3, 1)),
        _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3))};
    const __m256i round = _mm256_set1_epi16(8);
    for (int32_t y = 0; y < gy; ++y) {
        const uint8_t* p = src + 4 * y * ss;
        uint8_t* d = dst + 3 * y * ds;
        steps<16>(gx, [&](int32_t x) {
            // Rows are filtered across once and kept, because the two inner rows each feed two
            // output rows.
            __m256i h[4][3];
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 3; ++k) {
                    const uint8_t* q = p + r * ss + 4 * x + 8 * k;
                    h[r][k] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load2(q, q + 32), pick[k]), weight[k]);
                }
            for (int m = 0; m < 3; ++m) {
                __m256i o[3];
                for (int k = 0; k < 3; ++k) {
                    const __m256i a = h[m][k], b = h[m + 1][k];
                    // Each of the three row mixes has weight 4, as has each column pair, so the
                    // total is 16. With 10, 20, 30, 40 in all four rows the outputs are (200 + 8)
                    // >> 4 = 13, (400 + 8) >> 4 = 25 and (600 + 8) >> 4 = 38.
                    const __m256i sum = m == 0   ? _mm256_add_epi16(_mm256_add_epi16(a, _mm256_add_epi16(a, a)), b)
                                        : m == 1 ? _mm256_slli_epi16(_mm256_add_epi16(a, b), 1)
                                                 : _mm256_add_epi16(a, _mm256_add_epi16(b, _mm256_add_epi16(b, b)));
                    o[k] = _mm256_srli_epi16(_mm256_add_epi16(sum, round), 4);
                }
                // Per half: 16 + 8 output bytes (groups 0-7 at 0, 8-15 at 24).
                uint8_t* row = d + m * ds + 3 * x;
                const __m256i a = _mm256_packus_epi16(o[0], o[1]), b = _mm256_packus_epi16(o[2], o[2]);
                store128(row, _mm256_castsi256_si128(a));
                // A half yields 24 bytes, stored as 16 and 8. The step so ends exactly at byte 48;
                // a 16-byte store at row + 40 would overrun the row by 8 bytes on its last step.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 16), _mm256_castsi256_si128(b));
                store128(row + 24, _mm256_extracti128_si256(a, 1));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 40), _mm256_extracti128_si256(b, 1));
            }
        });
    }
    // Clearing the upper register halves on the way out avoids the penalty some processors charge
    // when older SSE code follows AVX code.
    _mm256_zeroupper();
}

}  // namespace

// Writes the seven fixed-ratio slots alone, so t must already hold the entries for s0, s1, s2 and
// s10. The kernels do not test for AVX2 themselves; the resulting table may be used only on a
// processor that has it.
void fill_avx2(bilinear::table& t) {
    t.down2to1 = rvc_downsample2x_box_avx2;
    t.down4to1 = rvcCFaceBeautification_kernel1_avx2;
    t.down8to1 = rvcCLightAdaption_kernel2_avx2;
    t.down3to2 = rvcCBilinear_kernel7_avx2;
    t.down3to1 = rvcCBilinear_kernel3_avx2;
    t.down5to1 = rvcCBilinear_kernel9_avx2;
    t.down4to3 = rvcCBilinear_kernel6_avx2;
}

}  // namespace ns_vpp::kernels::bilinear_forms

#endif
