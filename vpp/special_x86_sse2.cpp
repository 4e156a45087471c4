// SSE2 forms of the special method's kernels. Steps: 8 integral samples
// (prefix sums in 16-bit lanes by three shift-and-add steps), 8 source
// columns of the up-sampler (16 outputs in each of two rows), 16 bytes of
// the mask clear, plane sum and highlight curve, 8 key samples (16 luma
// columns of a row pair), a minimum tile as two 16-column halves, 4 pixels
// of the alpha division (single precision, truncated: exact for these
// operands, and a zero alpha saturates to 0). Remainders of a row go
// through the plain routines; nothing past the last byte a plain routine
// reads is loaded.
#if defined(__x86_64__)

#include "vpp/special_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::special_forms {

namespace {

// Reads exactly 8 bytes, which lets the callers work up to the end of a row without touching bytes
// past it.
__m128i load8w(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Each output is the value above plus the sum of its own row so far. ds counts int32_t elements,
// not bytes, and the row before dst must be readable, since row 0 adds it too.
void rvcCSpecialMethod_kernel0_sse2(int32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * ss;
        int32_t* d = dst + y * ds;
        const int32_t* above = d - ds;
        __m128i carry = zero;
        int32_t x = 0;
        for (; x + 8 <= w; x += 8) {
            __m128i v = load8w(s + x);
            // Shifts of one, two and four lanes turn the samples into running sums: 1, 2, 3, 4
            // becomes 1, 3, 5, 7 and then 1, 3, 6, 10. The largest sum, 8 * 255 = 2040, fits a
            // 16-bit lane.
            v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
            v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
            const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(v, zero), carry);
            const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(v, zero), carry);
            storeu(d + x, _mm_add_epi32(lo, loadu(above + x)));
            storeu(d + x + 4, _mm_add_epi32(hi, loadu(above + x + 4)));
            // The top lane of hi is this row's own sum through x + 7, without the row above;
            // copied to all four lanes it starts the next step.
            carry = _mm_shuffle_epi32(hi, 0xFF);
        }
        uint32_t run = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
        for (; x < w; ++x) {
            run += s[x];
            d[x] = static_cast<int32_t>(static_cast<uint32_t>(above[x]) + run);
        }
    }
}

// (3a + b) in 16-bit lanes.
__m128i mix31(__m128i a, __m128i b) { return _mm_add_epi16(_mm_add_epi16(a, _mm_slli_epi16(a, 1)), b); }

// Source row doubled sample by sample into 2w bytes.
void double_row(uint8_t* d, const uint8_t* s, int32_t w) {
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i v = loadu(s + x);
        storeu(d + 2 * x, _mm_unpacklo_epi8(v, v));
        storeu(d + 2 * x + 16, _mm_unpackhi_epi8(v, v));
    }
    for (; x < w; ++x) d[2 * x] = d[2 * x + 1] = s[x];
}

uint8_t u8(int v) { return static_cast<uint8_t>(v); }

void rvc_upsample2x_bilinear_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    // The first and last output rows have a source row on one side only, so they are plain doubled
    // copies. The loop below fills the 2h - 2 rows between, two for each pair of neighbouring
    // source rows; with h = 1 it does not run.
    double_row(dst, src, w);
    double_row(dst + (2 * h - 1) * ds, src + (h - 1) * ss, w);
    const __m128i eight = _mm_set1_epi16(8);
    for (int32_t i = 0; i + 1 < h; ++i) {
        const uint8_t* q = src + i * ss;
        const uint8_t* p = q + ss;
        uint8_t* up = dst + (2 * i + 1) * ds;
        uint8_t* lo = up + ds;
        int32_t k = 0;
        // k .. k + 7 need q[k + 8]: 9 columns.
        for (; k + 9 <= w; k += 8) {
            const __m128i q0 = load8w(q + k), q1 = load8w(q + k + 1), p0 = load8w(p + k), p1 = load8w(p + k + 1);
            // The 9:3:3:1 weights come from applying 3:1 across and then down. With q0 = 100, q1 =
            // 200 and a zero p row, qa is 500, mix31(qa, pa) is 1500 and (1500 + 8) >> 4 gives 94.
            // The largest total, 16 * 255 + 8 = 4088, fits the lane.
            const __m128i qa = mix31(q0, q1), qb = mix31(q1, q0), pa = mix31(p0, p1), pb = mix31(p1, p0);
            const __m128i ue = _mm_srli_epi16(_mm_add_epi16(mix31(qa, pa), eight), 4);
            const __m128i uo = _mm_srli_epi16(_mm_add_epi16(mix31(qb, pb), eight), 4);
            const __m128i le = _mm_srli_epi16(_mm_add_epi16(mix31(pa, qa), eight), 4);
            const __m128i lo16 = _mm_srli_epi16(_mm_add_epi16(mix31(pb, qb), eight), 4);
            const __m128i ub = _mm_packus_epi16(ue, uo), lb = _mm_packus_epi16(le, lo16);
            // Left-hand results fill the low half of ub and right-hand ones the high half;
            // interleaving puts them in column order from 2k + 1, as column 0 is written after the
            // loops.
            storeu(up + 2 * k + 1, _mm_unpacklo_epi8(ub, _mm_srli_si128(ub, 8)));
            storeu(lo + 2 * k + 1, _mm_unpacklo_epi8(lb, _mm_srli_si128(lb, 8)));
        }
        // Takes the remaining pairs up to k = w - 2, which ends at output column 2w - 2; the same
        // weights and rounding keep it equal to the vector part.
        for (; k + 1 < w; ++k) {
            up[2 * k + 1] = u8((9 * q[k] + 3 * q[k + 1] + 3 * p[k] + p[k + 1] + 8) >> 4);
            up[2 * k + 2] = u8((3 * q[k] + 9 * q[k + 1] + p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 1] = u8((3 * q[k] + q[k + 1] + 9 * p[k] + 3 * p[k + 1] + 8) >> 4);
            lo[2 * k + 2] = u8((q[k] + 3 * q[k + 1] + 3 * p[k] + 9 * p[k + 1] + 8) >> 4);
        }
        // The outer columns have no neighbour on one side, so only the two rows blend, at 3:1: q =
        // 100 over p = 0 gives 302 >> 2 = 75.
        up[2 * w - 1] = u8((3 * q[w - 1] + p[w - 1] + 2) >> 2);
        lo[2 * w - 1] = u8((3 * p[w - 1] + q[w - 1] + 2) >> 2);
        up[0] = u8((3 * q[0] + p[0] + 2) >> 2);
        lo[0] = u8((3 * p[0] + q[0] + 2) >> 2);
    }
}

