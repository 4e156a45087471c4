// AES-GCM over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>

// size 16, 24 or 32 selects AES-128, -192 or -256 and is also the IV length in
// bytes (so AES-128 runs with a 16-byte IV). Additional data is fed only when
// present with a positive length. The ciphertext has the plaintext's length;
// the tag is 16 bytes. True on success.
bool aes_gcm_encrypt(const uint8_t* plaintext, size_t length, const uint8_t* aad, size_t aad_length,
                     const uint8_t* key, const uint8_t* iv, size_t size, uint8_t* ciphertext, size_t* out_length,
                     uint8_t tag[16]);

// True only when the 16-byte tag verifies; the plaintext written before the
// check is wiped when it does not.
bool aes_gcm_decrypt(const uint8_t* ciphertext, size_t length, const uint8_t tag[16], const uint8_t* aad,
                     size_t aad_length, const uint8_t* key, const uint8_t* iv, size_t size, uint8_t* plaintext,
                     size_t* out_length);
