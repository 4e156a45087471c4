// The forms of the colour-conversion family (color_kernels.h). The reference
// is a whole table; each vector form is a routine that overwrites the entries
// it has in a table that already holds the forms below it. Vector forms live
// in their own files, compiled with their own instruction-set flags; this
// header declares only (no inline code, no templates).
#pragma once

#include "vpp/color_kernels.h"

namespace ns_vpp::kernels::color_forms {

extern const color::table ref;

#if defined(__x86_64__)
// Planar RGB (entries 102..104, 106, 108), merge (112), 24-bit (110, 111)
// and 32-bit split (113), I420 to 24- and 32-bit packed RGB in colour mode 1
// (54, 56, 58, 60, 62, 64), brightness map (1); 16 pixels a step. The six
// routines with interpolated chroma, 8 pixels a step.
void fill_sse2(color::table& t);
// Packed RGB to I420 (entries 2..25) and 32-bit RGB to I444 (34..41), 8
// pixels a step; 32-bit RGB to xYUV (26..33), 8 pixels a step and the x
// plane 16.
void fill_sse2_forward(color::table& t);
// Packed 4:2:2 to I420 and back (entries 42..47), the semi-planar chroma
// split and interleave (48..51) and the 2x2 average (109), 16 a step.
void fill_sse2_repack(color::table& t);
// 24-bit split (entries 110, 111) by byte shuffles, 16 pixels a step.
void fill_ssse3(color::table& t);
// The 2x2 average (entry 109), 16 outputs a step.
void fill_sse41(color::table& t);
// 32-bit RGB to I420 (32 pixels a step) and to xYUV (16); planar RGB,
// splits and merge (32), brightness map (16 samples); packed 4:2:2 to I420
// and back (entries 42..47, 32 pixels); the semi-planar chroma split and
// interleave (48..51, 32 pairs).
void fill_avx2(color::table& t);
// The semi-planar chroma split and interleave (entries 48..51), 64 pairs a
// step (AVX-512 with VBMI), one routine per entry.
void fill_avx512icl(color::table& t);
#endif

}  // namespace ns_vpp::kernels::color_forms
