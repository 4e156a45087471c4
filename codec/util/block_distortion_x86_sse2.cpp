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

namespace {
// The SSE2 forms by name. Sad and SadAligned share theirs (rows loaded
// unaligned), and so do the Satd and Sa8d arrays and their aligned twins.
constexpr rvcPairKernel Sad4x4_sse2 = sad_v<4, 4>, Sad8x8_sse2 = sad_v<8, 8>, Sad8x16_sse2 = sad_v<8, 16>,
                        Sad16x8_sse2 = sad_v<16, 8>, Sad16x16_sse2 = sad_v<16, 16>;
// Each runs the plain-position SAD four times with a shifted reference, so the reference must be
// readable one row above and below the block and one sample to its left and right.
constexpr rvcSadCrossKernel SadCross8x8_sse2 = cross4_v<8, 8>, SadCross8x16_sse2 = cross4_v<8, 16>,
                            SadCross16x8_sse2 = cross4_v<16, 8>, SadCross16x16_sse2 = cross4_v<16, 16>;
// The 4x4 form loads four samples a row and leaves the other lanes zero, adding nothing to the
// sum. The larger sizes are tiled from 8x4 pieces.
constexpr rvcPairKernel Satd4x4_sse2 = satd4x4_v, Satd8x8_sse2 = satd_v<8, 8>, Satd8x16_sse2 = satd_v<8, 16>,
                        Satd16x8_sse2 = satd_v<16, 8>, Satd16x16_sse2 = satd_v<16, 16>;
// Every size is a sum of 8x8 transforms, each rounded on its own before it is added.
constexpr rvcPairKernel Sa8d8x8_sse2 = sa8d_v<8, 8>, Sa8d8x16_sse2 = sa8d_v<8, 16>, Sa8d16x8_sse2 = sa8d_v<16, 8>,
                        Sa8d16x16_sse2 = sa8d_v<16, 16>;
constexpr rvcPairKernel Same8x8_sse2 = equal_v<8>, Same16x16_sse2 = equal_v<16>;
// The template argument is the width of one half: 16 for the 32x16 mask, 8 for the 16x8 one.
constexpr rvcPairKernel DiffMask32x16_sse2 = differ_halves_v<16>, DiffMask16x8_sse2 = differ_halves_v<8>;
// The second argument is the largest difference per sample that still counts as the same.
constexpr rvcPairKernel Same8x8Tol1_sse2 = near_v<8, 1>, Same8x8Tol2_sse2 = near_v<8, 2>,
                        Same16x16Tol1_sse2 = near_v<16, 1>, Same16x16Tol2_sse2 = near_v<16, 2>;
constexpr rvcPairKernel DiffMask16x8Tol1_sse2 = far_halves_v<8, 1>, DiffMask16x8Tol2_sse2 = far_halves_v<8, 2>,
                        DiffMask32x16Tol1_sse2 = far_halves_v<16, 1>, DiffMask32x16Tol2_sse2 = far_halves_v<16, 2>;
constexpr rvcPairKernel MaxAbsDiff8x8_sse2 = maxdiff_v<8>, MaxAbsDiff16x16_sse2 = maxdiff_v<16>,
                        MaxAbsDiffPair16x8_sse2 = maxdiff_halves_v<8>, MaxAbsDiffPair32x16_sse2 = maxdiff_halves_v<16>;
constexpr rvcSadQuadKernel SadQuad16x16_sse2 = quad16x16_v;
}  // namespace

// Fills both array sets up to 16x16. The 4x8 and 8x4 entries and those with a side of 32 or 64
// keep their earlier kernels. Later levels overwrite some of these entries, so this must run
// before them.
void install_sse2(rvcCDistortion& d) {
    d.Sad[kBlock4x4] = d.SadAligned[kBlock4x4] = Sad4x4_sse2;
    d.Sad[kBlock8x8] = d.SadAligned[kBlock8x8] = Sad8x8_sse2;
    d.Sad[kBlock8x16] = d.SadAligned[kBlock8x16] = Sad8x16_sse2;
    d.Sad[kBlock16x8] = d.SadAligned[kBlock16x8] = Sad16x8_sse2;
    // The SAD reads its upper partial sum as 16 bits. For 16x16 that sum covers eight columns of
    // 16 rows, at most 128 x 255 = 32640. A 32x32 instance could reach 130560 there and would need
    // a wider read.
    d.Sad[kBlock16x16] = d.SadAligned[kBlock16x16] = Sad16x16_sse2;
    d.SadCross[kBlock8x8] = SadCross8x8_sse2;
    d.SadCross[kBlock8x16] = SadCross8x16_sse2;
    d.SadCross[kBlock16x8] = SadCross16x8_sse2;
    d.SadCross[kBlock16x16] = SadCross16x16_sse2;
    d.Satd[kBlock4x4] = d.SatdAligned[kBlock4x4] = Satd4x4_sse2;
    d.Satd[kBlock8x8] = d.SatdAligned[kBlock8x8] = Satd8x8_sse2;
    d.Satd[kBlock8x16] = d.SatdAligned[kBlock8x16] = Satd8x16_sse2;
    d.Satd[kBlock16x8] = d.SatdAligned[kBlock16x8] = Satd16x8_sse2;
    d.Satd[kBlock16x16] = d.SatdAligned[kBlock16x16] = Satd16x16_sse2;
    d.Sa8d[kBlock8x8] = d.Sa8dAligned[kBlock8x8] = Sa8d8x8_sse2;
    d.Sa8d[kBlock8x16] = d.Sa8dAligned[kBlock8x16] = Sa8d8x16_sse2;
    d.Sa8d[kBlock16x8] = d.Sa8dAligned[kBlock16x8] = Sa8d16x8_sse2;
    d.Sa8d[kBlock16x16] = d.Sa8dAligned[kBlock16x16] = Sa8d16x16_sse2;
    d.Same8x8 = Same8x8_sse2;
    // One kernel serves both entries because its rows are loaded unaligned.
    d.Same16x16 = d.SameAligned16x16 = Same16x16_sse2;
    d.DiffMask32x16 = DiffMask32x16_sse2;
    d.DiffMask16x8 = DiffMask16x8_sse2;
    d.Same8x8Tol1 = Same8x8Tol1_sse2;
    d.Same8x8Tol2 = Same8x8Tol2_sse2;
    d.Same16x16Tol1 = Same16x16Tol1_sse2;
    d.Same16x16Tol2 = Same16x16Tol2_sse2;
    d.DiffMask16x8Tol1 = DiffMask16x8Tol1_sse2;
    d.DiffMask16x8Tol2 = DiffMask16x8Tol2_sse2;
    d.DiffMask32x16Tol1 = DiffMask32x16Tol1_sse2;
    d.DiffMask32x16Tol2 = DiffMask32x16Tol2_sse2;
    d.MaxAbsDiff8x8 = MaxAbsDiff8x8_sse2;
    d.MaxAbsDiff16x16 = MaxAbsDiff16x16_sse2;
    d.MaxAbsDiffPair16x8 = MaxAbsDiffPair16x8_sse2;
    d.MaxAbsDiffPair32x16 = MaxAbsDiffPair32x16_sse2;
    // Each quarter's sum is at most 64 x 255 = 16320, so the 16-bit reads of the right-hand
    // quarters are exact.
    d.SadQuad16x16 = SadQuad16x16_sse2;
}

}  // namespace ns_util::distortion_forms

#endif
