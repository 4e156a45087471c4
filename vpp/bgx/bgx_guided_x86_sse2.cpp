// SSE2 forms of background extraction's guided-filter kernels (bgx_forms.h):
// slots 13 and 14 to 20, 27. Every form gives the plain form's bytes and
// floats for every input: the float slots keep the plain grouping of every
// sum (no fused multiply-add), the integer slots are exact, and the box sums
// hand radii above 7 to the plain form (their 16-bit column sums would not
// hold the 15 x 15 windows of a larger radius).
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// memcpy lets p have any alignment and reads exactly four bytes, so a row's last sample is not
// overrun. The upper twelve bytes of the result are zero.
__m128i load4(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}

// Writes exactly four bytes, leaving the pixels to the right of the block untouched.
void store4(uint8_t* p, __m128i v) {
    const int32_t w = _mm_cvtsi128_si32(v);
    __builtin_memcpy(p, &w, 4);
}

// Four bytes as four floats.
__m128 bytes_to_ps(const uint8_t* p) {
    // Interleaving with zero twice widens 8 to 16 to 32 bits without sign. The values stay in
    // 0..255, so the signed conversion to float is exact.
    const __m128i zero = _mm_setzero_si128();
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(load4(p), zero), zero));
}

// The plain alpha of t: t + 0.5 truncated, 0 when not above 0 (a NaN too),
// 255 from 255 up. max(u, 0) answers 0 for a NaN u.
__m128i to_alpha(__m128 t) {
    // Zero must be the second operand of the max, as maxps returns its second operand when either
    // is a NaN. The clamp has to come before the truncation: an out-of-range float converts to
    // 0x80000000, which the packs below would turn into 0 rather than 255. For example 3.4 gives
    // 3.9 and then 3, -2 gives 0, and 300 gives 255.
    const __m128 u = _mm_min_ps(_mm_max_ps(_mm_add_ps(t, _mm_set1_ps(0.5f)), _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i v = _mm_cvttps_epi32(u);
    // Neither pack saturates here, since the lanes already lie in 0..255. The four alphas end up
    // in the low four bytes, where store4 takes them.
    const __m128i w = _mm_packs_epi32(v, v);
    return _mm_packus_epi16(w, w);
}

// s is a sum of four alphas, so 0..1020. The two outer classes are equally wide: 0..15 gives 0 and
// 1005..1020 gives 1, while 16 and 1004 both give 2. Samples 255, 255, 255, 240 sum to 1005 and so
// still class as 1.
uint8_t edge_class(int32_t s) { return static_cast<uint8_t>(s < 16 ? 0 : (s > 1004 ? 1 : 2)); }

// The order in edge is left column, right column, top row, bottom row of the 4 x 4 block. Each
// corner sample counts in two of the sums.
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

// Slot 14, one row of four samples a step, in the plain grouping.
void rvcCBackgroundExtraction_kernel14_sse2(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                            const uint8_t* g, const uint8_t* b, int64_t stride) {
    // c holds four planes of 16 floats, the slopes for r, g and b and then the offsets, each a 4 x
    // 4 block by rows. Row 1 reads c + 4, c + 20, c + 36 and c + 52. This is the layout the slot
    // 13 form writes to out.
    for (int y = 0; y < 4; ++y) {
        const int64_t at = y * stride;
        const __m128 t =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(bytes_to_ps(r + at), _mm_loadu_ps(c + 4 * y)),
                                             _mm_mul_ps(bytes_to_ps(g + at), _mm_loadu_ps(c + 16 + 4 * y))),
                                  _mm_mul_ps(bytes_to_ps(b + at), _mm_loadu_ps(c + 32 + 4 * y))),
                       _mm_loadu_ps(c + 48 + 4 * y));
        store4(dst + at, to_alpha(t));
    }
    // Works on the alphas just stored, not on t, so it has to follow the whole loop: the left and
    // right sums need a sample from every row.
    edge_classes(edge, dst, stride);
}

