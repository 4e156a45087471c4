// The forms of the bilinear scaler's kernel family (bilinear_kernels.h). The
// reference is a whole table; each vector form is a routine that overwrites
// the slots it has in a table that already holds the forms below it. Vector
// forms live in their own files, compiled with their own instruction-set
// flags; this header declares only (no inline code, no templates).
#pragma once

#include "vpp/bilinear_kernels.h"

namespace ns_vpp::kernels::bilinear_forms {

extern const bilinear::table ref;

#if defined(__x86_64__)
// Every slot, s0 to s10.
void fill_sse2(bilinear::table& t);
// s3 to s9.
void fill_avx2(bilinear::table& t);
// The SSE2 general kernels of s0 and s1 with a last-pixel count of 1, for
// widths of at least 2 (no table holds them): each row interpolates
// width - 1 pixels and copies its last one from the top source row.
void rvcCBilinear_kernel0_edge_sse2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                    int32_t width, int32_t height, uint32_t fx0, uint32_t fy0, uint32_t step_x,
                                    uint32_t step_y);
void rvcCBilinear_kernel1_edge_sse2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                    int32_t width, int32_t height, uint32_t fx0, uint32_t fy0, uint32_t step_x,
                                    uint32_t step_y);
// A 2x bilinear up-sampler of an 8-bit plane with the source arguments first
// (src, src_stride, dst, dst_stride, source width, source height), in no
// table: the bytes of the shared plain up-sampler
// (special::forms()[0].fn->upsample2x with its arguments in that order),
// 7 source columns of a row pair a step, then one column at a time.
void rvc_upsample2x_bilinear_srcfirst_sse2(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                           int32_t width, int32_t height);
#endif

}  // namespace ns_vpp::kernels::bilinear_forms
