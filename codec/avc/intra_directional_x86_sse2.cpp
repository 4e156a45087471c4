// SSE2 forms of the directional 4x4 and 8x8 intra kernels (diagonal down
// left and right, vertical right and left, horizontal down and up), of the
// 8x8 reference filtering and of the 8x8 kernels that filter their own
// references.
//
// Both block sizes work on the layout of the 8x8 filtered reference array
// (intra_pred.h): R[14 - y] the left sample of row y, R[15] the top-left,
// R[16 + x] the top row, R[14 - N] repeating the last left sample and
// R[16 + 2N] the last top one. Every sample of a directional mode is then one
// of two values of that edge: the two-tap average a(c) = (R[c] + R[c+1] + 1) >> 1
// or the three-tap filter f(c) = (R[c-1] + 2 R[c] + R[c+1] + 2) >> 2, and a
// row of the block is a run of 16 such values shifted into place. The
// three-tap filter is computed exactly in bytes as avg(R[c], (R[c-1] + R[c+1]) >> 1),
// with the floor average obtained as avg minus the low bit of the xor.
//
// 8x8 blocks read the reference array with unaligned loads (all within its
// 33 bytes; the two repeated ends are rebuilt from the samples they repeat),
// and 4x4 blocks gather their 13 neighbours into one register holding
// R[9..24] and shift it instead of loading.
#if defined(__x86_64__)
#include "codec/avc/intra_pred_forms.h"

#include <emmintrin.h>

#include "codec/avc/intra_pred.h"

namespace ns_avc::intra_forms {
namespace {

constexpr int64_t kW = kIntraWorkStride;

inline __m128i Avg2(__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }
// (a + 2 b + c + 2) >> 2, exactly.
inline __m128i Avg3(__m128i a, __m128i b, __m128i c) {
    const __m128i floorAc = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floorAc, b);
}

template <int S>
inline __m128i ShiftDown(__m128i v) {  // lane j takes lane j + S (S may be negative)
    if constexpr (S >= 16 || S <= -16) return _mm_setzero_si128();
    else if constexpr (S > 0) return _mm_srli_si128(v, S);
    else if constexpr (S < 0) return _mm_slli_si128(v, -S);
    else return v;
}

// Lanes Start .. Start + 15 of the 32-byte concatenation lo:hi.
template <int Start>
inline __m128i Window(__m128i lo, __m128i hi) {
    return _mm_or_si128(ShiftDown<Start>(lo), ShiftDown<Start - 16>(hi));
}

// The first K lanes of a, the rest of b.
template <int K>
inline __m128i FirstOf(__m128i a, __m128i b) {
    const __m128i mask = ShiftDown<16 - K>(_mm_set1_epi8(-1));
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

inline __m128i Reverse(__m128i v) {
    v = _mm_shuffle_epi32(v, 0x1b);
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
    return _mm_or_si128(_mm_srli_epi16(v, 8), _mm_slli_epi16(v, 8));
}

// The reference array of an 8x8 block in memory.
struct RefsEdge {
    const uint8_t* refs;
    template <int C>
    __m128i at() const {
        static_assert(C >= 0 && C + 16 <= 33, "loads stay within the reference array");
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(refs + C));
    }
    // at<17> and at<0> with the repeated ends taken from the samples they
    // repeat (R[32] = R[31], R[6] = R[7]) rather than read.
    __m128i endTop() const { return _mm_insert_epi16(at<17>(), refs[31] * 0x101, 7); }
    __m128i endLeft() const { return _mm_insert_epi16(at<0>(), refs[7] * 0x101, 3); }
};

// The 4x4 block's neighbours in one register, lane j holding R[9 + j].
struct RegisterEdge {
    __m128i e;
    explicit RegisterEdge(const uint8_t* src) {
        const uint64_t l0 = src[-1], l1 = src[kW - 1], l2 = src[2 * kW - 1], l3 = src[3 * kW - 1];
        const uint64_t tl = src[-kW - 1], t7 = src[-kW + 7];
        const uint64_t low = (l3 << 8) | (l3 << 16) | (l2 << 24) | (l1 << 32) | (l0 << 40) | (tl << 48);
        const __m128i top = _mm_slli_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - kW)), 7);
        e = _mm_insert_epi16(_mm_or_si128(_mm_cvtsi64_si128(static_cast<long long>(low)), top),
                             static_cast<int>(t7 | (t7 << 8)), 7);
    }
    template <int C>
    __m128i at() const { return ShiftDown<C - 9>(e); }
    __m128i endTop() const { return at<17>(); }
    __m128i endLeft() const { return at<0>(); }
};