// Slot 18: the same with one model for the block.
void rvcCBackgroundExtraction_kernel18_sse2(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                            const uint8_t* g, const uint8_t* b, int64_t stride) {
    // Here c is only four floats, three slopes and an offset, spread over the lanes once because
    // they serve all sixteen pixels.
    const __m128 aR = _mm_set1_ps(c[0]), aG = _mm_set1_ps(c[1]), aB = _mm_set1_ps(c[2]), off = _mm_set1_ps(c[3]);
    for (int y = 0; y < 4; ++y) {
        const int64_t at = y * stride;
        const __m128 t =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(bytes_to_ps(r + at), aR), _mm_mul_ps(bytes_to_ps(g + at), aG)),
                                  _mm_mul_ps(bytes_to_ps(b + at), aB)),
                       off);
        store4(dst + at, to_alpha(t));
    }
    edge_classes(edge, dst, stride);
}

// The 5 x 5 sums of an 8-bit area (rows and columns -2..5 read, eight bytes
// a row): rows added in 16-bit lanes, then five neighbouring columns.
template <typename Store>
void window8(const uint8_t* src, int64_t ss, Store store) {
    const __m128i zero = _mm_setzero_si128();
    __m128i row[8];
    // row[j] is source row j - 2, its lanes being columns -2..5. Output row y therefore needs
    // row[y] to row[y + 4], which are source rows y - 2 to y + 2.
    for (int j = 0; j < 8; ++j)
        row[j] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (j - 2) * ss - 2)), zero);
    for (int y = 0; y < 4; ++y) {
        // Five bytes add up to at most 1275 a lane.
        const __m128i v = _mm_add_epi16(
            _mm_add_epi16(_mm_add_epi16(row[y], row[y + 1]), _mm_add_epi16(row[y + 2], row[y + 3])), row[y + 4]);
        // Lane x becomes v[x] + ... + v[x + 4], which is columns x - 2 to x + 2 of the source. The
        // largest sum is 25 x 255 = 6375, well inside 16 bits.
        const __m128i h = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(v, _mm_srli_si128(v, 2)),
                                                      _mm_add_epi16(_mm_srli_si128(v, 4), _mm_srli_si128(v, 6))),
                                        _mm_srli_si128(v, 8));
        // Only lanes 0..3 of h are complete windows. The byte shifts bring zeros into the upper
        // lanes, so a store callback must use the low four alone.
        store(y, h);
    }
}

void rvcCBackgroundExtraction_kernel15_sse2(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    window8(src, ss, [&](int y, __m128i h) {
        // The low unpack widens the four complete sums to 32 bits and drops the partial upper
        // lanes. ds counts uint32_t elements, not bytes.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), _mm_unpacklo_epi16(h, _mm_setzero_si128()));
    });
}

void rvcCBackgroundExtraction_kernel27_sse2(uint16_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    // The 64-bit store keeps the four complete 16-bit sums and writes nothing past them.
    window8(src, ss, [&](int y, __m128i h) { _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds), h); });
}

// Slot 16: a 16-bit area, the eight columns of a row in two 32-bit halves;
// rows first, then five neighbouring columns.
void rvcCBackgroundExtraction_kernel16_sse2(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo[8], hi[8];
    // The samples are widened before any adding, because 25 x 65535 = 1638375 does not fit 16
    // bits. Index j again stands for source row j - 2.
    for (int j = 0; j < 8; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (j - 2) * ss - 2));
        lo[j] = _mm_unpacklo_epi16(v, zero);
        hi[j] = _mm_unpackhi_epi16(v, zero);
    }
    for (int y = 0; y < 4; ++y) {
        const __m128i l = _mm_add_epi32(
            _mm_add_epi32(_mm_add_epi32(lo[y], lo[y + 1]), _mm_add_epi32(lo[y + 2], lo[y + 3])), lo[y + 4]);
        const __m128i h = _mm_add_epi32(
            _mm_add_epi32(_mm_add_epi32(hi[y], hi[y + 1]), _mm_add_epi32(hi[y + 2], hi[y + 3])), hi[y + 4]);
        // Columns -2..1 in l, 2..5 in h: output x adds columns x-2..x+2.
        const __m128i s1 = _mm_or_si128(_mm_srli_si128(l, 4), _mm_slli_si128(h, 12));
        // With l as columns -2, -1, 0, 1 and h as 2, 3, 4, 5, s1 is -1..2, s2 is 0..3 and s3 is
        // 1..4.
        const __m128i s2 = _mm_or_si128(_mm_srli_si128(l, 8), _mm_slli_si128(h, 8));
        const __m128i s3 = _mm_or_si128(_mm_srli_si128(l, 12), _mm_slli_si128(h, 4));
        // Lane 0 adds columns -2, -1, 0, 1, 2 and lane 3 adds 1, 2, 3, 4, 5. All four lanes are
        // complete windows, so the full register is stored.
        const __m128i out = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(l, s1), _mm_add_epi32(s2, s3)), h);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * ds), out);
    }
}

