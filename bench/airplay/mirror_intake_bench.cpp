// Mirroring intake throughput: an encrypted stream of packets of 1 to 200 KB
// delivered in pieces of 1 to 64 KB, cut, decrypted by the FairPlay stand-in
// and pushed as access units. The ceiling is AES-128-CTR alone over the same
// bytes (compare with `openssl speed -evp aes-128-ctr`). A quadratic shift of
// the accumulator would show as throughput falling with the packet size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/fairplay/fp_standin.h"
#include "as/vantor/server/intake/air_mirror_intake.h"
#include "as/vantor/contract/liveplay.h"

namespace {

constexpr size_t stream_bytes = 8 * 1024 * 1024;
uint8_t key[16], iv[16];

class counting_pipeline : public liveplay_it {
public:
    int32_t open(const liveplay_open_params&) override { return 0; }
    int32_t push(const liveplay_packet& p) override {
        bytes += size_t(p.payload_length);
        return 0;
    }
    int32_t control(int32_t, int64_t) override { return 0; }
    int32_t get_property(int32_t, double*) override { return 0; }
    int32_t set_option(int32_t, const void*) override { return 0; }
    int32_t close() override { return 0; }
    size_t bytes = 0;
};

// Packets of `packet` payload bytes, each one NAL unit, encrypted as a sender does.
std::vector<uint8_t> make_stream(size_t packet) {
    crypto_random_bytes(key, 16);
    crypto_random_bytes(iv, 16);
    aes_ctr enc;
    enc.init(key, 16, iv);
    std::vector<uint8_t> out;
    std::vector<uint8_t> payload(packet);
    while (out.size() < stream_bytes) {
        uint8_t header[128] = {};
        const uint32_t n = uint32_t(packet);
        std::memcpy(header, &n, 4);
        const uint32_t unit = n - 4;
        payload[0] = uint8_t(unit >> 24), payload[1] = uint8_t(unit >> 16), payload[2] = uint8_t(unit >> 8),
        payload[3] = uint8_t(unit);
        std::memset(payload.data() + 4, 0x41, packet - 4);
        enc.process(payload.data(), payload.data(), packet);
        out.insert(out.end(), header, header + 128);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

void MirrorIntake(benchmark::State& state) {
    const size_t delivery = size_t(state.range(0)), packet = size_t(state.range(1));
    const std::vector<uint8_t> stream = make_stream(packet);
    const fp_component& fp = fp_standin_component();
    air_mirror_intake intake;
    intake.init();
    counting_pipeline pipeline;
    for (auto _ : state) {
        fp_context_ptr context(fp);
        aes_schedule schedule;
        schedule.init(key, 16);
        intake.restart_stream();
        for (size_t pos = 0; pos < stream.size(); pos += delivery)
            intake.on_data(stream.data() + pos, std::min(delivery, stream.size() - pos), fp, context.get(), &schedule,
                           iv, &pipeline);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void AesCtrCeiling(benchmark::State& state) {
    std::vector<uint8_t> data(stream_bytes, 0x5A);
    crypto_random_bytes(key, 16);
    for (auto _ : state) {
        aes_ctr cipher;
        cipher.init(key, 16, iv);
        cipher.process(data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

}  // namespace

BENCHMARK(MirrorIntake)
    ->ArgsProduct({{1024, 8192, 65536}, {1024, 16384, 204800}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AesCtrCeiling)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
