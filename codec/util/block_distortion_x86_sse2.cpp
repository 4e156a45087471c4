// SSE2 forms of the block-comparison kernels (the 128-bit bodies are shared
// with the SSSE3 and SSE4.1 files: block_distortion_sse_body.h).
#if defined(__x86_64__)

#include "codec/util/block_distortion.h"
#include "codec/util/block_distortion_forms.h"

#include <emmintrin.h>

#include <cstdint>

namespace ns_util::distortion_forms {

namespace {
#include "codec/util/block_distortion_sse_body.h"
}  // namespace

void install_sse2(rvcCDistortion& d) {
    // Size indices: 0 4x4, 3 8x8, 4 8x16, 5 16x8, 6 16x16.
    d.sad[0] = d.sad_aligned[0] = sad_v<4, 4>;
    d.sad[3] = d.sad_aligned[3] = sad_v<8, 8>;
    d.sad[4] = d.sad_aligned[4] = sad_v<8, 16>;
    d.sad[5] = d.sad_aligned[5] = sad_v<16, 8>;
    d.sad[6] = d.sad_aligned[6] = sad_v<16, 16>;
    d.sad_cross4[3] = cross4_v<8, 8>;
    d.sad_cross4[4] = cross4_v<8, 16>;
    d.sad_cross4[5] = cross4_v<16, 8>;
    d.sad_cross4[6] = cross4_v<16, 16>;
    d.satd[0] = d.satd_b[0] = satd4x4_v;
    d.satd[3] = d.satd_b[3] = satd_v<8, 8>;
    d.satd[4] = d.satd_b[4] = satd_v<8, 16>;
    d.satd[5] = d.satd_b[5] = satd_v<16, 8>;
    d.satd[6] = d.satd_b[6] = satd_v<16, 16>;
    d.sa8d[3] = d.sa8d_b[3] = sa8d_v<8, 8>;
    d.sa8d[4] = d.sa8d_b[4] = sa8d_v<8, 16>;
    d.sa8d[5] = d.sa8d_b[5] = sa8d_v<16, 8>;
    d.sa8d[6] = d.sa8d_b[6] = sa8d_v<16, 16>;
    d.equal8x8 = equal_v<8>;
    d.equal16x16 = d.equal16x16_b = equal_v<16>;
    d.differ_halves32x16 = differ_halves_v<16>;
    d.differ_halves16x8 = differ_halves_v<8>;
    d.near8x8_tol1 = near_v<8, 1>;
    d.near8x8_tol2 = near_v<8, 2>;
    d.near16x16_tol1 = near_v<16, 1>;
    d.near16x16_tol2 = near_v<16, 2>;
    d.far_halves16x8_tol1 = far_halves_v<8, 1>;
    d.far_halves16x8_tol2 = far_halves_v<8, 2>;
    d.far_halves32x16_tol1 = far_halves_v<16, 1>;
    d.far_halves32x16_tol2 = far_halves_v<16, 2>;
    d.maxdiff8x8 = maxdiff_v<8>;
    d.maxdiff16x16 = maxdiff_v<16>;
    d.maxdiff_halves16x8 = maxdiff_halves_v<8>;
    d.maxdiff_halves32x16 = maxdiff_halves_v<16>;
    d.sad_quad16x16 = quad16x16_v;
}

}  // namespace ns_util::distortion_forms

#endif