// A 32-bit unsigned sum to the nearest float, as the plain conversion does:
// the high half times 65536 is exact, so the one addition rounds once.
__m128 u32_to_ps(__m128i v) {
    // SSE2 converts only signed 32-bit integers, so a sum from 2^31 up would come out negative if
    // converted whole. Each 16-bit half is at most 65535 and converts exactly. For 0x80000001 the
    // parts are 2147483648 and 1, and the final addition rounds to 2147483648.
    const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(v, 16)), _mm_set1_ps(65536.0f));
    const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xffff)));
    return _mm_add_ps(hi, lo);
}

// Slot 13: one row of four pixels a step, the plain grouping throughout.
void rvcCBackgroundExtraction_kernel13_sse2(float* out, const int32_t* sums, const float* scale) {
    // Four scales are loaded, one for each column, and the same four serve every row.
    const __m128 s = _mm_loadu_ps(scale), c25 = _mm_set1_ps(25.0f), one = _mm_set1_ps(1.0f);
    for (int y = 0; y < 4; ++y) {
        // sums is thirteen groups of sixteen values. By their use below, 0..3 are the sums of R,
        // G, B and M, 4..6 the squares, 7..9 the products RG, RB, GB, and 10..12 the products of
        // R, G, B with M. Group 7 in row 2 starts at 7 * 16 + 8 = 120.
        auto S = [&](int group) {
            return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + group * 16 + 4 * y)));
        };
        const __m128 mR = _mm_mul_ps(S(0), s), mG = _mm_mul_ps(S(1), s), mB = _mm_mul_ps(S(2), s),
                     mM = _mm_mul_ps(S(3), s);
        // Mean of the square less the square of the mean, plus 25 on the diagonal of the matrix.
        // That term keeps the system solvable for a flat window: with zero spread the determinant
        // is 25 x 25 x 25 = 15625 instead of 0.
        const __m128 vR = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(S(4), s), _mm_mul_ps(mR, mR)), c25);
        const __m128 vG = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(S(5), s), _mm_mul_ps(mG, mG)), c25);
        const __m128 vB = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(S(6), s), _mm_mul_ps(mB, mB)), c25);
        // The off-diagonal covariances get no added term. The matrix is symmetric, so these three
        // fill its six off-diagonal places.
        const __m128 cRG = _mm_sub_ps(_mm_mul_ps(S(7), s), _mm_mul_ps(mR, mG));
        const __m128 cRB = _mm_sub_ps(_mm_mul_ps(S(8), s), _mm_mul_ps(mR, mB));
        const __m128 cGB = _mm_sub_ps(_mm_mul_ps(S(9), s), _mm_mul_ps(mG, mB));
        const __m128 cRM = _mm_sub_ps(_mm_mul_ps(S(10), s), _mm_mul_ps(mR, mM));
        const __m128 cGM = _mm_sub_ps(_mm_mul_ps(S(11), s), _mm_mul_ps(mG, mM));
        const __m128 cBM = _mm_sub_ps(_mm_mul_ps(S(12), s), _mm_mul_ps(mB, mM));
        // f, g1 and g2 are the cofactors of the matrix's first row. They serve both the
        // determinant and the solution, the inverse being the cofactors over the determinant.
        const __m128 f = _mm_sub_ps(_mm_mul_ps(vG, vB), _mm_mul_ps(cGB, cGB));
        const __m128 g1 = _mm_sub_ps(_mm_mul_ps(cGB, cRB), _mm_mul_ps(vB, cRG));
        const __m128 g2 = _mm_sub_ps(_mm_mul_ps(cGB, cRG), _mm_mul_ps(vG, cRB));
        // Reciprocal of the determinant, expanded along the first row. The cRG term is added to
        // the vR term first, whereas slot 17 starts from its vRR term. Float addition is not
        // associative, so the two solvers cannot share one expression without changing results.
        const __m128 o =
            _mm_div_ps(one, _mm_add_ps(_mm_add_ps(_mm_mul_ps(cRG, g1), _mm_mul_ps(vR, f)), _mm_mul_ps(cRB, g2)));
        const __m128 g1o = _mm_mul_ps(g1, o), g2o = _mm_mul_ps(g2, o);
        const __m128 aR =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(f, o), cRM), _mm_mul_ps(cGM, g1o)), _mm_mul_ps(cBM, g2o));
        // The green-blue cofactor over the determinant. By symmetry it stands in two rows of the
        // inverse, so aG and aB both use it.
        const __m128 e = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(cRB, cRG), _mm_mul_ps(cGB, vR)), o);
        const __m128 aG =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(vR, vB), _mm_mul_ps(cRB, cRB)), o), cGM),
                                  _mm_mul_ps(cRM, g1o)),
                       _mm_mul_ps(e, cBM));
        // Here the last two products are added together before joining the first, unlike in aR and
        // aG. The grouping is part of the result and must stay.
        const __m128 aB =
            _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(vR, vG), _mm_mul_ps(cRG, cRG)), o), cBM),
                       _mm_add_ps(_mm_mul_ps(cRM, g2o), _mm_mul_ps(cGM, e)));
        _mm_storeu_ps(out + 4 * y, aR);
        _mm_storeu_ps(out + 16 + 4 * y, aG);
        _mm_storeu_ps(out + 32 + 4 * y, aB);
        // The offset makes the model pass through the means: mM less each slope times its colour's
        // mean. When M is flat over the window the slopes are about 0 and the offset is about mM.
        _mm_storeu_ps(out + 48 + 4 * y, _mm_sub_ps(_mm_sub_ps(_mm_sub_ps(mM, _mm_mul_ps(aR, mR)), _mm_mul_ps(aG, mG)),
                                                   _mm_mul_ps(aB, mB)));
    }
}