// f(C .. C+15) and a(C .. C+15).
template <int C, class E>
inline __m128i F(const E& r) { return Avg3(r.template at<C - 1>(), r.template at<C>(), r.template at<C + 1>()); }
template <int C, class E>
inline __m128i A(const E& r) { return Avg2(r.template at<C>(), r.template at<C + 1>()); }

template <int N>
inline void StoreRow(uint8_t* d, __m128i v) {
    if constexpr (N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    } else {
        const int32_t w = _mm_cvtsi128_si32(v);
        __builtin_memcpy(d, &w, 4);
    }
}

// Rows Y .. N - 1 of the block from `row`, a template lambda giving row Y.
template <int N, int Y = 0, class P>
inline void StoreRows(uint8_t* dst, const P& row) {
    if constexpr (Y < N) {
        StoreRow<N>(dst + N * Y, row.template operator()<Y>());
        StoreRows<N, Y + 1>(dst, row);
    }
}

// Diagonal down left: row y is f(17 + y ..).
template <int N, class E>
void DiagonalDownLeft(uint8_t* dst, const E& r) {
    const __m128i f = Avg3(r.template at<15>(), r.template at<16>(), r.endTop());
    StoreRows<N>(dst, [&]<int Y>() { return ShiftDown<1 + Y>(f); });
}

// Diagonal down right: row y is f(15 - y ..).
template <int N, class E>
void DiagonalDownRight(uint8_t* dst, const E& r) {
    const __m128i f = F<16 - N>(r);
    StoreRows<N>(dst, [&]<int Y>() { return ShiftDown<N - 1 - Y>(f); });
}

// Vertical left: row 2k is a(16 + k ..), row 2k + 1 is f(17 + k ..).
template <int N, class E>
void VerticalLeft(uint8_t* dst, const E& r) {
    const __m128i a = A<16>(r), f = F<16>(r);
    StoreRows<N>(dst, [&]<int Y>() {
        if constexpr ((Y & 1) == 0) return ShiftDown<Y / 2>(a);
        else return ShiftDown<1 + Y / 2>(f);
    });
}

// Vertical right (h = N / 2, base b = 16 - N): even rows run
// f(b + 2), f(b + 4) .. f(14), a(15), a(16) ..; odd rows f(b + 1), f(b + 3) ..
// f(13), f(15), f(16) ..; row 2k (2k + 1) starts h - 1 - k lanes in.
template <int N, class E>
void VerticalRight(uint8_t* dst, const E& r) {
    constexpr int kH = N / 2, kB = 16 - N;
    const __m128i f = F<kB>(r);
    const __m128i lowBytes = _mm_set1_epi16(0x00ff);
    const __m128i evenF = _mm_packus_epi16(_mm_and_si128(f, lowBytes), _mm_setzero_si128());
    const __m128i oddF = _mm_packus_epi16(_mm_srli_epi16(f, 8), _mm_setzero_si128());
    const __m128i even = FirstOf<kH - 1>(_mm_srli_si128(evenF, 1), ShiftDown<1 - kH>(A<15>(r)));
    const __m128i odd = FirstOf<kH - 1>(oddF, ShiftDown<(15 - kB) - (kH - 1)>(f));
    StoreRows<N>(dst, [&]<int Y>() { return ShiftDown<kH - 1 - Y / 2>((Y & 1) == 0 ? even : odd); });
}

// Horizontal down: the run a(15 - N), f(16 - N), a(16 - N), .. a(14), f(15),
// f(16), f(17) ..; row y starts 2 (N - 1 - y) lanes in.
template <int N, class E>
void HorizontalDown(uint8_t* dst, const E& r) {
    const __m128i f = F<16 - N>(r);
    const __m128i pairs = _mm_unpacklo_epi8(A<15 - N>(r), f);
    __m128i lo, hi;
    if constexpr (N == 8) {
        lo = pairs;
        hi = _mm_srli_si128(f, 8);
    } else {
        lo = FirstOf<8>(pairs, _mm_slli_si128(_mm_srli_si128(f, 4), 8));
        hi = _mm_setzero_si128();
    }
    StoreRows<N>(dst, [&]<int Y>() { return Window<2 * (N - 1 - Y)>(lo, hi); });
}

