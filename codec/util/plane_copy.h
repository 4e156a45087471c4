// Plane copies from explicit pointers and strides, and the edge extension
// that widens rows first and then repeats the last widened row downwards.
// The row loops are the plane kernel family (plane_kernels.h).
//
// Threads: the functions touch only the memory given.
#pragma once

#include <cstdint>

namespace ns_util {

// Copies width x height bytes; nothing for a null plane or a size below 1.
void rvcCopyPlane(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                  int32_t height);

// One I420 picture of width x height into another: luma width x height, each
// chroma plane (width / 2) x (height / 2). The chroma planes share a stride on
// each side.
void rvcCopyYuvPlanes(uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int64_t dst_stride_y, int64_t dst_stride_uv,
                      const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int64_t src_stride_y,
                      int64_t src_stride_uv, int32_t width, int32_t height);

// The extra columns right of each of the height rows take the row's last
// sample; then each extra row below is a copy of the last widened row
// (width + extra columns bytes).
void rvcExtendRightThenDown(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                            int32_t extra_rows);

}  // namespace ns_util