void rvcCSpecialMethod_kernel2_sse2(uint8_t* p, int64_t ps, const uint8_t* m, int64_t ms, int32_t w, int32_t h) {
    const __m128i full = _mm_set1_epi8(static_cast<char>(0xFF));
    const int32_t body = w > 0 ? w & ~15 : 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            // keep is 0 only where the mask is exactly 255; a mask of 254 leaves the sample as it
            // is.
            const __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi8(loadu(m + y * ms + x), full), full);
            storeu(p + y * ps + x, _mm_and_si128(loadu(p + y * ps + x), keep));
        }
    ref.clear_full_mask(p + body, ps, m + body, ms, w - body, h);
}

void rvcCSpecialMethod_kernel3_sse2(uint8_t* mask, int64_t mst, const uint8_t* yp, const uint8_t* up, const uint8_t* vp,
                                    int64_t yst, int32_t w, int32_t h) {
    const int64_t cst = yst >> 1;
    // mw counts mask samples, each from two luma columns, so an odd w drops its last column: w =
    // 37 gives mw 18, body 16 and a rest of 4 luma columns.
    const int32_t mw = w / 2, body = mw > 0 ? mw & ~7 : 0;
    const __m128i low_byte = _mm_set1_epi16(0xFF), limit = _mm_set1_epi16(78), full = _mm_set1_epi16(255);
    for (int32_t i = 0; i < h / 2; ++i) {
        const uint8_t* y0 = yp + 2 * i * yst;
        for (int32_t j = 0; j < body; j += 8) {
            const __m128i both = _mm_min_epu8(loadu(y0 + 2 * j), loadu(y0 + yst + 2 * j));
            // Even and odd columns of the row pair's minimum meet here, so each lane holds the
            // lowest luma of its 2 x 2 block.
            const __m128i ymin = _mm_min_epi16(_mm_and_si128(both, low_byte), _mm_srli_epi16(both, 8));
            const __m128i u = load8w(up + i * cst + j), v = load8w(vp + i * cst + j);
            const __m128i sum_low = _mm_cmplt_epi16(_mm_add_epi16(u, v), limit);
            const __m128i all_low = _mm_and_si128(_mm_and_si128(_mm_cmplt_epi16(u, limit), _mm_cmplt_epi16(v, limit)),
                                                  _mm_cmplt_epi16(ymin, limit));
            const __m128i out = _mm_andnot_si128(_mm_or_si128(sum_low, all_low), full);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(mask + i * mst + j), _mm_packus_epi16(out, out));
        }
    }
    if (body < mw)
        ref.green_key(mask + body, mst, yp + 2 * body, up + body, vp + body, yst, 2 * (mw - body), h);
}

template <int R>
void min_filter(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    constexpr int rows = special::kTileHeight + 2 * R;
    // The second half reads from column 16 - R, after the first half has written its columns to
    // dst, so source and destination must not overlap.
    for (int half = 0; half < 2; ++half) {
        __m128i hor[rows];
        for (int r = 0; r < rows; ++r) {
            const uint8_t* s = src + (r - R) * ss + 16 * half;
            __m128i m = loadu(s - R);
            for (int dx = -R + 1; dx <= R; ++dx) m = _mm_min_epu8(m, loadu(s + dx));
            hor[r] = m;
        }
        for (int y = 0; y < special::kTileHeight; ++y) {
            __m128i m = hor[y];
            for (int dy = 1; dy <= 2 * R; ++dy) m = _mm_min_epu8(m, hor[y + dy]);
            storeu(dst + y * ds + 16 * half, m);
        }
    }
}

