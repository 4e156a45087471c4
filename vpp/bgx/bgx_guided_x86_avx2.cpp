// AVX2 forms of background extraction's guided-filter kernels (bgx_forms.h):
// slots 13 to 17, 19, 20 and 27 (slot 18 keeps its SSE2 form). As the SSE2
// forms, every one gives the plain form's floats and sums for every input:
// no fused multiply-add, the plain grouping of every sum, box sums of a
// radius above 7 from the plain form; a row's leftover columns are done one
// at a time from the same column sums.
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// Copying through memcpy allows any alignment and touches exactly four bytes, so nothing beyond
// the block's row is read.
int32_t load4i(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

void store4i(uint8_t* p, int32_t w) { __builtin_memcpy(p, &w, 4); }

// The thresholds have to stay equal to those of the plain form, because the classes are part of
// the result that must match.
uint8_t edge_class(int32_t s) { return static_cast<uint8_t>(s < 16 ? 0 : (s > 1004 ? 1 : 2)); }

void edge_classes(uint8_t edge[4], const uint8_t* a, int64_t stride) {
    int32_t s[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        s[0] += a[i * stride];
        s[1] += a[i * stride + 3];
        s[2] += a[i];
        s[3] += a[3 * stride + i];
    }
    for (int k = 0; k < 4; ++k) edge[k] = edge_class(s[k]);
}

// Rows y and y + 1 of a block, four bytes each, as eight floats.
__m256 two_rows_ps(const uint8_t* p, int64_t stride) {
    // The unpack puts row y in bytes 0 to 3 and row y + 1 in bytes 4 to 7; the widening then gives
    // one row per 128-bit half.
    const __m128i b = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load4i(p)), _mm_cvtsi32_si128(load4i(p + stride)));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
}

// Slot 14: two rows a step in the plain grouping; the alpha as the plain
// form's (max(u, 0) answers 0 for a NaN u).
void rvcCBackgroundExtraction_kernel14_avx2(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                            const uint8_t* g, const uint8_t* b, int64_t stride) {
    for (int y = 0; y < 4; y += 2) {
        const int64_t at = y * stride;
        // Coefficients are stored four to a row, so c + 4 * y covers rows y and y + 1: entries 0
        // to 7 in the first step and 8 to 15 in the second. The nesting follows the plain form, (R
        // + G) + B + offset, because another order could round differently.
        const __m256 t = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two_rows_ps(r + at, stride), _mm256_loadu_ps(c + 4 * y)),
                                        _mm256_mul_ps(two_rows_ps(g + at, stride), _mm256_loadu_ps(c + 16 + 4 * y))),
                          _mm256_mul_ps(two_rows_ps(b + at, stride), _mm256_loadu_ps(c + 32 + 4 * y))),
            _mm256_loadu_ps(c + 48 + 4 * y));
        // The operand order of the max matters: the instruction returns its second operand when
        // one is NaN, so swapping the two would let the NaN through.
        const __m256 u = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(t, _mm256_set1_ps(0.5f)), _mm256_setzero_ps()),
                                       _mm256_set1_ps(255.0f));
        // Truncates as the plain cast does: 127.4 plus the half is 127.9 and becomes 127. The
        // clamp before it keeps the value within 0 to 255.
        const __m256i v = _mm256_cvttps_epi32(u);
        // The two halves are packed as separate 128-bit values, which keeps row y ahead of row y +
        // 1. No value exceeds 255, so the saturating packs change nothing.
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        const __m128i bytes = _mm_packus_epi16(w, w);
        store4i(dst + at, _mm_cvtsi128_si32(bytes));
        store4i(dst + at + stride, _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
    }
    // Reads the alphas back from dst, so it has to wait until both row pairs are stored.
    edge_classes(edge, dst, stride);
}

