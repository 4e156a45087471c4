// Vector forms of the intra prediction kernels (intra_pred.h): each installs
// into a copy of the plain row the slots it has a form for; every form
// writes the plain kernel's samples.
#pragma once

#include <cstdint>

namespace ns_avc {
struct rvcIntraKernelRow;
namespace intra_forms {

// SSE2: the seven 16x16 luma kernels and the seven chroma kernels, packed
// and into a picture (slots 24-51); the vertical, horizontal and four DC
// kernels of 4x4 blocks (slots 0-2, 9-11) and of 8x8 blocks from their
// filtered references (slots 12-14, 21-23).
void InstallSse2(rvcIntraKernelRow& row);
// SSE2: the directional kernels of 4x4 blocks (slots 3-8) and of 8x8 blocks
// from their references (15-20), the 8x8 reference filtering (64-68) and
// the 8x8 kernels filtering their own references (52-63).
void InstallDirectionalSse2(rvcIntraKernelRow& row);
// SSSE3: the horizontal 16x16 and chroma kernels, the 16x16 DC, DC-left and
// DC-top kernels and the chroma plane, packed and into a picture (slots 25,
// 26, 28, 29, 32, 34, 39, 40, 42, 43, 46, 48); it also installs the
// directional forms below.
void InstallSsse3(rvcIntraKernelRow& row);
// SSSE3: the 4x4 DC (both sides), diagonal down right, vertical right,
// horizontal down, vertical left and horizontal up kernels (slots 2, 4-8)
// and the 8x8 diagonal down left and horizontal up from the references
// (slots 15, 20).
void InstallDirectionalSsse3(rvcIntraKernelRow& row);
// AVX2: the packed chroma DC, plane, DC-left and DC-top kernels (slots 31,
// 34, 35, 36).
void InstallAvx2(rvcIntraKernelRow& row);
// The SSE2 vertical, horizontal and DC kernels of an 8x8 block from its
// references (modes 0-2, 9-11), for the filter-and-predict slots.
void Pred8x8FromRefsSse2(int mode, uint8_t* dst, const uint8_t* refs);

}  // namespace intra_forms
}  // namespace ns_avc
