// Scalars modulo the order L = 2^252 + 27742317777372353535851937790883648493
// of the Ed25519 base point. Internal to the crypto folder. Scalars are
// 32-byte little-endian strings; every routine runs in constant time.
#pragma once

#include <cstdint>

namespace c25519 {

// out := in mod L, for a 64-byte little-endian input (a SHA-512 digest).
void sc_reduce(uint8_t* out, const uint8_t* in);

// out := (a * b + c) mod L, for 32-byte inputs with a * b + c < 2^512.
void sc_muladd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c);

// True when the 32-byte scalar is below L (canonical). Variable time.
bool sc_is_canonical(const uint8_t* s);

}  // namespace c25519
