// The forms of the plane kernel family (plane_kernels.h), one declaration each.
#pragma once

#include <cstdint>

namespace ns_util::kernels::plane_forms {

// Plain byte loops that need no CPU feature. As in the other copy forms, a source stride of 0
// repeats one row.
void copy_ref(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t rows);
void extend_right_ref(uint8_t* plane, int64_t stride, int32_t width, int32_t rows, int32_t extra);

void copy_rows(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t rows);
// Needs a width of at least 1, because it repeats the sample at width - 1.
void extend_right_rows(uint8_t* plane, int64_t stride, int32_t width, int32_t rows, int32_t extra);

void copy_avx2(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t rows);
void extend_right_avx2(uint8_t* plane, int64_t stride, int32_t width, int32_t rows, int32_t extra);

// Has no extension of its own; its table borrows the AVX2 one.
void copy_fsrm(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width, int32_t rows);

}  // namespace ns_util::kernels::plane_forms
