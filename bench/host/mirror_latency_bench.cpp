// Mirroring latency through the whole host, as the end-to-end tests run it:
// the meeting-client stand-in starts vantor and starts sharing, the AirPlay
// test sender finds it by mDNS, pairs and mirrors an x264 clip (no B-frames)
// in real time at 60 fps. For every picture that reaches shared memory, the
// time from the moment the sender's socket took the last byte of its
// mirroring packet (CLOCK_MONOTONIC, the sender's --sent-log) to the moment
// the host's call about its frame record reached the meeting client (the
// same clock, the stand-in's "received-ns="), p50 and p99 in milliseconds.
// Pictures are told apart by the MD5 of their I420 planes, which FFmpeg's
// framemd5 gives for the clip. The goal: p99 below one frame interval
// (16.7 ms).
//
// vantor and the stand-in run on two cores (the first two this program may
// use), the sender on the others. The program moves into a network
// namespace of its own first (as the e2e tests do), so the receiver's fixed
// ports meet nobody else's.
//
// The named peer, BM_FfmpegDecodePeer: libavcodec in this process decoding
// the same clip with two threads (frame threads, as `ffmpeg -threads 2`
// decodes it) on the same two cores, opened and warmed by one pass outside
// the timing, wall time per picture; decoding is the largest part of the
// host's work on a picture.
//
// With a third argument of 1000, the same stream meets a crowd: two seconds
// after the sender started (about a second into the stream), a thousand TCP connections from four loopback addresses open on
// the receiver's port 7000 and stay open, sending nothing, to the end. The
// host runs with its usual connection caps (16 a peer address, 256 in all),
// so it keeps 64 of them and closes the rest as they come: the burst of
// accepts and the idle connections share the host's cores with the stream.
//
// Numbers from a sanitizer build say little: configure an optimised build
// with -DVANTOR_BENCH=ON for them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host/mirror_world.h"
#include "lavc_h264_decoder.h"
#include "tests/as/vantor/server/receiver/raw_peer_support.h"
#include "tests/e2e/e2e_support.h"

