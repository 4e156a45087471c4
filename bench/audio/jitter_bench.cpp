// The jitter buffer on seeded network traces of 20-ms speech packets (8 kHz
// L16, 60 s): added delay (mean and 95th percentile, over a fixed 40-ms
// transit) and the concealed fraction of the played time, beside fixed-delay
// buffers of 40, 100 and 200 ms, a fixed buffer sized to the trace's
// 95th-percentile lateness, and libspeexdsp's adaptive jitter buffer (its
// missing frames, late ones included, count as concealed). The goal: on every
// trace the engine conceals no more than the p95-sized fixed buffer at no more
// than that buffer's delay plus 20 ms. Then the CPU cost of one
// JitterBuffer_GetAudio block at 8, 16 and 48 kHz under 2 % loss; its
// instruction count (docs/kernels.md) with
//   valgrind --tool=callgrind --toggle-collect='*JitterBuffer_GetAudio*'
//       build/bench/bench/audio/audio_jitter_bench --benchmark_filter='BM_GetAudioPerBlock/8000$'
// divided by the calls callgrind_annotate --tree=caller counts.
#include "audio/jitter/jitter_buffer.h"
#include "audio/jitter/jitter_buffer_instance.h"

#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace simpleWren;

constexpr int kPackets = 3000;  // 60 s of 20-ms packets
constexpr double kTransitMs = 40;
constexpr double kLost = -1;

struct Trace {
    const char* name;
    std::vector<double> arrival;  // ms, kLost when lost
};

std::vector<Trace> MakeTraces() {
    std::vector<Trace> traces;
    const auto make = [&](const char* name, auto&& transit) {
        std::mt19937 rng(2701);
        Trace t{name, std::vector<double>(kPackets)};
        for (int i = 0; i < kPackets; ++i) t.arrival[i] = transit(i, rng);
        traces.push_back(std::move(t));
    };
    make("clean", [](int i, std::mt19937&) { return 20.0 * i + kTransitMs; });
    make("jitter30", [](int i, std::mt19937& rng) {
        return 20.0 * i + kTransitMs + std::uniform_real_distribution<double>(0, 30)(rng);
    });
    make("jitter80", [](int i, std::mt19937& rng) {
        return 20.0 * i + kTransitMs + std::uniform_real_distribution<double>(0, 80)(rng);
    });
    make("loss2", [](int i, std::mt19937& rng) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) < 0.02) return kLost;
        return 20.0 * i + kTransitMs + std::uniform_real_distribution<double>(0, 10)(rng);
    });
    {
        // Bursty: a two-state chain losing about 5 % in bursts of four on average.
        bool bad = false;
        make("burst5", [&bad](int i, std::mt19937& rng) {
            const double u = std::uniform_real_distribution<double>(0, 1)(rng);
            bad = bad ? u > 0.25 : u < 0.0125;
            if (bad) return kLost;
            return 20.0 * i + kTransitMs + std::uniform_real_distribution<double>(0, 10)(rng);
        });
    }
    make("spike500", [](int i, std::mt19937& rng) {
        // Everything sent during 500 ms from 30 s on arrives at its end.
        const double sent = 20.0 * i;
        const double jitter = std::uniform_real_distribution<double>(0, 10)(rng);
        if (sent >= 30000 && sent < 30500) return 30500 + kTransitMs + jitter;
        return sent + kTransitMs + jitter;
    });
    make("reorder", [](int i, std::mt19937& rng) {
        const double extra = std::uniform_real_distribution<double>(0, 1)(rng) < 0.1 ? 25 : 0;
        return 20.0 * i + kTransitMs + extra + std::uniform_real_distribution<double>(0, 5)(rng);
    });
    return traces;
}

const std::vector<Trace>& Traces() {
    static const std::vector<Trace> traces = MakeTraces();
    return traces;
}

struct Figures {
    std::vector<double> delays;  // ms over the 40-ms transit, one per played unit
    int concealed = 0, units = 0;
};

void Report(benchmark::State& state, Figures& f) {
    std::sort(f.delays.begin(), f.delays.end());
    double sum = 0;
    for (double d : f.delays) sum += d;
    state.counters["delay_mean_ms"] = f.delays.empty() ? 0 : sum / static_cast<double>(f.delays.size());
    state.counters["delay_p95_ms"] = f.delays.empty() ? 0 : f.delays[f.delays.size() * 95 / 100];
    state.counters["concealed_pct"] = f.units == 0 ? 0 : 100.0 * f.concealed / f.units;
}

