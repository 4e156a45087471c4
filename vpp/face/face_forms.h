// The forms of the face detector's kernel family (face_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face/face_kernels.h"

namespace ns_vpp::kernels::face_forms {

extern const face::table ref;

// The plain routines: one row of 16 channels of a first or depthwise
// convolution (slots 0 to 4), every pixel of a pointwise layer's one or two
// output blocks (5, 6), a fully connected layer (7).
void rvcCFaceDetect_conv_c(const rvcFaceConvArgs* a);
void rvcCFaceDetect_pointwise_c(const rvcFacePointwiseArgs* a);
void rvcCFaceDetect_dense_c(const rvcFaceDenseArgs* a);

// The fully connected layer's outputs from `from` on, the plain way: the
// plain routine computes all of them with it, the vector forms those after
// their last whole step.
void dense_outputs(const rvcFaceDenseArgs* a, int64_t from);

#if defined(__x86_64__)
// Slots 0 to 6: one output pixel a step over all 16 channels of a call
// (four 4-lane registers for SSE2, two 8-lane registers for AVX2); slot 7:
// four (SSE2) or eight (AVX2) outputs a step, one output a lane. Every sum
// in the plain order, so every form gives the plain result bit for bit.
// Slot N of a set is rvcCFaceDetect_kernelN_sse2 or _avx2.
void rvcCFaceDetect_kernel0_sse2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel1_sse2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel2_sse2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel3_sse2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel4_sse2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel5_sse2(const rvcFacePointwiseArgs* a);
void rvcCFaceDetect_kernel6_sse2(const rvcFacePointwiseArgs* a);
void rvcCFaceDetect_kernel7_sse2(const rvcFaceDenseArgs* a);
void rvcCFaceDetect_kernel0_avx2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel1_avx2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel2_avx2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel3_avx2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel4_avx2(const rvcFaceConvArgs* a);
void rvcCFaceDetect_kernel5_avx2(const rvcFacePointwiseArgs* a);
void rvcCFaceDetect_kernel6_avx2(const rvcFacePointwiseArgs* a);
void rvcCFaceDetect_kernel7_avx2(const rvcFaceDenseArgs* a);
void fill_sse2(face::table& t);
void fill_avx2(face::table& t);
#endif

}  // namespace ns_vpp::kernels::face_forms
