// AES-GCM over OpenSSL's EVP interface.
#include "as/vantor/server/crypto/aes_gcm.h"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Encrypts or decrypts one whole message per call with AES-GCM and keeps no state between calls.
// Both entry points zero the reported length, check sizes and pointers, and let start() build a
// fresh context. They then feed the additional data, the text, and last write or check the 16-byte
// tag; GCM needs the additional data before the text. The context sits in a unique_ptr with this
// deleter, so an early return frees it too.
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// Null for other sizes, which start() turns into a failure before the size is used as an IV
// length.
const EVP_CIPHER* gcm_cipher(size_t size) {
    switch (size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
    }
}

// Cipher, IV length, key and IV set up for one message.
cipher_ctx_ptr start(const uint8_t* key, const uint8_t* iv, size_t size, bool encrypt) {
    const EVP_CIPHER* cipher = gcm_cipher(size);
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // EVP reads a null key or IV as "set later" and still succeeds, so both are refused here. The
    // IV length must be set after the cipher is chosen and before the IV is loaded, hence the two
    // init calls.
    if (!cipher || !key || !iv || !ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(size), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, encrypt) != 1)
        return nullptr;
    return ctx;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, const uint8_t* aad, size_t aad_length) {
    if (!aad || aad_length == 0) return true;
    if (aad_length > size_t(INT_MAX)) return false;
    int n = 0;
    // With a null output EVP authenticates the bytes without producing any.
    return EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_length)) == 1;
}

}  // namespace

bool aes_gcm_encrypt(const uint8_t* plaintext, size_t length, const uint8_t* aad, size_t aad_length,
                     const uint8_t* key, const uint8_t* iv, size_t size, uint8_t* ciphertext, size_t* out_length,
                     uint8_t tag[16]) {
    if (out_length) *out_length = 0;
    // EVP takes int lengths, so longer messages are refused, not truncated. Text pointers may be
    // null for an empty message, whose result is the tag alone.
    if (length > size_t(INT_MAX) || (length && (!plaintext || !ciphertext)) || !tag) return false;
    cipher_ctx_ptr ctx = start(key, iv, size, true);
    if (!ctx || !feed_aad(ctx.get(), aad, aad_length)) return false;
    int n = 0, fin = 0;
    if (length && EVP_EncryptUpdate(ctx.get(), ciphertext, &n, plaintext, static_cast<int>(length)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        return false;
    if (out_length) *out_length = static_cast<size_t>(n + fin);
    return true;
}

bool aes_gcm_decrypt(const uint8_t* ciphertext, size_t length, const uint8_t tag[16], const uint8_t* aad,
                     size_t aad_length, const uint8_t* key, const uint8_t* iv, size_t size, uint8_t* plaintext,
                     size_t* out_length) {
    if (out_length) *out_length = 0;
    if (length > size_t(INT_MAX) || (length && (!ciphertext || !plaintext)) || !tag) return false;
    cipher_ctx_ptr ctx = start(key, iv, size, false);
    if (!ctx || !feed_aad(ctx.get(), aad, aad_length)) return false;
    int n = 0, fin = 0;
    if (length && EVP_DecryptUpdate(ctx.get(), plaintext, &n, ciphertext, static_cast<int>(length)) != 1) return false;
    uint8_t tag_copy[16];
    for (int i = 0; i < 16; ++i) tag_copy[i] = tag[i];
    // The expected tag has to be in place before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plaintext + n, &fin) != 1) {
        // When the caller decrypts in place, this wipes the ciphertext as well.
        if (length) OPENSSL_cleanse(plaintext, length);
        return false;
    }
    if (out_length) *out_length = static_cast<size_t>(n + fin);
    return true;
}
