// SSE2 forms of the deblocking filters and boundary strengths. Filters:
// every line of an edge in 16-bit lanes (eight per register; vertical edges
// transposed in and out), the per-line decisions as lane masks, the results
// blended with the unfiltered samples. Strengths: see below.
#if defined(__x86_64__)
#include "codec/avc/deblock_forms.h"

#include <emmintrin.h>

namespace ns_avc::deblock_forms {
namespace {

// Lo and Hi widen the two halves of a register to 16-bit lanes so that differences and weighted
// sums of samples keep their sign and full value; packing the pair in the order lo, hi restores
// the line order.
inline __m128i Lo(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i Hi(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Reads exactly eight bytes and returns them already widened, unlike Load16, whose result still
// has to go through Lo and Hi.
inline __m128i Load8(const uint8_t* p) { return Lo(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
// SSE2 has no 16-bit absolute value, so this takes the larger of v and -v. It would fail for
// -32768, but sample differences stay within -255..255.
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
// A strict signed compare: a lane equal to b fails. A passing lane is all ones, which also reads
// as -1 in arithmetic.
inline __m128i Less(__m128i a, int32_t b) { return _mm_cmplt_epi16(a, _mm_set1_epi16(int16_t(b))); }
// Selects bit by bit, so each mask lane must be all ones or all zeros, as the compare instructions
// produce.
inline __m128i Blend(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
// The upper bound is applied last. A lane with tc0 -1 has its bounds crossed (1 and -1) and yields
// -1, which does no harm because the `on` mask discards that lane.
inline __m128i Clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }

// Eight lines of the luma normal filter; tc0 per lane (negative: not filtered).
struct LumaNormal8 {
    // Results, computed in the constructor from the unfiltered arguments. p2 and q2 are inputs
    // that this filter does not change, so they have no result here.
    __m128i p1, p0, q0, q1;
    LumaNormal8(__m128i p2, __m128i p1_, __m128i p0_, __m128i q0_, __m128i q1_, __m128i q2, int32_t alpha,
                int32_t beta, __m128i tc0) {
        // A line is filtered only if the step across the edge is below alpha, the steps beside it
        // on both sides are below beta, and its tc0 is not the -1 marker. A tc0 of 0 still passes,
        // since ap and aq can raise the limit above 0.
        const __m128i on = _mm_and_si128(
            _mm_and_si128(Less(Abs16(_mm_sub_epi16(p0_, q0_)), alpha), Less(Abs16(_mm_sub_epi16(p1_, p0_)), beta)),
            _mm_and_si128(Less(Abs16(_mm_sub_epi16(q1_, q0_)), beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1))));
        const __m128i ap = Less(Abs16(_mm_sub_epi16(p2, p0_)), beta), aq = Less(Abs16(_mm_sub_epi16(q2, q0_)), beta);
        // Subtracting a mask adds one for each smooth side: tc0 1 with ap set and aq clear gives 1
        // + 1 - 0 = 2.
        const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
        const __m128i ntc = _mm_sub_epi16(_mm_setzero_si128(), tc);
        // The correction is (4 (q0 - p0) + p1 - q1 + 4) >> 3, limited to -tc..tc. With p1 58, p0
        // 60, q0 70, q1 72 it is (40 - 14 + 4) >> 3 = 3; a tc of 2 cuts it to 2, so p0 becomes 62
        // and q0 68. The shift must be arithmetic because the sum can be negative.
        __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0_, p0_), 2), _mm_sub_epi16(p1_, q1_));
        delta = Clamp(_mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3), ntc, tc);
        // The sum may leave 0..255 here; the unsigned saturating pack at the store does the final
        // clipping.
        p0 = Blend(on, _mm_add_epi16(p0_, delta), p0_);
        q0 = Blend(on, _mm_sub_epi16(q0_, delta), q0_);
        // Takes the arguments p0_ and q0_, not the members assigned just above: the p1 and q1
        // corrections are defined on unfiltered samples.
        const __m128i avg = _mm_avg_epu16(p0_, q0_);  // (p0 + q0 + 1) >> 1
        const __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), tc0);
        // The limit here is tc0 itself, without the additions for ap and aq. With p2 60, an
        // average of 65 and p1 58 the value is (125 - 116) >> 1 = 4, which a tc0 of 1 cuts to 1.
        const __m128i dp = Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(p1_, 1)), 1), ntc0, tc0);
        const __m128i dq = Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(q1_, 1)), 1), ntc0, tc0);
        // p1 moves only where its own side is smooth (ap), and q1 likewise with aq, so one line
        // may change two samples on one side and one on the other.
        p1 = Blend(_mm_and_si128(on, ap), _mm_add_epi16(p1_, dp), p1_);
        q1 = Blend(_mm_and_si128(on, aq), _mm_add_epi16(q1_, dq), q1_);
    }
};

