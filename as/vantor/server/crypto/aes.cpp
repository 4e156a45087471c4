// AES counter mode and CBC over OpenSSL's EVP interface.
#include "as/vantor/server/crypto/aes.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

namespace {

// Key lengths are in bytes; any other length gives null, which init() reports as failure.
const EVP_CIPHER* ctr_cipher(size_t key_len) {
    switch (key_len) {
        case 16: return EVP_aes_128_ctr();
        case 24: return EVP_aes_192_ctr();
        case 32: return EVP_aes_256_ctr();
        default: return nullptr;
    }
}

const EVP_CIPHER* ecb_cipher(size_t key_len) {
    switch (key_len) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

const EVP_CIPHER* cbc_cipher(size_t key_len) {
    switch (key_len) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

// EVP_CipherUpdate over any length (its length argument is an int).
bool update_all(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    // The largest multiple of 16 an int can hold, 2147483632, so a split falls on a block
    // boundary.
    constexpr size_t chunk_max = size_t(INT_MAX) & ~size_t(15);
    while (len) {
        const size_t chunk = len < chunk_max ? len : chunk_max;
        int n = 0;
        // Fewer bytes out than in means the cipher held some back, as a block mode does with a
        // partial block; that counts as failure.
        if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(chunk)) != 1 || size_t(n) != chunk) return false;
        in += chunk;
        out += chunk;
        len -= chunk;
    }
    return true;
}

}  // namespace

aes_ctr::aes_ctr() : ctx_(EVP_CIPHER_CTX_new()) {}
aes_ctr::~aes_ctr() { EVP_CIPHER_CTX_free(ctx_); }

bool aes_ctr::init(const uint8_t* key, size_t key_len, const uint8_t iv[16]) {
    const EVP_CIPHER* cipher = ctr_cipher(key_len);
    // Counter mode uses the same operation both ways, so the direction is fixed to encrypt. A
    // failed init also disables a context that was ready before.
    ready_ = ctx_ && cipher && key && iv && EVP_CipherInit_ex(ctx_, cipher, nullptr, key, iv, 1) == 1;
    return ready_;
}

bool aes_ctr::process(const uint8_t* in, uint8_t* out, size_t len) {
    if (!ready_) return false;
    // The counter position carries over between calls: 10 bytes and then 6 give the same output as
    // 16 at once.
    return update_all(ctx_, in, out, len);
}

aes_schedule::aes_schedule() : ctx_(EVP_CIPHER_CTX_new()) {}
aes_schedule::~aes_schedule() { EVP_CIPHER_CTX_free(ctx_); }

bool aes_schedule::init(const uint8_t* key, size_t key_len) {
    const EVP_CIPHER* cipher = ecb_cipher(key_len);
    ready_ = ctx_ && cipher && key && EVP_CipherInit_ex(ctx_, cipher, nullptr, key, nullptr, 1) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    return ready_;
}

bool aes_schedule::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t count) const {
    // The count limit keeps the multiplication by 16 from wrapping.
    if (!ready_ || !in || !out || count > SIZE_MAX / 16) return false;
    return update_all(ctx_, in, out, count * 16);
}

aes_cbc::aes_cbc() : ctx_(EVP_CIPHER_CTX_new()) {}
aes_cbc::~aes_cbc() { EVP_CIPHER_CTX_free(ctx_); }

bool aes_cbc::init(const uint8_t* key, size_t key_len, bool encrypt) {
    const EVP_CIPHER* cipher = cbc_cipher(key_len);
    // With padding on, decryption would hold back the last block and update_all would fail.
    ready_ = ctx_ && cipher && key && EVP_CipherInit_ex(ctx_, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    return ready_;
}

bool aes_cbc::process(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t len) {
    // Unlike the counter mode, each call starts a new chain from the given IV, so callers carry
    // the chaining value themselves.
    if (!ready_ || !iv) return false;
    const size_t whole = len & ~size_t(15);
    // A new IV on the kept key schedule.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
    if (!update_all(ctx_, in, out, whole)) return false;
    // Bytes after the last whole block pass through unencrypted: of 40 bytes, 32 are ciphered and
    // 8 copied. In place they are already there.
    if (len > whole && out != in) std::memmove(out + whole, in + whole, len - whole);
    return true;
}
