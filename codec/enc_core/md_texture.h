// The texture measure of the mode decision, MbActivity16x16: a 16x16 block
// (rows `stride` bytes apart) is split into sixteen 4x4 blocks; with m_i the
// truncated mean of block i (its sum >> 4) the activity is
// sum(m_i^2) - (sum(m_i)^2 >> 4), sixteen times the variance of the means,
// 0..260,100. 0 for a flat block; 260,100 for a block whose 4x4 blocks
// alternate 0 and 255. The mode decision passes its 16x16 copy of the source
// macroblock (stride 16) and calls it textured at 150 or more.
//
// Kernel family: the plain reference, an SSE2 and an AVX2 form, chosen once
// from the CPU word (rvcSelectMbActivityKernel: the SSE2 form on the SSE2
// bit, then the AVX2 form on the AVX2 bit); tests/checkdsp runs them all.
// The forms load rows unaligned, so no form needs aligned rows.
#pragma once

#include <cstdint>

namespace ns_avc {

using rvcMbActivityKernel = int32_t (*)(const uint8_t* block, int64_t stride);

int32_t MbActivity16x16(const uint8_t* block, int64_t stride);

#if defined(__x86_64__) || defined(__i386__)
int32_t MbActivity16x16_sse2(const uint8_t* block, int64_t stride);
#endif
#if defined(__x86_64__)
int32_t MbActivity16x16_avx2(const uint8_t* block, int64_t stride);
#endif

// The form for a CPU word (bit 0 SSE2, then the AVX2 bit).
rvcMbActivityKernel rvcSelectMbActivityKernel(uint32_t cpuFlags);

}  // namespace ns_avc