// Slot 17: four grid points a step; the columns past the last whole group
// go to the plain form.
void rvcCBackgroundExtraction_kernel17_sse2(float* a_r, float* a_g, float* a_b, float* off, const float* scale,
                                            const uint32_t* sums, int64_t pitch, int32_t width, int32_t height,
                                            int64_t stride) {
    // Only scale[0] is read: one scale serves the whole grid, unlike the four of slot 13.
    const __m128 s = _mm_set1_ps(scale[0]), c25 = _mm_set1_ps(25.0f), one = _mm_set1_ps(1.0f);
    // Rounds down to a multiple of four, so width 10 gives 8. A width of zero or below gives 0,
    // and then neither the loop nor the tail call runs.
    const int32_t whole = width > 0 ? width & ~3 : 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < whole; x += 4) {
            const int64_t at = y * stride + x;
            // The planes lie pitch elements apart, in the same order as slot 13's groups, and
            // share the row stride of the outputs. The sums are unsigned, hence u32_to_ps instead
            // of the signed conversion.
            auto S = [&](int plane) {
                return u32_to_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + plane * pitch + at)));
            };
            const __m128 mR = _mm_mul_ps(S(0), s), mG = _mm_mul_ps(S(1), s), mB = _mm_mul_ps(S(2), s),
                         mM = _mm_mul_ps(S(3), s);
            const __m128 vRR = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(S(4), s), _mm_mul_ps(mR, mR)), c25);
            const __m128 vGG = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(S(5), s), _mm_mul_ps(mG, mG)), c25);
            const __m128 vBB = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(S(6), s), _mm_mul_ps(mB, mB)), c25);
            const __m128 vRG = _mm_sub_ps(_mm_mul_ps(S(7), s), _mm_mul_ps(mR, mG));
            const __m128 vRB = _mm_sub_ps(_mm_mul_ps(S(8), s), _mm_mul_ps(mR, mB));
            const __m128 vGB = _mm_sub_ps(_mm_mul_ps(S(9), s), _mm_mul_ps(mG, mB));
            const __m128 cR = _mm_sub_ps(_mm_mul_ps(S(10), s), _mm_mul_ps(mR, mM));
            const __m128 cG = _mm_sub_ps(_mm_mul_ps(S(11), s), _mm_mul_ps(mG, mM));
            const __m128 cB = _mm_sub_ps(_mm_mul_ps(S(12), s), _mm_mul_ps(mB, mM));
            // A to Fc are the six distinct cofactors of the symmetric matrix: A, Bc, Cc its first
            // row, Ec and Fc the rest of the diagonal, Dc the green-blue entry.
            const __m128 A = _mm_sub_ps(_mm_mul_ps(vGG, vBB), _mm_mul_ps(vGB, vGB));
            const __m128 Bc = _mm_sub_ps(_mm_mul_ps(vGB, vRB), _mm_mul_ps(vRG, vBB));
            const __m128 Cc = _mm_sub_ps(_mm_mul_ps(vGB, vRG), _mm_mul_ps(vRB, vGG));
            const __m128 Dc = _mm_sub_ps(_mm_mul_ps(vRB, vRG), _mm_mul_ps(vGB, vRR));
            const __m128 Ec = _mm_sub_ps(_mm_mul_ps(vBB, vRR), _mm_mul_ps(vRB, vRB));
            const __m128 Fc = _mm_sub_ps(_mm_mul_ps(vGG, vRR), _mm_mul_ps(vRG, vRG));
            const __m128 inv =
                _mm_div_ps(one, _mm_add_ps(_mm_add_ps(_mm_mul_ps(vRR, A), _mm_mul_ps(vRG, Bc)), _mm_mul_ps(vRB, Cc)));
            // Each cofactor is multiplied by inv before it meets a covariance. Multiplying the
            // finished sums by inv instead would round differently.
            const __m128 iA = _mm_mul_ps(inv, A), iB = _mm_mul_ps(inv, Bc), iC = _mm_mul_ps(inv, Cc);
            const __m128 iD = _mm_mul_ps(inv, Dc), iE = _mm_mul_ps(inv, Ec), iF = _mm_mul_ps(inv, Fc);
            // Each slope is one row of the inverse times (cR, cG, cB). iB, iC and iD each appear
            // in two rows because the inverse is symmetric.
            const __m128 aR = _mm_add_ps(_mm_add_ps(_mm_mul_ps(iA, cR), _mm_mul_ps(iB, cG)), _mm_mul_ps(iC, cB));
            const __m128 aG = _mm_add_ps(_mm_add_ps(_mm_mul_ps(iB, cR), _mm_mul_ps(iE, cG)), _mm_mul_ps(iD, cB));
            const __m128 aB = _mm_add_ps(_mm_add_ps(_mm_mul_ps(iC, cR), _mm_mul_ps(iD, cG)), _mm_mul_ps(iF, cB));
            _mm_storeu_ps(a_r + at, aR);
            _mm_storeu_ps(a_g + at, aG);
            _mm_storeu_ps(a_b + at, aB);
            _mm_storeu_ps(off + at, _mm_sub_ps(_mm_sub_ps(_mm_sub_ps(mM, _mm_mul_ps(aR, mR)), _mm_mul_ps(aG, mG)),
                                               _mm_mul_ps(aB, mB)));
        }
    // Moving every pointer by whole selects the right-hand columns of each row, while pitch and
    // stride stay as they were. With width 10 the plain form does columns 8 and 9 for all rows;
    // with width 3 it does everything.
    if (whole < width)
        bgx_plain::rvcCBackgroundExtraction_kernel17_c(a_r + whole, a_g + whole, a_b + whole, off + whole, scale,
                                                       sums + whole, pitch, width - whole, height, stride);
}

