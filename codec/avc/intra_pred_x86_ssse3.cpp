// SSSE3 forms of the 16x16 luma and 8x8 chroma intra kernels, packed and
// into a picture: horizontal (each left sample broadcast across its row by a
// byte shuffle with an all-zero index); the 16x16 DC, DC-left and DC-top
// (the top row summed by a sum of absolute differences against zero, the
// left column by byte loads, the value broadcast by a shuffle); the chroma
// plane (H and V as one byte multiply-add of the shuffled edge samples with
// the weights 1..4 and -1..-4 and two horizontal adds, then each row in
// 16-bit lanes as the SSE2 form, two rows a store).
// Reads: only the samples the plain kernels read.
#if defined(__x86_64__)
#include "codec/avc/intra_pred_forms.h"

#include <tmmintrin.h>

#include "codec/avc/intra_pred.h"

namespace ns_avc::intra_forms {
namespace {

constexpr int64_t kW = kIntraWorkStride;

inline uint64_t Left(const uint8_t* src, int y) { return src[y * kW - 1]; }

inline __m128i Broadcast(int32_t v) { return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()); }

void Horizontal16(uint8_t* dst, int64_t stride, const uint8_t* src) {
    for (int y = 0; y < 16; ++y)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), Broadcast(static_cast<int32_t>(Left(src, y))));
}
void HorizontalChroma(uint8_t* dst, int64_t stride, const uint8_t* src) {
    for (int y = 0; y < 8; ++y)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), Broadcast(static_cast<int32_t>(Left(src, y))));
}
void Horizontal16Packed(uint8_t* dst, const uint8_t* src) { Horizontal16(dst, 16, src); }
void HorizontalChromaPacked(uint8_t* dst, const uint8_t* src) { HorizontalChroma(dst, 8, src); }

// The sum of the 16 left samples: one byte load and add each (gathering them
// into a register for a sum of absolute differences takes more instructions).
inline int32_t LeftSum16(const uint8_t* src) {
    int32_t sum = 0;
    for (int y = 0; y < 16; ++y) sum += static_cast<int32_t>(Left(src, y));
    return sum;
}

inline int32_t TopSum16(const uint8_t* src) {
    const __m128i s = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src - kW)), _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// Modes 2 DC, 4 DC left, 5 DC top.
template <int Mode>
void Dc16(uint8_t* dst, int64_t stride, const uint8_t* src) {
    int32_t dc;
    if constexpr (Mode == 2) dc = (TopSum16(src) + LeftSum16(src) + 16) >> 5;
    else if constexpr (Mode == 4) dc = (LeftSum16(src) + 8) >> 4;
    else dc = (TopSum16(src) + 8) >> 4;
    const __m128i v = Broadcast(dc);
    for (int y = 0; y < 16; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), v);
}
template <int Mode>
void Dc16Packed(uint8_t* dst, const uint8_t* src) {
    Dc16<Mode>(dst, 16, src);
}

// The chroma plane's rows, two per call of `store` (row y in bytes 0-7, row
// y + 1 in bytes 8-15).
template <class Store>
inline void ChromaPlane(const uint8_t* src, const Store& store) {
    // Top: lane 0 the top-left, lanes 1-8 T[0..7]; H's samples T[4..7],
    // T[2], T[1], T[0], T[-1] in lanes 0-7. V's in the same order from the
    // left column, gathered directly.
    const __m128i top = _mm_or_si128(_mm_slli_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src - kW)), 1),
                                     _mm_cvtsi32_si128(static_cast<int32_t>(Left(src, -1))));
    const __m128i hBytes = _mm_shuffle_epi8(top, _mm_setr_epi8(5, 6, 7, 8, 3, 2, 1, 0, -128, -128, -128, -128, -128,
                                                                -128, -128, -128));
    const uint64_t vBytes = Left(src, 4) | (Left(src, 5) << 8) | (Left(src, 6) << 16) | (Left(src, 7) << 24) |
                            (Left(src, 2) << 32) | (Left(src, 1) << 40) | (Left(src, 0) << 48) | (Left(src, -1) << 56);
    const __m128i bytes = _mm_unpacklo_epi64(hBytes, _mm_cvtsi64_si128(static_cast<long long>(vBytes)));
    const __m128i weights = _mm_setr_epi8(1, 2, 3, 4, -1, -2, -3, -4, 1, 2, 3, 4, -1, -2, -3, -4);
    __m128i hv = _mm_maddubs_epi16(bytes, weights);
    hv = _mm_hadd_epi16(hv, hv);
    hv = _mm_hadd_epi16(hv, hv);  // lane 0 H, lane 1 V
    const int32_t h = static_cast<int16_t>(_mm_extract_epi16(hv, 0));
    const int32_t v = static_cast<int16_t>(_mm_extract_epi16(hv, 1));
    const int32_t b = (17 * h + 16) >> 5, c = (17 * v + 16) >> 5;
    const int32_t a = 16 * (static_cast<int32_t>(Left(src, 7)) + src[-kW + 7]);
    const int32_t base = a - 3 * b - 3 * c + 16;
    const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
    __m128i row = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base)),
                                _mm_mullo_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<int16_t>(b))));
    for (int y = 0; y < 8; y += 2) {
        const __m128i next = _mm_add_epi16(row, vc);
        store(y, _mm_packus_epi16(_mm_srai_epi16(row, 5), _mm_srai_epi16(next, 5)));
        row = _mm_add_epi16(next, vc);
    }
}

