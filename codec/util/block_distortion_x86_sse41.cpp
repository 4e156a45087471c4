// SSE4.1 forms of the block-comparison kernels: the Hadamard sums with the
// set's lane blend, and the maximum-difference, equality and quad-SAD kernels
// with its all-zero test (block_distortion_sse_body.h).
#if defined(__x86_64__)

#include "codec/util/block_distortion.h"
#include "codec/util/block_distortion_forms.h"

#include <smmintrin.h>

#include <cstdint>

namespace ns_util::distortion_forms {

namespace {
#include "codec/util/block_distortion_sse_body.h"
}  // namespace

void install_sse41(rvcCDistortion& d) {
    d.satd[0] = d.satd_b[0] = satd4x4_v;
    d.satd[3] = d.satd_b[3] = satd_v<8, 8>;
    d.satd[4] = d.satd_b[4] = satd_v<8, 16>;
    d.satd[5] = d.satd_b[5] = satd_v<16, 8>;
    d.satd[6] = d.satd_b[6] = satd_v<16, 16>;
    d.maxdiff8x8 = maxdiff_v<8>;
    d.maxdiff16x16 = maxdiff_v<16>;
    d.maxdiff_halves16x8 = maxdiff_halves_v<8>;
    d.maxdiff_halves32x16 = maxdiff_halves_v<16>;
    d.sad_quad16x16 = quad16x16_v;
    d.equal8x8 = equal_v<8>;
    d.equal16x16_b = equal_v<16>;
}

}  // namespace ns_util::distortion_forms

#endif
