// Ed25519 signatures (PureEd25519, RFC 8032) over caller-owned byte strings.
// The secret key is its 32-byte seed, the public key the 32-byte encoding of
// the point A, a signature 64 bytes (R followed by S).
#pragma once

#include <cstddef>
#include <cstdint>

// public_key := the public key of the seed. Returns 0, or -1 (output zeroed)
// when SHA-512 could not be computed (out of memory). Constant time.
int ed25519_public_key(const uint8_t seed[32], uint8_t public_key[32]);

// Signs the message. The public key must be the one that belongs to the seed;
// it is taken as given, not recomputed (a wrong one gives a signature that
// verifies under neither key). Deterministic. Returns 0, or -1 (signature
// zeroed) when SHA-512 could not be computed. Constant time in the seed.
int ed25519_sign(const uint8_t* message, size_t length, const uint8_t seed[32], const uint8_t public_key[32],
                 uint8_t signature[64]);

// 0 when the signature is valid for the message and public key, else -1.
// Refused without any point arithmetic: S not below the group order L (which
// covers every S >= 2^253). Refused: a public key that is not the encoding of
// a curve point (including a y not below p).
int ed25519_verify(const uint8_t* message, size_t length, const uint8_t public_key[32],
                   const uint8_t signature[64]);

// One signed message of a batch; every pointer is the caller's.
struct ed25519_signed_message {
    const uint8_t* message;
    size_t length;
    const uint8_t* public_key;  // 32 bytes
    const uint8_t* signature;   // 64 bytes
};

// Checks `count` signatures: results[i] is ed25519_verify's answer for
// items[i]. Returns 0 when every one is valid (also for none), else -1.
// Each signature is checked on its own. A combined equation over random
// weights is not used: without the cofactor it can accept a signature whose
// points carry a small-order part that the single check refuses, and ruling
// that out costs as much as checking each signature, so the verdicts here are
// exactly the single check's.
int ed25519_verify_batch(const ed25519_signed_message* items, size_t count, int* results);

// A fresh seed from the system's CSPRNG and its public key. False (and both
// outputs zeroed) when no random bytes could be had.
bool ed25519_make_key_pair(uint8_t seed[32], uint8_t public_key[32]);
