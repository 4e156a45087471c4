// The forms of block denoise's kernel family (block_denoise_kernels.h), and
// the per-pixel pieces every form shares. Declarations only.
#pragma once

#include "vpp/block_denoise_kernels.h"

namespace ns_vpp::kernels::block_denoise_forms {

extern const block_denoise::table ref;

// The binomial tail of one pixel, and the copies and tails around the blocks
// of a row: `covered` is the number of columns the blocks filtered after
// the copied left border.
uint8_t binomial_at(const uint8_t* src, int64_t stride);
void finish_luma_row(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width, int32_t covered);
void finish_chroma_row(const uint8_t* src, uint8_t* dst, int64_t stride, int32_t width, int32_t covered);

#if defined(__x86_64__)
// Blocks of 8 pixels in 16-bit lanes.
void fill_sse2(block_denoise::table& t);
// Row bodies of 16 pixels, then one block of 8 (128-bit).
void fill_avx2(block_denoise::table& t);
#endif

}  // namespace ns_vpp::kernels::block_denoise_forms
