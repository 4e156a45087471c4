// OpenSSL's own X25519 and Ed25519 (EVP), the reference for differential tests.
#pragma once

#include <cstddef>
#include <cstdint>

bool ossl_x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
bool ossl_ed25519_public_key(const uint8_t seed[32], uint8_t public_key[32]);
bool ossl_ed25519_sign(const uint8_t* msg, size_t len, const uint8_t seed[32], uint8_t sig[64]);
// 1 valid, 0 invalid, -1 the key could not be loaded.
int ossl_ed25519_verify(const uint8_t* msg, size_t len, const uint8_t public_key[32], const uint8_t sig[64]);
