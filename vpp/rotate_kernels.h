// The kernels of rotate (rotate_mirror.h), in the positions of its table:
// a pair per angle, the first for full-size planes (luma, and every plane
// of I444 and planar RGB), the second for the half-size chroma of I420.
//
//   0 90 degrees clockwise, full size     1 90 degrees, chroma
//   2 180 degrees, full size              3 180 degrees, chroma
//   4 270 degrees clockwise, full size    5 270 degrees, chroma
//
// Arguments: source, destination, source width W and height H (samples of
// that plane), source stride, destination stride. Source (x, y) goes to
// 90: (H - 1 - y, x); 180: (W - 1 - x, H - 1 - y); 270: (y, W - 1 - x); the
// destination is H wide and W tall for 90 and 270. Source and destination
// must not overlap. The plain routines take any size; the vector forms of
// the full-size entries need W and H multiples of 16, of the chroma entries
// multiples of 8 (the owner's checks guarantee both), any alignment.
//
// The routines: the plain table holds rvcCRotate_kernel90_c,
// rvcCRotate_kernel180_c and rvcCRotate_kernel270_c (each in both positions
// of its pair), the SSE2 table rvcCRotate_kernel0_sse2 .. rvcCRotate_kernel5_sse2,
// the SSSE3 table rvcCRotate_kernel2_ssse3 and rvcCRotate_kernel3_ssse3 in
// positions 2 and 3. The mirror's forms below are rvcCMirror_kernel0_sse2
// and rvcCMirror_kernel0_avx2.
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and SSSE3 tables (rotate_forms.h). Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ns_vpp::kernels::rotate {

using plane_fn = void (*)(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int64_t src_stride,
                          int64_t dst_stride);

struct table {
    plane_fn slot[6];
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The role of each position of the table.
enum role : int32_t {
    rotate90Luma = 0,
    rotate90Chroma = 1,
    rotate180Luma = 2,
    rotate180Chroma = 3,
    rotate270Luma = 4,
    rotate270Chroma = 5,
};
// The pair of an angle code (1 90, 2 180, 3 270 degrees): luma, then chroma.
inline constexpr int32_t luma_position(int32_t angle) { return 2 * (angle - 1); }
static_assert(luma_position(1) == rotate90Luma && luma_position(3) + 1 == rotate270Chroma);

}  // namespace ns_vpp::kernels::rotate

// The one kernel of mirror: each row reversed into the same row of the
// destination; any width of 0 or more, any alignment, no overlap.
namespace ns_vpp::kernels::mirror {

using fn = void (*)(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int64_t src_stride,
                    int64_t dst_stride);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

// The role of the one position.
enum role : int32_t { mirrorRow = 0 };

}  // namespace ns_vpp::kernels::mirror
