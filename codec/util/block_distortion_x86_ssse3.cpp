// SSSE3 forms of the block-comparison kernels: the Hadamard sums with the
// set's absolute value (block_distortion_sse_body.h).
#if defined(__x86_64__)

#include "codec/util/block_distortion.h"
#include "codec/util/block_distortion_forms.h"

#include <tmmintrin.h>

#include <cstdint>

namespace ns_util::distortion_forms {

namespace {
#include "codec/util/block_distortion_sse_body.h"
}  // namespace

void install_ssse3(rvcCDistortion& d) {
    d.satd[0] = d.satd_b[0] = satd4x4_v;
    d.satd[3] = d.satd_b[3] = satd_v<8, 8>;
    d.satd[4] = d.satd_b[4] = satd_v<8, 16>;
    d.satd[5] = d.satd_b[5] = satd_v<16, 8>;
    d.satd[6] = d.satd_b[6] = satd_v<16, 16>;
    d.sa8d[3] = d.sa8d_b[3] = sa8d_v<8, 8>;
}

}  // namespace ns_util::distortion_forms

#endif
