// The vector forms of the block-comparison kernels (block_distortion.h): each
// instruction set's file overwrites the entries it has a variant for. Every
// variant returns exactly what the plain kernel returns.
#pragma once

namespace ns_util {

class rvcCDistortion;

namespace distortion_forms {

// SSE2: SAD 4x4 and 8x8 .. 16x16 (both sets), the neighbour SADs of 8x8 ..
// 16x16, SATD 4x4 and 8x8 .. 16x16, SA8D 8x8 .. 16x16, the equality, near,
// far-halves, differing-halves and maximum-difference tests, the quad SAD.
void install_sse2(rvcCDistortion& d);
// SSSE3: SATD 4x4 and 8x8 .. 16x16, SA8D 8x8.
void install_ssse3(rvcCDistortion& d);
// SSE4.1: SATD 4x4 and 8x8 .. 16x16, the maximum differences, the quad SAD,
// same8x8 and same_aligned16x16.
void install_sse41(rvcCDistortion& d);
// AVX2: SATD and SA8D 8x8 .. 16x16, the near and far-halves tests, the
// maximum differences, diff_mask32x16.
void install_avx2(rvcCDistortion& d);

}  // namespace distortion_forms
}  // namespace ns_util
