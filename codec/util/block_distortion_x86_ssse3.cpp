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

namespace {
constexpr rvcPairKernel Satd4x4_ssse3 = satd4x4_v, Satd8x8_ssse3 = satd_v<8, 8>, Satd8x16_ssse3 = satd_v<8, 16>,
                        Satd16x8_ssse3 = satd_v<16, 8>, Satd16x16_ssse3 = satd_v<16, 16>;
// Only the 8x8 size is built here, so the other Sa8d sizes keep whatever the table held before
// install_ssse3 ran.
constexpr rvcPairKernel Sa8d8x8_ssse3 = sa8d_v<8, 8>;
}  // namespace

// Where both sets are installed this one has to go first: install_sse41 writes the same five Satd
// sizes, while the Sa8d slots are set here and not there.
void install_ssse3(rvcCDistortion& d) {
    d.Satd[kBlock4x4] = d.SatdAligned[kBlock4x4] = Satd4x4_ssse3;
    d.Satd[kBlock8x8] = d.SatdAligned[kBlock8x8] = Satd8x8_ssse3;
    d.Satd[kBlock8x16] = d.SatdAligned[kBlock8x16] = Satd8x16_ssse3;
    d.Satd[kBlock16x8] = d.SatdAligned[kBlock16x8] = Satd16x8_ssse3;
    d.Satd[kBlock16x16] = d.SatdAligned[kBlock16x16] = Satd16x16_ssse3;
    d.Sa8d[kBlock8x8] = d.Sa8dAligned[kBlock8x8] = Sa8d8x8_ssse3;
}

}  // namespace ns_util::distortion_forms

#endif
