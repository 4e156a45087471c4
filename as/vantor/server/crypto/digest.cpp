// Hashing over OpenSSL's EVP interface.
#include "as/vantor/server/crypto/digest.h"

#include <openssl/evp.h>

namespace {

// Hashes bytes with SHA-1 or SHA-2, step by step through digest_ctx or at once through digest(),
// which runs a local digest_ctx through init, one update per part and final. The ready_ flag
// enforces that order: a successful init sets it, a failed update or any final clears it, and
// update and final refuse while it is false.
const EVP_MD* md_of(digest_algo algo) {
    switch (algo) {
    case digest_algo::sha1: return EVP_sha1();
    case digest_algo::sha224: return EVP_sha224();
    case digest_algo::sha256: return EVP_sha256();
    case digest_algo::sha384: return EVP_sha384();
    case digest_algo::sha512: return EVP_sha512();
    }
    return nullptr;
}

}  // namespace

size_t digest_length(digest_algo algo) {
    switch (algo) {
    case digest_algo::sha1: return 20;
    case digest_algo::sha224: return 28;
    case digest_algo::sha256: return 32;
    case digest_algo::sha384: return 48;
    case digest_algo::sha512: return 64;
    }
    return 0;
}

digest_ctx::digest_ctx() : ctx_(EVP_MD_CTX_new()) {}

digest_ctx::~digest_ctx() { EVP_MD_CTX_free(ctx_); }

bool digest_ctx::init(digest_algo algo) {
    const EVP_MD* md = md_of(algo);
    // A context allocation that failed in the constructor is first reported here.
    ready_ = ctx_ && md && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
    return ready_;
}

bool digest_ctx::update(byte_view bytes) {
    if (!ready_) return false;
    if (bytes.size == 0) return true;
    ready_ = EVP_DigestUpdate(ctx_, bytes.data, bytes.size) == 1;
    return ready_;
}

bool digest_ctx::final(uint8_t* out) {
    if (!ready_) return false;
    // Cleared before the result is known, so another digest needs a new init even after a failure.
    ready_ = false;
    return EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
}

bool digest(digest_algo algo, uint8_t* out, std::initializer_list<byte_view> parts) {
    digest_ctx ctx;
    if (!ctx.init(algo)) return false;
    for (const byte_view& p : parts)
        if (!ctx.update(p)) return false;
    return ctx.final(out);
}
