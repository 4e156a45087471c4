// The forms of the GF(2^8) multiply-add and dot-product families, one function each. Vector
// forms live in their own files, compiled with their own instruction-set
// flags; this header declares functions only.
#pragma once

#include <cstdint>

namespace rs::kernels::gf_mul_add_forms {

void ref(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length);
// The products c x n and c x (n << 4) for n = 0 to 15 (32 bytes).
void nibble_tables(const uint8_t* products, uint8_t tables[32]);
void dot_ref(uint8_t* const* dsts, uint32_t outputs, const uint8_t* const* srcs, const uint32_t* lengths,
             const uint8_t* tables, uint32_t count, uint32_t length);
#if defined(__x86_64__)
void dot_ssse3(uint8_t* const* dsts, uint32_t outputs, const uint8_t* const* srcs, const uint32_t* lengths,
               const uint8_t* tables, uint32_t count, uint32_t length);
void dot_avx2(uint8_t* const* dsts, uint32_t outputs, const uint8_t* const* srcs, const uint32_t* lengths,
              const uint8_t* tables, uint32_t count, uint32_t length);
void ssse3(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length);
void avx2(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length);
#endif

}  // namespace rs::kernels::gf_mul_add_forms
