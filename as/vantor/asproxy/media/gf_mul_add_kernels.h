// The GF(2^8) multiply-add kernel family of the Reed-Solomon code:
// dst[x] ^= c * src[x] over x^8 + x^4 + x^3 + x^2 + 1, every byte on its own,
// with `products` the 256 products c * 0 .. c * 255 (a row of the field's
// product table).
//
//   ref    a byte at a time through the field's 256 x 256 product table (the reference)
//   ssse3  16 bytes a step: the products of the low and high nibbles looked up with PSHUFB
//   avx2   the same, 32 bytes a step
#pragma once

#include <cstdint>
#include <span>

#include "common/platform/util/h/kernel_family.h"

namespace rs::kernels::gf_mul_add {

using fn = void (*)(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length);

// Every form built into this program, the reference first.
std::span<const kpl::kernels::form<fn>> forms();
// The form chosen for kpl::cpu_features() (chosen at first use).
const kpl::kernels::form<fn>& active();
// Chooses again from kpl::cpu_features() (after set_cpu_feature_mask).
void reselect();

}  // namespace rs::kernels::gf_mul_add

// The GF(2^8) dot-product family: for up to four outputs o,
// dsts[o][x] = sum over sources j of c_oj * srcs[j][x] for x below `length`,
// each source counting as zero past its own length. `tables` holds, for o
// and j at (o * count + j) * 32, the products of c_oj with the 16 low
// nibbles, then with the 16 high nibbles (gf_nibble_tables). At most 256
// sources. Each source byte is read once for all outputs and the sums stay
// in registers, so each output byte is written once.
//
//   ref    a byte at a time, source after source (the reference)
//   ssse3  16 output bytes a step with PSHUFB lookups
//   avx2   the same, 32 output bytes a step
namespace rs::kernels::gf_dot_product {

inline constexpr uint32_t kMaxOutputs = 4;

using fn = void (*)(uint8_t* const* dsts, uint32_t outputs, const uint8_t* const* srcs, const uint32_t* lengths,
                    const uint8_t* tables, uint32_t count, uint32_t length);

std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace rs::kernels::gf_dot_product

namespace rs::kernels {

// The 32 bytes of nibble products of c (`products` the 256 products of c).
void gf_nibble_tables(const uint8_t* products, uint8_t tables[32]);

}  // namespace rs::kernels
