// X25519 and Ed25519: ours beside OpenSSL's EVP implementations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/ed25519.h"
#include "as/vantor/server/crypto/x25519.h"

namespace {

// Times key agreement, public-key derivation, signing and verification on one shared set of
// inputs. The record in is filled once during static initialisation, before main runs the
// benchmarks, and they only read it, so the two sides of a pair work on identical bytes. The
// OpenSSL functions build their keys and contexts ahead of the timed loop and hold them in smart
// pointers, whose deleters here free them on return. Ed25519 signing and verifying still repeat
// their EVP initialisation inside the loop.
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

// Sizes are the fixed raw ones: 32 bytes for keys, scalar and seed, 64 for a signature. The values
// are random, so they differ from one process run to the next.
struct inputs {
    uint8_t scalar[32], peer_public[32], seed[32], public_key[32], message[64], signature[64];
    inputs() {
        // The peer's private scalar stays local; the benchmarks need only the public value derived
        // from it.
        uint8_t peer[32];
        crypto_random_bytes(scalar, 32);
        crypto_random_bytes(peer, 32);
        x25519_base(peer_public, peer);
        ed25519_make_key_pair(seed, public_key);
        crypto_random_bytes(message, sizeof message);
        // Comes last because it reads the message, seed and public key filled above; both verify
        // benchmarks reuse this signature.
        ed25519_sign(message, sizeof message, seed, public_key, signature);
    }
};
const inputs in;

void X25519_Ours(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        x25519(out, in.scalar, in.peer_public);
        benchmark::DoNotOptimize(out);
    }
}

void X25519_OpenSsl(benchmark::State& state) {
    pkey_ptr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, in.scalar, 32));
    pkey_ptr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, in.peer_public, 32));
    std::unique_ptr<EVP_PKEY_CTX, pctx_free> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    EVP_PKEY_derive_init(ctx.get());
    // The peer can be set only after derive_init. Both calls stay in the setup, so the loop times
    // repeated derivations on one prepared context.
    EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
    uint8_t out[32];
    for (auto _ : state) {
        // len holds the buffer's capacity on entry and the written length on return, so it is set
        // afresh each time.
        size_t len = 32;
        EVP_PKEY_derive(ctx.get(), out, &len);
        benchmark::DoNotOptimize(out);
    }
}

// Multiplies the fixed base point rather than a peer's value, which is how a public key is made
// from a scalar.
void X25519_Base_Ours(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        x25519_base(out, in.scalar);
        benchmark::DoNotOptimize(out);
    }
}

void Ed25519_PublicKey_Ours(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        ed25519_public_key(in.seed, out);
        benchmark::DoNotOptimize(out);
    }
}

void Ed25519_Sign_Ours(benchmark::State& state) {
    uint8_t sig[64];
    for (auto _ : state) {
        ed25519_sign(in.message, sizeof in.message, in.seed, in.public_key, sig);
        benchmark::DoNotOptimize(sig);
    }
}

void Ed25519_Sign_OpenSsl(benchmark::State& state) {
    pkey_ptr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, in.seed, 32));
    std::unique_ptr<EVP_MD_CTX, mdctx_free> ctx(EVP_MD_CTX_new());
    uint8_t sig[64];
    for (auto _ : state) {
        size_t len = 64;
        // Ed25519 in EVP is one-shot, so the context is initialised again for each message and
        // that cost is part of the figure. The digest argument is null because the algorithm fixes
        // its own hash.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), sig, &len, in.message, sizeof in.message);
        benchmark::DoNotOptimize(sig);
    }
}

void Ed25519_Verify_Ours(benchmark::State& state) {
    for (auto _ : state) {
        int r = ed25519_verify(in.message, sizeof in.message, in.public_key, in.signature);
        benchmark::DoNotOptimize(r);
    }
}

void Ed25519_Verify_OpenSsl(benchmark::State& state) {
    // Built from the public half alone, which is all a verifier holds.
    pkey_ptr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, in.public_key, 32));
    std::unique_ptr<EVP_MD_CTX, mdctx_free> ctx(EVP_MD_CTX_new());
    for (auto _ : state) {
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        int r = EVP_DigestVerify(ctx.get(), in.signature, 64, in.message, sizeof in.message);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(X25519_Ours);
BENCHMARK(X25519_OpenSsl);
BENCHMARK(X25519_Base_Ours);
BENCHMARK(Ed25519_PublicKey_Ours);
BENCHMARK(Ed25519_Sign_Ours);
BENCHMARK(Ed25519_Sign_OpenSsl);
BENCHMARK(Ed25519_Verify_Ours);
BENCHMARK(Ed25519_Verify_OpenSsl);

BENCHMARK_MAIN();
