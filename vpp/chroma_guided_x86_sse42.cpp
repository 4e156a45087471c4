// SSE4.2 forms of the luma-guided chroma up-sampler's kernels:
//  - rvcCChromaUpsample_kernel6_sse42 (positions 6 and 7): the block's rows with their border are
//    first copied into zero-padded rows of 16 bytes (exactly the bytes the
//    plain routine reads), then horizontal 3-sums of values, squares and
//    products in 32-bit lanes, 4 columns a step, and vertical 3-sums;
//  - prediction (position 3): 4 chroma samples a step, slopes and
//    intercepts in double-precision pairs with the level's own arithmetic
//    (512 A / (VL + 105.3405), (512 SC - SL x that) x 0.1111111111111111,
//    both converted to the nearest integer with halves to even), the fit
//    test in 64-bit lanes; the rest of a row one sample at a time with the
//    same arithmetic;
//  - rvcCChromaUpsample_kernel4_sse42 (position 4): 8 flags a step as a byte blend of two 16-byte
//    output rows, then 4 flags, then one.
// Nothing outside the block's output rows is read or written.
#if defined(__x86_64__)

#include "vpp/chroma_guided_forms.h"

#include <nmmintrin.h>
#include <smmintrin.h>

#include <cstring>

namespace ns_vpp::kernels::chroma_guided_forms {

namespace {

// Supplies six entries of the kernel table, which fill_sse42 hands out; the routines themselves
// are local and keep no state. The statistics routines fill arrays with rows kRow apart. The
// prediction reads such arrays with the row length it is given, writes a 2x2 group of bytes for
// each chroma sample and sets a flag for it, and reports whether a sample failed the fit test. The
// merge then replaces the groups whose flag is 0 with bytes of a second picture. The activity test
// and the replication work on plain byte blocks and need none of these arrays.
constexpr int32_t kRow = chroma_guided::kRowLength;

__m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void storeu(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Lanes 2 and 3 moved down to 0 and 1 (half 1), or the vector as it is (half 0).
__m128i half_of(__m128i v, int half) { return half ? _mm_unpackhi_epi64(v, v) : v; }

// Works in two passes: 3-sums along each row, then sums of three neighbouring rows, so that each
// row's products are formed once and serve up to three output rows. L and C point at the block's
// first sample, and one sample of border must be readable on every side. w must not exceed 8, the
// lanes of the temporary rows, nor kRow, and h must not exceed kRow.
void rvcCChromaUpsample_kernel6_sse42(const uint8_t* L, int64_t ls, const uint8_t* C, int64_t cs, uint16_t* sl,
                                      int32_t* vl, uint16_t* sc, int32_t* ec, int32_t* xlc, int32_t w, int32_t h) {
    // Rows -1..h of both planes, columns -1..w, zero-padded to 16 bytes.
    alignas(16) uint8_t lr[kRow + 2][16] = {}, cr[kRow + 2][16] = {};
    // Buffer row j holds source row j - 1, and byte k of it holds column k - 1. Bytes past column
    // w stay 0, so the lanes beyond the block hold defined values, which are not copied out.
    for (int32_t j = 0; j < h + 2; ++j) {
        std::memcpy(lr[j], L + (j - 1) * ls - 1, static_cast<size_t>(w + 2));
        std::memcpy(cr[j], C + (j - 1) * cs - 1, static_cast<size_t>(w + 2));
    }
    // Horizontal 3-sums per row, columns 0..7 as two halves of 4 lanes.
    __m128i hl[kRow + 2][2], hc[kRow + 2][2], hll[kRow + 2][2], hcc[kRow + 2][2], hlc[kRow + 2][2];
    for (int32_t j = 0; j < h + 2; ++j) {
        const __m128i lv = _mm_load_si128(reinterpret_cast<const __m128i*>(lr[j]));
        const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(cr[j]));
        for (int half = 0; half < 2; ++half) {
            __m128i s_l = _mm_setzero_si128(), s_c = s_l, s_ll = s_l, s_cc = s_l, s_lc = s_l;
            for (int dx = 0; dx < 3; ++dx) {
                // Lane c of a half adds bytes shift, shift + 1 and shift + 2 of its place, which
                // are columns c - 1, c and c + 1. The shift takes the values 0, 1, 2, 4, 5 and 6,
                // so the default case is 6. The switch is there because _mm_srli_si128 needs a
                // constant count.
                const int shift = 4 * half + dx;
                __m128i ls_ = lv, cs_ = cv;
                switch (shift) {
                    case 0: break;
                    case 1: ls_ = _mm_srli_si128(lv, 1), cs_ = _mm_srli_si128(cv, 1); break;
                    case 2: ls_ = _mm_srli_si128(lv, 2), cs_ = _mm_srli_si128(cv, 2); break;
                    case 4: ls_ = _mm_srli_si128(lv, 4), cs_ = _mm_srli_si128(cv, 4); break;
                    case 5: ls_ = _mm_srli_si128(lv, 5), cs_ = _mm_srli_si128(cv, 5); break;
                    default: ls_ = _mm_srli_si128(lv, 6), cs_ = _mm_srli_si128(cv, 6); break;
                }
                const __m128i a = _mm_cvtepu8_epi32(ls_), b = _mm_cvtepu8_epi32(cs_);
                s_l = _mm_add_epi32(s_l, a);
                s_c = _mm_add_epi32(s_c, b);
                s_ll = _mm_add_epi32(s_ll, _mm_mullo_epi32(a, a));
                s_cc = _mm_add_epi32(s_cc, _mm_mullo_epi32(b, b));
                s_lc = _mm_add_epi32(s_lc, _mm_mullo_epi32(a, b));
            }
            hl[j][half] = s_l, hc[j][half] = s_c, hll[j][half] = s_ll, hcc[j][half] = s_cc, hlc[j][half] = s_lc;
        }
    }
    const __m128i nine = _mm_set1_epi32(9);
    for (int32_t r = 0; r < h; ++r) {
        alignas(16) int32_t o_l[8], o_c[8], o_v[8], o_e[8], o_x[8];
        for (int half = 0; half < 2; ++half) {
            // Buffer rows r, r + 1 and r + 2 are source rows r - 1, r and r + 1, the window around
            // output row r.
            const auto vsum = [&](__m128i (*rows)[2]) {
                return _mm_add_epi32(_mm_add_epi32(rows[r][half], rows[r + 1][half]), rows[r + 2][half]);
            };
            const __m128i s_l = vsum(hl), s_c = vsum(hc), s_ll = vsum(hll), s_cc = vsum(hcc), s_lc = vsum(hlc);
            // Nine times the sum of squares less the square of the sum: 0 for a flat window and
            // never negative. Eight samples of 0 and one of 90 give 9 x 8100 - 8100 = 64800. For
            // chroma and the cross products only the raw sums are stored; the prediction does the
            // same subtraction itself.
            const __m128i v = _mm_sub_epi32(_mm_mullo_epi32(nine, s_ll), _mm_mullo_epi32(s_l, s_l));
            _mm_store_si128(reinterpret_cast<__m128i*>(o_l + 4 * half), s_l);
            _mm_store_si128(reinterpret_cast<__m128i*>(o_c + 4 * half), s_c);
            _mm_store_si128(reinterpret_cast<__m128i*>(o_v + 4 * half), v);
            _mm_store_si128(reinterpret_cast<__m128i*>(o_e + 4 * half), s_cc);
            _mm_store_si128(reinterpret_cast<__m128i*>(o_x + 4 * half), s_lc);
        }
        const int32_t i = r * kRow;
        for (int32_t c = 0; c < w; ++c) {
            // A sum of nine bytes is at most 2295, so the narrowing loses nothing.
            sl[i + c] = static_cast<uint16_t>(o_l[c]);
            sc[i + c] = static_cast<uint16_t>(o_c[c]);
        }
        std::memcpy(vl + i, o_v, static_cast<size_t>(w) * sizeof(int32_t));
        std::memcpy(ec + i, o_e, static_cast<size_t>(w) * sizeof(int32_t));
        std::memcpy(xlc + i, o_x, static_cast<size_t>(w) * sizeof(int32_t));
    }
}

void rvcCChromaUpsample_kernel7_sse42(const uint8_t* L, int64_t ls, const uint8_t* C, int64_t cs, uint16_t* sl,
                                      int32_t* vl, uint16_t* sc, int32_t* ec, int32_t* xlc, int32_t, int32_t) {
    // Ignores the width and height passed in and does a full block, so the border around kRow x
    // kRow samples must be readable and the outputs must hold all of it.
    rvcCChromaUpsample_kernel6_sse42(L, ls, C, cs, sl, vl, sc, ec, xlc, kRow, kRow);
}

// One chroma sample with this level's arithmetic.
bool predict_one(int32_t vl, int32_t ec, int32_t xlc, int32_t sl, int32_t sc, const uint8_t* luma, int64_t ls,
                 uint8_t* dst, int64_t ds, uint8_t& flag) {
    int64_t As, Bs;
    int64_t A;
    // Fills A, As and Bs; A is kept because the fit test below needs it unscaled.
    even_rounding_coefficients(vl, xlc, sl, sc, A, As, Bs);
    bool in_range = true;
    for (int32_t dy = 0; dy < 2; ++dy)
        for (int32_t dx = 0; dx < 2; ++dx) {
            // The coefficients have 9 fraction bits, and 256 is one half. With As = 256, Bs =
            // 10240 and luma 101 the sum is 25856 + 10240 + 256 = 36352, and >> 9 gives 71, the
            // exact 70.5 rounded up.
            const int64_t v = (As * luma[dy * ls + dx] + Bs + 256) >> 9;
            // Tested before clamping. The clamped byte is written all the same; a value out of
            // range only clears the flag.
            in_range = in_range && v >= 0 && v <= 255;
            dst[dy * ds + dx] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    const int64_t VC = 9 * int64_t{ec} - int64_t{sc} * sc;
    // As is about 512 A / VL, so the last test asks roughly for A x A / (VL x VC) above 192 / 512
    // = 0.375, with 20225 as a margin against small spreads. For VL = 2000, VC = 1000 and A =
    // 1000, As is 243, and 243000 exceeds 192000 + 20225, so the sample fits.
    const bool fit = vl > 5625 || As == 0 || As * A > 192 * VC + 20225;
    flag = fit && in_range ? 1 : 0;
    // Returns the fit alone: a sample that fits but leaves 0..255 has flag 0 and yet does not
    // count as failed.
    return fit;
}

// Returns 1 when at least one sample failed the fit test, else 0. The statistics have rows of rl
// entries, but the flags are packed w to a row. Luma and output are twice the size of the chroma
// block in both directions.
int32_t rvcCChromaUpsample_kernel3_sse42(const int32_t* vl, const int32_t* ec, const int32_t* xlc, const uint16_t* sl,
                                         const uint16_t* sc, int32_t rl, int32_t w, int32_t h, const uint8_t* luma,
                                         int64_t ls, uint8_t* dst, int64_t ds, uint8_t* flags) {
    const __m128d k512 = _mm_set1_pd(512.0), kBias = _mm_set1_pd(105.3405), kNinth = _mm_set1_pd(0.1111111111111111);
    const __m128i nine = _mm_set1_epi32(9), round = _mm_set1_epi32(256), limit = _mm_set1_epi32(5625);
    const __m128i k192 = _mm_set1_epi64x(192), k20225 = _mm_set1_epi64x(20225), high = _mm_set1_epi32(~255);
    __m128i failed = _mm_setzero_si128();
    int32_t failed_rest = 0;
    for (int32_t r = 0; r < h; ++r) {
        int32_t c = 0;
        for (; c + 4 <= w; c += 4) {
            const int32_t i = r * rl + c;
            const __m128i VL = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vl + i));
            const __m128i EC = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ec + i));
            const __m128i XLC = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xlc + i));
            const __m128i SL = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sl + i)));
            const __m128i SC = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc + i)));
            // For sums of nine bytes both products are at most 5267025, so the 32-bit multiplies
            // do not overflow.
            const __m128i A = _mm_sub_epi32(_mm_mullo_epi32(nine, XLC), _mm_mullo_epi32(SL, SC));
            __m128i as_i[2], bs_i[2];
            for (int half = 0; half < 2; ++half) {
                const __m128d a = _mm_cvtepi32_pd(half_of(A, half));
                const __m128d v = _mm_cvtepi32_pd(half_of(VL, half));
                const __m128d s_l = _mm_cvtepi32_pd(half_of(SL, half));
                const __m128d s_c = _mm_cvtepi32_pd(half_of(SC, half));
                // VL is not negative, so the divisor is at least 105.3405 and a flat window cannot
                // divide by zero. There A is 0, the slope is 0 and the intercept alone remains:
                // with SC = 450 it is 512 x 450 / 9 = 25600, which predicts the mean chroma 50.
                const __m128d as = _mm_div_pd(_mm_mul_pd(k512, a), _mm_add_pd(v, kBias));
                // Uses the slope before rounding; taking as_i here would change the intercept and
                // part from the one-sample arithmetic.
                const __m128d bs = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(k512, s_c), _mm_mul_pd(s_l, as)), kNinth);
                as_i[half] = _mm_cvtpd_epi32(as);  // nearest, halves to even
                bs_i[half] = _mm_cvtpd_epi32(bs);
            }
            // Each conversion leaves its two integers in the low half of a vector, so joining the
            // low halves puts the four samples back in order.
            const __m128i As = _mm_unpacklo_epi64(as_i[0], as_i[1]), Bs = _mm_unpacklo_epi64(bs_i[0], bs_i[1]);
            // The four outputs of each sample: lanes (c, c, c+1, c+1) and (c+2, c+2, c+3, c+3).
            const __m128i a_lo = _mm_unpacklo_epi32(As, As), a_hi = _mm_unpackhi_epi32(As, As);
            // The rounding term is added to the intercept once, and both output rows use the
            // result.
            const __m128i b_lo = _mm_add_epi32(_mm_unpacklo_epi32(Bs, Bs), round);
            const __m128i b_hi = _mm_add_epi32(_mm_unpackhi_epi32(Bs, Bs), round);
            __m128i bad[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
            for (int32_t dy = 0; dy < 2; ++dy) {
                const uint8_t* y = luma + (2 * r + dy) * ls + 2 * c;
                int64_t bytes;
                // Reads exactly the 8 luma bytes above the four chroma samples, two for each.
                std::memcpy(&bytes, y, sizeof bytes);
                const __m128i yv = _mm_cvtsi64_si128(bytes);
                const __m128i y_lo = _mm_cvtepu8_epi32(yv), y_hi = _mm_cvtepu8_epi32(_mm_srli_si128(yv, 4));
                const __m128i v_lo = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(a_lo, y_lo), b_lo), 9);
                const __m128i v_hi = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(a_hi, y_hi), b_hi), 9);
                // A value in 0..255 has no bit set above the low eight, while 256 and every
                // negative number do. A nonzero lane thus marks an output that had to be clamped,
                // gathered over both rows.
                bad[0] = _mm_or_si128(bad[0], _mm_and_si128(v_lo, high));
                bad[1] = _mm_or_si128(bad[1], _mm_and_si128(v_hi, high));
                // The two saturating packs do the clamp: 300 becomes 255 and -5 becomes 0.
                const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v_lo, v_hi), _mm_setzero_si128());
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * r + dy) * ds + 2 * c), packed);
            }
            // Per sample: out of range when either of its two lanes in either row was.
            const __m128i lane_ok_lo = _mm_cmpeq_epi32(bad[0], _mm_setzero_si128());
            const __m128i lane_ok_hi = _mm_cmpeq_epi32(bad[1], _mm_setzero_si128());
            // A sample is in range when both of its lanes, (0, 1) or (2, 3), are.
            const __m128i ok_lo = _mm_and_si128(lane_ok_lo, _mm_shuffle_epi32(lane_ok_lo, _MM_SHUFFLE(2, 3, 0, 1)));
            // The shuffle swaps the lanes within each pair, so the AND gives both the same answer:
            // (yes, no, yes, yes) becomes (no, no, yes, yes).
            const __m128i ok_hi = _mm_and_si128(lane_ok_hi, _mm_shuffle_epi32(lane_ok_hi, _MM_SHUFFLE(2, 3, 0, 1)));
            // Samples c..c+3 in lanes 0..3: lanes 0 and 2 of ok_lo, then of ok_hi.
            const __m128i in_range = _mm_castps_si128(
                _mm_shuffle_ps(_mm_castsi128_ps(ok_lo), _mm_castsi128_ps(ok_hi), _MM_SHUFFLE(2, 0, 2, 0)));
            // Fit test in 64-bit lanes: VL > 5625, As = 0 or As x A > 192 VC + 20225.
            const __m128i VC = _mm_sub_epi32(_mm_mullo_epi32(nine, EC), _mm_mullo_epi32(SC, SC));
            const auto fit_pair = [&](int half) {
                const __m128i as = _mm_cvtepi32_epi64(half_of(As, half));
                const __m128i a = _mm_cvtepi32_epi64(half_of(A, half));
                const __m128i vc = _mm_cvtepi32_epi64(half_of(VC, half));
                // _mm_mul_epi32 multiplies the low 32 bits of each 64-bit lane, which is where the
                // sign extension above has put the values. The 64-bit compare that follows needs
                // SSE4.2.
                const __m128i prod = _mm_mul_epi32(as, a);
                const __m128i t = _mm_add_epi64(_mm_mul_epi32(vc, k192), k20225);
                return _mm_cmpgt_epi64(prod, t);
            };
            const __m128i big_lo = fit_pair(0), big_hi = fit_pair(1);
            // A 64-bit compare fills its lane with ones or zeros, so the low half of each is
            // enough to form one 32-bit mask per sample.
            const __m128i big = _mm_castps_si128(
                _mm_shuffle_ps(_mm_castsi128_ps(big_lo), _mm_castsi128_ps(big_hi), _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i fit = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(VL, limit), _mm_cmpeq_epi32(As, _mm_setzero_si128())), big);
            // Collects the samples that do not fit over the whole block; the range test plays no
            // part here.
            failed = _mm_or_si128(failed, _mm_andnot_si128(fit, _mm_set1_epi32(-1)));
            const __m128i flag = _mm_and_si128(_mm_and_si128(fit, in_range), _mm_set1_epi32(1));
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(flag, flag), flag);
            const int32_t four = _mm_cvtsi128_si32(bytes);
            // Writes four flag bytes, so the flags of the next samples and rows are not touched.
            std::memcpy(flags + r * w + c, &four, sizeof four);
        }
        // At most 3 samples of a row are left, and their failures go to failed_rest, since the
        // vector mask covers only the steps above.
        for (; c < w; ++c) {
            const int32_t i = r * rl + c;
            if (!predict_one(vl[i], ec[i], xlc[i], sl[i], sc[i], luma + 2 * r * ls + 2 * c, ls, dst + 2 * r * ds + 2 * c,
                             ds, flags[r * w + c]))
                failed_rest = 1;
        }
    }
    // _mm_testz_si128 gives 1 when the mask is all zero, so its negation means that some vector
    // lane failed.
    return failed_rest || !_mm_testz_si128(failed, failed) ? 1 : 0;
}

