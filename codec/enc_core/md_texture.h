// The texture measure of the mode decision: a 16x16 source block (stride 16)
// is split into sixteen 4x4 blocks; with m_i the mean of block i (sum >> 4)
// the measure is sum(m_i^2) - (sum(m_i)^2 >> 4), sixteen times the variance
// of the means. 0 for a flat block; 260,100 for a block whose left half is 0
// and right half 255.
//
// Kernel family: the plain reference, an SSE2 and an AVX2 form, chosen once
// from the CPU word (rvcSelectTextureKernel); tests/checkdsp runs them all.
#pragma once

#include <cstdint>

namespace ns_avc {

using rvcTextureKernel = uint32_t (*)(const uint8_t* src16x16);

namespace md_texture_plain {
uint32_t Texture16x16(const uint8_t* src16x16);
}

#if defined(__x86_64__) || defined(__i386__)
uint32_t rvcTexture16x16Sse2(const uint8_t* src16x16);
#endif
#if defined(__x86_64__)
uint32_t rvcTexture16x16Avx2(const uint8_t* src16x16);
#endif

// The form for a CPU word (bit 0 SSE2, then the AVX2 bit).
rvcTextureKernel rvcSelectTextureKernel(uint32_t cpuFlags);

}  // namespace ns_avc