// tc0 of a luma lane group: lanes 0-3 segment a, 4-7 segment b; 255 -> -1.
inline __m128i Tc0Lanes(uint8_t a, uint8_t b) {
    // The table's 255 marks a segment of strength 0. Widened as it is, it would be a very loose
    // limit, so it becomes -1, which the filter's compare against -1 rejects. The set intrinsic
    // lists the highest lane first, hence y before x.
    const int16_t x = a == 255 ? int16_t(-1) : int16_t(a), y = b == 255 ? int16_t(-1) : int16_t(b);
    return _mm_set_epi16(y, y, y, y, x, x, x, x);
}

// Eight lines of the luma strong filter: p2..p0 and q0..q2 replaced.
struct LumaStrong8 {
    // Results; p3 and q3 feed the p2 and q2 averages but are not changed themselves. Both sides
    // are computed from the constructor arguments, so the order of the two halves below does not
    // matter.
    __m128i p2, p1, p0, q0, q1, q2;
    LumaStrong8(__m128i p3, __m128i p2_, __m128i p1_, __m128i p0_, __m128i q0_, __m128i q1_, __m128i q2_, __m128i q3,
                int32_t alpha, int32_t beta) {
        const __m128i ad = Abs16(_mm_sub_epi16(p0_, q0_));
        const __m128i on = _mm_and_si128(_mm_and_si128(Less(ad, alpha), Less(Abs16(_mm_sub_epi16(p1_, p0_)), beta)),
                                         Less(Abs16(_mm_sub_epi16(q1_, q0_)), beta));
        // The long averages need a smaller step across the edge than alpha alone allows: for alpha
        // 40 the limit is 10 + 2, so a step of 11 qualifies and 12 does not.
        const __m128i small = Less(ad, (alpha >> 2) + 2);
        // Each side decides by itself: ps can hold while qs does not, and that line then gets
        // three changed samples on the p side and one on the q side.
        const __m128i ps = _mm_and_si128(_mm_and_si128(on, small), Less(Abs16(_mm_sub_epi16(p2_, p0_)), beta));
        const __m128i qs = _mm_and_si128(_mm_and_si128(on, small), Less(Abs16(_mm_sub_epi16(q2_, q0_)), beta));
        const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
        // Shared by the long averages of both sides. For the p side these are p0 = (p2 + 2 p1 + 2
        // p0 + 2 q0 + q1 + 4) >> 3, p1 = (p2 + p1 + p0 + q0 + 2) >> 2 and p2 = (2 p3 + 3 p2 + p1 +
        // p0 + q0 + 4) >> 3. The weights sum to 8 or 4, so results stay within 0..255 and the
        // largest sum, 8 * 255 + 4 = 2044, fits a lane.
        const __m128i pq = _mm_add_epi16(p0_, q0_);
        // p side
        const __m128i p0s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2_, _mm_slli_epi16(p1_, 1)), _mm_slli_epi16(pq, 1)),
                          _mm_add_epi16(q1_, four)), 3);
        const __m128i p1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2_, p1_), _mm_add_epi16(pq, two)), 2);
        const __m128i p2s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_add_epi16(_mm_slli_epi16(p2_, 1), p2_)),
                          _mm_add_epi16(_mm_add_epi16(p1_, pq), four)), 3);
        // The short form, (2 p1 + p0 + q1 + 2) >> 2, for filtered lines whose p side does not
        // qualify for the long averages.
        const __m128i p0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1_, 1), p0_), _mm_add_epi16(q1_, two)), 2);
        // A three-way choice: long average where ps, short average where only `on`, otherwise the
        // input. ps already includes `on`, so testing it first is enough.
        p0 = Blend(ps, p0s, Blend(on, p0w, p0_));
        // p1 and p2 have no short form; outside ps they keep their input even on a filtered line.
        p1 = Blend(ps, p1s, p1_);
        p2 = Blend(ps, p2s, p2_);
        // q side
        const __m128i q0s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p1_, _mm_slli_epi16(pq, 1)), _mm_slli_epi16(q1_, 1)),
                          _mm_add_epi16(q2_, four)), 3);
        const __m128i q1s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(pq, q1_), _mm_add_epi16(q2_, two)), 2);
        const __m128i q2s = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1), _mm_add_epi16(_mm_slli_epi16(q2_, 1), q2_)),
                          _mm_add_epi16(_mm_add_epi16(q1_, pq), four)), 3);
        // Mirror of the p side. It must read p1_, since the member p1 already holds the filtered
        // value by now.
        const __m128i q0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1_, 1), q0_), _mm_add_epi16(p1_, two)), 2);
        q0 = Blend(qs, q0s, Blend(on, q0w, q0_));
        q1 = Blend(qs, q1s, q1_);
        q2 = Blend(qs, q2s, q2_);
    }
};

