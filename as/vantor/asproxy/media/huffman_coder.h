// The static Huffman coder of compressed cursor records: the stream carries
// its own code table, built from the byte counts of the one message it
// compresses, and then the coded bits.
//
// Stream (numbers big-endian): N (4 bytes, table entries), D (4, decoded
// size), N entries of {byte value, code length L in bits, (L + 7) / 8 bytes
// of code bits}, then the coded data. Code bits are packed least significant
// bit first; bit 0 is the branch taken at the root, 1 the one branch.
//
// Decoding is bounded: D may not exceed the caller's limit (the largest
// cursor record by default), the output buffer is never larger than 8 x the
// coded bytes (no code is shorter than one bit), and a table that would need
// more nodes than a code over 256 byte values has is refused.
#pragma once

#include <cstdint>
#include <cstdio>

// 0 on success, 1 on failure, for every function here.
namespace huffman_result {
inline constexpr int ok = 0;
inline constexpr int failed = 1;
}  // namespace huffman_result

// The largest record a cursor message can hold: the 51-byte shape header, a
// 256 x 256 AND mask and a 256 x 256 32-bit colour bitmap.
inline constexpr uint32_t kHuffmanMaxDecoded = 51 + 256 * 32 + 256 * 256 * 4;

// A new buffer (release it with std::free) and the number of bytes produced.
int HuffmanDecodeMemory(const uint8_t* input, uint32_t length, uint8_t** out, uint32_t* size,
                        uint32_t max_decoded = kHuffmanMaxDecoded);
// A new buffer (std::free) holding the stream. Fails for empty input.
int HuffmanEncodeMemory(const uint8_t* input, uint32_t length, uint8_t** out, uint32_t* size);
// The same format between two open files (read from their positions).
int HuffmanEncodeFile(std::FILE* input, std::FILE* output);
int HuffmanDecodeFile(std::FILE* input, std::FILE* output);
