// SSE2 forms of the 16x16 luma and 8x8 chroma intra kernels and of the
// vertical, horizontal and DC kernels of 4x4 and 8x8 blocks. The DC values
// and the plane parameters are the plain kernels' integer sums (the 16x16
// top row's through a byte sum of absolute differences against zero); the
// planes are
// then filled a row at a time: the plane's running sums stay within signed
// 16-bit lanes (|a + b (x - 7) + c (y - 7) + 16| < 2^15 for 8-bit
// neighbours, and likewise for chroma), so the row is (sum >> 5) packed with
// unsigned saturation, which is the clip.
#if defined(__x86_64__)
#include "codec/avc/intra_pred_forms.h"

#include <emmintrin.h>

#include "codec/avc/intra_pred.h"

namespace ns_avc::intra_forms {
namespace {

constexpr int64_t kW = kIntraWorkStride;

inline int32_t Top(const uint8_t* src, int x) { return src[-kW + x]; }
inline int32_t Left(const uint8_t* src, int y) { return src[y * kW - 1]; }

inline int32_t SumTop(const uint8_t* src, int n) {
    const __m128i zero = _mm_setzero_si128();
    if (n == 16) {
        const __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src - kW)), zero);
        return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
    }
    return _mm_cvtsi128_si32(_mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - kW)), zero));
}

inline void Fill16(uint8_t* dst, int64_t stride, __m128i v) {
    for (int y = 0; y < 16; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), v);
}

// Luma modes: 0 V, 1 H, 2 DC, 3 plane, 4 DC left, 5 DC top, 6 128.
template <int Mode>
void Pred16(uint8_t* dst, int64_t stride, const uint8_t* src) {
    if constexpr (Mode == 0) {
        Fill16(dst, stride, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src - kW)));
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < 16; ++y)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), _mm_set1_epi8(static_cast<char>(Left(src, y))));
    } else if constexpr (Mode == 3) {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 8; ++i) {
            h += (i + 1) * (Top(src, 8 + i) - Top(src, 6 - i));
            v += (i + 1) * (Left(src, 8 + i) - Left(src, 6 - i));
        }
        const int32_t b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
        const int32_t a = 16 * (Left(src, 15) + Top(src, 15));
        // Row 0: a + b (x - 7) - 7 c + 16 for x = 0..7 and 8..15.
        const int32_t base = a - 7 * b - 7 * c + 16;
        const __m128i ramp = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b));
        __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base)), _mm_mullo_epi16(ramp, vb));
        __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(vb, 3));
        const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
        for (int y = 0; y < 16; ++y) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride),
                             _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5)));
            lo = _mm_add_epi16(lo, vc);
            hi = _mm_add_epi16(hi, vc);
        }
    } else {
        int32_t dc = 128;
        if constexpr (Mode != 6) {
            int32_t sum = Mode != 4 ? SumTop(src, 16) : 0;
            if constexpr (Mode != 5)
                for (int i = 0; i < 16; ++i) sum += Left(src, i);
            dc = Mode == 2 ? (sum + 16) >> 5 : (sum + 8) >> 4;
        }
        Fill16(dst, stride, _mm_set1_epi8(static_cast<char>(dc)));
    }
}

inline void Store8(uint8_t* d, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v); }

