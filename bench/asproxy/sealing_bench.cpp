// Sealing and opening of one 1400-byte data-channel packet (AES-256-GCM with
// the stepping nonce, the 28-byte frame) beside the named peer, `openssl
// speed -evp aes-256-gcm -bytes 1400`, which times the bare encryption of
// blocks of that size; its figure is reported as the peer's
// bytes_per_second (one run of one second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "as/vantor/asproxy/proxy/payload_sealing.h"
#include "tests/support/child_process.h"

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
BENCHMARK(BM_Seal);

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
BENCHMARK(BM_Open);

// The peer: `openssl speed -evp aes-256-gcm -bytes 1400 -seconds 1 -mr`,
// whose "+F:...:AES-256-GCM:<bytes per second>" line is the figure.
void BM_OpensslSpeedPeer(benchmark::State& state) {
    double rate = 0;
    for (auto _ : state) {
        const auto r = test_support::run_program(
            {"openssl", "speed", "-evp", "aes-256-gcm", "-bytes", std::to_string(kPacket), "-seconds", "1", "-mr"});
        const size_t at = r.out.find("+F:");
        if (r.status != 0 || at == std::string::npos) {
            state.SkipWithError("openssl speed gave no figure");
            break;
        }
        const size_t colon = r.out.find_last_of(':', r.out.find('\n', at));
        rate = std::strtod(r.out.c_str() + colon + 1, nullptr);
    }
    state.counters["bytes_per_second"] = rate;
}
BENCHMARK(BM_OpensslSpeedPeer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
BENCHMARK_MAIN();
