// Vector forms of the evaluation kernel (enc_evaluation.h): the same count
// and the same 64-bit SSE as rvcCEncEvaluation_kernel_c for every input,
// at any alignment and stride; each reads only the macroblocks it measures.
#pragma once

#include <cstdint>

namespace ns_avc::eval_forms {

// SSE2: one macroblock per step, a 16-sample row per register; means and
// activities by PSADBW (against zero, then against the broadcast mean),
// squared differences by a multiply-add of the widened absolute differences.
uint32_t rvcCEncEvaluation_kernel_sse2(const uint8_t* a, const uint8_t* b, int64_t stride, int32_t mbColumns,
                                       int32_t mbRows, uint64_t* sse);

}  // namespace ns_avc::eval_forms
