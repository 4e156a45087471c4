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

namespace {
// The _v templates come from a header included inside an unnamed namespace, so this unit has its
// own internal copies and the linker cannot merge them with the like-named ones of the SSSE3 unit.
constexpr rvcPairKernel Satd4x4_sse41 = satd4x4_v, Satd8x8_sse41 = satd_v<8, 8>, Satd8x16_sse41 = satd_v<8, 16>,
                        Satd16x8_sse41 = satd_v<16, 8>, Satd16x16_sse41 = satd_v<16, 16>;
constexpr rvcPairKernel MaxAbsDiff8x8_sse41 = maxdiff_v<8>, MaxAbsDiff16x16_sse41 = maxdiff_v<16>,
                        MaxAbsDiffPair16x8_sse41 = maxdiff_halves_v<8>,
                        MaxAbsDiffPair32x16_sse41 = maxdiff_halves_v<16>;
constexpr rvcSadQuadKernel SadQuad16x16_sse41 = quad16x16_v;
constexpr rvcPairKernel Same8x8_sse41 = equal_v<8>, SameAligned16x16_sse41 = equal_v<16>;
}  // namespace

// Overwrites just the slots listed here and leaves the rest as they were. install_ssse3 writes the
// same Satd slots, so the later call wins; calling this one second keeps the SSE4.1 sums and
// leaves the Sa8d kernel of the SSSE3 set in place.
void install_sse41(rvcCDistortion& d) {
    d.Satd[kBlock4x4] = d.SatdAligned[kBlock4x4] = Satd4x4_sse41;
    d.Satd[kBlock8x8] = d.SatdAligned[kBlock8x8] = Satd8x8_sse41;
    d.Satd[kBlock8x16] = d.SatdAligned[kBlock8x16] = Satd8x16_sse41;
    d.Satd[kBlock16x8] = d.SatdAligned[kBlock16x8] = Satd16x8_sse41;
    d.Satd[kBlock16x16] = d.SatdAligned[kBlock16x16] = Satd16x16_sse41;
    d.MaxAbsDiff8x8 = MaxAbsDiff8x8_sse41;
    d.MaxAbsDiff16x16 = MaxAbsDiff16x16_sse41;
    d.MaxAbsDiffPair16x8 = MaxAbsDiffPair16x8_sse41;
    d.MaxAbsDiffPair32x16 = MaxAbsDiffPair32x16_sse41;
    d.SadQuad16x16 = SadQuad16x16_sse41;
    d.Same8x8 = Same8x8_sse41;
    d.SameAligned16x16 = SameAligned16x16_sse41;
}

}  // namespace ns_util::distortion_forms

#endif
