// The forms of the colour-conversion family (color_kernels.h). The reference
// is a whole table; each vector form is a routine that overwrites the entries
// it has in a table that already holds the forms below it. Vector forms live
// in their own files, compiled with their own instruction-set flags; this
// header declares only (no inline code, no templates).
#pragma once

#include "vpp/color_kernels.h"

namespace ns_vpp::kernels::color_forms {

extern const color::table ref;

// Whether the interleaved side of a chroma split (direction 0) or interleave
// (1) is one row of pairs: its two pointers are neighbours (NV12/NV21 chroma).
bool semiplanar_neighbours(const uint8_t* out1, const uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                           int32_t direction);
// The sides of such a call in the interleaved row's order: the row starts at
// the lower pointer, so its even bytes belong to the `low` side.
struct semiplanar_sides {
    uint8_t* low_out;
    uint8_t* high_out;
    const uint8_t* low_in;
    const uint8_t* high_in;
};
semiplanar_sides semiplanar_order(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                  int32_t direction);

#if defined(__x86_64__)
// Planar RGB (entries 102..104, 106, 108), merge (112), 24-bit (110, 111)
// and 32-bit split (113), I420 to 24- and 32-bit packed RGB in colour mode 1
// (54, 56, 58, 60, 62, 64), brightness map (1); 16 pixels a step.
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
// I420 and I444 to packed RGB (entries 53..100), 16 pixels a step; the
// layout repacks (42..44, 48..51, 109); the interpolated-chroma routines.
void fill_sse41(color::table& t);
// I420 and I444 to packed RGB, 32 pixels a step; 32-bit RGB to I420 (32
// pixels a step) and to xYUV (16); planar RGB,
// splits and merge (32), brightness map (16 samples); the interpolated-chroma
// routines; packed 4:2:2 to I420 and back (entries 42..47, 32 pixels).
void fill_avx2(color::table& t);
// The semi-planar chroma split and interleave (entries 48..51), 64 pairs a
// step (AVX-512 with VBMI).
void fill_avx512icl(color::table& t);
#endif

}  // namespace ns_vpp::kernels::color_forms
