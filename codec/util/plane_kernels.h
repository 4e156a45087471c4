// The kernel family of plane copies and right-edge extension: the row loops
// under rvcCopyPlane, rvcCopyYuvPlanes and rvcExtendRightThenDown.
//
//   copy          width bytes of each of `rows` rows from source to destination;
//                 a source stride of 0 copies one row into every destination row.
//                 Source and destination rows do not overlap.
//   extend_right  the `extra` bytes right of each of `rows` rows take the row's
//                 last sample (width at least 1).
//
// Forms: ref (byte loops), rows (the C library's copy and fill per row),
// avx2, fsrm (avx2 with long runs through the string copy; a plane whose rows
// are contiguous on both sides is one run). Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_util::kernels::plane {

using copy_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                         int32_t rows);
using extend_fn = void (*)(uint8_t* plane, int64_t stride, int32_t width, int32_t rows, int32_t extra);

struct table {
    copy_fn copy;
    extend_fn extend_right;
};

using fn = const table*;

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_util::kernels::plane
