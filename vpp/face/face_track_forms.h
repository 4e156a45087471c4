// The forms of the face tracker's kernel family (face_track_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face/face_track_kernels.h"

namespace ns_vpp::kernels::track_forms {

// The plain routines of slots 0 to 3: features, forward and inverse column
// transforms, conjugate multiply-accumulate.
void rvcCTrack_kernel0_c(const uint8_t* luma, float* features, const float* acos_centre, const float* cell_weights,
                         const float* window);
void rvcCTrack_kernel1_c(const float* in, float* out);
void rvcCTrack_kernel2_c(const float* in, float* out);
void rvcCTrack_kernel3_c(const float* a, const float* b, float* acc);

#if defined(__x86_64__)
// Slots 1 and 2 two columns a step (column 10 alone; the spare column is
// left as it was), slot 3 two bins a step, slot 0 four pixels or cells a
// step; the sums in the plain order, so they give the plain bits.
void fill_sse2(track::table& t, const float* twiddle_re, const float* twiddle_im);
// Slot 0 (face_track_features_x86_sse2.cpp) and slots 1 to 3.
void rvcCTrack_kernel0_sse2(const uint8_t* luma, float* features, const float* acos_centre, const float* cell_weights,
                            const float* window);
void rvcCTrack_kernel1_sse2(const float* in, float* out);
void rvcCTrack_kernel2_sse2(const float* in, float* out);
void rvcCTrack_kernel3_sse2(const float* a, const float* b, float* acc);
#endif

}  // namespace ns_vpp::kernels::track_forms