// d is changed in place: a flag of 0 takes the 2x2 group from t, and every other value keeps what
// d holds. fl is the row length of the flags, which is w for those the prediction writes.
void rvcCChromaUpsample_kernel4_sse42(uint8_t* d, int64_t ds, const uint8_t* t, int64_t ts, const uint8_t* flags,
                                      int32_t fl, int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* f = flags + r * fl;
        int32_t c = 0;
        for (; c + 8 <= w; c += 8) {
            const __m128i fv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + c));
            // Doubling each flag byte covers its two output columns, and the compare turns 0 into
            // 0xFF. Flags 1, 0 give mask bytes 00 00 FF FF, and the blend takes t where the top
            // bit is set.
            const __m128i take = _mm_cmpeq_epi8(_mm_unpacklo_epi8(fv, fv), zero);
            for (int32_t dy = 0; dy < 2; ++dy) {
                uint8_t* o = d + (2 * r + dy) * ds + 2 * c;
                storeu(o, _mm_blendv_epi8(loadu(o), loadu(t + (2 * r + dy) * ts + 2 * c), take));
            }
        }
        // Fewer than 8 flags remain, so this step can run only once; it loads and stores 8 bytes
        // per row to stay inside the block.
        if (c + 4 <= w) {
            int32_t four;
            std::memcpy(&four, f + c, sizeof four);
            const __m128i fv = _mm_cvtsi32_si128(four);
            const __m128i take = _mm_cmpeq_epi8(_mm_unpacklo_epi8(fv, fv), zero);
            for (int32_t dy = 0; dy < 2; ++dy) {
                uint8_t* o = d + (2 * r + dy) * ds + 2 * c;
                const __m128i cur = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(o));
                const __m128i tile = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + (2 * r + dy) * ts + 2 * c));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_blendv_epi8(cur, tile, take));
            }
            c += 4;
        }
        for (; c < w; ++c) {
            if (f[c]) continue;
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) d[(2 * r + dy) * ds + 2 * c + dx] = t[(2 * r + dy) * ts + 2 * c + dx];
        }
    }
}