namespace {

using mirror_bench::core_split;
using mirror_bench::run_on;

constexpr int fps = 60, seconds = 5;
constexpr uint16_t control_port = 7000;

const core_split& core_plan() {
    static const core_split split;
    return split;
}

mirror_bench::world& the_world() {
    (void)core_plan();  // taken before anything narrows this thread's CPUs
    static mirror_bench::world w;
    return w;
}

// With MIRROR_LATENCY_DUMP set, every matched picture's latency goes to
// standard error: where in the stream the slow ones are.
bool dump_pictures() { return std::getenv("MIRROR_LATENCY_DUMP") != nullptr; }

// The idle crowd: `count` connections to the receiver's control port, from
// 127.0.1.0-3, opened two seconds after the sender started (on the sender's
// cores) and kept open until the session ends.
class idle_crowd {
public:
    explicit idle_crowd(int count) : count_(count) {}
    void start() {
        if (count_ <= 0) return;
        receiver_test::raise_descriptor_limit();
        started_ = std::chrono::steady_clock::now();
    }
    // Called while the sender runs: opens the crowd once its second has come.
    void tick() {
        if (count_ <= 0 || opened_ || std::chrono::steady_clock::now() - started_ < std::chrono::seconds(2)) return;
        opened_ = true;
        for (int i = 0; i < count_; ++i)
            if (!peers_.add("127.0.1." + std::to_string(i % 4), control_port)) ++failed_;
    }
    bool opened() const { return opened_; }
    size_t connected() const { return peers_.size(); }
    int failed() const { return failed_; }
    // How many the receiver closed (at once, over its caps).
    size_t closed_by_receiver() { return peers_.closed_by_receiver(100); }

private:
    int count_;
    bool opened_ = false;
    int failed_ = 0;
    std::chrono::steady_clock::time_point started_;
    receiver_test::raw_peers peers_;
};

void BM_MirrorToFrameRecord(benchmark::State& state) {
    mirror_bench::world& w = the_world();
    if (!w.ready()) {
        state.SkipWithError(w.why().c_str());
        return;
    }
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int idle_peers = static_cast<int>(state.range(2));
    const e2e::media* clip = w.clip(width, height, fps, fps * seconds);
    if (!clip) {
        state.SkipWithError(w.why().c_str());
        return;
    }
    const core_split& cores = core_plan();
    std::vector<double> latencies_ms, later_ms;  // later: from the second second of the stream on
    std::size_t delivered = 0, unknown = 0, unsent = 0, before_sent = 0, crowd = 0, crowd_closed = 0;
    for (auto _ : state) {
        idle_crowd peers(idle_peers);
        mirror_bench::session_plan plan;
        plan.clip = clip;
        plan.sent_log = clip->dir + "/sent.log";
        plan.before_sender = [&](pid_t) { peers.start(); };
        plan.while_sending = [&](pid_t) { peers.tick(); };
        // Counted while the host still runs: its end closes them all.
        plan.after_sender = [&](pid_t) {
            crowd += peers.connected();
            crowd_closed += peers.closed_by_receiver();
        };
        const mirror_bench::session_outcome run = mirror_bench::run_session(plan, cores);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            break;
        }
        if (idle_peers > 0 && (!peers.opened() || peers.failed() > 0)) {
            state.SkipWithError(("the idle crowd did not connect: " + std::to_string(peers.failed()) + " of " +
                                 std::to_string(idle_peers) + " failed")
                                    .c_str());
            break;
        }
        const auto matched =
            mirror_bench::match_records(run.records, clip->frame_md5, mirror_bench::read_sent_log(plan.sent_log));
        unknown += matched.unknown;
        unsent += matched.unsent;
        before_sent += matched.before_sent;
        for (const auto& p : matched.pictures) {
            ++delivered;
            latencies_ms.push_back(p.latency_ms());
            if (p.index >= fps) later_ms.push_back(latencies_ms.back());
            if (dump_pictures())
                std::fprintf(stderr, "picture %d latency_ms=%.2f sent_ns=%llu received_ns=%llu\n", p.index,
                             latencies_ms.back(), static_cast<unsigned long long>(p.sent_ns),
                             static_cast<unsigned long long>(p.received_ns));
        }
    }
    run_on(cores.all);
    if (latencies_ms.empty()) return;
    state.counters["p50_ms"] = mirror_bench::percentile(latencies_ms, 50);
    state.counters["p99_ms"] = mirror_bench::percentile(latencies_ms, 99);
    // The stream's start (decoder set-up, first-touched picture memory, the
    // window's first paints) apart from its steady state.
    if (!later_ms.empty()) state.counters["p99_after_first_second_ms"] = mirror_bench::percentile(later_ms, 99);
    state.counters["frame_interval_ms"] = 1000.0 / fps;
    state.counters["pictures_sent"] = static_cast<double>(clip->frames) * static_cast<double>(state.iterations());
    state.counters["pictures_delivered"] = static_cast<double>(delivered);
    state.counters["records_unmatched"] = static_cast<double>(unknown);
    state.counters["records_unsent"] = static_cast<double>(unsent);
    state.counters["records_before_sent"] = static_cast<double>(before_sent);
    if (idle_peers > 0) {
        state.counters["idle_peers_connected"] = static_cast<double>(crowd);
        state.counters["idle_peers_closed_by_host"] = static_cast<double>(crowd_closed);
    }
}
// Without and with the idle crowd, each size in turn.
BENCHMARK(BM_MirrorToFrameRecord)
    ->ArgNames({"width", "height", "idle_peers"})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1000})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FfmpegDecodePeer(benchmark::State& state) {
    mirror_bench::world& w = the_world();
    if (!w.ready()) {
        state.SkipWithError(w.why().c_str());
        return;
    }
    const e2e::media* clip = w.clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), fps, fps * seconds);
    if (!clip) {
        state.SkipWithError(w.why().c_str());
        return;
    }
    const core_split& cores = core_plan();
    std::vector<uint8_t> stream;
    {
        std::ifstream f(clip->h264, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The decoder's threads start on the host's cores and keep them.
    run_on(cores.host);
    int pictures = 0;
    double wall_ms = 0;
    {
        bench_peers::LavcH264Decoder decoder;
        if (decoder.Open(stream, 2, bench_peers::LavcH264Decoder::Threading::Frame) && decoder.DecodeAll() > 0) {
            for (auto _ : state) {
                const auto t0 = std::chrono::steady_clock::now();
                pictures += decoder.DecodeAll();
                wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            }
        } else {
            state.SkipWithError("libavcodec could not decode the clip");
        }
    }
    run_on(cores.all);
    if (pictures > 0) state.counters["ms_per_picture"] = wall_ms / pictures;
}
BENCHMARK(BM_FfmpegDecodePeer)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
