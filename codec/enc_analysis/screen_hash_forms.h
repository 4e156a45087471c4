// Vector forms of the screen analysis's CRC-32C hashing (screen_analysis.h):
// the same values as rvcCrc32c and rvcBlockHash16 for every input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_avc::hash_forms {

// SSE4.2: the CRC32 instruction, eight bytes a step (the rest a byte a step).
uint32_t Crc32cSse42(const uint8_t* data, size_t length);
uint32_t BlockHash16Sse42(const uint8_t* block, int64_t stride);
// The hashes of the four blocks at block + 0 .. 3 (four interleaved chains,
// so the instruction's latency overlaps).
void BlockHash16x4Sse42(const uint8_t* block, int64_t stride, uint32_t out[4]);

}  // namespace ns_avc::hash_forms
