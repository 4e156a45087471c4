// SSE4.1 forms of the line-range kernels (text_quant_recon_forms.h): each
// row's minimum, and the complement of its maximum, by PHMINPOSUW over the
// row folded to eight 16-bit lanes; column ranges as in the SSE2 form.
#if defined(__x86_64__)
#include "codec/enc_analysis/text_quant_recon_forms.h"

#include <smmintrin.h>

namespace ns_avc::tqr_forms {
namespace {

#include "codec/enc_analysis/text_quant_recon_line_body.h"

// The minimum of the first n bytes of r (n = 8 or 16).
inline int32_t RowMin(__m128i r, int32_t n) {
    if (n == 16) r = _mm_min_epu8(r, _mm_srli_si128(r, 8));
    return _mm_cvtsi128_si32(_mm_minpos_epu16(_mm_cvtepu8_epi16(r))) & 0xFF;
}

uint32_t LineRanges(const uint8_t* block, int64_t stride, int32_t n, int32_t tolerance, uint16_t* flatCounts,
                    uint8_t* work) {
    __m128i hi, lo;
    Columns(block, stride, n, &hi, &lo);
    const __m128i ones = _mm_set1_epi8(-1);
    alignas(16) uint8_t ranges[16] = {};
    for (int32_t y = 0; y < n; ++y) {
        const __m128i r = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + y * stride))
                                  : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + y * stride));
        const int32_t mn = RowMin(r, n), mx = 255 - RowMin(_mm_xor_si128(r, ones), n);
        ranges[y] = static_cast<uint8_t>(mx - mn);
    }
    const __m128i rows = _mm_load_si128(reinterpret_cast<const __m128i*>(ranges)), cols = _mm_sub_epi8(hi, lo);
    StoreRanges(rows, cols, n, work);
    return Finish(rows, cols, n, tolerance, flatCounts);
}

}  // namespace

uint32_t rvcCEncTextQuantRecon_kernel6_sse41(const uint8_t* block, int64_t stride, int32_t tolerance,
                                             uint16_t* flatCounts, uint8_t* work) {
    return LineRanges(block, stride, 16, tolerance, flatCounts, work);
}
uint32_t rvcCEncTextQuantRecon_kernel5_sse41(const uint8_t* block, int64_t stride, int32_t tolerance,
                                             uint16_t* flatCounts, uint8_t* work) {
    return LineRanges(block, stride, 8, tolerance, flatCounts, work);
}

}  // namespace ns_avc::tqr_forms
#endif
