// The SRP module's hash selector.
#include "as/vantor/server/crypto/srp.h"

namespace {

// Maps the SRP module's integer selectors to digest algorithms and forwards the hashing to the
// digest code. algo_of is the one place that knows the mapping; on an unknown selector it leaves
// algo alone, and its callers stop before using it.
bool algo_of(int selector, digest_algo& algo) {
    switch (selector) {
    case SRP_HASH_SHA1: algo = digest_algo::sha1; return true;
    case SRP_HASH_SHA224: algo = digest_algo::sha224; return true;
    case SRP_HASH_SHA256: algo = digest_algo::sha256; return true;
    case SRP_HASH_SHA384: algo = digest_algo::sha384; return true;
    case SRP_HASH_SHA512: algo = digest_algo::sha512; return true;
    default: return false;
    }
}

}  // namespace

int srp_hash_length(int selector) {
    digest_algo algo{};
    return algo_of(selector, algo) ? static_cast<int>(digest_length(algo)) : -1;
}

bool srp_hash_oneshot(int selector, const void* data, size_t length, uint8_t* out) {
    digest_algo algo{};
    return algo_of(selector, algo) && digest(algo, out, {byte_view(data, length)});
}

// Must succeed before update and final, which take no selector and simply pass on what ctx_
// reports.
bool srp_hash_ctx::init(int selector) {
    digest_algo algo{};
    return algo_of(selector, algo) && ctx_.init(algo);
}

bool srp_hash_ctx::update(const void* data, size_t length) { return ctx_.update(byte_view(data, length)); }

bool srp_hash_ctx::final(uint8_t* out) { return ctx_.final(out); }