// Packs two groups of eight lanes into sixteen bytes, saturating to 0..255. For the luma normal
// filter this is where p0 and q0 are clipped.
inline void Store16(uint8_t* p, __m128i lo, __m128i hi) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
}
// Only the low eight bytes are written, so the second operand of the pack is a filler.
inline void Store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

// The chroma decision and new p0 / q0 of eight lines (16-bit lanes).
inline void ChromaCore(__m128i p1, __m128i p0, __m128i q0, __m128i q1, int32_t alpha, int32_t beta, bool strong,
                       __m128i tc0, __m128i* np0, __m128i* nq0) {
    // The same three step tests as for luma. Chroma looks at two samples on each side and changes
    // only p0 and q0, so there are no ap or aq tests.
    __m128i on = _mm_and_si128(_mm_and_si128(Less(Abs16(_mm_sub_epi16(p0, q0)), alpha), Less(Abs16(_mm_sub_epi16(p1, p0)), beta)),
                               Less(Abs16(_mm_sub_epi16(q1, q0)), beta));
    __m128i a, b;
    const __m128i two = _mm_set1_epi16(2);
    // The strong form is the short average of the luma strong filter and ignores tc0, so callers
    // may pass any value for it.
    if (strong) {
        a = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
        b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
    } else {
        // Only the normal form carries per-segment limits, so the -1 marker is tested here and not
        // in the shared mask.
        on = _mm_and_si128(on, _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
        // The chroma limit is tc0 + 1 whatever the neighbouring samples are. A tc0 of 0 therefore
        // still allows a change of 1, while a marker lane gets 0 and is masked out anyway.
        const __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
        const __m128i ntc = _mm_sub_epi16(_mm_setzero_si128(), tc);
        __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
        delta = Clamp(_mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3), ntc, tc);
        a = _mm_add_epi16(p0, delta);
        b = _mm_sub_epi16(q0, delta);
    }
    *np0 = Blend(on, a, p0);
    *nq0 = Blend(on, b, q0);
}

// Eight chroma lines across a horizontal edge (one plane).
inline void Chroma8(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, bool strong, __m128i tc0) {
    // Across a horizontal edge the samples of one kind already lie in one row, so no transposition
    // is needed: four rows are read and the two next to the edge written.
    const __m128i p1 = Load8(pix - 2 * stride), p0 = Load8(pix - stride), q0 = Load8(pix), q1 = Load8(pix + stride);
    __m128i np0, nq0;
    ChromaCore(p1, p0, q0, q1, alpha, beta, strong, tc0, &np0, &nq0);
    Store8(pix - stride, np0);
    Store8(pix, nq0);
}

