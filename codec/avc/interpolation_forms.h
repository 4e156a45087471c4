// Vector forms of the interpolation kernels (interpolation.h): each installs
// into a copy of the plain row the entries it has a form for; every form
// gives the plain kernel's samples.
#pragma once

namespace ns_avc {
struct rvcMcKernelRow;
namespace mc_forms {

// SSE2: Average 4, 8, 16; HalfH, HalfV, HalfHV and the two quarter groups
// 8 and 16 (eight columns at a time, reading exactly the filter's support);
// chroma H, V and HV 4 and 8.
void InstallSse2(rvcMcKernelRow& row);
// AVX2: HalfH, HalfV, HalfHV and the two quarter groups of width 16
// (sixteen columns a step).
void InstallAvx2(rvcMcKernelRow& row);

}  // namespace mc_forms
}  // namespace ns_avc
