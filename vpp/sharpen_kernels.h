// The kernels of sharpen (sharpen.h), in the positions of its table:
//
//   0 blur3x3      dst, dst_stride, src, src_stride, width W (>= 1), rows N:
//                  N rows of W bytes; the source rows above and below each
//                  row are read too. Columns 0 and W - 1 are copied, every
//                  other sample is the 1-2-1 x 1-2-1 weighted sum >> 4,
//                  truncated.
//   1 unsharpMask  p, p_stride, o, o_stride, W, H, setting: P holds the
//                  blurred bytes and gets the result; with d = o - p, where
//                  |d| > T the byte becomes clamp(o + ((d x G) >> 7)), else o.
//                  The setting packs T (low 16 bits) and G (high 16 bits,
//                  1/128 units, at most 128).
//
// The routines: plain rvcCSharpen_kernel0_c and rvcCSharpen_kernel1_c,
// the SSE2 table rvcCSharpen_kernel0_sse2 and rvcCSharpen_kernel1_sse2, the
// AVX2 table rvcCSharpen_kernel0_avx2 and rvcCSharpen_kernel1_avx2.
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and AVX2 tables (sharpen_forms.h). Vector forms read no byte the plain
// routine does not. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::sharpen {

using blur_fn = void (*)(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                         int32_t rows);
using mask_fn = void (*)(uint8_t* p, int64_t p_stride, const uint8_t* o, int64_t o_stride, int32_t width,
                         int32_t height, uint32_t setting);

struct table {
    blur_fn blur3x3;       // 0
    mask_fn unsharpMask;   // 1
};

// Threshold 3, gain 64 (one half).
inline constexpr uint32_t kDefaultSetting = 0x400003;

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::sharpen