// The activity test 16 samples a row step (byte minima and maxima); the 2x2
// replication 16 source samples a step.
uint8_t rvcCChromaUpsample_kernel2_sse42(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    // The minimum starts at 255 and the maximum at 0, so the vectors change nothing if a row is
    // too short for a full step. An empty block keeps both start values and gives 0.
    __m128i lo = _mm_set1_epi8(static_cast<char>(0xFF)), hi = _mm_setzero_si128();
    int mn = 255, mx = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = p + y * st;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i v = loadu(row + x);
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
        }
        for (; x < w; ++x) mn = row[x] < mn ? row[x] : mn, mx = row[x] > mx ? row[x] : mx;
    }
    alignas(16) uint8_t l[16], u[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(u), hi);
    for (int i = 0; i < 16; ++i) mn = l[i] < mn ? l[i] : mn, mx = u[i] > mx ? u[i] : mx;
    // Needs a range above 4 and also a sample above 160 or below 96. Samples from 100 to 150 give
    // 0, from 100 to 161 give 1; from 200 to 204 give 0, from 200 to 205 give 1.
    return mx - mn > 4 && (mx > 160 || mn < 96) ? 1 : 0;
}

void rvcCChromaUpsample_kernel5_sse42(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = s + y * ss;
        uint8_t* d0 = d + 2 * y * ds;
        uint8_t* d1 = d0 + ds;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) {
            // Each byte interleaved with itself fills its two output columns, so 16 source bytes
            // make 32 in each of the two rows.
            const __m128i v = loadu(row + x), lo = _mm_unpacklo_epi8(v, v), hi = _mm_unpackhi_epi8(v, v);
            storeu(d0 + 2 * x, lo), storeu(d0 + 2 * x + 16, hi);
            storeu(d1 + 2 * x, lo), storeu(d1 + 2 * x + 16, hi);
        }
        for (; x < w; ++x) d0[2 * x] = d0[2 * x + 1] = d1[2 * x] = d1[2 * x + 1] = row[x];
    }
}

}  // namespace

// Overwrites only these six entries; downsample, which fill_sse2 sets, keeps its value, so the two
// can be called in either order. The routines run SSE4.2 instructions, so the caller must know
// that the processor has them before using the table.
void fill_sse42(chroma_guided::table& t) {
    t.predict = rvcCChromaUpsample_kernel3_sse42;
    t.merge = rvcCChromaUpsample_kernel4_sse42;
    t.statistics = rvcCChromaUpsample_kernel6_sse42;
    t.statistics8 = rvcCChromaUpsample_kernel7_sse42;
    t.activity = rvcCChromaUpsample_kernel2_sse42;
    t.replicate = rvcCChromaUpsample_kernel5_sse42;
}

}  // namespace ns_vpp::kernels::chroma_guided_forms

#endif