// Rows of column sums up to this length take their windows from running
// sums kept on the stack; longer rows add the 2r + 1 column sums of each.
constexpr int32_t kPrefixMax = 1024;

// Slot 19: running column sums of 2r + 1 rows in 16-bit lanes (eight
// columns a step), each output row the sum of 2r + 1 neighbouring column
// sums, eight outputs a step (at most 15 x 15 x 255, inside 16 bits).
void rvcCBackgroundExtraction_kernel19_sse2(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t height,
                                            int32_t width, int32_t r, uint16_t* col) {
    // A radius of 7 gives at most 225 x 255 = 57375, but 8 could reach 289 x 255 = 73695 and wrap.
    // Past this test n is at least 1.
    if (r < 0 || r > 7 || width < 1 || height < 1) {
        bgx_plain::rvcCBackgroundExtraction_kernel19_c(dst, ds, src, ss, height, width, r, col);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    // col needs room for n entries, and col[x] belongs to source column x - r. With width 10 and r
    // = 2, n is 14 and covers columns -2 to 11.
    const int32_t n = width + 2 * r;
    int32_t x = 0;
    // First fills col for output row 0, from source rows -r to r. Later rows only update it, so
    // this full pass happens once a call.
    for (; x + 8 <= n; x += 8) {
        __m128i acc = zero;
        for (int32_t j = -r; j <= r; ++j)
            acc = _mm_add_epi16(
                acc, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + j * ss + x - r)), zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(col + x), acc);
    }
    for (; x < n; ++x) {
        uint32_t s = 0;
        for (int32_t j = -r; j <= r; ++j) s += src[j * ss + x - r];
        col[x] = static_cast<uint16_t>(s);
    }
    // Running sums of the column sums (modulo 2^16): a window is the
    // difference of two, exact as every window sum is below 65536.
    uint16_t prefix[kPrefixMax];
    // The test is strict because prefix takes n + 1 entries: n = 1023 fills it up to prefix[1023].
    const bool by_prefix = n < kPrefixMax;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* out = dst + y * ds;
        int32_t i = 0;
        if (by_prefix) {
            // prefix[k] is the sum of the first k column sums, so the window of output i, col[i]
            // to col[i + 2r], is prefix[i + 2r + 1] - prefix[i]. It is rebuilt for each row, since
            // col has changed.
            prefix[0] = 0;
            __m128i carry = zero;
            int32_t k = 0;
            for (; k + 8 <= n; k += 8) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + k));
                // Running sum inside the register by doubling: after shifts of one, two and four
                // lanes, each lane holds itself plus all lanes below it. Eight ones become 1, 2,
                // 2, 2..., then 1, 2, 3, 4, 4..., then 1 to 8.
                v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
                v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
                v = _mm_add_epi16(_mm_add_epi16(v, _mm_slli_si128(v, 8)), carry);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + k + 1), v);
                // Copies lane 7, the total so far, to the upper four lanes and then to all eight,
                // ready to be added to the next group.
                const __m128i last = _mm_shufflehi_epi16(v, 0xFF);
                carry = _mm_unpackhi_epi64(last, last);
            }
            for (; k < n; ++k) prefix[k + 1] = static_cast<uint16_t>(prefix[k] + col[k]);
            for (; i + 8 <= width; i += 8) {
                // Wrapping subtraction undoes a wrap in prefix: if the true sums are 70000 and
                // 65000, the stored 4464 less 65000 is 5000 modulo 65536.
                const __m128i s =
                    _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i + 2 * r + 1)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(s, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(s, zero));
            }
        }
        // Does the work for long rows, where i is still 0. After the prefix path fewer than eight
        // outputs are left, so this loop is passed over.
        for (; i + 8 <= width; i += 8) {
            __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + i));
            for (int32_t k = 1; k <= 2 * r; ++k)
                s = _mm_add_epi16(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + i + k)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(s, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(s, zero));
        }
        // The last outputs are summed straight from col on either path, because a vector step
        // would write past width.
        for (; i < width; ++i) {
            uint32_t s = 0;
            for (int32_t k = 0; k <= 2 * r; ++k) s += col[i + k];
            out[i] = s;
        }
        // Stops before the slide, which after the last row would read a source row that no window
        // needs.
        if (y + 1 == height) break;
        // Moving from row y to y + 1 adds source row y + r + 1 and drops row y - r. For y = 0 and
        // r = 2, row 3 enters and row -2 leaves. Both pointers start at column -r to line up with
        // col[0].
        const uint8_t* enter = src + (y + r + 1) * ss - r;
        const uint8_t* leave = src + (y - r) * ss - r;
        int32_t c = 0;
        for (; c + 8 <= n; c += 8) {
            const __m128i in = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(enter + c)), zero);
            const __m128i outv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leave + c)), zero);
            __m128i* p = reinterpret_cast<__m128i*>(col + c);
            // The add and subtract may be done in 16 bits because the updated column sum is again
            // a sum of 2r + 1 bytes, at most 3825.
            _mm_storeu_si128(p, _mm_sub_epi16(_mm_add_epi16(_mm_loadu_si128(p), in), outv));
        }
        for (; c < n; ++c) col[c] = static_cast<uint16_t>(col[c] + enter[c] - leave[c]);
    }
}

