// Sealing and opening of one 1400-byte data-channel packet (AES-256-GCM with
// the stepping nonce, the 28-byte frame) beside the named peer, OpenSSL's
// EVP in this process: what `openssl speed -evp aes-256-gcm -bytes 1400`
// times (the bare EVP_EncryptUpdate of blocks of that size), and a whole
// GCM seal of the packet (a new nonce, the update, the final step and the
// tag). Every row is wall time of in-process calls, the context made
// outside the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "as/vantor/asproxy/proxy/payload_sealing.h"

#include <openssl/evp.h>

namespace {

constexpr size_t kPacket = 1400;
const uint8_t kMaterial[] = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

void BM_Seal(benchmark::State& state) {
    asproxy_sealing_pair pair;
    if (!asproxy_make_sealing_pair(kMaterial, sizeof kMaterial, asproxy_channel_kind::data, pair)) {
        state.SkipWithError("no sealing pair");
        return;
    }
    const std::vector<uint8_t> body(kPacket, 0x42);
    for (auto _ : state) {
        const uint8_t* out = nullptr;
        size_t n = 0;
        if (!pair.sealer->seal(body.data(), body.size(), out, n)) {
            state.SkipWithError("seal failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_Seal)->UseRealTime();

void BM_Open(benchmark::State& state) {
    asproxy_sealing_pair pair;
    if (!asproxy_make_sealing_pair(kMaterial, sizeof kMaterial, asproxy_channel_kind::data, pair)) {
        state.SkipWithError("no sealing pair");
        return;
    }
    const std::vector<uint8_t> body(kPacket, 0x42);
    const uint8_t* out = nullptr;
    size_t n = 0;
    pair.sealer->seal(body.data(), body.size(), out, n);
    const std::vector<uint8_t> sealed(out, out + n);
    for (auto _ : state) {
        if (!pair.opener->open(sealed.data(), sealed.size(), out, n)) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_Open)->UseRealTime();

// The peer: AES-256-GCM through OpenSSL's EVP. arg 0: the bare update over
// one packet, as `openssl speed -evp` times it; arg 1: a whole seal (nonce,
// update, final, tag).
void BM_OpensslEvpPeer(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t key[32] = {0x5A};
    uint8_t iv[12] = {};
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        state.SkipWithError("OpenSSL refused AES-256-GCM");
        return;
    }
    std::vector<uint8_t> body(kPacket, 0x42), out(kPacket + 16);
    uint8_t tag[16];
    uint64_t counter = 0;
    for (auto _ : state) {
        int n = 0;
        if (whole) {
            ++counter;
            for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(counter >> (8 * i));
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        }
        EVP_EncryptUpdate(ctx, out.data(), &n, body.data(), int(body.size()));
        if (whole) {
            int last = 0;
            EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
    state.SetLabel(whole ? "EVP seal" : "EVP update (openssl speed)");
}
BENCHMARK(BM_OpensslEvpPeer)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
