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
void fill_sse41(bilinear::table& t);
// s3 to s9.
void fill_avx2(bilinear::table& t);
#endif

}  // namespace ns_vpp::kernels::bilinear_forms
