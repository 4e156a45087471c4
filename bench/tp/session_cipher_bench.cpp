// The packet session cipher's seal and open per data payload (64, 1200 and
// 8192 bytes), beside the named peer: OpenSSL's AES-256-GCM through EVP
// directly, with the same 12-byte nonce layout, into a reused buffer. The
// ratio shows what the cipher's framing (counter, tag, output vector) adds
// to the bare AEAD.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "tp/h/pkg_session_cipher.h"

namespace {

const uint8_t k_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_SessionCipherSealOpen(benchmark::State& state) {
    const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x5A);
    kpl::session_cipher_t client, server;
    client.start(k_key, kpl::session_cipher_t::client_direction);
    server.start(k_key, kpl::session_cipher_t::server_direction);
    std::vector<uint8_t> sealed, opened;
    for (auto _ : state) {
        if (client.seal(plain.data(), static_cast<uint32_t>(plain.size()), sealed) != 0 ||
            server.open(sealed.data(), static_cast<uint32_t>(sealed.size()), opened) != 0) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionCipherSealOpen)->Arg(64)->Arg(1200)->Arg(8192);

// The peer: EVP AES-256-GCM encrypt and decrypt with tag check, contexts and
// buffers reused.
void BM_EvpAes256GcmSealOpen(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> plain(n, 0x5A);
    std::vector<uint8_t> sealed(n), opened(n);
    uint8_t tag[16];
    uint8_t nonce[12] = {0x43, 0, 0, 0};
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
        int len = 0, fin = 0;
        EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, k_key, nonce);
        EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(n));
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &fin);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, k_key, nonce);
        EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(dec, opened.data() + len, &fin) != 1) {
            state.SkipWithError("tag check failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvpAes256GcmSealOpen)->Arg(64)->Arg(1200)->Arg(8192);

}  // namespace
BENCHMARK_MAIN();