// Copies through an integer so that exactly four bytes are read, at any alignment.
inline __m128i Load4(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(uint8_t* p, __m128i v) {
    const int32_t x = _mm_cvtsi128_si32(v);
    __builtin_memcpy(p, &x, 4);
}

// Eight chroma lines across a vertical edge: the four samples p1 p0 q0 q1 of
// each line transposed into lanes and back.
inline void Chroma8V(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, bool strong, __m128i tc0) {
    // The filter sees p1 p0 | q0 q1, so each line starts two samples left of the edge.
    uint8_t* base = pix - 2;
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = Load4(base + i * stride);
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpacklo_epi16(a2, a3);
    const __m128i c0 = _mm_unpacklo_epi32(b0, b1), c1 = _mm_unpackhi_epi32(b0, b1);  // p1 | p0, q0 | q1
    const __m128i p1 = Lo(c0), p0 = Hi(c0), q0 = Lo(c1), q1 = Hi(c1);
    __m128i np0, nq0;
    ChromaCore(p1, p0, q0, q1, alpha, beta, strong, tc0, &np0, &nq0);
    const __m128i zero = _mm_setzero_si128();
    // The way back: p1 p0 pairs in d0 and q0 q1 pairs in d1, one pair per line, then joined into
    // four-byte lines, 0-3 in e0 and 4-7 in e1. The packs also clip the new samples to 0..255.
    const __m128i d0 = _mm_unpacklo_epi8(_mm_packus_epi16(p1, zero), _mm_packus_epi16(np0, zero));
    const __m128i d1 = _mm_unpacklo_epi8(_mm_packus_epi16(nq0, zero), _mm_packus_epi16(q1, zero));
    const __m128i e0 = _mm_unpacklo_epi16(d0, d1), e1 = _mm_unpackhi_epi16(d0, d1);
    // Whole four-sample lines are written; p1 and q1 go back with the values that were read.
    Store4(base, e0);
    Store4(base + stride, _mm_srli_si128(e0, 4));
    Store4(base + 2 * stride, _mm_srli_si128(e0, 8));
    Store4(base + 3 * stride, _mm_srli_si128(e0, 12));
    Store4(base + 4 * stride, e1);
    Store4(base + 5 * stride, _mm_srli_si128(e1, 4));
    Store4(base + 6 * stride, _mm_srli_si128(e1, 8));
    Store4(base + 7 * stride, _mm_srli_si128(e1, 12));
}

// Sixteen lines of eight samples (p3 .. q3) at base, transposed into eight
// vectors of sixteen lines, and back.
inline void Load16x8(const uint8_t* base, int64_t stride, __m128i col[8]) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i)
        a[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + 2 * i * stride)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + (2 * i + 1) * stride)));
    __m128i b[8];
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    const __m128i c0 = _mm_unpacklo_epi32(b[0], b[2]), c1 = _mm_unpackhi_epi32(b[0], b[2]);
    const __m128i c2 = _mm_unpacklo_epi32(b[1], b[3]), c3 = _mm_unpackhi_epi32(b[1], b[3]);
    const __m128i c4 = _mm_unpacklo_epi32(b[4], b[6]), c5 = _mm_unpackhi_epi32(b[4], b[6]);
    const __m128i c6 = _mm_unpacklo_epi32(b[5], b[7]), c7 = _mm_unpackhi_epi32(b[5], b[7]);
    col[0] = _mm_unpacklo_epi64(c0, c4);
    col[1] = _mm_unpackhi_epi64(c0, c4);
    col[2] = _mm_unpacklo_epi64(c1, c5);
    col[3] = _mm_unpackhi_epi64(c1, c5);
    col[4] = _mm_unpacklo_epi64(c2, c6);
    col[5] = _mm_unpackhi_epi64(c2, c6);
    col[6] = _mm_unpacklo_epi64(c3, c7);
    col[7] = _mm_unpackhi_epi64(c3, c7);
}

// Inverse of Load16x8. The first interleave splits the lines into 0-7 (low halves) and 8-15 (high
// halves), and the later ones widen each line from two to four to eight samples.
inline void Store16x8(uint8_t* base, int64_t stride, const __m128i col[8]) {
    const __m128i a0 = _mm_unpacklo_epi8(col[0], col[1]), a1 = _mm_unpackhi_epi8(col[0], col[1]);
    const __m128i a2 = _mm_unpacklo_epi8(col[2], col[3]), a3 = _mm_unpackhi_epi8(col[2], col[3]);
    const __m128i a4 = _mm_unpacklo_epi8(col[4], col[5]), a5 = _mm_unpackhi_epi8(col[4], col[5]);
    const __m128i a6 = _mm_unpacklo_epi8(col[6], col[7]), a7 = _mm_unpackhi_epi8(col[6], col[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a2), b1 = _mm_unpackhi_epi16(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi16(a4, a6), b3 = _mm_unpackhi_epi16(a4, a6);
    const __m128i b4 = _mm_unpacklo_epi16(a1, a3), b5 = _mm_unpackhi_epi16(a1, a3);
    const __m128i b6 = _mm_unpacklo_epi16(a5, a7), b7 = _mm_unpackhi_epi16(a5, a7);
    const __m128i c[8] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3), _mm_unpacklo_epi32(b4, b6), _mm_unpackhi_epi32(b4, b6),
                          _mm_unpacklo_epi32(b5, b7), _mm_unpackhi_epi32(b5, b7)};
    for (int i = 0; i < 8; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(base + 2 * i * stride), c[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(base + (2 * i + 1) * stride), _mm_srli_si128(c[i], 8));
    }
}

