// The forms of the cubic resampler's kernel family (upsample_kernels.h).
// Each vector form is a routine that overwrites the slots it has in a table
// that already holds the forms below it. Vector forms live in their own
// files, compiled with their own instruction-set flags; this header declares
// only (no inline code, no templates).
#pragma once

#include "vpp/upsample_kernels.h"

namespace ns_vpp::kernels::upsample_forms {

#if defined(__x86_64__)
// Every vertical and horizontal slot (rvcCUpsample_kernel0_sse2 ..
// rvcCUpsample_kernel11_sse2).
void fill_sse2(upsample::table& t);
// The horizontal slots, their bytes regrouped by byte shuffles and widened
// with SSE4.1 (rvcCUpsample_kernel6_ssse3 among them).
void fill_sse41(upsample::table& t);
// The vertical slots, 16 samples a step; the horizontal slots, 8 rows a
// step for one channel and 2 for three or four; the one-channel row, 16
// positions a step; the one-channel block row kernel.
void fill_avx2(upsample::table& t);
#endif

}  // namespace ns_vpp::kernels::upsample_forms
