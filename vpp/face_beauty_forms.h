// The forms of face beautification's own kernels (face_beauty_kernels.h).
// Declarations only.
#pragma once

#include "vpp/face_beauty_kernels.h"

namespace ns_vpp::kernels::beauty_forms {

extern const beauty::table ref;

#if defined(__x86_64__)
// 16 samples a step in 16-bit lanes: add_detail and detail_weight (slope
// -128..128, offset -1024..1024; others go to the plain form); columns after
// the last whole step take the plain forms.
void fill_sse2(beauty::table& t);
// Skin probability (models whose bounds lie within +-4096; others go to the
// plain form), mask fall-off, 16 samples a step; guided coefficients (finite
// non-negative scales), 8 samples.
void fill_sse2_mask(beauty::table& t);
// Positions 12 to 15: the transposes by 8 x 8 tiles, the recursive pass 16
// columns a step with SSSE3's rounding high multiply, the narrowing average
// 16 samples a step (c1 in 0..2048, c2 in 0..65535; values sample x 128).
void fill_sse41_smooth(beauty::table& t);
// Positions 7 to 15 in 256-bit registers (same domains as the SSE2 and SSE4.1 forms).
void fill_avx2(beauty::table& t);
#endif

}  // namespace ns_vpp::kernels::beauty_forms
