// Vector forms of the motion estimator's line searches (motion_estimate.h,
// rvcCMotionEstimate_kernel0_c / _kernel1_c): fixed 16x16 blocks (the SAD routine argument is not
// used), the same best value and offset as the plain routines for every
// input (costs added in 32 bits, so no QP limit), reading only the samples
// the plain routines read; the work buffer is not used.
#pragma once

#include <cstdint>

#include "codec/util/block_distortion.h"

namespace ns_avc::me_forms {

// SSE4.1: eight offsets a group, the SADs of a group by four MPSADBW a row.
void rvcCMotionEstimate_kernel0_sse41(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                      int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost,
                                      int32_t negPredX, int32_t negPredY, uint32_t* best, int32_t* offset,
                                      uint8_t* work);
// AVX2: two rows per register, the source block held in registers.
void rvcCMotionEstimate_kernel1_avx2(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                     int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost,
                                     int32_t negPredX, int32_t negPredY, uint32_t* best, int32_t* offset,
                                     uint8_t* work);

}  // namespace ns_avc::me_forms
