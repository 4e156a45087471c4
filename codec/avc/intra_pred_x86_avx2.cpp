// AVX2 forms of the packed chroma block kernels DC, DC left, DC top and
// plane: the 8x8 block as two 32-byte stores of four 8-byte rows. The DC
// values are the plain kernels' quarter sums; the plane runs in 16-bit lanes
// as the SSE2 form (two rows per register, then the rows reordered after the
// saturating pack, which is the clip).
#if defined(__x86_64__)
#include "codec/avc/intra_pred_forms.h"

#include <immintrin.h>

#include "codec/avc/intra_pred.h"

namespace ns_avc::intra_forms {
namespace {

constexpr int64_t kW = kIntraWorkStride;

inline int32_t Top(const uint8_t* src, int x) { return src[-kW + x]; }
inline int32_t Left(const uint8_t* src, int y) { return src[y * kW - 1]; }

// Four rows of (left quarter value x 4, right quarter value x 4).
inline __m256i QuarterRows(int32_t left, int32_t right) {
    const uint64_t l = uint64_t(uint8_t(left)) * 0x01010101ull, r = uint64_t(uint8_t(right)) * 0x01010101ull;
    return _mm256_set1_epi64x(static_cast<long long>(l | r << 32));
}

// Modes 0 DC, 4 DC left, 5 DC top.
template <int Mode>
void ChromaDc(uint8_t* dst, const uint8_t* src) {
    int32_t top[2] = {0, 0}, left[2] = {0, 0};
    for (int i = 0; i < 4; ++i) {
        top[0] += Top(src, i);
        top[1] += Top(src, 4 + i);
        left[0] += Left(src, i);
        left[1] += Left(src, 4 + i);
    }
    int32_t q[2][2];
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) {
            if (Mode == 4) q[r][k] = (left[r] + 2) >> 2;
            else if (Mode == 5) q[r][k] = (top[k] + 2) >> 2;
            else if (r == k) q[r][k] = (top[k] + left[r] + 4) >> 3;
            else if (r == 0) q[r][k] = (top[k] + 2) >> 2;
            else q[r][k] = (left[r] + 2) >> 2;
        }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), QuarterRows(q[0][0], q[0][1]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), QuarterRows(q[1][0], q[1][1]));
    _mm256_zeroupper();
}

void ChromaPlane(uint8_t* dst, const uint8_t* src) {
    int32_t h = 0, v = 0;
    for (int i = 0; i < 4; ++i) {
        h += (i + 1) * (Top(src, 4 + i) - Top(src, 2 - i));
        v += (i + 1) * (Left(src, 4 + i) - Left(src, 2 - i));
    }
    const int32_t b = (17 * h + 16) >> 5, c = (17 * v + 16) >> 5;
    const int32_t a = 16 * (Left(src, 7) + Top(src, 7));
    const int32_t base = a - 3 * b - 3 * c + 16;
    // Lanes 0-7 row y, lanes 8-15 row y + 1.
    const __m256i ramp = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i rowOffset = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m256i vc = _mm256_set1_epi16(static_cast<int16_t>(c));
    __m256i r01 = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(base)),
                                   _mm256_add_epi16(_mm256_mullo_epi16(ramp, _mm256_set1_epi16(static_cast<int16_t>(b))),
                                                    _mm256_mullo_epi16(rowOffset, vc)));
    const __m256i twoRows = _mm256_slli_epi16(vc, 1);
    for (int half = 0; half < 2; ++half) {
        const __m256i r23 = _mm256_add_epi16(r01, twoRows);
        // Bytes per 128-bit lane: row y, row y + 2 | row y + 1, row y + 3; reorder the quarters.
        const __m256i bytes = _mm256_packus_epi16(_mm256_srai_epi16(r01, 5), _mm256_srai_epi16(r23, 5));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * half),
                            _mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0)));
        r01 = _mm256_add_epi16(r23, twoRows);
    }
    _mm256_zeroupper();
}

}  // namespace

namespace {
constexpr rvcIntraPackedKernel PredChromaBlkDC_avx2 = &ChromaDc<0>;
constexpr rvcIntraPackedKernel PredChromaBlkPlane_avx2 = &ChromaPlane;
constexpr rvcIntraPackedKernel PredChromaBlkDCLeft_avx2 = &ChromaDc<4>;
constexpr rvcIntraPackedKernel PredChromaBlkDCTop_avx2 = &ChromaDc<5>;
}  // namespace

void InstallAvx2(rvcIntraKernelRow& row) {
    row.PredChromaBlk[0] = PredChromaBlkDC_avx2;
    row.PredChromaBlk[3] = PredChromaBlkPlane_avx2;
    row.PredChromaBlk[4] = PredChromaBlkDCLeft_avx2;
    row.PredChromaBlk[5] = PredChromaBlkDCTop_avx2;
}

}  // namespace ns_avc::intra_forms
#endif