// Slots 15 and 27: rows y and y + 1 side by side in the two halves, five
// rows added in 16-bit lanes, then five neighbouring columns in each half.
template <typename Store>
void window8(const uint8_t* src, int64_t ss, Store store) {
    // row[j] is source row j - 2, columns -2 to 5, so the block needs two readable samples on
    // every side and no more.
    __m128i row[8];
    for (int j = 0; j < 8; ++j)
        row[j] = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (j - 2) * ss - 2)));
    for (int y = 0; y < 4; y += 2) {
        __m256i v = _mm256_setzero_si256();
        // The lower half adds row[y] to row[y + 4], the window of output row y, and the upper half
        // the same one row further down. The last index used is 2 + 4 + 1 = 7.
        for (int k = 0; k < 5; ++k) v = _mm256_add_epi16(v, _mm256_set_m128i(row[y + k + 1], row[y + k]));
        // The byte shift works inside each 128-bit half, so the two rows never mix. Shifts of 2,
        // 4, 6 and 8 bytes bring in the next four columns. Lanes 0 to 3 then hold full sums of at
        // most 6375; lanes 4 to 7 are incomplete because zeros were shifted in, and the store
        // callbacks drop them.
        const __m256i h =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(v, _mm256_srli_si256(v, 2)),
                                              _mm256_add_epi16(_mm256_srli_si256(v, 4), _mm256_srli_si256(v, 6))),
                             _mm256_srli_si256(v, 8));
        store(y, _mm256_castsi256_si128(h));
        store(y + 1, _mm256_extracti128_si256(h, 1));
    }
}

void rvcCBackgroundExtraction_kernel15_avx2(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    window8(src, ss, [&](int y, __m128i h) {
        // Widens only the four low lanes, which are the complete sums.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), _mm_cvtepu16_epi32(h));
    });
}

void rvcCBackgroundExtraction_kernel27_avx2(uint16_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    // Writes eight bytes, the four complete 16-bit sums, and leaves the rest of the destination
    // row alone.
    window8(src, ss, [&](int y, __m128i h) { _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), h); });
}

// Slot 16: a row's eight 16-bit columns in 32-bit lanes, five rows added,
// then five neighbouring columns by lane permutations.
void rvcCBackgroundExtraction_kernel16_avx2(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss) {
    // Widened at once because five 16-bit samples can reach 327675, beyond a 16-bit lane.
    __m256i row[8];
    for (int j = 0; j < 8; ++j)
        row[j] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (j - 2) * ss - 2)));
    // Each table moves the lanes down by one to four places. A full-width permutation is needed
    // because the window crosses the 128-bit halves, which a byte shift cannot do. The zero
    // entries only fill upper lanes that are not stored.
    const __m256i s1 = _mm256_setr_epi32(1, 2, 3, 4, 0, 0, 0, 0), s2 = _mm256_setr_epi32(2, 3, 4, 5, 0, 0, 0, 0);
    const __m256i s3 = _mm256_setr_epi32(3, 4, 5, 6, 0, 0, 0, 0), s4 = _mm256_setr_epi32(4, 5, 6, 7, 0, 0, 0, 0);
    for (int y = 0; y < 4; ++y) {
        const __m256i v = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_add_epi32(row[y], row[y + 1]), _mm256_add_epi32(row[y + 2], row[y + 3])),
            row[y + 4]);
        // Lane x becomes v[x] + ... + v[x + 4]. Lane 3 uses v[3] to v[7], the last column loaded,
        // so just the lower four lanes are complete.
        const __m256i h = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_add_epi32(v, _mm256_permutevar8x32_epi32(v, s1)),
                             _mm256_add_epi32(_mm256_permutevar8x32_epi32(v, s2), _mm256_permutevar8x32_epi32(v, s3))),
            _mm256_permutevar8x32_epi32(v, s4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), _mm256_castsi256_si128(h));
    }
}