// Horizontal up: the run a(13), f(13), a(12), f(12) .. (the left column
// downwards), lanes from 2N - 2 on the last left sample; row y starts 2y in.
template <int N, class E>
void HorizontalUp(uint8_t* dst, const E& r) {
    const __m128i rev = Reverse(r.endLeft());  // lane j: R[15 - j]
    const __m128i a = Avg2(rev, _mm_srli_si128(rev, 1));                           // lane j: a(14 - j)
    const __m128i f = Avg3(_mm_slli_si128(rev, 1), rev, _mm_srli_si128(rev, 1));  // lane j: f(15 - j)
    const __m128i last = _mm_set1_epi8(static_cast<char>(_mm_cvtsi128_si32(ShiftDown<N>(rev))));
    const __m128i lo = FirstOf<2 * N - 2>(_mm_unpacklo_epi8(_mm_srli_si128(a, 1), _mm_srli_si128(f, 2)), last);
    StoreRows<N>(dst, [&]<int Y>() { return Window<2 * Y>(lo, last); });
}

template <int N, int Mode, class E>
inline void Directional(uint8_t* dst, const E& r) {
    if constexpr (Mode == 3) DiagonalDownLeft<N>(dst, r);
    else if constexpr (Mode == 4) DiagonalDownRight<N>(dst, r);
    else if constexpr (Mode == 5) VerticalRight<N>(dst, r);
    else if constexpr (Mode == 6) HorizontalDown<N>(dst, r);
    else if constexpr (Mode == 7) VerticalLeft<N>(dst, r);
    else HorizontalUp<N>(dst, r);
}

// Horizontal up of a 4x4 block reads only the left column: in its natural
// order with the last sample repeated (l = L0, L1, L2, L3, L3 ..), the run is
// a'(0), f'(0), a'(1), f'(1) .. with a'(i) = avg(l[i], l[i+1]) and f'(i) the
// three-tap filter of l[i .. i+2], whose repeats give the last sample's rule
// and the filled tail by themselves.
void HorizontalUp4(uint8_t* dst, const uint8_t* src) {
    const uint64_t l0 = src[-1], l1 = src[kW - 1], l2 = src[2 * kW - 1], l3 = src[3 * kW - 1];
    const __m128i l = _mm_cvtsi64_si128(static_cast<long long>(l0 | (l1 << 8) | (l2 << 16) | ((l3 * 0x0101010101ull) << 24)));
    const __m128i l1v = _mm_srli_si128(l, 1), l2v = _mm_srli_si128(l, 2);
    const __m128i run = _mm_unpacklo_epi8(Avg2(l, l1v), Avg3(l, l1v, l2v));
    StoreRows<4>(dst, [&]<int Y>() { return ShiftDown<2 * Y>(run); });
}

template <int Mode>
void Pred4x4(uint8_t* dst, const uint8_t* src) {
    if constexpr (Mode == 8) HorizontalUp4(dst, src);
    else Directional<4, Mode>(dst, RegisterEdge(src));
}

template <int Mode>
void Pred8x8Refs(uint8_t* dst, const uint8_t* refs) {
    Directional<8, Mode>(dst, RefsEdge{refs});
}

// Reference filtering of an 8x8 block (the plain kernels' rules).
inline uint32_t F3(uint32_t a, uint32_t b, uint32_t c) { return (a + 2 * b + c + 2) >> 2; }

void FilterTop(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    const uint8_t* top = src - kW;
    __m128i t;
    if (flags & intraflag::kTopRight) {
        t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
    } else {
        const __m128i t8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));
        t = _mm_unpacklo_epi64(t8, _mm_set1_epi8(static_cast<char>(top[7])));
    }
    const uint32_t t0 = top[0];
    const uint32_t before = (flags & intraflag::kTopLeft) ? top[-1] : t0;
    const uint32_t t15 = static_cast<uint32_t>(_mm_extract_epi16(t, 7)) >> 8;
    const __m128i prev = _mm_or_si128(_mm_slli_si128(t, 1), _mm_cvtsi32_si128(static_cast<int>(before)));
    const __m128i next = _mm_insert_epi16(_mm_srli_si128(t, 1), static_cast<int>(t15 | (t15 << 8)), 7);
    const __m128i out = Avg3(prev, t, next);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(refs + 16), out);
    refs[32] = refs[31];
}