// Chroma modes: 0 DC, 1 H, 2 V, 3 plane, 4 DC left, 5 DC top, 6 128.
template <int Mode>
void PredChroma(uint8_t* dst, int64_t stride, const uint8_t* src) {
    if constexpr (Mode == 1) {
        for (int y = 0; y < 8; ++y) Store8(dst + y * stride, _mm_set1_epi8(static_cast<char>(Left(src, y))));
    } else if constexpr (Mode == 2) {
        const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - kW));
        for (int y = 0; y < 8; ++y) Store8(dst + y * stride, top);
    } else if constexpr (Mode == 3) {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 4; ++i) {
            h += (i + 1) * (Top(src, 4 + i) - Top(src, 2 - i));
            v += (i + 1) * (Left(src, 4 + i) - Left(src, 2 - i));
        }
        const int32_t b = (17 * h + 16) >> 5, c = (17 * v + 16) >> 5;
        const int32_t a = 16 * (Left(src, 7) + Top(src, 7));
        const int32_t base = a - 3 * b - 3 * c + 16;
        __m128i row = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base)),
                                    _mm_mullo_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<int16_t>(b))));
        const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
        for (int y = 0; y < 8; ++y) {
            const __m128i s = _mm_srai_epi16(row, 5);
            Store8(dst + y * stride, _mm_packus_epi16(s, s));
            row = _mm_add_epi16(row, vc);
        }
    } else {
        // DC of the four 4x4 quarters ([row half][column half]).
        int32_t q[2][2] = {{128, 128}, {128, 128}};
        if constexpr (Mode != 6) {
            int32_t top[2] = {0, 0}, left[2] = {0, 0};
            for (int i = 0; i < 4; ++i) {
                top[0] += Top(src, i);
                top[1] += Top(src, 4 + i);
                left[0] += Left(src, i);
                left[1] += Left(src, 4 + i);
            }
            for (int r = 0; r < 2; ++r)
                for (int k = 0; k < 2; ++k) {
                    if (Mode == 4) q[r][k] = (left[r] + 2) >> 2;
                    else if (Mode == 5) q[r][k] = (top[k] + 2) >> 2;
                    else if (r == k) q[r][k] = (top[k] + left[r] + 4) >> 3;
                    else if (r == 0) q[r][k] = (top[k] + 2) >> 2;
                    else q[r][k] = (left[r] + 2) >> 2;
                }
        }
        for (int r = 0; r < 2; ++r) {
            const __m128i v = _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(q[r][0])),
                                                 _mm_set1_epi8(static_cast<char>(q[r][1])));
            for (int y = 0; y < 4; ++y) Store8(dst + (4 * r + y) * stride, v);
        }
    }
}

// 4x4 and 8x8 (from the filtered references) vertical, horizontal and the
// DC kinds (2 both sides, 9 left only, 10 top only, 11 128), packed rows of N.
struct WorkSide {
    const uint8_t* src;
    int32_t top(int x) const { return src[-kW + x]; }
    int32_t left(int y) const { return src[y * kW - 1]; }
    const uint8_t* topRow() const { return src - kW; }
};
struct RefsSide {
    const uint8_t* refs;
    int32_t top(int x) const { return refs[16 + x]; }
    int32_t left(int y) const { return refs[14 - y]; }
    const uint8_t* topRow() const { return refs + 16; }
};

template <int N>
inline void StoreRow(uint8_t* d, __m128i v) {
    if constexpr (N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    } else {
        const int32_t w = _mm_cvtsi128_si32(v);
        __builtin_memcpy(d, &w, 4);
    }
}

template <int N, int Mode, class Side>
inline void PredictSmall(uint8_t* dst, const Side& p) {
    if constexpr (Mode == 0) {
        __m128i top;
        if constexpr (N == 8) {
            top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p.topRow()));
        } else {
            int32_t w;
            __builtin_memcpy(&w, p.topRow(), 4);
            top = _mm_cvtsi32_si128(w);
        }
        for (int y = 0; y < N; ++y) StoreRow<N>(dst + N * y, top);
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < N; ++y) StoreRow<N>(dst + N * y, _mm_set1_epi8(static_cast<char>(p.left(y))));
    } else {
        constexpr int kLog = N == 4 ? 2 : 3;
        int32_t v = 128;
        if constexpr (Mode != 11) {
            int32_t sum = 0;
            for (int i = 0; i < N; ++i) {
                if (Mode != 9) sum += p.top(i);
                if (Mode != 10) sum += p.left(i);
            }
            v = Mode == 2 ? (sum + N) >> (kLog + 1) : (sum + N / 2) >> kLog;
        }
        const __m128i fill = _mm_set1_epi8(static_cast<char>(v));
        for (int y = 0; y < N; ++y) StoreRow<N>(dst + N * y, fill);
    }
}

template <int Mode>
void Pred4x4(uint8_t* dst, const uint8_t* src) {
    PredictSmall<4, Mode>(dst, WorkSide{src});
}

template <int Mode>
void Pred8x8Refs(uint8_t* dst, const uint8_t* refs) {
    PredictSmall<8, Mode>(dst, RefsSide{refs});
}

