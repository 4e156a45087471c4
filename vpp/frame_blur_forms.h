// The forms of frame blur's kernel family (frame_blur_kernels.h).
// Declarations only.
#pragma once

#include "vpp/frame_blur_kernels.h"

namespace ns_vpp::kernels::frame_blur_forms {

extern const frame_blur::table ref;

// The plain plane kernels of positions 3 to 7 (frame_blur_extra_kernels.cpp),
// which the vector forms also finish with.
void level_stretch(uint8_t* plane, int32_t width, int32_t rows);
void midrange_split(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows);
void midrange_weighted(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows);
void box_mean(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t height);
void box_mean_in_place(uint8_t* scratch, uint8_t* plane, int32_t width, int32_t height);

#if defined(__x86_64__)
// Row pass 4 outputs a step, column pass 4 columns at a time.
void fill_sse2(frame_blur::table& t);
// Row pass 8 outputs a step then one of 4, column pass 8 columns at a time
// then one group of 4.
void fill_avx2(frame_blur::table& t);
// Positions 3 to 7: 16 bytes a step (the box mean two rows of 16).
void fill_extra_sse2(frame_blur::table& t);
// Positions 3 to 7: 32 bytes a step (the box mean two rows of 32, the
// in-place mean two rows of 16 in 16-bit lanes).
void fill_extra_avx2(frame_blur::table& t);
#endif

}  // namespace ns_vpp::kernels::frame_blur_forms
