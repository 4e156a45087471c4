// SSSE3 forms of the directional intra kernels: 4x4 DC (both sides),
// diagonal down right, vertical right, horizontal down, vertical left and
// horizontal up; 8x8 diagonal down left and horizontal up from the filtered
// references.
//
// The edge is laid out as the 8x8 filtered reference array (intra_pred.h):
// R[14 - y] the left sample of row y, R[15] the top-left, R[16 + x] the top
// row. Every sample of a directional mode is either the two-tap average
// a(c) = (R[c] + R[c+1] + 1) >> 1 or the three-tap filter
// f(c) = (R[c-1] + 2 R[c] + R[c+1] + 2) >> 2 of that edge, so the kernels
// compute a and f for 16 consecutive c at once (the three-tap filter exactly
// in bytes: avg(floor-avg(R[c-1], R[c+1]), R[c])) and arrange the block with
// two byte shuffles whose constants are worked out at compile time from the
// mode's formulas: a 4x4 block is one 16-byte store, an 8x8 block four
// stores of two rows.
//
// Reads: only the samples the plain kernels read, except that the 4x4 forms
// that use the top row read T[0..7] as the plain diagonal forms do.
#if defined(__x86_64__)
#include "codec/avc/intra_pred_forms.h"

#include <tmmintrin.h>

#include "codec/avc/intra_pred.h"

namespace ns_avc::intra_forms {
namespace {

constexpr int64_t kW = kIntraWorkStride;
constexpr uint8_t kNone = 0x80;  // a shuffle index that gives 0

// Which value of the edge a sample takes: f(c) or a(c).
struct Source {
    bool filtered;
    int c;
};

// 4x4 modes 4-8 (the plain kernels' formulas, written on R).
constexpr Source Source4(int mode, int x, int y) {
    if (mode == 4) return {true, 15 + x - y};
    if (mode == 5) {
        const int z = 2 * x - y;
        if (z >= 0) return {(z & 1) != 0, 15 + x - (y >> 1)};
        if (z == -1) return {true, 15};
        return {true, 16 + 2 * x - y};
    }
    if (mode == 6) {
        const int z = 2 * y - x;
        if (z >= 0 && (z & 1) == 0) return {false, 14 - y + (x >> 1)};
        if (z >= 0) return {true, 15 - y + (x >> 1)};
        if (z == -1) return {true, 15};
        return {true, 14 + x - 2 * y};
    }
    if (mode == 7) {
        const int i = x + (y >> 1);
        return (y & 1) == 0 ? Source{false, 16 + i} : Source{true, 17 + i};
    }
    // Horizontal up, with R[10] = R[11] (the last left sample repeated):
    // f(11) is the rule of z = 5 and a(10) the last left sample itself.
    const int z = x + 2 * y, i = y + (x >> 1);
    if (z < 5) return {(z & 1) != 0, 13 - i};
    if (z == 5) return {true, 11};
    return {false, 10};
}

// 8x8 modes 3 (with R[32] = R[31]) and 8 (with R[6] = R[7]).
constexpr Source Source8(int mode, int x, int y) {
    if (mode == 3) return {true, (x == 7 && y == 7) ? 31 : 17 + x + y};
    const int z = x + 2 * y, i = y + (x >> 1);
    if (z <= 13) return {(z & 1) != 0, 13 - i};
    return {false, 6};
}

// The two shuffles of 16 output samples: lane k of the result is lane f[k]
// of the filtered values or lane a[k] of the averages (lane j holding c =
// base + j), the other index 0x80.
struct Shuffle {
    alignas(16) uint8_t f[16];
    alignas(16) uint8_t a[16];
    bool usesF;
    bool usesA;
};

constexpr Shuffle MakeShuffle(int n, int mode, int firstRow, int base) {
    Shuffle s{};
    for (int k = 0; k < 16; ++k) {
        const int x = k % n, y = firstRow + k / n;
        const Source src = n == 4 ? Source4(mode, x, y) : Source8(mode, x, y);
        const auto lane = static_cast<uint8_t>(src.c - base);
        s.f[k] = src.filtered ? lane : kNone;
        s.a[k] = src.filtered ? kNone : lane;
        s.usesF = s.usesF || src.filtered;
        s.usesA = s.usesA || !src.filtered;
    }
    return s;
}

inline __m128i Load(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// (a + 2 b + c + 2) >> 2, exactly.
inline __m128i Avg3(__m128i a, __m128i b, __m128i c) {
    const __m128i floorAc = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floorAc, b);
}

inline __m128i Arrange(const Shuffle& s, __m128i f, __m128i a) {
    if (!s.usesA) return _mm_shuffle_epi8(f, Load(s.f));
    if (!s.usesF) return _mm_shuffle_epi8(a, Load(s.a));
    return _mm_or_si128(_mm_shuffle_epi8(f, Load(s.f)), _mm_shuffle_epi8(a, Load(s.a)));
}

inline uint64_t Left(const uint8_t* src, int y) { return src[y * kW - 1]; }

// The 4x4 edge, lane j holding R[9 + j]: lanes 1, 2 the last left sample
// (R[10] repeats it), 3-5 the others upwards, 6 the top-left, 7-14 T[0..7]
// and 15 T[7] again. Without the top row (horizontal up) or without the left
// column and top-left (vertical left), those lanes are 0 and not read.
template <bool WithLeft, bool WithTop>
inline __m128i Edge4(const uint8_t* src) {
    __m128i e = _mm_setzero_si128();
    if constexpr (WithLeft) {
        const uint64_t l3 = Left(src, 3);
        const uint64_t low = (l3 << 8) | (l3 << 16) | (Left(src, 2) << 24) | (Left(src, 1) << 32) |
                             (Left(src, 0) << 40) | (WithTop ? Left(src, -1) << 48 : 0);
        e = _mm_cvtsi64_si128(static_cast<long long>(low));
    }
    if constexpr (WithTop) {
        const __m128i place = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, 0, 1, 2, 3, 4, 5, 6, 7, 7);
        e = _mm_or_si128(e, _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - kW)), place));
    }
    return e;
}

