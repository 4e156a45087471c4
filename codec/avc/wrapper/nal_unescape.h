// Emulation-prevention removal for NAL units before they are read: over one
// whole payload (UnescapeNal) and up to the next start code of a byte stream
// (ExtractNal). Both copy once, drop every 0x03 that follows exactly two zero
// bytes, and may record the input index of each byte dropped.
//
// Pure functions; any thread.
#pragma once

#include "codec/util/result.h"

#include <cstdint>
#include <vector>

namespace ns_base {

// Copies `in` (length bytes) into `out` without its emulation-prevention
// bytes; *out_length = bytes written (at most length). In mode 2 trailing
// zero bytes are dropped. A 0x03 that is the last input byte is dropped.
// Null buffers: 0xFF10FFBF; length below 1: 0xFF0DFFBD.
ns_util::rvcResult UnescapeNal(uint8_t* out, const uint8_t* in, int32_t* out_length, int32_t length, int32_t mode,
                               std::vector<int32_t>* positions = nullptr);

// Copies one NAL unit of a byte stream: skips a start code at the beginning
// of `in`, copies (unescaping) up to the next start code, whose zero bytes
// are not part of the unit, and reports the bytes consumed (through that
// start code's 0x01). Positions count from the first byte after a leading
// start code. Null buffers: 0xFEE8FFBF; length below 1: 0xFEE5FFBD.
ns_util::rvcResult ExtractNal(uint8_t* out, const uint8_t* in, int32_t* out_length, int32_t* consumed, int32_t length,
                              int32_t mode, std::vector<int32_t>* positions = nullptr);

}  // namespace ns_base