// Slot 20: the same over a 16-bit plane with 32-bit column sums, four
// columns and four outputs a step.
void rvcCBackgroundExtraction_kernel20_sse2(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss, int32_t height,
                                            int32_t width, int32_t r, uint32_t* col) {
    // Takes the same radius limit as slot 19. At r = 7 a window is at most 225 x 65535 = 14745375,
    // which fits 32 bits easily.
    if (r < 0 || r > 7 || width < 1 || height < 1) {
        bgx_plain::rvcCBackgroundExtraction_kernel20_c(dst, ds, src, ss, height, width, r, col);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const int32_t n = width + 2 * r;
    int32_t x = 0;
    // Each load takes only the four 16-bit samples it needs, so no step reads beyond column width
    // + r - 1.
    for (; x + 4 <= n; x += 4) {
        __m128i acc = zero;
        for (int32_t j = -r; j <= r; ++j)
            acc = _mm_add_epi32(
                acc, _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + j * ss + x - r)), zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(col + x), acc);
    }
    for (; x < n; ++x) {
        uint32_t s = 0;
        for (int32_t j = -r; j <= r; ++j) s += src[j * ss + x - r];
        col[x] = s;
    }
    // Running sums of the column sums modulo 2^32, as the plain form's.
    uint32_t prefix[kPrefixMax];
    // As in slot 19, n + 1 entries must fit. The longest row allowed, 1023 column sums of at most
    // 983025 each, totals about 1.006 billion, so these running sums stay below 2^32.
    const bool by_prefix = n < kPrefixMax;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* out = dst + y * ds;
        int32_t i = 0;
        if (by_prefix) {
            prefix[0] = 0;
            __m128i carry = zero;
            int32_t k = 0;
            for (; k + 4 <= n; k += 4) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + k));
                // Four lanes need only two doubling steps: a, b, c, d becomes a, a+b, b+c, c+d,
                // and then the four running sums.
                v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
                v = _mm_add_epi32(_mm_add_epi32(v, _mm_slli_si128(v, 8)), carry);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + k + 1), v);
                // Spreads the top lane, the running total, to all four lanes for the next group.
                carry = _mm_shuffle_epi32(v, 0xFF);
            }
            for (; k < n; ++k) prefix[k + 1] = prefix[k] + col[k];
            for (; i + 4 <= width; i += 4)
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(out + i),
                    _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i + 2 * r + 1)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix + i))));
        }
        // The direct sums for rows too long for prefix; with r = 0 the inner loop does not run and
        // each output is its column sum.
        for (; i + 4 <= width; i += 4) {
            __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + i));
            for (int32_t k = 1; k <= 2 * r; ++k)
                s = _mm_add_epi32(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + i + k)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), s);
        }
        for (; i < width; ++i) {
            uint32_t s = 0;
            for (int32_t k = 0; k <= 2 * r; ++k) s += col[i + k];
            out[i] = s;
        }
        if (y + 1 == height) break;
        // Same slide as in slot 19. It must come after the row's outputs are written, since it
        // overwrites the col they are taken from.
        const uint16_t* enter = src + (y + r + 1) * ss - r;
        const uint16_t* leave = src + (y - r) * ss - r;
        int32_t c = 0;
        for (; c + 4 <= n; c += 4) {
            const __m128i in = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(enter + c)), zero);
            const __m128i outv = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leave + c)), zero);
            __m128i* p = reinterpret_cast<__m128i*>(col + c);
            _mm_storeu_si128(p, _mm_sub_epi32(_mm_add_epi32(_mm_loadu_si128(p), in), outv));
        }
        for (; c < n; ++c) col[c] = col[c] + enter[c] - leave[c];
    }
}

}  // namespace

// Sets nine entries of t and leaves the others as they were. SSE2 belongs to the x86-64 baseline,
// so no processor check is needed here. Each entry's signature must match the form assigned to it,
// and the names map to slots out of numeric order, with apply_one as slot 18 and window_counts as
// slot 27.
void fill_guided_sse2(bgx::table& t) {
    t.solve = rvcCBackgroundExtraction_kernel13_sse2;
    t.apply_each = rvcCBackgroundExtraction_kernel14_sse2;
    t.apply_one = rvcCBackgroundExtraction_kernel18_sse2;
    t.window_sums8 = rvcCBackgroundExtraction_kernel15_sse2;
    t.window_sums16 = rvcCBackgroundExtraction_kernel16_sse2;
    t.window_counts = rvcCBackgroundExtraction_kernel27_sse2;
    t.solve_planes = rvcCBackgroundExtraction_kernel17_sse2;
    t.box_sums8 = rvcCBackgroundExtraction_kernel19_sse2;
    t.box_sums16 = rvcCBackgroundExtraction_kernel20_sse2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
