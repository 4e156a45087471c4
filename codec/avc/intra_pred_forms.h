// Vector forms of the intra prediction kernels (intra_pred.h): each installs
// into a copy of the plain row the slots it has a form for; every form
// writes the plain kernel's samples.
#pragma once

namespace ns_avc {
struct rvcIntraKernelRow;
namespace intra_forms {

// SSE2: the seven 16x16 luma kernels and the seven chroma kernels, packed
// and into a picture (slots 24-51).
void InstallSse2(rvcIntraKernelRow& row);

}  // namespace intra_forms
}  // namespace ns_avc