// One limit covers two chroma lines here, against four luma lines, because chroma has half the
// height and width. The values stay raw; ChromaCore adds the 1.
inline __m128i ChromaTc0(const uint8_t* tc0) {
    int16_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = tc0[i] == 255 ? int16_t(-1) : int16_t(tc0[i]);
    return _mm_set_epi16(v[3], v[3], v[2], v[2], v[1], v[1], v[0], v[0]);
}

}  // namespace

// Sixteen columns are filtered as two groups of eight, columns 0-7 with segments 0 and 1, columns
// 8-15 with 2 and 3. Three rows on each side are read and two written.
void LumaNormalHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const __m128i p2 = Load16(pix - 3 * stride), p1 = Load16(pix - 2 * stride), p0 = Load16(pix - stride);
    const __m128i q0 = Load16(pix), q1 = Load16(pix + stride), q2 = Load16(pix + 2 * stride);
    const LumaNormal8 lo(Lo(p2), Lo(p1), Lo(p0), Lo(q0), Lo(q1), Lo(q2), alpha, beta, Tc0Lanes(tc0[0], tc0[1]));
    const LumaNormal8 hi(Hi(p2), Hi(p1), Hi(p0), Hi(q0), Hi(q1), Hi(q2), alpha, beta, Tc0Lanes(tc0[2], tc0[3]));
    Store16(pix - 2 * stride, lo.p1, hi.p1);
    Store16(pix - stride, lo.p0, hi.p0);
    Store16(pix, lo.q0, hi.q0);
    Store16(pix + stride, lo.q1, hi.q1);
}

// Reads four rows on each side of the edge and writes three; all rows are loaded before the first
// store, so every result rests on unfiltered samples.
void LumaStrongHSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta) {
    const __m128i p3 = Load16(pix - 4 * stride), p2 = Load16(pix - 3 * stride), p1 = Load16(pix - 2 * stride);
    const __m128i p0 = Load16(pix - stride), q0 = Load16(pix), q1 = Load16(pix + stride);
    const __m128i q2 = Load16(pix + 2 * stride), q3 = Load16(pix + 3 * stride);
    const LumaStrong8 lo(Lo(p3), Lo(p2), Lo(p1), Lo(p0), Lo(q0), Lo(q1), Lo(q2), Lo(q3), alpha, beta);
    const LumaStrong8 hi(Hi(p3), Hi(p2), Hi(p1), Hi(p0), Hi(q0), Hi(q1), Hi(q2), Hi(q3), alpha, beta);
    Store16(pix - 3 * stride, lo.p2, hi.p2);
    Store16(pix - 2 * stride, lo.p1, hi.p1);
    Store16(pix - stride, lo.p0, hi.p0);
    Store16(pix, lo.q0, hi.q0);
    Store16(pix + stride, lo.q1, hi.q1);
    Store16(pix + 2 * stride, lo.q2, hi.q2);
}

void LumaNormalVSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    __m128i col[8];
    // Starting four samples left of the edge makes col[0] p3, col[3] p0, col[4] q0 and col[7] q3.
    // The normal filter does not use p3 and q3, which are carried only to keep the transposition
    // eight wide.
    Load16x8(pix - 4, stride, col);
    const LumaNormal8 lo(Lo(col[1]), Lo(col[2]), Lo(col[3]), Lo(col[4]), Lo(col[5]), Lo(col[6]), alpha, beta,
                         Tc0Lanes(tc0[0], tc0[1]));
    const LumaNormal8 hi(Hi(col[1]), Hi(col[2]), Hi(col[3]), Hi(col[4]), Hi(col[5]), Hi(col[6]), alpha, beta,
                         Tc0Lanes(tc0[2], tc0[3]));
    col[2] = _mm_packus_epi16(lo.p1, hi.p1);
    col[3] = _mm_packus_epi16(lo.p0, hi.p0);
    col[4] = _mm_packus_epi16(lo.q0, hi.q0);
    col[5] = _mm_packus_epi16(lo.q1, hi.q1);
    // Rewrites all eight samples of every line, unchanged ones included, so nothing else may write
    // to them between the load and this store.
    Store16x8(pix - 4, stride, col);
}