template <int Mode>
void Pred4x4(uint8_t* dst, const uint8_t* src) {
    static constexpr Shuffle kShuffle = MakeShuffle(4, Mode, 0, 9);
    const __m128i e = Edge4<Mode != 7, Mode != 8>(src);
    const __m128i next = _mm_srli_si128(e, 1);
    const __m128i f = Avg3(_mm_slli_si128(e, 1), e, next);  // lane j: f(9 + j)
    const __m128i a = _mm_avg_epu8(e, next);                 // lane j: a(9 + j)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Arrange(kShuffle, f, a));
}

// DC of the four top and four left samples: one sum of absolute differences
// against zero, the value spread over the block by a shuffle.
void Pred4x4Dc(uint8_t* dst, const uint8_t* src) {
    uint32_t top;
    __builtin_memcpy(&top, src - kW, 4);
    const uint64_t left = Left(src, 0) | (Left(src, 1) << 8) | (Left(src, 2) << 16) | (Left(src, 3) << 24);
    const __m128i sum = _mm_sad_epu8(_mm_cvtsi64_si128(static_cast<long long>(top | (left << 32))), _mm_setzero_si128());
    const int32_t dc = (_mm_cvtsi128_si32(sum) + 4) >> 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(_mm_cvtsi32_si128(dc), _mm_setzero_si128()));
}

// Two rows of an 8x8 block per store.
template <int Mode, int Base>
inline void Store8x8(uint8_t* dst, __m128i f, __m128i a) {
    static constexpr Shuffle kRows[4] = {MakeShuffle(8, Mode, 0, Base), MakeShuffle(8, Mode, 2, Base),
                                         MakeShuffle(8, Mode, 4, Base), MakeShuffle(8, Mode, 6, Base)};
    for (int r = 0; r < 4; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * r), Arrange(kRows[r], f, a));
}

// Diagonal down left from the references: f(16 .. 31), R[32] taken as R[31].
void DiagonalDownLeft8(uint8_t* dst, const uint8_t* refs) {
    const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(refs + 16));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(refs + 15));
    const __m128i next = _mm_shuffle_epi8(centre, _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15));
    Store8x8<3, 16>(dst, Avg3(prev, centre, next), _mm_setzero_si128());
}

// Horizontal up from the references: the left samples R[7 .. 14] (lanes 1-8
// of R[6 ..]), R[6] taken as R[7].
void HorizontalUp8(uint8_t* dst, const uint8_t* refs) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(refs + 6));
    const __m128i e = _mm_shuffle_epi8(raw, _mm_setr_epi8(1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m128i next = _mm_srli_si128(e, 1);
    Store8x8<8, 6>(dst, Avg3(_mm_slli_si128(e, 1), e, next), _mm_avg_epu8(e, next));
}

}  // namespace

namespace {
constexpr rvcIntraPackedKernel Pred4x4DC_ssse3 = &Pred4x4Dc;
constexpr rvcIntraPackedKernel Pred4x4DDR_ssse3 = &Pred4x4<4>;
constexpr rvcIntraPackedKernel Pred4x4VR_ssse3 = &Pred4x4<5>;
constexpr rvcIntraPackedKernel Pred4x4HD_ssse3 = &Pred4x4<6>;
constexpr rvcIntraPackedKernel Pred4x4VL_ssse3 = &Pred4x4<7>;
constexpr rvcIntraPackedKernel Pred4x4HU_ssse3 = &Pred4x4<8>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDDL_ssse3 = &DiagonalDownLeft8;
constexpr rvcIntraRefsKernel Pred8x8EdgeHU_ssse3 = &HorizontalUp8;
}  // namespace

void InstallDirectionalSsse3(rvcIntraKernelRow& row) {
    row.Pred4x4[2] = Pred4x4DC_ssse3;
    row.Pred4x4[4] = Pred4x4DDR_ssse3;
    row.Pred4x4[5] = Pred4x4VR_ssse3;
    row.Pred4x4[6] = Pred4x4HD_ssse3;
    row.Pred4x4[7] = Pred4x4VL_ssse3;
    row.Pred4x4[8] = Pred4x4HU_ssse3;
    row.Pred8x8Edge[3] = Pred8x8EdgeDDL_ssse3;
    row.Pred8x8Edge[8] = Pred8x8EdgeHU_ssse3;
}

}  // namespace ns_avc::intra_forms
#endif
