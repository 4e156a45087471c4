// The screen-analysis core's hash routines (screen_analysis.h): three slots,
// each with a plain routine (_c) and an SSE4.2 form (_sse42, the CRC32
// instruction) giving the same entries, counts and items for every input.
//   slot 0: hash the 256 blocks whose top-left lies in one macroblock, write
//           their entries (row r, column c at entry + r x rowStep + c) and
//           count their buckets;
//   slot 1: hash one block, write its entry, count its bucket;
//   slot 2: append the 256 entries of one macroblock (top-left at x, y) to
//           their buckets as items {rest, x + c, y + r}, row by row.
// A block's hash is CRC-32C (reflected 0x82F63B78, start 0xFFFFFFFF,
// complemented) over its 256 samples row by row; its entry holds the low 15
// bits (the bucket) and the 17 bits above them (the rest). The plain
// routines walk the byte table the core passes (rvcFillCrc32cTable).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_avc {

struct rvcScHashEntry {
    uint32_t bucket;  // hash & 0x7FFF
    uint32_t rest;    // hash >> 15
};

struct rvcScBucketItem {
    uint32_t rest;
    uint16_t x, y;
};

// The 256-entry byte table of the reflected Castagnoli polynomial.
void rvcFillCrc32cTable(uint32_t table[256]);

using rvcScHashMbKernel = void (*)(const uint8_t* block, int64_t stride, int64_t rowStep, rvcScHashEntry* entry,
                                   uint32_t* histogram, const uint32_t* crcTable);
using rvcScHashBlockKernel = void (*)(const uint8_t* block, int64_t stride, rvcScHashEntry* entry, uint32_t* histogram,
                                      const uint32_t* crcTable);
using rvcScAppendKernel = void (*)(rvcScBucketItem** writePositions, const rvcScHashEntry* entry, int32_t x, int32_t y,
                                   int64_t rowStep);

void rvcCScreenAnalyzeCore_kernel0_c(const uint8_t* block, int64_t stride, int64_t rowStep, rvcScHashEntry* entry,
                                     uint32_t* histogram, const uint32_t* crcTable);
void rvcCScreenAnalyzeCore_kernel1_c(const uint8_t* block, int64_t stride, rvcScHashEntry* entry, uint32_t* histogram,
                                     const uint32_t* crcTable);
void rvcCScreenAnalyzeCore_kernel2_c(rvcScBucketItem** writePositions, const rvcScHashEntry* entry, int32_t x,
                                     int32_t y, int64_t rowStep);

// SSE4.2 (bit 0x10): slot 0 hashes four neighbouring blocks in interleaved
// chains so the instruction's latency overlaps; slot 2 forms two items per
// step from one 16-byte load of two entries. The table argument is unused.
void rvcCScreenAnalyzeCore_kernel0_sse42(const uint8_t* block, int64_t stride, int64_t rowStep, rvcScHashEntry* entry,
                                         uint32_t* histogram, const uint32_t* crcTable);
void rvcCScreenAnalyzeCore_kernel1_sse42(const uint8_t* block, int64_t stride, rvcScHashEntry* entry,
                                         uint32_t* histogram, const uint32_t* crcTable);
void rvcCScreenAnalyzeCore_kernel2_sse42(rvcScBucketItem** writePositions, const rvcScHashEntry* entry, int32_t x,
                                         int32_t y, int64_t rowStep);

}  // namespace ns_avc

namespace ns_avc::hash_forms {

// SSE4.2: the CRC-32C of a byte string, eight bytes a step (the rest a byte
// a step); the same value as rvcCrc32c.
uint32_t Crc32cSse42(const uint8_t* data, size_t length);

}  // namespace ns_avc::hash_forms
