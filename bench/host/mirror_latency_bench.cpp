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
// Numbers from a sanitizer build say little: configure an optimised build
// with -DVANTOR_BENCH=ON for them.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lavc_h264_decoder.h"
#include "tests/e2e/e2e_support.h"

namespace {

constexpr const char* receiver = "Latency";
constexpr int fps = 60, seconds = 5;

// The CPUs this program may use, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Runs this thread (and what it starts from now on) on `cpus`.
void run_on(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The host's two cores and the rest, from the CPUs this program was given;
// with fewer than three CPUs everything shares.
struct core_split {
    std::vector<int> all, host, others;
    core_split() : all(allowed_cpus()) {
        host.assign(all.begin(), all.begin() + std::min<std::ptrdiff_t>(2, std::ssize(all)));
        others.assign(all.begin() + std::ssize(host), all.end());
        if (others.empty()) others = all;
    }
};

// The programs the e2e tests find in the environment, from the build when unset.
void point_at_programs() {
    ::setenv("VANTOR_BIN", VANTOR_BIN_PATH, 0);
    ::setenv("VANTOR_MEETING_CLIENT", MEETING_CLIENT_PATH, 0);
    ::setenv("VANTOR_SOURCE_DIR", SOURCE_DIR_PATH, 0);
    ::unsetenv("DISPLAY");  // headless: the window's drawing is not what is measured
}

// The shared world: the network, PulseAudio, one clip per picture size.
struct world {
    bool ready = false;
    std::string why;
    std::unique_ptr<e2e::pulse_server> pulse;
    std::map<int, std::unique_ptr<e2e::media>> clips;  // by height

    world() {
        point_at_programs();
        if (!e2e::enter_test_network(why)) return;
        pulse = std::make_unique<e2e::pulse_server>();
        ready = pulse->start(why);
    }
    const e2e::media* clip(int width, int height) {
        auto& slot = clips[height];
        if (!slot) {
            slot = std::make_unique<e2e::media>();
            slot->width = width, slot->height = height, slot->fps = fps, slot->frames = fps * seconds;
            if (!slot->make(why)) {
                slot.reset();
                return nullptr;
            }
        }
        return slot.get();
    }
};

const core_split& core_plan() {
    static const core_split split;
    return split;
}

world& the_world() {
    (void)core_plan();  // taken before anything narrows this thread's CPUs
    static world w;
    return w;
}

// "sent <n> <ns>" lines: the time of each access unit's last byte, by index.
std::map<int, uint64_t> read_sent_log(const std::string& path) {
    std::map<int, uint64_t> out;
    std::ifstream in(path);
    std::string word;
    int n = 0;
    uint64_t ns = 0;
    while (in >> word >> n >> ns)
        if (word == "sent" && n >= 0) out[n] = ns;
    return out;
}

// With MIRROR_LATENCY_DUMP set, every matched picture's latency goes to
// standard error: where in the stream the slow ones are.
bool dump_pictures() { return std::getenv("MIRROR_LATENCY_DUMP") != nullptr; }

double percentile(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void BM_MirrorToFrameRecord(benchmark::State& state) {
    world& w = the_world();
    if (!w.ready) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const e2e::media* clip = w.clip(width, height);
    if (!clip) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const core_split& cores = core_plan();
    std::vector<double> latencies_ms, later_ms;  // later: from the second second of the stream on
    // Records matched to no sent picture, by why: an MD5 none of the clip's
    // pictures has (a picture the host changed: a fault), a picture the sent
    // log does not list, or one that reached the meeting client before the
    // sender logged its last byte (the sender takes the time after its send
    // returns and Python's threads take turns, so on a busy machine its log
    // can come late by more than the host's whole latency: not a fault).
    std::size_t delivered = 0, unknown = 0, unsent = 0, before_sent = 0;
    for (auto _ : state) {
        e2e::stand_in client;
        run_on(cores.host);
        std::string why;
        const bool started = client.start({}, why);
        run_on(cores.others);
        if (!started) {
            state.SkipWithError(why.c_str());
            break;
        }
        client.command("connect");
        client.wait_for("connect:");
        client.command(std::string("start ") + receiver + " - " + std::to_string(width) + "x" + std::to_string(height));
        if (client.wait_for("start:") != "start: status=0 result=true") {
            state.SkipWithError(("sharing did not start:\n" + client.transcript()).c_str());
            client.kill_now();
            break;
        }
        const std::string sent_log = clip->dir + "/sent.log";
        e2e::sender device;
        device.start({"--discover", receiver, "--h264", clip->h264, "--realtime", "--feedback", "2", "--fps",
                      std::to_string(fps), "--sent-log", sent_log});
        // The stand-in prints lines for every record and would block on a full
        // output pipe (64 KiB: about 270 records), and with it the host's data
        // call: its output is read while the sender runs, not only afterwards.
        std::atomic<bool> sender_done{false};
        int status = -1;
        std::thread finishing([&] {
            status = device.finish(300000);
            sender_done.store(true, std::memory_order_release);
        });
        while (!sender_done.load(std::memory_order_acquire)) client.wait_for("frame record:", 100);
        finishing.join();
        // The last pictures are on their way still: read until none comes for 3 s.
        while (!client.wait_for("frame record:", 3000).empty()) {
        }
        client.command("stop");
        client.wait_for("stop:");
        client.command("disconnect");
        client.wait_for("disconnect:");
        client.command("quit");
        client.wait_for("vantor exited:");
        client.read_to_end();
        client.reap();
        if (status != 0) {
            const std::string why =
                status < 0 ? "the sender did not finish in 300 s" : "the sender failed (" + std::to_string(status) + ")";
            state.SkipWithError((why + ":\n" + device.output() + "\nthe stand-in:\n" + client.transcript()).c_str());
            break;
        }
        const std::map<int, uint64_t> sent = read_sent_log(sent_log);
        for (const std::string& line : client.lines("frame record:")) {
            const std::string md5 = e2e::word_after(line, "md5=");
            const auto it = std::find(clip->frame_md5.begin(), clip->frame_md5.end(), md5);
            const auto at = sent.find(static_cast<int>(it - clip->frame_md5.begin()));
            const uint64_t received = e2e::number_after(line, "received-ns=");
            if (it == clip->frame_md5.end()) {
                std::fprintf(stderr, "no picture of the clip: %s\n", line.c_str());
                ++unknown;
                continue;
            }
            if (at == sent.end()) {
                ++unsent;
                continue;
            }
            if (received < at->second) {
                ++before_sent;
                continue;
            }
            ++delivered;
            latencies_ms.push_back(static_cast<double>(received - at->second) / 1e6);
            if (at->first >= fps) later_ms.push_back(latencies_ms.back());
            if (dump_pictures())
                std::fprintf(stderr, "picture %d latency_ms=%.2f sent_ns=%llu received_ns=%llu\n", at->first,
                             latencies_ms.back(), static_cast<unsigned long long>(at->second),
                             static_cast<unsigned long long>(received));
        }
    }
    run_on(cores.all);
    if (latencies_ms.empty()) return;
    state.counters["p50_ms"] = percentile(latencies_ms, 50);
    state.counters["p99_ms"] = percentile(latencies_ms, 99);
    // The stream's start (decoder set-up, first-touched picture memory, the
    // window's first paints) apart from its steady state.
    if (!later_ms.empty()) state.counters["p99_after_first_second_ms"] = percentile(later_ms, 99);
    state.counters["frame_interval_ms"] = 1000.0 / fps;
    state.counters["pictures_sent"] = static_cast<double>(clip->frames) * static_cast<double>(state.iterations());
    state.counters["pictures_delivered"] = static_cast<double>(delivered);
    state.counters["records_unmatched"] = static_cast<double>(unknown);
    state.counters["records_unsent"] = static_cast<double>(unsent);
    state.counters["records_before_sent"] = static_cast<double>(before_sent);
}
BENCHMARK(BM_MirrorToFrameRecord)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FfmpegDecodePeer(benchmark::State& state) {
    world& w = the_world();
    if (!w.ready) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const e2e::media* clip = w.clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!clip) {
        state.SkipWithError(w.why.c_str());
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