// Slot 13: two rows of four pixels a step (scale entries 0..3 in both).
void rvcCBackgroundExtraction_kernel13_avx2(float* out, const int32_t* sums, const float* scale) {
    // Repeats the first four scale entries in both halves, one for each column of the block, so
    // rows y and y + 1 get the same factors.
    const __m256 s = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(scale));
    const __m256 c25 = _mm256_set1_ps(25.0f), one = _mm256_set1_ps(1.0f);
    for (int y = 0; y < 4; y += 2) {
        // Reads rows y and y + 1 of one 16-entry group. The signed conversion is exact for the
        // window sums: 25 * 65535 = 1638375 lies below 2^24, where floats still hold every
        // integer.
        auto S = [&](int group) {
            return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + group * 16 + 4 * y)));
        };
        const __m256 mR = _mm256_mul_ps(S(0), s), mG = _mm256_mul_ps(S(1), s), mB = _mm256_mul_ps(S(2), s),
                     mM = _mm256_mul_ps(S(3), s);
        // Variance as the mean of squares minus the square of the mean. The 25 added on the
        // diagonal keeps the division below away from zero when the block's surroundings have a
        // single colour.
        const __m256 vR = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(S(4), s), _mm256_mul_ps(mR, mR)), c25);
        const __m256 vG = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(S(5), s), _mm256_mul_ps(mG, mG)), c25);
        const __m256 vB = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(S(6), s), _mm256_mul_ps(mB, mB)), c25);
        const __m256 cRG = _mm256_sub_ps(_mm256_mul_ps(S(7), s), _mm256_mul_ps(mR, mG));
        const __m256 cRB = _mm256_sub_ps(_mm256_mul_ps(S(8), s), _mm256_mul_ps(mR, mB));
        const __m256 cGB = _mm256_sub_ps(_mm256_mul_ps(S(9), s), _mm256_mul_ps(mG, mB));
        const __m256 cRM = _mm256_sub_ps(_mm256_mul_ps(S(10), s), _mm256_mul_ps(mR, mM));
        const __m256 cGM = _mm256_sub_ps(_mm256_mul_ps(S(11), s), _mm256_mul_ps(mG, mM));
        const __m256 cBM = _mm256_sub_ps(_mm256_mul_ps(S(12), s), _mm256_mul_ps(mB, mM));
        // f, g1 and g2 are the cofactors of the first matrix row. They give the determinant and,
        // once scaled by its inverse, the first row and column of the inverse matrix.
        const __m256 f = _mm256_sub_ps(_mm256_mul_ps(vG, vB), _mm256_mul_ps(cGB, cGB));
        const __m256 g1 = _mm256_sub_ps(_mm256_mul_ps(cGB, cRB), _mm256_mul_ps(vB, cRG));
        const __m256 g2 = _mm256_sub_ps(_mm256_mul_ps(cGB, cRG), _mm256_mul_ps(vG, cRB));
        // Swapping the two operands of a float addition does not change the result, but regrouping
        // three terms can. Sums here may therefore list terms in another order than slot 17, but
        // must keep which pair is added first.
        const __m256 o = _mm256_div_ps(
            one, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(cRG, g1), _mm256_mul_ps(vR, f)), _mm256_mul_ps(cRB, g2)));
        const __m256 g1o = _mm256_mul_ps(g1, o), g2o = _mm256_mul_ps(g2, o);
        const __m256 aR = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(f, o), cRM), _mm256_mul_ps(cGM, g1o)),
                                        _mm256_mul_ps(cBM, g2o));
        // The matrix is symmetric, so this one scaled entry links G and B in both directions and
        // serves aG and aB.
        const __m256 e = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(cRB, cRG), _mm256_mul_ps(cGB, vR)), o);
        const __m256 aG = _mm256_add_ps(
            _mm256_add_ps(
                _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(vR, vB), _mm256_mul_ps(cRB, cRB)), o), cGM),
                _mm256_mul_ps(cRM, g1o)),
            _mm256_mul_ps(e, cBM));
        const __m256 aB = _mm256_add_ps(
            _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(vR, vG), _mm256_mul_ps(cRG, cRG)), o), cBM),
            _mm256_add_ps(_mm256_mul_ps(cRM, g2o), _mm256_mul_ps(cGM, e)));
        // Four groups of sixteen floats: the slopes of R, G and B, then the offsets. Slot 14 reads
        // them at c, c + 16, c + 32 and c + 48.
        _mm256_storeu_ps(out + 4 * y, aR);
        _mm256_storeu_ps(out + 16 + 4 * y, aG);
        _mm256_storeu_ps(out + 32 + 4 * y, aB);
        // The offset makes the model pass through the window's means. With all covariances 0 the
        // slopes are 0 and the offset is the mean alpha itself.
        _mm256_storeu_ps(out + 48 + 4 * y,
                         _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(mM, _mm256_mul_ps(aR, mR)), _mm256_mul_ps(aG, mG)),
                                       _mm256_mul_ps(aB, mB)));
    }
}

