// The forms of the CRC-32 family, one function each. Vector forms live in
// their own files, compiled with their own instruction-set flags; so that no
// code built with those flags is ever shared with plain code, this header
// declares functions only (no inline code, no templates).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kpl::kernels::crc32_forms {

uint32_t ref(uint32_t state, const uint8_t* data, size_t len);
uint32_t slice8(uint32_t state, const uint8_t* data, size_t len);
#if defined(__x86_64__)
uint32_t pclmul(uint32_t state, const uint8_t* data, size_t len);
uint32_t vpclmul(uint32_t state, const uint8_t* data, size_t len);
#endif

}  // namespace kpl::kernels::crc32_forms
