// Fixed-ratio up-scalers of one 8-bit plane: 2.5, 5 and 7.5 times in both
// directions on a centre-aligned grid (output i samples the source at
// (i + 0.5) / r - 0.5), the edges handled by the routines themselves:
// outputs before the first source sample copy the first computed output, a
// neighbour past the last sample is the last sample. Each divides by the
// exact total of its integer weights through a 16-bit reciprocal multiply,
// truncating. No algorithm owns them; they stand beside the bilinear
// up-sampler (upsample_bilinear_kernels.h) as specialised versions.
//
// Every entry takes (src, src_stride, dst, dst_stride, a, b) and writes the
// whole output plane:
//   x2p5         a = source width / 2, b = source height / 2 -> 5a x 5b:
//                weight pairs (9,1), (1,1), (1,9), (7,3), (3,7) on both axes,
//                one pass, totals 100 / 20 / 4 through x 655 / 3277 / 16384
//                >> 16 (a flat plane v >= 1 becomes v - 1 where neither axis
//                is half-way).
//   x5           a = source width, b = source height -> 5a x 5b: fifths,
//                horizontal then vertical, each / 5 as x 13108 >> 16 to a byte.
//   x7p5         a = source width / 2, b = source height / 2 -> 15a x 15b:
//                thirtieths across (sum halved), seventeenths down, x 257 >> 16
//                (255 becomes 254).
//   x2p5_single  as x2p5 with (5,5) across for the half-way phase (totals
//                100 / 20 through x 656 / 3277 >> 16) and the last output row
//                repeating the one above it.
//   x5_single    as x5 in one pass: on a source row or column
//                ((5-p) s0 + p s1) x 13108 >> 16, elsewhere the 25-weight
//                four-neighbour sum x 2622 >> 16.
// Sizes: a, b >= 1 (x2p5_single: b >= 2).
//
// The routines: x2p5, x5 and x7p5 are rvc_upscale_x2p5_avx2,
// rvc_upscale_x5_avx2 and rvc_upscale_x7p5_avx2 (their AVX2 forms; the plain
// and SSE2 forms give the same bytes); x2p5_single and x5_single are
// rvc_upscale_x2p5_sse2 and rvc_upscale_x5_sse2 (their SSE2 forms; 40 outputs
// of a row a step).
//
// A kernel family (docs/kernels.md): the plain table, then SSE2 and AVX2
// tables for x2p5, x5 and x7p5 and SSE2 single-pass forms (fixed_upscale_forms.h); the vector forms
// give the plain bytes. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::fixed_upscale {

using fn_t = void (*)(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t a, int32_t b);

struct table {
    fn_t x2p5;
    fn_t x5;
    fn_t x7p5;
    fn_t x2p5_single;
    fn_t x5_single;
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::fixed_upscale