void LumaStrongVSse2(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta) {
    __m128i col[8];
    Load16x8(pix - 4, stride, col);
    const LumaStrong8 lo(Lo(col[0]), Lo(col[1]), Lo(col[2]), Lo(col[3]), Lo(col[4]), Lo(col[5]), Lo(col[6]), Lo(col[7]),
                         alpha, beta);
    const LumaStrong8 hi(Hi(col[0]), Hi(col[1]), Hi(col[2]), Hi(col[3]), Hi(col[4]), Hi(col[5]), Hi(col[6]), Hi(col[7]),
                         alpha, beta);
    // Columns 0 and 7 keep the loaded p3 and q3; the six between them take the filtered samples.
    col[1] = _mm_packus_epi16(lo.p2, hi.p2);
    col[2] = _mm_packus_epi16(lo.p1, hi.p1);
    col[3] = _mm_packus_epi16(lo.p0, hi.p0);
    col[4] = _mm_packus_epi16(lo.q0, hi.q0);
    col[5] = _mm_packus_epi16(lo.q1, hi.q1);
    col[6] = _mm_packus_epi16(lo.q2, hi.q2);
    Store16x8(pix - 4, stride, col);
}

void ChromaStrongVSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta) {
    // The zero vector only fills the tc0 parameter, which the strong form does not read.
    Chroma8V(cb, stride, alpha, beta, true, _mm_setzero_si128());
    Chroma8V(cr, stride, alpha, beta, true, _mm_setzero_si128());
}

void ChromaNormalVSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    // Both planes share one set of limits, and the same alpha and beta, so the lanes are built
    // once.
    const __m128i t = ChromaTc0(tc0);
    Chroma8V(cb, stride, alpha, beta, false, t);
    Chroma8V(cr, stride, alpha, beta, false, t);
}

void ChromaStrongHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta) {
    Chroma8(cb, stride, alpha, beta, true, _mm_setzero_si128());
    Chroma8(cr, stride, alpha, beta, true, _mm_setzero_si128());
}

void ChromaNormalHSse2(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const __m128i t = ChromaTc0(tc0);
    Chroma8(cb, stride, alpha, beta, false, t);
    Chroma8(cr, stride, alpha, beta, false, t);
}

// ---------------------------------------------------------------- strengths
//
// A segment's strength is 2 when either block has coefficients, else 1 when
// the quadrants' reference indices differ or a vector component differs by
// 4 or more quarter samples, else 0. Per register: the sixteen 4x4 blocks'
// byte flags in raster order (4 row + column), so a vertical internal edge e
// of row k sits at byte 4 k + e (compared with the byte before) and a
// horizontal one at 4 e + k (compared with the byte four before); vector
// differences in 16-bit lanes with saturation (a saturated difference keeps
// its sign and a magnitude of at least 4).

namespace {

// Turns any nonzero count into 0xFF, so the flags of two blocks can be combined with a plain OR
// whatever the counts were.
inline __m128i NonZero(const uint8_t* nz) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nz));
    return _mm_xor_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// The reference index of each block's quadrant, raster order.
inline __m128i QuadRefs(const int8_t* ref) {
    // One index per 8x8 quadrant, in the order top left, top right, bottom left, bottom right,
    // spread over the four blocks that each quadrant covers.
    int32_t r;
    __builtin_memcpy(&r, ref, 4);
    const __m128i q = _mm_unpacklo_epi8(_mm_cvtsi32_si128(r), _mm_cvtsi32_si128(r));  // q0 q0 q1 q1 q2 q2 q3 q3
    return _mm_unpacklo_epi32(q, q);  // rows 0, 1: q0 q0 q1 q1; rows 2, 3: q2 q2 q3 q3
}

inline __m128i LoadMv(const rvcMv* mv) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(mv)); }

// Per 32-bit lane (one block pair): all ones when a component differs by 4 or more.
inline __m128i MvFar(__m128i a, __m128i b) {
    // A wrapping subtraction could hide a large difference: 32767 - (-32768) would wrap to -1 and
    // look near, whereas saturation gives 32767.
    const __m128i d = _mm_subs_epi16(a, b);
    const __m128i far = _mm_or_si128(_mm_cmpgt_epi16(d, _mm_set1_epi16(3)), _mm_cmplt_epi16(d, _mm_set1_epi16(-3)));
    // Compares both components as one 32-bit lane: the lane is zero only if neither is far, and
    // inverting that marks the whole block pair.
    return _mm_xor_si128(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_set1_epi32(-1));
}

