// Vector forms of the interpolation kernels (interpolation.h): each installs
// into a copy of the plain row the entries it has a form for; every form
// gives the plain kernel's samples.
#pragma once

namespace ns_avc {
struct rvcMcKernelRow;
namespace mc_forms {

// SSE2: Average 4, 8, 16; Copy 4, 8, 16 (row by row, unaligned); HalfH and HalfHV 4, 8, 9, 16, 17, HalfV and the
// two quarter groups 4, 8, 16, the kept half sums and the centre from them
// 9 and 17 (eight columns at a time, widths 9 and 17 ending with one
// overlapping step, width 4 four at a time; each reading exactly the
// filter's support); chroma H, V and HV 2, 4 and 8.
void InstallSse2(rvcMcKernelRow& row);
// AVX2: HalfH, HalfV, HalfHV and the two quarter groups of width 16
// (sixteen columns a step); HalfH, HalfHV, the kept half sums and the
// centre from them of widths 9 (eight columns of two rows a step, at
// columns 0 and 1) and 17 (sixteen columns at columns 0 and 1).
void InstallAvx2(rvcMcKernelRow& row);

}  // namespace mc_forms
}  // namespace ns_avc