template <int Mode>
void Pred16Packed(uint8_t* dst, const uint8_t* src) {
    Pred16<Mode>(dst, 16, src);
}
template <int Mode>
void PredChromaPacked(uint8_t* dst, const uint8_t* src) {
    PredChroma<Mode>(dst, 8, src);
}

}  // namespace

void Pred8x8FromRefsSse2(int mode, uint8_t* dst, const uint8_t* refs) {
    switch (mode) {
        case 0: Pred8x8Refs<0>(dst, refs); break;
        case 1: Pred8x8Refs<1>(dst, refs); break;
        case 2: Pred8x8Refs<2>(dst, refs); break;
        case 9: Pred8x8Refs<9>(dst, refs); break;
        case 10: Pred8x8Refs<10>(dst, refs); break;
        default: Pred8x8Refs<11>(dst, refs); break;
    }
}

namespace {
constexpr rvcIntraPackedKernel Pred4x4V_sse2 = &Pred4x4<0>;
constexpr rvcIntraPackedKernel Pred4x4H_sse2 = &Pred4x4<1>;
constexpr rvcIntraPackedKernel Pred4x4DC_sse2 = &Pred4x4<2>;
constexpr rvcIntraPackedKernel Pred4x4DCLeft_sse2 = &Pred4x4<9>;
constexpr rvcIntraPackedKernel Pred4x4DCTop_sse2 = &Pred4x4<10>;
constexpr rvcIntraPackedKernel Pred4x4DC128_sse2 = &Pred4x4<11>;
constexpr rvcIntraRefsKernel Pred8x8EdgeV_sse2 = &Pred8x8Refs<0>;
constexpr rvcIntraRefsKernel Pred8x8EdgeH_sse2 = &Pred8x8Refs<1>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDC_sse2 = &Pred8x8Refs<2>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDCLeft_sse2 = &Pred8x8Refs<9>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDCTop_sse2 = &Pred8x8Refs<10>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDC128_sse2 = &Pred8x8Refs<11>;
constexpr rvcIntraPackedKernel Pred16x16BlkV_sse2 = &Pred16Packed<0>;
constexpr rvcIntraPackedKernel Pred16x16BlkH_sse2 = &Pred16Packed<1>;
constexpr rvcIntraPackedKernel Pred16x16BlkDC_sse2 = &Pred16Packed<2>;
constexpr rvcIntraPackedKernel Pred16x16BlkPlane_sse2 = &Pred16Packed<3>;
constexpr rvcIntraPackedKernel Pred16x16BlkDCLeft_sse2 = &Pred16Packed<4>;
constexpr rvcIntraPackedKernel Pred16x16BlkDCTop_sse2 = &Pred16Packed<5>;
constexpr rvcIntraPackedKernel Pred16x16BlkDC128_sse2 = &Pred16Packed<6>;
constexpr rvcIntraPackedKernel PredChromaBlkDC_sse2 = &PredChromaPacked<0>;
constexpr rvcIntraPackedKernel PredChromaBlkH_sse2 = &PredChromaPacked<1>;
constexpr rvcIntraPackedKernel PredChromaBlkV_sse2 = &PredChromaPacked<2>;
constexpr rvcIntraPackedKernel PredChromaBlkPlane_sse2 = &PredChromaPacked<3>;
constexpr rvcIntraPackedKernel PredChromaBlkDCLeft_sse2 = &PredChromaPacked<4>;
constexpr rvcIntraPackedKernel PredChromaBlkDCTop_sse2 = &PredChromaPacked<5>;
constexpr rvcIntraPackedKernel PredChromaBlkDC128_sse2 = &PredChromaPacked<6>;
constexpr rvcIntraStridedKernel Pred16x16V_sse2 = &Pred16<0>;
constexpr rvcIntraStridedKernel Pred16x16H_sse2 = &Pred16<1>;
constexpr rvcIntraStridedKernel Pred16x16DC_sse2 = &Pred16<2>;
constexpr rvcIntraStridedKernel Pred16x16Plane_sse2 = &Pred16<3>;
constexpr rvcIntraStridedKernel Pred16x16DCLeft_sse2 = &Pred16<4>;
constexpr rvcIntraStridedKernel Pred16x16DCTop_sse2 = &Pred16<5>;
constexpr rvcIntraStridedKernel Pred16x16DC128_sse2 = &Pred16<6>;
constexpr rvcIntraStridedKernel PredChromaDC_sse2 = &PredChroma<0>;
constexpr rvcIntraStridedKernel PredChromaH_sse2 = &PredChroma<1>;
constexpr rvcIntraStridedKernel PredChromaV_sse2 = &PredChroma<2>;
constexpr rvcIntraStridedKernel PredChromaPlane_sse2 = &PredChroma<3>;
constexpr rvcIntraStridedKernel PredChromaDCLeft_sse2 = &PredChroma<4>;
constexpr rvcIntraStridedKernel PredChromaDCTop_sse2 = &PredChroma<5>;
constexpr rvcIntraStridedKernel PredChromaDC128_sse2 = &PredChroma<6>;
}  // namespace

