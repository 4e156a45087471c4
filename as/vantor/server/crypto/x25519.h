// X25519 Diffie-Hellman (RFC 7748) over caller-owned 32-byte strings.
#pragma once

#include <cstdint>

// Results of x25519.
inline constexpr int x25519_ok = 0;
// The shared secret is all zeros: the peer's u is a point of small order, and
// no key may be derived from the result (the check of RFC 7748 section 6.1).
inline constexpr int x25519_zero_secret = 1;

// out := X25519(scalar, u). The scalar is clamped on a copy. The u-coordinate
// is read as all 256 bits: a set bit 255 adds 2^255, which is 19 modulo p
// (RFC 7748 masks that bit; both agree on every u below 2^255, which covers
// every public value an X25519 implementation produces). Called with u = 9 it
// gives the public value of the scalar. A low-order u yields 32 zero bytes in
// out and x25519_zero_secret; every other result x25519_ok. Constant time
// (the zero test included).
int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

// out := X25519(scalar, 9), computed through the Edwards curve's fixed-base
// table (faster than the ladder). Constant time.
void x25519_base(uint8_t out[32], const uint8_t scalar[32]);

// A fresh key pair: 32 bytes from the system's CSPRNG and its public value.
// False (and both outputs zeroed) when no random bytes could be had.
bool x25519_make_key_pair(uint8_t private_key[32], uint8_t public_key[32]);