// An unsigned 32-bit sum to the nearest float in one rounding.
__m256 u32_to_ps(__m256i v) {
    // A direct signed conversion would turn sums from 2^31 upward negative. Each 16-bit half
    // converts exactly and so does the multiplication by 65536; only the final addition rounds.
    // 0x80000001 gives 2147483648 + 1, which rounds to 2147483648.
    const __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16)), _mm256_set1_ps(65536.0f));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xffff)));
    return _mm256_add_ps(hi, lo);
}

// Slot 17: eight grid points a step, the rest of a row from the plain form.
void rvcCBackgroundExtraction_kernel17_avx2(float* a_r, float* a_g, float* a_b, float* off, const float* scale,
                                            const uint32_t* sums, int64_t pitch, int32_t width, int32_t height,
                                            int64_t stride) {
    const __m256 s = _mm256_set1_ps(scale[0]), c25 = _mm256_set1_ps(25.0f), one = _mm256_set1_ps(1.0f);
    // Columns that fill whole steps of eight: a width of 20 gives 16 and leaves 4. A width of zero
    // or less gives 0, so the vector loop does not run.
    const int32_t whole = width > 0 ? width & ~7 : 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < whole; x += 8) {
            const int64_t at = y * stride + x;
            // The planes lie pitch entries apart and share one index, so the same offset addresses
            // a grid point in all thirteen.
            auto S = [&](int plane) {
                return u32_to_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + plane * pitch + at)));
            };
            const __m256 mR = _mm256_mul_ps(S(0), s), mG = _mm256_mul_ps(S(1), s), mB = _mm256_mul_ps(S(2), s),
                         mM = _mm256_mul_ps(S(3), s);
            const __m256 vRR = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(S(4), s), _mm256_mul_ps(mR, mR)), c25);
            const __m256 vGG = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(S(5), s), _mm256_mul_ps(mG, mG)), c25);
            const __m256 vBB = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(S(6), s), _mm256_mul_ps(mB, mB)), c25);
            const __m256 vRG = _mm256_sub_ps(_mm256_mul_ps(S(7), s), _mm256_mul_ps(mR, mG));
            const __m256 vRB = _mm256_sub_ps(_mm256_mul_ps(S(8), s), _mm256_mul_ps(mR, mB));
            const __m256 vGB = _mm256_sub_ps(_mm256_mul_ps(S(9), s), _mm256_mul_ps(mG, mB));
            const __m256 cR = _mm256_sub_ps(_mm256_mul_ps(S(10), s), _mm256_mul_ps(mR, mM));
            const __m256 cG = _mm256_sub_ps(_mm256_mul_ps(S(11), s), _mm256_mul_ps(mG, mM));
            const __m256 cB = _mm256_sub_ps(_mm256_mul_ps(S(12), s), _mm256_mul_ps(mB, mM));
            // Six distinct cofactors are enough, because the covariance matrix and hence its
            // inverse are symmetric.
            const __m256 A = _mm256_sub_ps(_mm256_mul_ps(vGG, vBB), _mm256_mul_ps(vGB, vGB));
            const __m256 Bc = _mm256_sub_ps(_mm256_mul_ps(vGB, vRB), _mm256_mul_ps(vRG, vBB));
            const __m256 Cc = _mm256_sub_ps(_mm256_mul_ps(vGB, vRG), _mm256_mul_ps(vRB, vGG));
            const __m256 Dc = _mm256_sub_ps(_mm256_mul_ps(vRB, vRG), _mm256_mul_ps(vGB, vRR));
            const __m256 Ec = _mm256_sub_ps(_mm256_mul_ps(vBB, vRR), _mm256_mul_ps(vRB, vRB));
            const __m256 Fc = _mm256_sub_ps(_mm256_mul_ps(vGG, vRR), _mm256_mul_ps(vRG, vRG));
            const __m256 inv = _mm256_div_ps(
                one,
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vRR, A), _mm256_mul_ps(vRG, Bc)), _mm256_mul_ps(vRB, Cc)));
            // The cofactors are multiplied by the inverse determinant before the covariances come
            // in, as in the plain form. Multiplying in another order could change the last bit and
            // make a row's vector part disagree with its leftover columns.
            const __m256 iA = _mm256_mul_ps(inv, A), iB = _mm256_mul_ps(inv, Bc), iC = _mm256_mul_ps(inv, Cc);
            const __m256 iD = _mm256_mul_ps(inv, Dc), iE = _mm256_mul_ps(inv, Ec), iF = _mm256_mul_ps(inv, Fc);
            const __m256 aR =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(iA, cR), _mm256_mul_ps(iB, cG)), _mm256_mul_ps(iC, cB));
            const __m256 aG =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(iB, cR), _mm256_mul_ps(iE, cG)), _mm256_mul_ps(iD, cB));
            const __m256 aB =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(iC, cR), _mm256_mul_ps(iD, cG)), _mm256_mul_ps(iF, cB));
            _mm256_storeu_ps(a_r + at, aR);
            _mm256_storeu_ps(a_g + at, aG);
            _mm256_storeu_ps(a_b + at, aB);
            // Subtracts the R, G and B terms one after another; adding them up first and
            // subtracting once could round differently.
            _mm256_storeu_ps(
                off + at, _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(mM, _mm256_mul_ps(aR, mR)), _mm256_mul_ps(aG, mG)),
                                        _mm256_mul_ps(aB, mB)));
        }
    // The output and sum pointers move right by the finished columns while pitch and stride stay,
    // so plane and row addressing still hold. With fewer than eight columns the plain form does
    // all the work. BlockModelCoefficientsStripe passes a width that is a multiple of 16 and has
    // no leftover.
    if (whole < width)
        bgx_plain::rvcCBackgroundExtraction_kernel17_c(a_r + whole, a_g + whole, a_b + whole, off + whole, scale,
                                                       sums + whole, pitch, width - whole, height, stride);
}

