// SSE4.1 form of directional cubic conversion's interpolation
// (rvcCDCC_kernel1_sse41): the SSE2 steps (dcc_interp_sse_body.h) with the
// four-entry window sums of the map formed by one multiple sum of absolute
// differences against zero instead of four widened loads and three adds.
#if defined(__x86_64__)

#include "vpp/dcc_forms.h"

#include <smmintrin.h>

namespace ns_vpp::kernels::dcc_forms {

namespace {

__m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8w(const uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// The eight sums of four neighbouring map entries: |m[o + k] - 0| summed
// over k = 0..3 for o = 0..7 (entries 0 to 10 of the load).
__m128i window4(const uint8_t* m) { return _mm_mpsadbw_epu8(loadu(m), _mm_setzero_si128(), 0); }

#include "vpp/dcc_interp_sse_body.h"

void rvcCDCC_kernel1_sse41(const uint8_t* maps, int64_t p, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds,
                           int32_t w, int32_t h) {
    interpolate(maps, p, s, ss, d, ds, w, h);
}

}  // namespace

void fill_interp_sse41(dcc::table& t) { t.interpolate = rvcCDCC_kernel1_sse41; }

}  // namespace ns_vpp::kernels::dcc_forms

#endif