// Four 32-bit lane masks of each of four registers into 16 bytes (register i at bytes 4 i..4 i + 3).
inline __m128i PackLanes(__m128i a, __m128i b, __m128i c, __m128i d) {
    // The signed packs keep -1 as -1 and 0 as 0, so full lane masks shrink to full byte masks.
    return _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// 2 where `coded`, else 1 where `moved`, else 0.
inline __m128i Strength(__m128i coded, __m128i moved) {
    // Where both masks are set the maximum picks 2, which gives coefficients priority over motion.
    return _mm_max_epu8(_mm_and_si128(coded, _mm_set1_epi8(2)), _mm_and_si128(moved, _mm_set1_epi8(1)));
}

// 4x4 byte transpose: byte 4 r + c to byte 4 c + r.
inline __m128i Transpose4x4Bytes(__m128i v) {
    // Vertical-edge results are computed by block row, but the record stores them by edge. Edge 1
    // of row 2 sits at byte 4 * 2 + 1 = 9 and must go to byte 4 * 1 + 2 = 6.
    const __m128i a = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 4));                     // rows 0, 1 interleaved
    const __m128i b = _mm_unpacklo_epi8(_mm_srli_si128(v, 8), _mm_srli_si128(v, 12));  // rows 2, 3 interleaved
    return _mm_unpacklo_epi16(a, b);
}

// Writes edges 1..3 of both directions (bytes 4..15 and 20..31), keeping edge 0.
inline void StoreInternal(uint8_t* s, __m128i vertical, __m128i horizontal) {
    // Selects the first four bytes of each half, the macroblock edges. They are read and written
    // back, so strengths an edge kernel has already stored there survive.
    const __m128i keep = _mm_setr_epi32(-1, 0, 0, 0);
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_or_si128(_mm_and_si128(keep, v0), _mm_andnot_si128(keep, vertical)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 16),
                     _mm_or_si128(_mm_and_si128(keep, h0), _mm_andnot_si128(keep, horizontal)));
}

}  // namespace

void Internal16x16Sse2(uint8_t* s, const uint8_t* nz, const rvcMv*, const int8_t*) {
    const __m128i c = NonZero(nz);
    // Each block is combined with its left or upper neighbour by shifting the flags one or four
    // bytes. In column 0 the shift brings in a block of the previous row, but that result belongs
    // to edge 0 and StoreInternal drops it. Coefficients in block 5 alone mark v bytes 5 and 6,
    // vertical edges 1 and 2 of row 1, and h bytes 5 and 9, horizontal edges 1 and 2 of column 1.
    const __m128i v = _mm_or_si128(c, _mm_slli_si128(c, 1)), h = _mm_or_si128(c, _mm_slli_si128(c, 4));
    const __m128i two = _mm_set1_epi8(2);
    StoreInternal(s, Transpose4x4Bytes(_mm_and_si128(v, two)), _mm_and_si128(h, two));
}

void InternalInterSse2(uint8_t* s, const uint8_t* nz, const rvcMv* mv, const int8_t* ref) {
    const __m128i c = NonZero(nz), r = QuadRefs(ref);
    // One register per block row, four vectors each.
    const __m128i m[4] = {LoadMv(mv), LoadMv(mv + 4), LoadMv(mv + 8), LoadMv(mv + 12)};
    // Horizontal edge e: row e - 1 against row e (edge 0 left zero here).
    const __m128i zero = _mm_setzero_si128();
    const __m128i hMv = PackLanes(zero, MvFar(m[0], m[1]), MvFar(m[1], m[2]), MvFar(m[2], m[3]));
    // Vertical edge e of row k: block e - 1 against block e, moved to lane e.
    __m128i vk[4];
    // The right shift sets block e + 1 against block e in lane e; lane 3 then compares with zero
    // and means nothing. The left shift moves each result to the lane of its edge, pushes that
    // last lane out and leaves edge 0 clear.
    for (int k = 0; k < 4; ++k) vk[k] = _mm_slli_si128(MvFar(m[k], _mm_srli_si128(m[k], 4)), 4);
    const __m128i vMv = PackLanes(vk[0], vk[1], vk[2], vk[3]);
    // As with the flags, the bytes of edge 0 compare unrelated or zero values here and are dropped
    // on storing.
    const __m128i hRef = _mm_xor_si128(_mm_cmpeq_epi8(r, _mm_slli_si128(r, 4)), _mm_set1_epi8(-1));
    const __m128i vRef = _mm_xor_si128(_mm_cmpeq_epi8(r, _mm_slli_si128(r, 1)), _mm_set1_epi8(-1));
    const __m128i v = Strength(_mm_or_si128(c, _mm_slli_si128(c, 1)), _mm_or_si128(vRef, vMv));
    const __m128i h = Strength(_mm_or_si128(c, _mm_slli_si128(c, 4)), _mm_or_si128(hRef, hMv));
    // Only the vertical result needs the transposition; the horizontal one is already ordered by
    // edge, then segment.
    StoreInternal(s, Transpose4x4Bytes(v), h);
}