void FilterLeft(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    uint64_t l[8];
    for (int y = 0; y < 8; ++y) l[y] = src[y * kW - 1];
    const uint64_t before = (flags & intraflag::kTopLeft) ? src[-kW - 1] : l[0];
    // Lane k holds the left sample of row 7 - k (the reference array's order).
    uint64_t centre = 0;
    for (int k = 0; k < 8; ++k) centre |= l[7 - k] << (8 * k);
    const uint64_t prev = (centre << 8) | l[7];
    const uint64_t next = (centre >> 8) | (before << 56);
    const __m128i out = Avg3(_mm_cvtsi64_si128(static_cast<long long>(prev)), _mm_cvtsi64_si128(static_cast<long long>(centre)),
                             _mm_cvtsi64_si128(static_cast<long long>(next)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(refs + 7), out);
    refs[6] = refs[7];
}

void FilterTopLeft(uint8_t* refs, const uint8_t* src) {
    refs[15] = static_cast<uint8_t>(F3(src[-kW], src[-kW - 1], src[-1]));
}

void FilterNone(uint8_t*, uint32_t, const uint8_t*) {}
void FilterTopOnly(uint8_t* refs, uint32_t flags, const uint8_t* src) { FilterTop(refs, flags, src); }
void FilterLeftOnly(uint8_t* refs, uint32_t flags, const uint8_t* src) { FilterLeft(refs, flags, src); }
void FilterLeftTop(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    FilterLeft(refs, flags, src);
    FilterTop(refs, flags, src);
}
void FilterAll(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    FilterLeftTop(refs, flags, src);
    FilterTopLeft(refs, src);
}

// Which filtering each 8x8 mode needs.
constexpr rvcIntraFilterKernel kFilterOfMode[12] = {
    &FilterTopOnly, &FilterLeftOnly, &FilterLeftTop, &FilterTopOnly, &FilterAll,     &FilterAll,
    &FilterAll,     &FilterTopOnly,  &FilterLeftOnly, &FilterLeftOnly, &FilterTopOnly, &FilterNone};

// The filter-and-predict slots: filter into a local array and predict from
// it (the vertical, horizontal and DC modes through the other SSE2 file).
template <int Mode>
void Pred8x8(uint8_t* dst, uint8_t* /*scratch*/, uint32_t flags, const uint8_t* src) {
    alignas(16) uint8_t refs[48];
    _mm_store_si128(reinterpret_cast<__m128i*>(refs), _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(refs + 16), _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(refs + 32), _mm_setzero_si128());
    kFilterOfMode[Mode](refs, flags, src);
    if constexpr (Mode >= 3 && Mode <= 8) Directional<8, Mode>(dst, RefsEdge{refs});
    else Pred8x8FromRefsSse2(Mode, dst, refs);
}

}  // namespace

