/*
 * Runs X25519 and Ed25519 through OpenSSL's EVP interface, so that tests can hold another
 * implementation against it. The functions load raw 32-byte keys into EVP_PKEY objects, do one
 * operation and report failure through the return value. The unique_ptr deleters release the
 * OpenSSL objects on early returns too.
 */
#include "tests/as/vantor/server/crypto/openssl_oracle_support.h"

#include <memory>

#include <openssl/evp.h>

namespace {

struct pkey_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pctx_free {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct mdctx_free {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

}  // namespace

bool ossl_x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    pkey_ptr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32));
    pkey_ptr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, 32));
    if (!priv || !peer) return false;
    std::unique_ptr<EVP_PKEY_CTX, pctx_free> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    size_t len = 32;
    // The peer can be set after init and before derive, not in another order. len goes in as the
    // room in out and comes back as the bytes written. OpenSSL refuses an all-zero secret, so a u
    // of small order ends as false.
    return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
           EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == 32;
}

bool ossl_ed25519_public_key(const uint8_t seed[32], uint8_t public_key[32]) {
    pkey_ptr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    size_t len = 32;
    return key && EVP_PKEY_get_raw_public_key(key.get(), public_key, &len) == 1 && len == 32;
}

bool ossl_ed25519_sign(const uint8_t* msg, size_t len, const uint8_t seed[32], uint8_t sig[64]) {
    pkey_ptr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    std::unique_ptr<EVP_MD_CTX, mdctx_free> ctx(EVP_MD_CTX_new());
    size_t sig_len = 64;
    // Ed25519 does its own hashing, so the digest argument stays null and the message goes through
    // in one call.
    return key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestSign(ctx.get(), sig, &sig_len, msg, len) == 1 && sig_len == 64;
}

int ossl_ed25519_verify(const uint8_t* msg, size_t len, const uint8_t public_key[32], const uint8_t sig[64]) {
    pkey_ptr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
    std::unique_ptr<EVP_MD_CTX, mdctx_free> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return -1;
    // Anything but 1 counts as invalid here, a negative error return included.
    return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1 ? 1 : 0;
}
