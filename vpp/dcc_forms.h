// The forms of directional cubic conversion's kernel family (dcc_kernels.h).
// Declarations only.
#pragma once

#include "vpp/dcc_kernels.h"

namespace ns_vpp::kernels::dcc_forms {

extern const dcc::table ref;

// Pieces of the plain interpolation that the vector forms finish with. The
// interior is made odd row by odd row: the diagonal centres of output row
// 2i+1 from column index j_from on, then that row's even columns from x_from
// on (they read the centres beside them); an even row 2y takes its odd
// columns from x_from on from the rows above and below. The frame comes last
// and overwrites whatever the interior steps wrote there.
struct interp_args {
    const uint8_t* m45;
    const uint8_t* m135;
    const uint8_t* mv;
    const uint8_t* mh;
    const uint8_t* src;
    int64_t src_stride;
    uint8_t* dst;
    int64_t dst_stride;
    int32_t width, height;
};
void copy_sources(const interp_args& a);
void odd_row(const interp_args& a, int32_t i, int32_t j_from, int32_t x_from);
void even_row(const interp_args& a, int32_t y, int32_t x_from);
void frame(const interp_args& a);

#if defined(__x86_64__)
// Gradients 16 columns a step; interpolation 8 source columns a step (16
// output bytes of a row), heights of at least 6 and widths of at least 12;
// the 2x bilinear up-sampler below.
void fill_sse2(dcc::table& t);
// The 2x bilinear up-sampler of position 2 (dst, dst_stride, src,
// src_stride, source width, source height), also position 1 of the chroma
// up-sampler's SSE2 table: 7 source columns of a row pair a step.
void rvcCDCC_kernel2_sse2(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                          int32_t height);
// Interpolation as the SSE2 form, its four-entry map sums by multiple sums
// of absolute differences.
void fill_interp_sse41(dcc::table& t);
// Gradients 32 columns a step.
void fill_avx2(dcc::table& t);
// Interpolation 16 source columns a step (32 output bytes of a row), blocks
// of at least 6 rows and 18 columns (narrower ones through the SSE2 form).
void fill_interp_avx2(dcc::table& t);
#endif

}  // namespace ns_vpp::kernels::dcc_forms
