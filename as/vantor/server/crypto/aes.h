// AES stream and block helpers over OpenSSL's EVP interface: counter mode
// with the key stream running on across calls, and CBC over whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

// AES in counter mode (128-bit big-endian counter starting at the IV). The
// key stream runs on across process() calls, so splitting the data anywhere
// (also inside a 16-byte block) gives the same bytes as one call over all of
// it. Encryption and decryption are the same operation.
class aes_ctr {
public:
    aes_ctr();
    ~aes_ctr();
    aes_ctr(const aes_ctr&) = delete;
    aes_ctr& operator=(const aes_ctr&) = delete;

    // Key of 16, 24 or 32 bytes; a fresh counter state from the 16-byte IV.
    bool init(const uint8_t* key, size_t key_len, const uint8_t iv[16]);
    // out may equal in. False before a successful init.
    bool process(const uint8_t* in, uint8_t* out, size_t len);

private:
    evp_cipher_ctx_st* ctx_;
    bool ready_ = false;
};

// An AES encryption key schedule: one 16-byte block at a time (the block
// function under a counter mode whose state the caller keeps).
class aes_schedule {
public:
    aes_schedule();
    ~aes_schedule();
    aes_schedule(const aes_schedule&) = delete;
    aes_schedule& operator=(const aes_schedule&) = delete;

    // Key of 16, 24 or 32 bytes.
    bool init(const uint8_t* key, size_t key_len);
    // out may equal in. False before a successful init.
    bool encrypt_block(const uint8_t in[16], uint8_t out[16]) const { return encrypt_blocks(in, out, 1); }
    // `count` blocks of 16 bytes, each on its own (ECB); out may equal in.
    bool encrypt_blocks(const uint8_t* in, uint8_t* out, size_t count) const;

private:
    evp_cipher_ctx_st* ctx_;
    bool ready_ = false;
};

// AES in CBC mode over the whole 16-byte blocks of each message, without
// padding; the key schedule is kept, every message starts from its own IV.
// The 0 to 15 bytes after the last whole block are copied unchanged.
class aes_cbc {
public:
    aes_cbc();
    ~aes_cbc();
    aes_cbc(const aes_cbc&) = delete;
    aes_cbc& operator=(const aes_cbc&) = delete;

    // Key of 16, 24 or 32 bytes; encrypt or decrypt.
    bool init(const uint8_t* key, size_t key_len, bool encrypt);
    // out may equal in. False before a successful init.
    bool process(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t len);

private:
    evp_cipher_ctx_st* ctx_;
    bool ready_ = false;
};
