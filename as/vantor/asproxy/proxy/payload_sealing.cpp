/*
 * Derives channel keys and seals or opens packet bodies through OpenSSL. asproxy_make_sealing_pair
 * ties the steps together: it derives the key, builds one cipher object per direction and wipes
 * its own copy of the key. The key then stays in each object's context, so seal() and open() only
 * install a nonce per packet. Both hand out pointers into the object's own work buffer, which its
 * next call may overwrite.
 */
#include "as/vantor/asproxy/proxy/payload_sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// Sets up a context for AES-256-GCM with a 12-byte nonce and the key.
EVP_CIPHER_CTX* make_context(const asproxy_key& key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    const int enc = encrypt ? 1 : 0;
    // The order matters: the nonce length can only be set once a cipher is chosen. No nonce is
    // given here, as each packet brings its own.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(asproxy_nonce_size), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 1) == 1;
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool asproxy_derive_key(const uint8_t* material, size_t length, asproxy_channel_kind kind, asproxy_key& key) {
    if (!material || length == 0) return false;
    SHA256(material, length, key.data());
    if (kind == asproxy_channel_kind::data) {
        // The first digest equals the command channel's key, so the temporary copy is wiped after
        // the second hash.
        asproxy_key once = key;
        SHA256(once.data(), once.size(), key.data());
        OPENSSL_cleanse(once.data(), once.size());
    }
    return true;
}

void asproxy_nonce_counter::advance() {
    // The short circuit stops the carry at the first word that does not wrap: {5, 0xFFFFFFFF,
    // 0xFFFFFFFF} becomes {6, 0, 0}.
    if (++word[2] == 0 && ++word[1] == 0) ++word[0];
}

void asproxy_nonce_counter::write(uint8_t out[asproxy_nonce_size]) const {
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<uint8_t>(word[w] >> (8 * b));
}

asproxy_payload_cipher::~asproxy_payload_cipher() {
    EVP_CIPHER_CTX_free(as_ctx(ctx_));
    // In an opener this buffer can still hold the last plaintext.
    if (!work_.empty()) OPENSSL_cleanse(work_.data(), work_.size());
}

std::unique_ptr<asproxy_payload_cipher> asproxy_payload_cipher::make_sealer(const asproxy_key& key,
                                                                            const asproxy_nonce_counter* start) {
    EVP_CIPHER_CTX* ctx = make_context(key, true);
    if (!ctx) return nullptr;
    // The object owns the context from here on, so the early return below frees it too.
    std::unique_ptr<asproxy_payload_cipher> c(new asproxy_payload_cipher(ctx, true));
    if (start) {
        // A caller's start value must not lead to nonces already used with this key, since GCM
        // depends on their being unique.
        c->counter_ = *start;
    } else {
        uint8_t random[asproxy_nonce_size];
        if (RAND_bytes(random, sizeof random) != 1) return nullptr;
        // Reads the words in the byte order write() uses, so the counter stands for exactly these
        // random bytes.
        for (int w = 0; w < 3; ++w) c->counter_.word[w] = read_le32(random + 4 * w);
    }
    return c;
}

std::unique_ptr<asproxy_payload_cipher> asproxy_payload_cipher::make_opener(const asproxy_key& key) {
    EVP_CIPHER_CTX* ctx = make_context(key, false);
    if (!ctx) return nullptr;
    return std::unique_ptr<asproxy_payload_cipher>(new asproxy_payload_cipher(ctx, false));
}

void asproxy_payload_cipher::ensure_buffer(size_t size) {
    // Grows but never shrinks. Growing may move the storage, which invalidates pointers returned
    // earlier.
    if (work_.size() < size) work_.assign(size, 0);
}

bool asproxy_payload_cipher::seal(const uint8_t* data, size_t n, const uint8_t*& out, size_t& out_length) {
    if (!sealer_ || n > asproxy_max_sealed_body || (n > 0 && !data)) return false;
    ensure_buffer(n + 60);
    // Advancing before use means that a seal failing further down still spends its nonce, and
    // counter() shows the last one taken.
    counter_.advance();
    uint8_t* buf = work_.data();
    counter_.write(buf);
    EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
    int produced = 0, tail = 0;
    // Null cipher and key keep those already set; only the nonce at the front of the buffer is
    // new.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, buf) != 1) return false;
    if (n > 0 && EVP_EncryptUpdate(ctx, buf + asproxy_sealed_overhead, &produced, data, static_cast<int>(n)) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx, buf + asproxy_sealed_overhead + produced, &tail) != 1) return false;
    // The tag exists only after the final step and fills the gap left for it. For 100 bytes: nonce
    // at 0 to 11, tag at 12 to 27, ciphertext at 28 to 127.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(asproxy_tag_size),
                            buf + asproxy_nonce_size) != 1)
        return false;
    out = buf;
    out_length = asproxy_sealed_overhead + static_cast<size_t>(produced) + static_cast<size_t>(tail);
    return true;
}

bool asproxy_payload_cipher::open(const uint8_t* data, size_t n, const uint8_t*& out, size_t& out_length) {
    if (sealer_ || !data || n <= asproxy_sealed_overhead || n > asproxy_max_sealed_body + asproxy_sealed_overhead)
        return false;
    ensure_buffer(n + 4);
    EVP_CIPHER_CTX* ctx = as_ctx(ctx_);
    uint8_t* buf = work_.data();
    int produced = 0, tail = 0;
    uint8_t tag[asproxy_tag_size];
    // The control call takes a mutable pointer, so the tag is copied out of the const input.
    std::memcpy(tag, data + asproxy_nonce_size, sizeof tag);
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, data) != 1) return false;
    // Plaintext reaches the buffer before its tag is checked; the outputs are set only after the
    // final step accepts it.
    if (EVP_DecryptUpdate(ctx, buf, &produced, data + asproxy_sealed_overhead,
                          static_cast<int>(n - asproxy_sealed_overhead)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) != 1) return false;
    if (EVP_DecryptFinal_ex(ctx, buf + produced, &tail) != 1) {
        // A body that fails its tag leaves nothing readable behind.
        OPENSSL_cleanse(buf, static_cast<size_t>(produced));
        return false;
    }
    out = buf;
    out_length = static_cast<size_t>(produced) + static_cast<size_t>(tail);
    return true;
}

bool asproxy_make_sealing_pair(const uint8_t* material, size_t length, asproxy_channel_kind kind,
                               asproxy_sealing_pair& pair) {
    // Clearing first keeps an earlier pair from surviving a failure or a call without material.
    pair.sealer.reset();
    pair.opener.reset();
    if (!material || length == 0) return true;
    asproxy_key key{};
    if (!asproxy_derive_key(material, length, kind, key)) return false;
    auto sealer = asproxy_payload_cipher::make_sealer(key);
    auto opener = asproxy_payload_cipher::make_opener(key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!sealer || !opener) return false;
    // Moved in only when both exist, so the pair is never half filled.
    pair.sealer = std::move(sealer);
    pair.opener = std::move(opener);
    return true;
}
