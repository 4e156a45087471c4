// Vector forms of the intra prediction kernels (intra_pred.h): each installs
// into a copy of the plain row the slots it has a form for; every form
// writes the plain kernel's samples.
#pragma once

namespace ns_avc {
struct rvcIntraKernelRow;
namespace intra_forms {

// SSE2: the seven 16x16 luma kernels and the seven chroma kernels, packed
// and into a picture (slots 24-51); the vertical, horizontal and four DC
// kernels of 4x4 blocks (slots 0-2, 9-11) and of 8x8 blocks from their
// filtered references (slots 12-14, 21-23).
void InstallSse2(rvcIntraKernelRow& row);

}  // namespace intra_forms
}  // namespace ns_avc