namespace {

// Four segments: blocks p[k] of the neighbour against blocks q[k] of the
// current macroblock, given as their flags and vectors.
inline void EdgeSegments(uint8_t* edge, int32_t nzP, int32_t nzQ, int32_t refP, int32_t refQ, __m128i mvP, __m128i mvQ) {
    // Only the low four bytes carry segments. Combining the two sides first means one test finds
    // coefficients in either block.
    const __m128i coded = _mm_xor_si128(
        _mm_cmpeq_epi8(_mm_or_si128(_mm_cvtsi32_si128(nzP), _mm_cvtsi32_si128(nzQ)), _mm_setzero_si128()),
        _mm_set1_epi8(-1));
    const __m128i refDiff = _mm_xor_si128(_mm_cmpeq_epi8(_mm_cvtsi32_si128(refP), _mm_cvtsi32_si128(refQ)),
                                          _mm_set1_epi8(-1));
    // The four vector pairs land in bytes 0-3, in line with the flag and reference bytes of the
    // same segments.
    const __m128i far = PackLanes(MvFar(mvP, mvQ), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128());
    const int32_t out = _mm_cvtsi128_si32(Strength(coded, _mm_or_si128(refDiff, far)));
    __builtin_memcpy(edge, &out, 4);
}

// The first argument goes to the lowest byte, so it becomes segment 0 when the result is stored.
// The shifts are done unsigned because a byte of 128 or more moved to the top would overflow a
// signed int.
inline int32_t Bytes4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return static_cast<int32_t>(uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24);
}

// Built in registers: a set from four words went through the stack, and
// its 16-byte reload of two 8-byte stores stalled.
inline __m128i Mv4(const rvcMv* a, const rvcMv* b, const rvcMv* c, const rvcMv* d) {
    int32_t w[4];
    __builtin_memcpy(&w[0], a, 4);
    __builtin_memcpy(&w[1], b, 4);
    __builtin_memcpy(&w[2], c, 4);
    __builtin_memcpy(&w[3], d, 4);
    // Interleaving pairs and then joining the halves keeps the order a, b, c, d, one vector per
    // segment.
    const __m128i lo = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w[0]), _mm_cvtsi32_si128(w[1]));
    const __m128i hi = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w[2]), _mm_cvtsi32_si128(w[3]));
    return _mm_unpacklo_epi64(lo, hi);
}

}  // namespace

void LeftEdgeSse2(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref, const uint8_t* nzN,
                  const rvcMv* mvN, const int8_t* refN) {
    // Segment k: the neighbour's block 4 k + 3 against block 4 k.
    const auto r = [](const int8_t* q, int hi) { return static_cast<uint8_t>(q[hi]); };
    // The left neighbour touches this macroblock with its right-hand quadrants 1 and 3, which meet
    // quadrants 0 and 2 here; each index serves two segments. Blocks of a column are four entries
    // apart, so flags and vectors are gathered one by one.
    EdgeSegments(edge, Bytes4(nzN[3], nzN[7], nzN[11], nzN[15]), Bytes4(nz[0], nz[4], nz[8], nz[12]),
                 Bytes4(r(refN, 1), r(refN, 1), r(refN, 3), r(refN, 3)), Bytes4(r(ref, 0), r(ref, 0), r(ref, 2), r(ref, 2)),
                 Mv4(mvN + 3, mvN + 7, mvN + 11, mvN + 15), Mv4(mv, mv + 4, mv + 8, mv + 12));
}

void TopEdgeSse2(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref, const uint8_t* nzN,
                 const rvcMv* mvN, const int8_t* refN) {
    // Segment k: the neighbour's block 12 + k against block k.
    int32_t nzP, nzQ;
    // The bottom row of the macroblock above and the top row of this one are contiguous, so four
    // flags load as one word and four vectors as one register, with no gathering as in
    // LeftEdgeSse2.
    __builtin_memcpy(&nzP, nzN + 12, 4);
    __builtin_memcpy(&nzQ, nz, 4);
    const auto r = [](const int8_t* q, int i) { return static_cast<uint8_t>(q[i]); };
    // The upper neighbour's bottom quadrants 2 and 3 face quadrants 0 and 1 here, each for two
    // segments.
    EdgeSegments(edge, nzP, nzQ, Bytes4(r(refN, 2), r(refN, 2), r(refN, 3), r(refN, 3)),
                 Bytes4(r(ref, 0), r(ref, 0), r(ref, 1), r(ref, 1)), LoadMv(mvN + 12), LoadMv(mv));
}

}  // namespace ns_avc::deblock_forms
#endif
