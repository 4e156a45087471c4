// Sharpen, contrast equalisation and deinterlace beside their peers, one
// thread, 1080p I420 (and 720p), ms a frame:
//   - sharpen (algorithm 10) beside OpenCV GaussianBlur 3x3 + addWeighted of
//     the luma;
//   - contrast equalisation (algorithm 9, one stripe) beside OpenCV
//     createCLAHE with one tile, applied to the luma;
//   - deinterlace (algorithm 11) beside ffmpeg's yadif and bwdif (libavfilter
//     in this process, one thread, one frame per iteration), reported only.
// The OpenCV peers run in Debian's Python (python3-opencv) through
// opencv_peers.py, which times its own calls. Ours run through Process with
// the kernels the machine runs; ours also copy the chroma planes.
#include "bench/vpp/ffmpeg_peer.h"
#include "vpp/clahe.h"
#include "vpp/deinterlace_nearest.h"
#include "vpp/sharpen.h"

#include "codec/util/cpu_flags.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 24;

// An I420 frame: a gradient with noise of sigma 5 (as opencv_peers.py makes
// its luma); frame f moves a bright square 16 pixels along.
std::vector<uint8_t> frame(int w, int h, int f) {
    std::mt19937 rng(3 + f);
    std::normal_distribution<float> n(0.f, 5.f);
    const size_t luma = size_t(w) * h;
    std::vector<uint8_t> p(luma * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 60.f + 120.f * x / w + 40.f * y / h;
            if (y >= h / 3 && y < h / 3 + 160 && x >= 16 * f && x < 16 * f + 160) v = 230.f;
            p[size_t(y) * w + x] = static_cast<uint8_t>(std::clamp(v + n(rng), 0.f, 255.f));
        }
    for (size_t i = luma; i < p.size(); ++i) p[i] = static_cast<uint8_t>(std::clamp(128.f + n(rng), 0.f, 255.f));
    return p;
}

ns_util::rvcVppPicDesc desc(uint8_t* p, int w, int h) {
    ns_util::rvcVppPicDesc d;
    d.plane[0] = p, d.plane[1] = p + w * h, d.plane[2] = p + w * h + (w / 2) * (h / 2);
    d.planeSize[0] = w * h, d.planeSize[1] = d.planeSize[2] = (w / 2) * (h / 2);
    d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
    d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    return d;
}

template <class Algo>
void run_ours(benchmark::State& state, Algo& algo) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto in = frame(w, h, 0);
    std::vector<uint8_t> out(in.size());
    auto di = desc(in.data(), w, h), d_out = desc(out.data(), w, h);
    if (algo.Process(&di, &d_out) != 0) {
        state.SkipWithError("Process failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(algo.Process(&di, &d_out));
}

void Sharpen(benchmark::State& state) {
    ns_vpp::rvcCSharpen s(ns_util::rvc_cpu_flags());
    run_ours(state, s);
}

void Clahe(benchmark::State& state) {
    ns_vpp::rvcCCLAHE c;
    c.SetCoresForTest(1);  // one stripe, on the calling thread
    run_ours(state, c);
}

void Deinterlace(benchmark::State& state) {
    ns_vpp::rvcCDeinterlace d(ns_util::rvc_cpu_flags());
    run_ours(state, d);
}

// Seconds a call of the OpenCV peer `op` takes, as opencv_peers.py measures it.
void OpenCv(benchmark::State& state, const char* op) {
    const std::string cmd = std::string("/usr/bin/python3 ") + VPP_OPENCV_PEERS + " " + op + " " +
                            std::to_string(state.range(0)) + " " + std::to_string(state.range(1));
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = -1;
        if (p != nullptr) {
            if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
            if (pclose(p) != 0) seconds = -1;
        }
        if (seconds < 0) {
            state.SkipWithError("python3-opencv failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void OpenCvSharpen(benchmark::State& s) { OpenCv(s, "sharpen"); }
void OpenCvClahe(benchmark::State& s) { OpenCv(s, "clahe"); }

void Ffmpeg(benchmark::State& state, const char* vf) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < kFrames; ++f) frames.push_back(frame(w, h, f));
    vpp_bench::time_ffmpeg_filter(state, frames, w, h, vf);
}

void Yadif(benchmark::State& s) { Ffmpeg(s, "yadif"); }
void Bwdif(benchmark::State& s) { Ffmpeg(s, "bwdif"); }

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Sharpen)->Apply(sizes)->UseRealTime();
BENCHMARK(OpenCvSharpen)->Apply(sizes)->UseManualTime()->Iterations(1);
BENCHMARK(Clahe)->Apply(sizes)->UseRealTime();
BENCHMARK(OpenCvClahe)->Apply(sizes)->UseManualTime()->Iterations(1);
BENCHMARK(Deinterlace)->Apply(sizes)->UseRealTime();
BENCHMARK(Yadif)->Apply(sizes)->UseRealTime();
BENCHMARK(Bwdif)->Apply(sizes)->UseRealTime();

BENCHMARK_MAIN();