void rvcCSpecialMethod_kernel4_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<1>(dst, ds, src, ss);
}
void rvcCSpecialMethod_kernel5_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<2>(dst, ds, src, ss);
}
void rvcCSpecialMethod_kernel6_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    min_filter<3>(dst, ds, src, ss);
}

uint32_t rvc_plane_sum_sse2(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    // acc keeps two 64-bit sums, one for each 8-byte half that the SAD against zero adds up; they
    // are joined after the loops and the total is returned modulo 2^32.
    __m128i acc = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) acc = _mm_add_epi64(acc, _mm_sad_epu8(loadu(p + y * st + x), zero));
    const uint64_t s = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
                       static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    return static_cast<uint32_t>(s) + ref.plane_sum(p + body, st, w - body, h);
}

// 8 samples in 16-bit lanes through the curve.
__m128i rolloff8(__m128i s, __m128i d) { return _mm_sub_epi16(s, _mm_srli_epi16(_mm_mullo_epi16(d, d), 9)); }

void rvcCSpecialMethod_kernel8_sse2(uint8_t* p, int64_t st, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~15 : 0;
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi8(static_cast<char>(128));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 16) {
            uint8_t* at = p + y * st + x;
            // The saturating subtraction makes d zero for samples up to 128, so they come back
            // unchanged; 255 has d = 127 and drops by 16129 >> 9 = 31 to 224.
            const __m128i s = loadu(at), d = _mm_subs_epu8(s, half);
            const __m128i lo = rolloff8(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
            const __m128i hi = rolloff8(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
            storeu(at, _mm_packus_epi16(lo, hi));
        }
    ref.highlight_rolloff(p + body, st, w - body, h);
}

void rvcCSpecialMethod_kernel9_sse2(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t w, int32_t h) {
    const int32_t body = w > 0 ? w & ~3 : 0;
    const __m128i zero = _mm_setzero_si128();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < body; x += 4) {
            const __m128i px = loadu(src + y * ss + 4 * x);
            const __m128i lo16 = _mm_unpacklo_epi8(px, zero), hi16 = _mm_unpackhi_epi8(px, zero);
            __m128i q[4];
            const __m128i words[2] = {lo16, hi16};
            for (int k = 0; k < 4; ++k) {
                const __m128i c = (k & 1) ? _mm_unpackhi_epi16(words[k >> 1], zero) : _mm_unpacklo_epi16(words[k >> 1], zero);
                // Divisors: alpha for the three colours, 256 for alpha itself.
                __m128i a = _mm_shuffle_epi32(c, 0xFF);
                // Lane 3 is alpha: dividing alpha * 256 by 256 returns it unchanged, so one
                // division serves all four channels.
                a = _mm_or_si128(_mm_and_si128(a, _mm_set_epi32(0, -1, -1, -1)), _mm_set_epi32(256, 0, 0, 0));
                const __m128 num = _mm_cvtepi32_ps(_mm_slli_epi32(c, 8));
                // A zero alpha gives infinity or NaN, which converts to the most negative integer
                // and ends as 0 after the two packs.
                q[k] = _mm_cvttps_epi32(_mm_div_ps(num, _mm_cvtepi32_ps(a)));
            }
            // The packs clamp to 0..255: colour 50 with alpha 100 gives 128, while colour 255 with
            // alpha 10 gives 6528 and ends as 255.
            const __m128i w0 = _mm_packs_epi32(q[0], q[1]), w1 = _mm_packs_epi32(q[2], q[3]);
            storeu(dst + y * ds + 4 * x, _mm_packus_epi16(w0, w1));
        }
    ref.unpremultiply(dst + 4 * body, ds, src + 4 * body, ss, w - body, h);
}

}  // namespace

// Entry 0 of min_filter is left as it was. This must run before fill_avx2, which keeps the key and
// highlight entries it finds for its leftover columns; run later, it would replace the AVX2 forms.
void fill_sse2(special::table& t) {
    t.integral = rvcCSpecialMethod_kernel0_sse2;
    t.upsample2x = rvc_upsample2x_bilinear_sse2;
    t.clear_full_mask = rvcCSpecialMethod_kernel2_sse2;
    t.green_key = rvcCSpecialMethod_kernel3_sse2;
    t.min_filter[1] = rvcCSpecialMethod_kernel4_sse2;
    t.min_filter[2] = rvcCSpecialMethod_kernel5_sse2;
    t.min_filter[3] = rvcCSpecialMethod_kernel6_sse2;
    t.plane_sum = rvc_plane_sum_sse2;
    t.highlight_rolloff = rvcCSpecialMethod_kernel8_sse2;
    t.unpremultiply = rvcCSpecialMethod_kernel9_sse2;
}

}  // namespace ns_vpp::kernels::special_forms

#endif