void InstallSse2(rvcIntraKernelRow& row) {
    row.Pred4x4[0] = Pred4x4V_sse2;
    row.Pred4x4[1] = Pred4x4H_sse2;
    row.Pred4x4[2] = Pred4x4DC_sse2;
    row.Pred4x4[9] = Pred4x4DCLeft_sse2;
    row.Pred4x4[10] = Pred4x4DCTop_sse2;
    row.Pred4x4[11] = Pred4x4DC128_sse2;
    row.Pred8x8Edge[0] = Pred8x8EdgeV_sse2;
    row.Pred8x8Edge[1] = Pred8x8EdgeH_sse2;
    row.Pred8x8Edge[2] = Pred8x8EdgeDC_sse2;
    row.Pred8x8Edge[9] = Pred8x8EdgeDCLeft_sse2;
    row.Pred8x8Edge[10] = Pred8x8EdgeDCTop_sse2;
    row.Pred8x8Edge[11] = Pred8x8EdgeDC128_sse2;
    row.Pred16x16Blk[0] = Pred16x16BlkV_sse2;
    row.Pred16x16Blk[1] = Pred16x16BlkH_sse2;
    row.Pred16x16Blk[2] = Pred16x16BlkDC_sse2;
    row.Pred16x16Blk[3] = Pred16x16BlkPlane_sse2;
    row.Pred16x16Blk[4] = Pred16x16BlkDCLeft_sse2;
    row.Pred16x16Blk[5] = Pred16x16BlkDCTop_sse2;
    row.Pred16x16Blk[6] = Pred16x16BlkDC128_sse2;
    row.PredChromaBlk[0] = PredChromaBlkDC_sse2;
    row.PredChromaBlk[1] = PredChromaBlkH_sse2;
    row.PredChromaBlk[2] = PredChromaBlkV_sse2;
    row.PredChromaBlk[3] = PredChromaBlkPlane_sse2;
    row.PredChromaBlk[4] = PredChromaBlkDCLeft_sse2;
    row.PredChromaBlk[5] = PredChromaBlkDCTop_sse2;
    row.PredChromaBlk[6] = PredChromaBlkDC128_sse2;
    row.Pred16x16[0] = Pred16x16V_sse2;
    row.Pred16x16[1] = Pred16x16H_sse2;
    row.Pred16x16[2] = Pred16x16DC_sse2;
    row.Pred16x16[3] = Pred16x16Plane_sse2;
    row.Pred16x16[4] = Pred16x16DCLeft_sse2;
    row.Pred16x16[5] = Pred16x16DCTop_sse2;
    row.Pred16x16[6] = Pred16x16DC128_sse2;
    row.PredChroma[0] = PredChromaDC_sse2;
    row.PredChroma[1] = PredChromaH_sse2;
    row.PredChroma[2] = PredChromaV_sse2;
    row.PredChroma[3] = PredChromaPlane_sse2;
    row.PredChroma[4] = PredChromaDCLeft_sse2;
    row.PredChroma[5] = PredChromaDCTop_sse2;
    row.PredChroma[6] = PredChromaDC128_sse2;
}

}  // namespace ns_avc::intra_forms
#endif
