/*
 * Copies planes and extends their edges through whichever kernel form is active. The null and size
 * checks are made here, before the kernel table is fetched, so the kernels get non-null planes and
 * positive sizes.
 */
#include "codec/util/plane_copy.h"

#include "codec/util/plane_kernels.h"

namespace ns_util {

void rvcCopyPlane(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                  int32_t height) {
    if (!dst || !src || width <= 0 || height <= 0) return;
    kernels::plane::active().fn->copy(dst, dst_stride, src, src_stride, width, height);
}

void rvcCopyYuvPlanes(uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int64_t dst_stride_y, int64_t dst_stride_uv,
                      const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int64_t src_stride_y,
                      int64_t src_stride_uv, int32_t width, int32_t height) {
    rvcCopyPlane(dst_y, dst_stride_y, src_y, src_stride_y, width, height);
    // Halves round down: a width of 5 copies 2 chroma columns, and a width of 1 copies none.
    rvcCopyPlane(dst_u, dst_stride_uv, src_u, src_stride_uv, width / 2, height / 2);
    rvcCopyPlane(dst_v, dst_stride_uv, src_v, src_stride_uv, width / 2, height / 2);
}

void rvcExtendRightThenDown(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                            int32_t extra_rows) {
    if (!plane || width <= 0 || height <= 0) return;
    const kernels::plane::table& k = *kernels::plane::active().fn;
    // Must run before the downward copy, which reads the widened last row; otherwise the bottom
    // right corner would miss its samples.
    if (extra_cols > 0) k.extend_right(plane, stride, width, height, extra_cols);
    const int32_t full = width + (extra_cols > 0 ? extra_cols : 0);
    // Source stride 0: the last widened row into every extra row.
    if (extra_rows > 0) k.copy(plane + height * stride, stride, plane + (height - 1) * stride, 0, full, extra_rows);
}

}  // namespace ns_util