namespace {
constexpr rvcIntraPackedKernel Pred4x4DDL_sse2 = &Pred4x4<3>;
constexpr rvcIntraPackedKernel Pred4x4DDR_sse2 = &Pred4x4<4>;
constexpr rvcIntraPackedKernel Pred4x4VR_sse2 = &Pred4x4<5>;
constexpr rvcIntraPackedKernel Pred4x4HD_sse2 = &Pred4x4<6>;
constexpr rvcIntraPackedKernel Pred4x4VL_sse2 = &Pred4x4<7>;
constexpr rvcIntraPackedKernel Pred4x4HU_sse2 = &Pred4x4<8>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDDL_sse2 = &Pred8x8Refs<3>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDDR_sse2 = &Pred8x8Refs<4>;
constexpr rvcIntraRefsKernel Pred8x8EdgeVR_sse2 = &Pred8x8Refs<5>;
constexpr rvcIntraRefsKernel Pred8x8EdgeHD_sse2 = &Pred8x8Refs<6>;
constexpr rvcIntraRefsKernel Pred8x8EdgeVL_sse2 = &Pred8x8Refs<7>;
constexpr rvcIntraRefsKernel Pred8x8EdgeHU_sse2 = &Pred8x8Refs<8>;
constexpr rvcIntra8x8Kernel Pred8x8V_sse2 = &Pred8x8<0>;
constexpr rvcIntra8x8Kernel Pred8x8H_sse2 = &Pred8x8<1>;
constexpr rvcIntra8x8Kernel Pred8x8DC_sse2 = &Pred8x8<2>;
constexpr rvcIntra8x8Kernel Pred8x8DDL_sse2 = &Pred8x8<3>;
constexpr rvcIntra8x8Kernel Pred8x8DDR_sse2 = &Pred8x8<4>;
constexpr rvcIntra8x8Kernel Pred8x8VR_sse2 = &Pred8x8<5>;
constexpr rvcIntra8x8Kernel Pred8x8HD_sse2 = &Pred8x8<6>;
constexpr rvcIntra8x8Kernel Pred8x8VL_sse2 = &Pred8x8<7>;
constexpr rvcIntra8x8Kernel Pred8x8HU_sse2 = &Pred8x8<8>;
constexpr rvcIntra8x8Kernel Pred8x8DCLeft_sse2 = &Pred8x8<9>;
constexpr rvcIntra8x8Kernel Pred8x8DCTop_sse2 = &Pred8x8<10>;
constexpr rvcIntra8x8Kernel Pred8x8DC128_sse2 = &Pred8x8<11>;
constexpr rvcIntraFilterKernel FilterEdge8x8None_sse2 = &FilterNone;
constexpr rvcIntraFilterKernel FilterEdge8x8Top_sse2 = &FilterTopOnly;
constexpr rvcIntraFilterKernel FilterEdge8x8Left_sse2 = &FilterLeftOnly;
constexpr rvcIntraFilterKernel FilterEdge8x8Both_sse2 = &FilterLeftTop;
constexpr rvcIntraFilterKernel FilterEdge8x8BothCorner_sse2 = &FilterAll;
}  // namespace

void InstallDirectionalSse2(rvcIntraKernelRow& row) {
    row.Pred4x4[3] = Pred4x4DDL_sse2;
    row.Pred4x4[4] = Pred4x4DDR_sse2;
    row.Pred4x4[5] = Pred4x4VR_sse2;
    row.Pred4x4[6] = Pred4x4HD_sse2;
    row.Pred4x4[7] = Pred4x4VL_sse2;
    row.Pred4x4[8] = Pred4x4HU_sse2;
    row.Pred8x8Edge[3] = Pred8x8EdgeDDL_sse2;
    row.Pred8x8Edge[4] = Pred8x8EdgeDDR_sse2;
    row.Pred8x8Edge[5] = Pred8x8EdgeVR_sse2;
    row.Pred8x8Edge[6] = Pred8x8EdgeHD_sse2;
    row.Pred8x8Edge[7] = Pred8x8EdgeVL_sse2;
    row.Pred8x8Edge[8] = Pred8x8EdgeHU_sse2;
    row.Pred8x8[0] = Pred8x8V_sse2;
    row.Pred8x8[1] = Pred8x8H_sse2;
    row.Pred8x8[2] = Pred8x8DC_sse2;
    row.Pred8x8[3] = Pred8x8DDL_sse2;
    row.Pred8x8[4] = Pred8x8DDR_sse2;
    row.Pred8x8[5] = Pred8x8VR_sse2;
    row.Pred8x8[6] = Pred8x8HD_sse2;
    row.Pred8x8[7] = Pred8x8VL_sse2;
    row.Pred8x8[8] = Pred8x8HU_sse2;
    row.Pred8x8[9] = Pred8x8DCLeft_sse2;
    row.Pred8x8[10] = Pred8x8DCTop_sse2;
    row.Pred8x8[11] = Pred8x8DC128_sse2;
    row.FilterEdge8x8[0] = FilterEdge8x8None_sse2;
    row.FilterEdge8x8[1] = FilterEdge8x8Top_sse2;
    row.FilterEdge8x8[2] = FilterEdge8x8Left_sse2;
    row.FilterEdge8x8[3] = FilterEdge8x8Both_sse2;
    row.FilterEdge8x8[4] = FilterEdge8x8BothCorner_sse2;
}

}  // namespace ns_avc::intra_forms
#endif
