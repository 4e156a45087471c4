// The CRC-32 kernel family: reflected CRC-32 (polynomial 0xEDB88320) without
// initial or final inversion, as kpl::crc32_update answers it.
//
//   ref     byte at a time through the 256-entry table (the reference)
//   slice8  eight bytes a step through eight derived tables (plain C++)
//   pclmul  carry-less multiplication folding 64 bytes a step (SSE4.1 + PCLMULQDQ)
//   vpclmul the same on 512-bit registers, 256 bytes a step (AVX-512 + VPCLMULQDQ)
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kpl::kernels::crc32 {

using fn = uint32_t (*)(uint32_t state, const uint8_t* data, size_t len);

// Every form built into this program, the reference first.
std::span<const form<fn>> forms();
// The form chosen for cpu_features() (chosen at first use).
const form<fn>& active();
// Chooses again from cpu_features() (after set_cpu_feature_mask).
void reselect();

}  // namespace kpl::kernels::crc32