void ChromaPlanePacked(uint8_t* dst, const uint8_t* src) {
    ChromaPlane(src, [dst](int y, __m128i rows) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * y), rows); });
}
void ChromaPlaneStrided(uint8_t* dst, int64_t stride, const uint8_t* src) {
    ChromaPlane(src, [dst, stride](int y, __m128i rows) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), rows);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + 1) * stride), _mm_srli_si128(rows, 8));
    });
}

}  // namespace

namespace {
constexpr rvcIntraPackedKernel Pred16x16BlkH_ssse3 = &Horizontal16Packed;
constexpr rvcIntraPackedKernel PredChromaBlkH_ssse3 = &HorizontalChromaPacked;
constexpr rvcIntraStridedKernel Pred16x16H_ssse3 = &Horizontal16;
constexpr rvcIntraStridedKernel PredChromaH_ssse3 = &HorizontalChroma;
constexpr rvcIntraPackedKernel Pred16x16BlkDC_ssse3 = &Dc16Packed<2>;
constexpr rvcIntraPackedKernel Pred16x16BlkDCLeft_ssse3 = &Dc16Packed<4>;
constexpr rvcIntraPackedKernel Pred16x16BlkDCTop_ssse3 = &Dc16Packed<5>;
constexpr rvcIntraStridedKernel Pred16x16DC_ssse3 = &Dc16<2>;
constexpr rvcIntraStridedKernel Pred16x16DCLeft_ssse3 = &Dc16<4>;
constexpr rvcIntraStridedKernel Pred16x16DCTop_ssse3 = &Dc16<5>;
constexpr rvcIntraPackedKernel PredChromaBlkPlane_ssse3 = &ChromaPlanePacked;
constexpr rvcIntraStridedKernel PredChromaPlane_ssse3 = &ChromaPlaneStrided;
}  // namespace

void InstallSsse3(rvcIntraKernelRow& row) {
    row.Pred16x16Blk[1] = Pred16x16BlkH_ssse3;
    row.PredChromaBlk[1] = PredChromaBlkH_ssse3;
    row.Pred16x16[1] = Pred16x16H_ssse3;
    row.PredChroma[1] = PredChromaH_ssse3;
    row.Pred16x16Blk[2] = Pred16x16BlkDC_ssse3;
    row.Pred16x16Blk[4] = Pred16x16BlkDCLeft_ssse3;
    row.Pred16x16Blk[5] = Pred16x16BlkDCTop_ssse3;
    row.Pred16x16[2] = Pred16x16DC_ssse3;
    row.Pred16x16[4] = Pred16x16DCLeft_ssse3;
    row.Pred16x16[5] = Pred16x16DCTop_ssse3;
    row.PredChromaBlk[3] = PredChromaBlkPlane_ssse3;
    row.PredChroma[3] = PredChromaPlane_ssse3;
    InstallDirectionalSsse3(row);
}

}  // namespace ns_avc::intra_forms
#endif