// Slot 19: sixteen column sums and sixteen outputs a step in 16-bit lanes.
void rvcCBackgroundExtraction_kernel19_avx2(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t height,
                                            int32_t width, int32_t r, uint16_t* col) {
    // Radius 7 is the largest whose box sum fits 16 bits: 15 * 15 * 255 = 57375, while 17 * 17 *
    // 255 = 73695 would wrap. Empty sizes also go to the plain form, so the loops below can count
    // on at least one row and column.
    if (r < 0 || r > 7 || width < 1 || height < 1) {
        bgx_plain::rvcCBackgroundExtraction_kernel19_c(dst, ds, src, ss, height, width, r, col);
        return;
    }
    auto widen = [](const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    const int32_t n = width + 2 * r;
    int32_t x = 0;
    // col[x] is the sum of source column x - r over rows -r to r, at most 15 * 255 = 3825.
    // Stopping at the last full group of sixteen keeps loads and stores inside the n columns.
    for (; x + 16 <= n; x += 16) {
        __m256i acc = _mm256_setzero_si256();
        for (int32_t j = -r; j <= r; ++j) acc = _mm256_add_epi16(acc, widen(src + j * ss + x - r));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + x), acc);
    }
    for (; x < n; ++x) {
        uint32_t s = 0;
        for (int32_t j = -r; j <= r; ++j) s += src[j * ss + x - r];
        col[x] = static_cast<uint16_t>(s);
    }
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* out = dst + y * ds;
        int32_t i = 0;
        for (; i + 16 <= width; i += 16) {
            __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i));
            // Adds the 2 * r + 1 column sums afresh for every output instead of carrying a running
            // sum, which would tie each output to the one before. Integer sums agree whichever way
            // they are formed. The furthest entry loaded is i + 15 + 2 * r, which is at most n -
            // 1, so the scratch row is not overrun.
            for (int32_t k = 1; k <= 2 * r; ++k)
                s = _mm256_add_epi16(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i + k)));
            // The widening has to be unsigned: 57375 read as a signed 16-bit value would be
            // negative.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
        }
        for (; i < width; ++i) {
            uint32_t s = 0;
            for (int32_t k = 0; k <= 2 * r; ++k) s += col[i + k];
            out[i] = s;
        }
        // No update after the last output row, since its entering row lies below everything the
        // windows cover.
        if (y + 1 == height) break;
        const uint8_t* enter = src + (y + r + 1) * ss - r;
        const uint8_t* leave = src + (y - r) * ss - r;
        int32_t c = 0;
        for (; c + 16 <= n; c += 16) {
            __m256i* p = reinterpret_cast<__m256i*>(col + c);
            // Adds the entering row before taking out the leaving one, so no intermediate value
            // drops below zero; the most it reaches is 3825 + 255.
            _mm256_storeu_si256(
                p, _mm256_sub_epi16(_mm256_add_epi16(_mm256_loadu_si256(p), widen(enter + c)), widen(leave + c)));
        }
        for (; c < n; ++c) col[c] = static_cast<uint16_t>(col[c] + enter[c] - leave[c]);
    }
}