// 95th percentile of the lateness over the transit.
double LatenessP95(const Trace& t) {
    std::vector<double> late;
    for (int i = 0; i < kPackets; ++i)
        if (t.arrival[i] != kLost) late.push_back(t.arrival[i] - 20.0 * i - kTransitMs);
    std::sort(late.begin(), late.end());
    return late[late.size() * 95 / 100];
}

int DecodeL16(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    if (payload == nullptr) return 0;
    for (int i = 0; i < length / 2; ++i) out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return length / 2;
}
int ResetNothing(void*) { return 0; }

// A voiced signal, so that stretching and concealment have periods to work on.
std::vector<int16_t> Voice(int rate, int samples) {
    std::vector<int16_t> x(static_cast<size_t>(samples));
    double phase = 0;
    for (int n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / rate;
        phase += 2 * M_PI * (140 + 30 * std::sin(2 * M_PI * 0.3 * t)) / rate;
        const double v = std::sin(phase) + 0.5 * std::sin(2 * phase + 0.3) + 0.3 * std::sin(3 * phase + 1.1);
        x[static_cast<size_t>(n)] = static_cast<int16_t>(std::lround(7000 * (0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * t)) * v));
    }
    return x;
}

// One engine instance with the L16 codec at `rate`.
struct Engine {
    explicit Engine(int rate) : rate(rate) {
        int size = 0;
        JitterBuffer_GetMemorySize(&size);
        memory.assign(static_cast<size_t>(size + 7) / 8, 0);
        JitterBuffer_AssignMemory(&jb, memory.data());
        static constexpr int kIds[] = {6, 7, 8, 9};
        int slots = 0, bytes = 0;
        JitterBuffer_GetPacketBufferSize(jb, kIds, 4, 4, &slots, &bytes);
        packets.assign(static_cast<size_t>(bytes + 7) / 8, 0);
        JitterBuffer_AssignPacketBuffer(jb, slots, packets.data(), bytes);
        JitterBuffer_Init(jb, 8000, 0);
        JitterBuffer_SetPlayoutMode(jb, 0, slots);
        JitterBuffer_SetMinimumDelay(jb, 0);
        JbCodecDefinition def{};
        def.codecId = static_cast<int16_t>(rate == 8000 ? 6 : rate == 16000 ? 7 : rate == 32000 ? 8 : 9);
        def.payloadType = 96;
        def.sampleRate = rate;
        def.decode = &DecodeL16;
        def.reset = &ResetNothing;
        JitterBuffer_AddCodec(jb, &def);
        source = Voice(rate, rate / 50 * kPackets);
    }
    void Insert(int index, uint32_t arrivalSamples) {
        const int n = rate / 50;
        rtp.assign({0x80, 96});
        const uint16_t seq = static_cast<uint16_t>(index);
        const uint32_t ts = static_cast<uint32_t>(index * n);
        rtp.push_back(static_cast<uint8_t>(seq >> 8));
        rtp.push_back(static_cast<uint8_t>(seq));
        for (int s = 24; s >= 0; s -= 8) rtp.push_back(static_cast<uint8_t>(ts >> s));
        rtp.insert(rtp.end(), {0, 0, 0, 7});
        for (int i = 0; i < n; ++i) {
            const uint16_t v = static_cast<uint16_t>(source[static_cast<size_t>(index * n + i)]);
            rtp.push_back(static_cast<uint8_t>(v >> 8));
            rtp.push_back(static_cast<uint8_t>(v));
        }
        JitterBuffer_InsertRtp(jb, rtp.data(), static_cast<int>(rtp.size()), arrivalSamples);
    }
    int rate;
    std::vector<uint64_t> memory, packets;
    std::vector<uint8_t> rtp;
    std::vector<int16_t> source;
    JitterBufferInstance* jb = nullptr;
};

// Packets in arrival order.
std::vector<int> ArrivalOrder(const Trace& t) {
    std::vector<int> order;
    for (int i = 0; i < kPackets; ++i)
        if (t.arrival[i] != kLost) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return t.arrival[a] < t.arrival[b]; });
    return order;
}

void BM_Engine(benchmark::State& state) {
    const Trace& trace = Traces()[static_cast<size_t>(state.range(0))];
    state.SetLabel(trace.name);
    Figures f;
    for (auto _ : state) {
        f = Figures{};
        Engine e(8000);
        const std::vector<int> order = ArrivalOrder(trace);
        size_t next = 0;
        std::vector<int16_t> out(480);
        const int endMs = 20 * kPackets + 1000;
        for (int t = 0; t < endMs; t += 10) {
            while (next < order.size() && trace.arrival[order[next]] <= t) {
                e.Insert(order[next], static_cast<uint32_t>(t * 8));
                ++next;
            }
            int count = 0;
            JitterBuffer_GetAudio(e.jb, out.data(), &count);
            uint32_t playing = 0;
            JitterBuffer_GetPlayoutTimestamp(e.jb, &playing);
            // The stream's time between its first packet and its last.
            if (t < 1000 || t > 20 * kPackets) continue;
            ++f.units;
            const int type = JitterBuffer_GetOutputType(e.jb);
            f.concealed += type == 1 || type == 3;
            f.delays.push_back(t - playing / 8.0 - kTransitMs);
        }
    }
    Report(state, f);
}

