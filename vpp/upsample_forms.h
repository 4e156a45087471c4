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
// Position 6, 8 taps of one channel, by horizontal adds
// (rvcCUpsample_kernel6_ssse3).
void fill_ssse3(upsample::table& t);
// The one-channel row kernels beside the table: the row, 16 positions a
// step, and the prepared blocks. The table's positions keep the SSE2 and
// SSSE3 forms.
void fill_avx2(upsample::table& t);
#endif

}  // namespace ns_vpp::kernels::upsample_forms
