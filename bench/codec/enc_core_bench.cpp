// The encoder core against x264 on the same raw input, frames per second:
// - 720p testsrc2 on one thread against libx264 (ultrafast, zerolatency, QP
//   28, one thread);
// - 1080p slices on 1, 2 and 4 threads against libx264's sliced threads on
//   as many threads;
// - 1080p in one slice coded in wavefront rows by 2 and 4 row workers (the
//   benchmark's thread writes the rows).
// The core runs with the fixed decision of rvcenc (Intra 16x16 DC in IDR
// pictures, zero-vector 16x16 in P pictures) until the mode decision lands,
// so its figures measure the picture flow, transforms, entropy coding and
// deblocking rather than a search. Both sides are timed alike: wall time of
// in-process calls, each encoder made once per case outside the timing and
// warmed by one untimed pass, every pass starting at an IDR picture. Pin the
// program to the cores to compare on (taskset) and take the median of three
// repetitions. Inputs come from ffmpeg's lavfi sources at start-up; a missing
// ffmpeg skips the benchmark.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "x264_encoder.h"

namespace {

constexpr int kFrames = 30;

struct Input {
    int width, height;
    std::string path;
    std::vector<uint8_t> frames;
};

std::map<int, Input>& Cache() {
    static std::map<int, Input> cache;
    return cache;
}

const Input& Raw(int width, int height) {
    std::map<int, Input>& cache = Cache();
    auto it = cache.find(width);
    if (it != cache.end()) return it->second;
    Input in{width, height, "/tmp/vantor_enc_core_bench_" + std::to_string(getpid()) + "_" + std::to_string(width) +
                                ".yuv",
             {}};
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) +
                             "x" + std::to_string(height) + ":rate=30 -frames:v " + std::to_string(kFrames) +
                             " -pix_fmt yuv420p -f rawvideo " + in.path;
    if (std::system(make.c_str()) == 0) {
        std::ifstream f(in.path, std::ios::binary);
        in.frames.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return cache[width] = std::move(in);
}

class FixedDecision : public ns_avc::rvcIMbDecision {
public:
    ns_util::rvcResult Decide(int32_t, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) override {
        *out = ns_avc::rvcMbDecisionRecord{};
        if (sliceType == 0) out->kind = ns_avc::rvcMbChoice::Inter;
        return 0;
    }
};

// args: width, height, threads (the slices follow the threads), wavefront
// (1: one slice in rows on `threads` row workers).
void BM_core(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const bool wavefront = state.range(3) != 0;
    const Input& in = Raw(width, height);
    const size_t frameBytes = size_t(width) * height * 3 / 2;
    if (in.frames.size() < frameBytes * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = (width + 15) / 16 * 16;
    cfg.height = (height + 15) / 16 * 16;
    cfg.displayWidth = width;
    cfg.displayHeight = height;
    cfg.profile_idc = 77;
    cfg.qp = 28;
    cfg.threads = wavefront ? threads + 1 : threads;
    cfg.wavefront = wavefront ? 1 : 0;
    ns_avc::rvcCEncoderCore core;
    if (core.Configure(cfg, wavefront ? 1 : threads) != 0) {
        state.SkipWithError("configuration refused");
        return;
    }
    std::vector<uint8_t> buffer(size_t(cfg.width / 16) * (cfg.height / 16) * 512 + 4096), coded(frameBytes);
    FixedDecision decision;
    int64_t bytes = 0;
    bool failed = false;
    auto pass = [&] {
        for (int n = 0; n < kFrames && !failed; ++n) {
            ns_avc::rvcEncPicture* src = nullptr;
            core.AcquireSourcePicture(&src);
            // The test source is 16-aligned in both sizes used here.
            src->CopyFromI420(in.frames.data() + frameBytes * size_t(n));
            ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
            ns_avc::rvcEncPictureResult result;
            if (core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P, &decision,
                                   &writer, &result) != 0) {
                state.SkipWithError("encode failed");
                failed = true;
            }
            bytes += result.bytes;
        }
    };
    // One untimed pass makes the pictures and buffers a running encoder holds.
    pass();
    bytes = 0;
    for (auto _ : state) {
        if (failed) break;
        pass();
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
}

// args: width, height, threads.
void BM_x264(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const Input& in = Raw(width, height);
    const size_t frameBytes = size_t(width) * height * 3 / 2;
    if (in.frames.size() < frameBytes * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    bench_peers::X264Settings settings;
    settings.width = width;
    settings.height = height;
    settings.qp = 28;
    settings.threads = threads;
    settings.slicedThreads = threads > 1;
    bench_peers::X264Encoder encoder;
    if (!encoder.Open(settings)) {
        state.SkipWithError("libx264 refused the settings");
        return;
    }
    int64_t bytes = 0;
    auto pass = [&] {
        const int64_t size = encoder.EncodeClipI420(in.frames.data(), kFrames);
        if (size < 0) state.SkipWithError("libx264 failed");
        bytes += size;
    };
    pass();
    bytes = 0;
    for (auto _ : state) pass();
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
}

// Wall-clock time: the slices run on the core's workers, not on the benchmark's thread.
BENCHMARK(BM_core)->Args({1280, 720, 1, 0})->Args({1920, 1088, 1, 0})->Args({1920, 1088, 2, 0})
    ->Args({1920, 1088, 4, 0})->Args({1920, 1088, 2, 1})->Args({1920, 1088, 4, 1})
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_x264)->Args({1280, 720, 1})->Args({1920, 1088, 1})->Args({1920, 1088, 2})->Args({1920, 1088, 4})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& entry : Cache()) std::remove(entry.second.path.c_str());
    return 0;
}