// Slot 20: eight 32-bit column sums and eight outputs a step.
void rvcCBackgroundExtraction_kernel20_avx2(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss, int32_t height,
                                            int32_t width, int32_t r, uint32_t* col) {
    // At radius 7 a sum is at most 225 * 65535 = 14745375, well within 32 bits. Larger radii and
    // empty sizes are left to the plain form.
    if (r < 0 || r > 7 || width < 1 || height < 1) {
        bgx_plain::rvcCBackgroundExtraction_kernel20_c(dst, ds, src, ss, height, width, r, col);
        return;
    }
    auto widen = [](const uint16_t* p) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    const int32_t n = width + 2 * r;
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i acc = _mm256_setzero_si256();
        // Samples are widened before adding, because fifteen 16-bit values can reach 983025.
        for (int32_t j = -r; j <= r; ++j) acc = _mm256_add_epi32(acc, widen(src + j * ss + x - r));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + x), acc);
    }
    for (; x < n; ++x) {
        uint32_t s = 0;
        for (int32_t j = -r; j <= r; ++j) s += src[j * ss + x - r];
        col[x] = s;
    }
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* out = dst + y * ds;
        int32_t i = 0;
        for (; i + 8 <= width; i += 8) {
            // Same scheme as slot 19 with eight lanes: the last load ends at i + 7 + 2 * r, still
            // inside the n column sums.
            __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i));
            for (int32_t k = 1; k <= 2 * r; ++k)
                s = _mm256_add_epi32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i + k)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), s);
        }
        for (; i < width; ++i) {
            uint32_t s = 0;
            for (int32_t k = 0; k <= 2 * r; ++k) s += col[i + k];
            out[i] = s;
        }
        // As in slot 19, the update is skipped after the last row so that no source row beyond the
        // last window is read.
        if (y + 1 == height) break;
        const uint16_t* enter = src + (y + r + 1) * ss - r;
        const uint16_t* leave = src + (y - r) * ss - r;
        int32_t c = 0;
        for (; c + 8 <= n; c += 8) {
            __m256i* p = reinterpret_cast<__m256i*>(col + c);
            _mm256_storeu_si256(
                p, _mm256_sub_epi32(_mm256_add_epi32(_mm256_loadu_si256(p), widen(enter + c)), widen(leave + c)));
        }
        // Unsigned arithmetic, so the leftover columns get the same values as the vector lanes
        // above.
        for (; c < n; ++c) col[c] = col[c] + enter[c] - leave[c];
    }
}

}  // namespace

// Sets eight entries and leaves the others as the caller filled them, apply_one among them, so a
// complete table has to exist beforehand. Call it only on a processor with AVX2. Since each form
// matches the plain results, entries can be exchanged one by one without changing the output.
void fill_guided_avx2(bgx::table& t) {
    t.solve = rvcCBackgroundExtraction_kernel13_avx2;
    t.apply_each = rvcCBackgroundExtraction_kernel14_avx2;
    t.window_sums8 = rvcCBackgroundExtraction_kernel15_avx2;
    t.window_sums16 = rvcCBackgroundExtraction_kernel16_avx2;
    t.window_counts = rvcCBackgroundExtraction_kernel27_avx2;
    t.solve_planes = rvcCBackgroundExtraction_kernel17_avx2;
    t.box_sums8 = rvcCBackgroundExtraction_kernel19_avx2;
    t.box_sums16 = rvcCBackgroundExtraction_kernel20_avx2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
