// The face tracker's numerical core (face_track.h), in the positions of its
// table:
//
//   0 features   (80 x 80 luma patch at pitch 80, feature block, acos table
//                centre, cell weights, window): 18 gradient-orientation
//                channels of 20 x 20 cells (4 x 4 pixels, contrast
//                sensitive, normalised over 2 x 2 cells, clipped at 0.2,
//                windowed); the caller zeroes the 7200 channel values, the
//                400 values after them are scratch
//   1 forward    (in, out; may be the same): the 20-point complex transform
//                down each of the spectrum's columns 0..10
//   2 inverse    the same with the opposite sign, unscaled
//   3 cmac       (a, b, acc): acc += a x conj(b) over 240 complex bins
//
// A spectrum is 20 rows of 12 complex floats (real, imaginary); columns
// 0..10 carry data, column 11 is spare. rvcTrackRowDft / rvcTrackRowIdft are
// the row transforms of a 20 x 20 real grid (rows 0 and 19 taken as zero),
// so that forward then inverse returns 400 times the grid.
//
// A kernel family (docs/kernels.md): plain forms and SSE2 forms of all four
// slots that give the plain bits (face_track_forms.h). Slot N of the "ref"
// and "sse2" tables is rvcCTrack_kernelN_c and _sse2. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp {

inline constexpr int32_t kTrackSpectrumFloats = 480;
inline constexpr int32_t kTrackFeatureFloats = 7600;

void rvcTrackRowDft(const float* grid, float* spectrum);
void rvcTrackRowIdft(const float* spectrum, float* grid);

// The tables slot 0 reads.
void rvcTrackFillAcos(float* table);          // 20020 entries; the kernel takes table + 10010
void rvcTrackFillCellWeights(float* weights); // 64 entries
void rvcTrackFillHann(float* window);         // 400 entries

namespace kernels::track {

using features_fn = void (*)(const uint8_t* luma, float* features, const float* acos_centre, const float* cell_weights,
                             const float* window);
using transform_fn = void (*)(const float* in, float* out);
using cmac_fn = void (*)(const float* a, const float* b, float* acc);

struct table {
    features_fn features;  // 0
    transform_fn forward;  // 1
    transform_fn inverse;  // 2
    cmac_fn cmac;          // 3
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace kernels::track
}  // namespace ns_vpp
