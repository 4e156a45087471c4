// Sustained frame hand-off: each iteration gives the sharing data handler a
// new I420 frame, which it writes as a record 201 (160-byte header, then the
// pixels) into the 64 MiB named mapping and announces with the sink's 4-byte
// data call. The sink answers in-process at once, or is the real sink client
// over the local RPC run time to a sink served on the run time's threads in
// this process. Beside it: memcpy of the same number of bytes.
// Counters: fps (frames per second, wall clock), p50_us / p99_us per frame.
#include "as/vantor/app/rpc_vantor_client.h"
#include "as/vantor/app/vn_sharing_data_handler.h"
#include "bench/host/bench_frame.h"
#include "bench/host/bench_runtime.h"
#include "bench/host/bench_sink_server.h"
#include "compat/process/session.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using host_bench::i420_size;
using host_bench::make_bench_frame;

// The host object's sink part answering "accepted" at once.
struct instant_sink : vn_sharing_data_sink {
    int32_t send_data(const uint8_t*, uint32_t) override { return 0; }
    int32_t notify(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return 0; }
};

// The host object's sink part over the real sink client.
struct rpc_sink : vn_sharing_data_sink {
    rpc_vantor_client client{compat::current_process_id()};
    rpc_sink() { client.set_client_id(1); }
    int32_t send_data(const uint8_t* d, uint32_t n) override { return client.send_data(d, n); }
    int32_t notify(uint32_t c, uint32_t v, const uint8_t* d, uint32_t n) override { return client.notify(c, v, d, n); }
};

enum sink_kind : int64_t { sink_instant = 0, sink_rpc = 1 };

void set_frame_counters(benchmark::State& state, std::size_t record_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record_bytes));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_frame_handoff(benchmark::State& state) {
    const auto w = static_cast<int32_t>(state.range(0));
    const auto h = static_cast<int32_t>(state.range(1));
    const bool over_rpc = state.range(2) == sink_rpc;
    if (over_rpc && host_bench::bench_sink_server::instance().start() != 0) {
        state.SkipWithError("cannot serve the sink endpoint");
        return;
    }
    // Frames first: the handler releases the frame it holds when it goes.
    Orrery::com_ptr<Orrery::IContainer> frames[2] = {make_bench_frame(w, h, 1), make_bench_frame(w, h, 2)};
    instant_sink instant;
    std::unique_ptr<rpc_sink> remote;
    if (over_rpc) {
        remote = std::make_unique<rpc_sink>();
        if (!remote->client.bound()) {
            state.SkipWithError("the sink client did not bind");
            return;
        }
    }
    vn_sharing_data_sink* sink = remote ? static_cast<vn_sharing_data_sink*>(remote.get()) : &instant;
    auto handler = std::make_unique<vn_sharing_data_handler_rpc>(sink);
    handler->set_video_enabled(true);
    // Warm-up outside the timing: creates and touches the mapping.
    for (auto& f : frames) handler->set_content(f.get());
    if (!handler->last_frame_written()) {
        state.SkipWithError("the handler did not write the warm-up frame");
        return;
    }

    std::size_t written = 0;
    {
        host_bench::latency_record latency(state);
        std::size_t next = 0;
        for (auto _ : state) {
            latency.start();
            handler->set_content(frames[next].get());
            latency.stop();
            written += handler->last_frame_written() ? 1 : 0;
            next ^= 1;
        }
    }
    if (written != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame was not written");
    handler.reset();  // closes and unlinks the mapping
    set_frame_counters(state, vn_shm::frame_header_size + i420_size(w, h));
}

void BM_memcpy_same_bytes(benchmark::State& state) {
    const auto w = static_cast<int32_t>(state.range(0));
    const auto h = static_cast<int32_t>(state.range(1));
    const std::size_t bytes = vn_shm::frame_header_size + i420_size(w, h);
    std::vector<uint8_t> src(bytes, 0x5a);
    std::vector<uint8_t> dst(vn_shm::video_mapping_size, 0);
    {
        host_bench::latency_record latency(state);
        for (auto _ : state) {
            latency.start();
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::ClobberMemory();
            latency.stop();
            src[0] ^= 1;
        }
    }
    benchmark::DoNotOptimize(dst.data());
    set_frame_counters(state, bytes);
}

void sizes(benchmark::internal::Benchmark* b, bool with_sink) {
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        if (with_sink) {
            b->Args({w, h, sink_instant});
            b->Args({w, h, sink_rpc});
        } else {
            b->Args({w, h});
        }
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_frame_handoff)->ArgNames({"w", "h", "rpc"})->Apply([](auto* b) { sizes(b, true); });
BENCHMARK(BM_memcpy_same_bytes)->ArgNames({"w", "h"})->Apply([](auto* b) { sizes(b, false); });
