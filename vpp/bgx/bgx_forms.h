// The forms of background extraction's kernel family (bgx_kernels.h): the
// reference table, and per instruction set a routine that overwrites the
// slots it has. Declarations only.
#pragma once

#include "vpp/bgx/bgx_kernels.h"

// The plain routines of slots 14 to 30 (bgx_guided_kernels.cpp,
// bgx_temporal_kernels.cpp); the reference table holds them.
namespace ns_vpp::kernels::bgx_plain {
using namespace ns_vpp::kernels::bgx;
void rvcCBackgroundExtraction_kernel14_c(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                         const uint8_t* g, const uint8_t* b, int64_t stride);
void rvcCBackgroundExtraction_kernel18_c(uint8_t* dst, uint8_t edge[4], const float* c, const uint8_t* r,
                                         const uint8_t* g, const uint8_t* b, int64_t stride);
void rvcCBackgroundExtraction_kernel15_c(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss);
void rvcCBackgroundExtraction_kernel16_c(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss);
void rvcCBackgroundExtraction_kernel27_c(uint16_t* dst, int64_t ds, const uint8_t* src, int64_t ss);
void rvcCBackgroundExtraction_kernel17_c(float* a_r, float* a_g, float* a_b, float* off, const float* scale,
                                         const uint32_t* sums, int64_t pitch, int32_t width, int32_t height,
                                         int64_t stride);
void rvcCBackgroundExtraction_kernel19_c(uint32_t* dst, int64_t ds, const uint8_t* src, int64_t ss, int32_t height,
                                         int32_t width, int32_t r, uint16_t* scratch);
void rvcCBackgroundExtraction_kernel20_c(uint32_t* dst, int64_t ds, const uint16_t* src, int64_t ss, int32_t height,
                                         int32_t width, int32_t r, uint32_t* scratch);
void rvcCBackgroundExtraction_kernel21_c(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du,
                                         const uint8_t* su, uint8_t* dv, const uint8_t* sv, int32_t rows);
uint32_t rvcCBackgroundExtraction_kernel22_c(const uint8_t* a0, const uint8_t* a1, const uint8_t* a2, const uint8_t* b0,
                                             const uint8_t* b1, const uint8_t* b2, int64_t stride);
uint32_t rvcCBackgroundExtraction_kernel23_c(const int16_t* sums, const int16_t* weights, uint8_t* mask, int64_t ms,
                                             int32_t x);
void rvcCBackgroundExtraction_kernel24_c(uint8_t* abs_diff, uint8_t* darker, uint8_t* brighter, uint8_t* flat,
                                         const uint8_t* stored, const uint8_t* current, int64_t stride,
                                         int32_t threshold);
void rvcCBackgroundExtraction_kernel25_c(int16_t* weights, int16_t* sums, const uint8_t* mask, int64_t ms,
                                         const int16_t* match, const uint16_t* diff_sums, int32_t a, int32_t limit);
void rvcCBackgroundExtraction_kernel26_c(int16_t* out, const uint16_t* first, const uint16_t* second,
                                         const uint8_t* flags, int32_t limit);
void rvcCBackgroundExtraction_kernel29_c(uint8_t* dst, int64_t ds, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                         int64_t cs, const uint8_t* mask, int64_t ms, const int32_t* key);
uint32_t rvcCBackgroundExtraction_kernel7_c(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                            const uint8_t* key, const uint32_t* shape, uint8_t* alpha, int64_t as);
uint32_t rvcCBackgroundExtraction_kernel8_c(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride,
                                            uint8_t* alpha, int64_t as, int32_t bg_r, int32_t bg_g, int32_t bg_b,
                                            const uint8_t* sqrt8, int16_t inner_lo, int16_t inner_hi, int16_t colour_lo,
                                            int16_t colour_hi, int16_t outer_lo, int16_t outer_hi);
void rvcCBackgroundExtraction_kernel30_c(uint8_t* oy, uint8_t* ou, uint8_t* ov, int64_t os, const uint8_t* iy,
                                         const uint8_t* iu, const uint8_t* iv, int64_t is, const uint8_t* mask,
                                         int64_t ms, const int32_t* spill, const uint8_t* weight);
}  // namespace ns_vpp::kernels::bgx_plain

namespace ns_vpp::kernels::bgx_forms {

extern const bgx::table ref;

#if defined(__x86_64__)
// Slot 0 (the ten differences in 16-bit lanes), 2 (whole rows), 3 (the
// blend formula at every sample, 16-bit lanes), 4 (one row of 16 a step),
// 11 (groups of 16 columns; the rest of a row is left unwritten).
void fill_sse2(bgx::table& t);
// Slot 0 (the ten pairs in one register), 3 (16 luma samples a row, U and V
// of a chroma row together), 4 (one row of 16 a step), 11 (groups of 32,
// then one of 16), 12 (two rows a step).
void fill_avx2(bgx::table& t);
// Slots 5, 6 and 9 (bgx_mask_x86_sse2.cpp), 6 and 9 (bgx_mask_x86_avx2.cpp):
// the plain form's bytes.
void fill_mask_sse2(bgx::table& t);
void fill_mask_avx2(bgx::table& t);
// Slots 13 to 20 and 27 (bgx_guided_x86_sse2.cpp, bgx_guided_x86_avx2.cpp):
// the plain form's floats and sums for every input; the box sums of a
// radius above 7 go to the plain form.
void fill_guided_sse2(bgx::table& t);
void fill_guided_avx2(bgx::table& t);
// Slots 21 to 26, 29 and 30 (bgx_temporal_x86_sse2.cpp,
// bgx_temporal_x86_avx2.cpp): the plain form's bytes for every input; spill
// parameters outside -128..128 go to the plain form.
void fill_temporal_sse2(bgx::table& t);
void fill_temporal_avx2(bgx::table& t);
// Slots 7 and 8 (bgx_key_mask_x86_sse2.cpp, one row of four samples a step;
// bgx_key_mask_x86_avx2.cpp, two rows a step, the key shape entries
// gathered): slot 7 as key_mask_vector_model, slot 8 the plain form's bytes
// for every input.
void fill_key_mask_sse2(bgx::table& t);
void fill_key_mask_avx2(bgx::table& t);
#endif

}  // namespace ns_vpp::kernels::bgx_forms
