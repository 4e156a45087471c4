// The temporal denoise beside ffmpeg's hqdn3d and atadenoise (one thread),
// in ms a frame at 720p and 1080p, on a still and on a moving noisy scene
// (sigma 5): ours through the core's Process with the kernels the machine
// runs; the peers through libavfilter in this process over the same frames
// (bench/vpp/ffmpeg_peer.h). Both take one frame per iteration in wall time,
// after an untimed warm-up. The goal is at least hqdn3d's speed; the PSNR
// gains are measured in tests/vpp/temporal_denoise_quality_test.
#include "bench/vpp/ffmpeg_peer.h"
#include "vpp/temporal_spatial_denoise.h"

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

// kFrames I420 frames of a gradient with noise of sigma 5; with `moving`, a
// 160 x 160 square crosses the picture 16 pixels a frame.
std::vector<std::vector<uint8_t>> scene(int w, int h, bool moving) {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.f, 5.f);
    std::vector<std::vector<uint8_t>> frames;
    const size_t luma = static_cast<size_t>(w) * h;
    for (int f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> p(luma * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float v = 60.f + 120.f * x / w + 40.f * y / h;
                if (moving && y >= h / 3 && y < h / 3 + 160 && x >= 16 * f && x < 16 * f + 160) v = 230.f;
                p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v + n(rng), 0.f, 255.f));
            }
        for (size_t i = luma; i < p.size(); ++i) p[i] = static_cast<uint8_t>(std::clamp(128.f + n(rng), 0.f, 255.f));
        frames.push_back(std::move(p));
    }
    return frames;
}

ns_util::rvcVppPicDesc desc(uint8_t* p, int w, int h) {
    ns_util::rvcVppPicDesc d;
    d.plane[0] = p, d.plane[1] = p + w * h, d.plane[2] = p + w * h + (w / 2) * (h / 2);
    d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
    d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    return d;
}

void Ours(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto frames = scene(w, h, state.range(2) != 0);
    std::vector<uint8_t> out(frames[0].size());
    ns_vpp::rvcCTemporalSpatialDenoise core(ns_util::rvc_cpu_flags());
    state.SetLabel(core.form_name());
    auto o = desc(out.data(), w, h);
    for (auto& f : frames) {
        auto in = desc(f.data(), w, h);
        core.Process(&in, &o);
    }
    int i = 0;
    for (auto _ : state) {
        auto in = desc(frames[i % kFrames].data(), w, h);
        benchmark::DoNotOptimize(core.Process(&in, &o));
        ++i;
    }
}

void Peer(benchmark::State& state, const char* vf) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    vpp_bench::time_ffmpeg_filter(state, scene(w, h, state.range(2) != 0), w, h, vf);
}

void Hqdn3d(benchmark::State& s) { Peer(s, "hqdn3d"); }
void Atadenoise(benchmark::State& s) { Peer(s, "atadenoise"); }

void sizes(benchmark::internal::Benchmark* b) {
    for (int moving : {0, 1}) {
        b->Args({1280, 720, moving});
        b->Args({1920, 1080, moving});
    }
    b->ArgNames({"w", "h", "moving"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Ours)->Apply(sizes)->UseRealTime();
BENCHMARK(Hqdn3d)->Apply(sizes)->UseRealTime();
BENCHMARK(Atadenoise)->Apply(sizes)->UseRealTime();

BENCHMARK_MAIN();