// A fixed buffer of `delayMs` beyond the 40-ms transit: packet i plays at
// 20 i + 40 + delay ms, concealed when it has not arrived by then.
void FixedBuffer(benchmark::State& state, const Trace& trace, double delayMs) {
    Figures f;
    for (auto _ : state) {
        f = Figures{};
        for (int i = 0; i < kPackets; ++i) {
            const double play = 20.0 * i + kTransitMs + delayMs;
            ++f.units;
            f.concealed += trace.arrival[i] == kLost || trace.arrival[i] > play;
            f.delays.push_back(delayMs);
        }
    }
    Report(state, f);
}

void BM_Fixed(benchmark::State& state) {
    const Trace& trace = Traces()[static_cast<size_t>(state.range(0))];
    const double delay = state.range(1) >= 0 ? static_cast<double>(state.range(1)) : LatenessP95(trace);
    state.SetLabel(std::string(trace.name) + (state.range(1) >= 0 ? "" : " (p95 lateness " +
                                                                            std::to_string(std::lround(delay)) + " ms)"));
    FixedBuffer(state, trace, delay);
}

// libspeexdsp's adaptive buffer, asked for one 20-ms frame every 20 ms.
void BM_Speex(benchmark::State& state) {
    const Trace& trace = Traces()[static_cast<size_t>(state.range(0))];
    state.SetLabel(trace.name);
    Figures f;
    for (auto _ : state) {
        f = Figures{};
        JitterBuffer* jb = jitter_buffer_init(160);
        const std::vector<int> order = ArrivalOrder(trace);
        size_t next = 0;
        char payload[320] = {};
        const int endMs = 20 * kPackets + 1000;
        for (int t = 0; t < endMs; t += 20) {
            while (next < order.size() && trace.arrival[order[next]] <= t) {
                JitterBufferPacket p{};
                p.data = payload;
                p.len = sizeof(payload);
                p.timestamp = static_cast<spx_uint32_t>(order[next] * 160);
                p.span = 160;
                p.sequence = static_cast<spx_uint16_t>(order[next]);
                jitter_buffer_put(jb, &p);
                ++next;
            }
            char out[320];
            JitterBufferPacket got{};
            got.data = out;
            got.len = sizeof(out);
            spx_int32_t offset = 0;
            const int r = jitter_buffer_get(jb, &got, 160, &offset);
            jitter_buffer_tick(jb);
            if (t < 1000 || t > 20 * kPackets) continue;
            ++f.units;
            if (r == JITTER_BUFFER_OK)
                f.delays.push_back(t - got.timestamp / 8.0 - kTransitMs);
            else
                ++f.concealed;
        }
        jitter_buffer_destroy(jb);
    }
    Report(state, f);
}

void TraceArgs(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < static_cast<int>(Traces().size()); ++i) b->Arg(i);
}
void FixedArgs(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < static_cast<int>(Traces().size()); ++i)
        for (int d : {40, 100, 200, -1}) b->Args({i, d});
}

BENCHMARK(BM_Engine)->Apply(TraceArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Speex)->Apply(TraceArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed)->Apply(FixedArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU per block: inserts and one JitterBuffer_GetAudio, on the 2 % loss trace.
void BM_GetAudioPerBlock(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const Trace& trace = Traces()[3];
    auto e = std::make_unique<Engine>(rate);
    const std::vector<int> order = ArrivalOrder(trace);
    std::vector<int16_t> out(480);
    size_t next = 0;
    int t = 0;
    for (auto _ : state) {
        if (t >= 20 * kPackets) {
            // The trace starts over on a fresh instance.
            state.PauseTiming();
            e = std::make_unique<Engine>(rate);
            next = 0;
            t = 0;
            state.ResumeTiming();
        }
        while (next < order.size() && trace.arrival[order[next]] <= t) {
            e->Insert(order[next], static_cast<uint32_t>(t * (rate / 1000)));
            ++next;
        }
        int count = 0;
        JitterBuffer_GetAudio(e->jb, out.data(), &count);
        benchmark::DoNotOptimize(out.data());
        t += 10;
    }
}
BENCHMARK(BM_GetAudioPerBlock)->Arg(8000)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
