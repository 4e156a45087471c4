// The systematic Reed-Solomon erasure code behind the stream's forward error
// correction: GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 (0x11D), encoding
// matrices from Vandermonde matrices (rows 0 to k - 1 the identity, so data
// packets travel unchanged), parity generation and decoding from any k of
// the n packets by their row indices. Every byte position is coded on its
// own; shorter packets count as padded with zeros.
//
// The field tables are built once, on first use, under the code cache's
// lock. Codes are cached per (k, n) for the life of the process and never
// change once built, so any thread may use them without the lock. A decode
// workspace belongs to one FEC block and is not shared.
#pragma once

#include <cstdint>
#include <vector>

namespace rs {

inline constexpr uint32_t kMaxDecodeRows = 64;  // the 4096-byte decode matrix

struct RsCode {
    uint32_t k = 0;
    uint32_t n = 0;
    std::vector<uint8_t> enc;  // n rows of k bytes
};

struct RsDecodeWorkspace {
    const RsCode* code = nullptr;
    uint8_t matrix[kMaxDecodeRows * kMaxDecodeRows] = {};
    uint32_t rows = 0;  // k of the matrix built
    std::vector<uint8_t> scratch;
};

// The field tables (built on first call).
struct FieldTables {
    uint8_t exp[510];
    int32_t log[256];
    uint8_t inv[256];
    uint8_t mul[256][256];
};
const FieldTables& Field();

// Maps a non-negative exponent into 0 to 254.
uint32_t ReduceExponent(uint32_t x);

// 0 success, 1 failure, as every operation here.
int InitFieldTables();
// Frees every cached code and empties the cache (under its lock). It runs at
// exit (InitFieldTables registers it); called earlier, no workspace may still
// hold a code. The field tables stay: they are plain static storage.
void FreeRsCodes();
// c = a x b over the field: a is `rows` x `inner`, b is `inner` x `columns`,
// c is `rows` x `columns`, all row-major; c must not overlap a or b.
void MatrixMultiply(const uint8_t* a, const uint8_t* b, uint8_t* c, uint32_t rows, uint32_t inner, uint32_t columns);
// Builds a code: refuses k or n above 256, k above n, and k = 256 (the
// inversion works on at most 255 entries).
int NewRsCode(RsDecodeWorkspace* workspace, uint32_t n, uint32_t k, RsCode* out);
// The cached code of (k, n) into workspace->code.
int GetRsCode(RsDecodeWorkspace* workspace, uint32_t n, uint32_t k);

int InvertVandermonde(uint8_t* matrix, uint32_t k);
int InvertMatrix(uint8_t* matrix, uint32_t k);

// Decode matrix of the inputs' row indices (k of them), inverted.
int BuildDecodeMatrix(RsDecodeWorkspace* workspace, const uint32_t* rows);
// Writes the missing data rows: output = sum over inputs of D[m][j] x input j.
// With `variable` each input counts over its own length and each output is
// zeroed over the longest; otherwise every length is lengths[0].
int DecodeRows(RsDecodeWorkspace* workspace, const uint8_t* const* inputs, const uint32_t* lengths,
               uint8_t* const* outputs, const uint32_t* missing, uint32_t count, bool variable);
int DecodePayloads(RsDecodeWorkspace* workspace, const uint32_t* rows, const uint8_t* const* inputs,
                   const uint32_t* lengths, uint8_t* const* outputs, const uint32_t* missing, uint32_t count);
int DecodeLengths(RsDecodeWorkspace* workspace, const uint32_t* rows, const uint8_t* const* inputs,
                  uint8_t* const* outputs, const uint32_t* missing, uint32_t count);

// Parity rows k to n - 1 of the code from the k data packets. With
// `variable` each packet counts over lengths[j] and each parity output is
// zeroed over the longest; otherwise every length is lengths[0].
int EncodeParity(const RsCode* code, const uint8_t* const* data, uint8_t* const* parity, const uint32_t* lengths,
                 bool variable);

// dst[x] ^= c * src[x]; nothing for c = 0.
void AddMultiple(uint8_t* dst, const uint8_t* src, uint8_t c, uint32_t length);

}  // namespace rs
