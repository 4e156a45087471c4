// Vector forms of the content detector's block kernels (content_kernels.h):
// the same results as the plain forms for every input. They handle blocks of
// 8 and 16 samples a side and read only the block's samples; other sizes
// take the plain forms.
#pragma once

#include <cstdint>

#include "codec/avc/detect/content_kernels.h"

namespace ns_codec::contk_forms {

// SSE2
bool HasSmoothLineSse2(const uint8_t* p, int64_t stride, int32_t size);
bool HasConstantLineSse2(const uint8_t* p, int64_t stride, int32_t size);
void GradientStatsAllSse2(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v);
void GradientStatsSse2(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v);

}  // namespace ns_codec::contk_forms
