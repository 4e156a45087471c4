// Vector forms of the text analysis's line kernels (text_quant_recon.h,
// rvcCEncTextQuantRecon::LineRanges16x16 and the others): the same masks,
// counts of constant lines and ranges in the work buffer, and the same
// clamped sums, for every block, stride and tolerance (unaligned loads and
// stores; nothing read outside the block or written outside the 2N ranges).
#pragma once

#include <cstdint>

namespace ns_avc::tqr_forms {

// SSE2: column ranges from byte maxima and minima over the rows; row ranges
// from the same reduction on rows interleaved byte, word, dword and qword
// wise (a transpose folded into the reduction).
uint32_t rvcCEncTextQuantRecon_kernel6_sse2(const uint8_t* block, int64_t stride, int32_t threshold,
                                            uint16_t* flatCounts, uint8_t* ranges);
uint32_t rvcCEncTextQuantRecon_kernel5_sse2(const uint8_t* block, int64_t stride, int32_t threshold,
                                            uint16_t* flatCounts, uint8_t* ranges);
// SSE4.1: row ranges by the horizontal minimum of each row and of its
// complement (PHMINPOSUW).
uint32_t rvcCEncTextQuantRecon_kernel6_sse41(const uint8_t* block, int64_t stride, int32_t threshold,
                                             uint16_t* flatCounts, uint8_t* ranges);
uint32_t rvcCEncTextQuantRecon_kernel5_sse41(const uint8_t* block, int64_t stride, int32_t threshold,
                                             uint16_t* flatCounts, uint8_t* ranges);
// SSE2: min(range, tolerance + 1) by a byte minimum, summed by PSADBW.
uint32_t rvcCEncTextQuantRecon_kernel8_sse2(const uint8_t* ranges, int32_t threshold);
uint32_t rvcCEncTextQuantRecon_kernel7_sse2(const uint8_t* ranges, int32_t threshold);

}  // namespace ns_avc::tqr_forms

namespace ns_avc {
// POPCNT (bit 0x20): the number of set bits of the low 16 bits.
uint32_t rvc_popcnt32(uint32_t mask);
}  // namespace ns_avc
