// Block denoise (algorithm 4, the whole picture as its region) and the frame
// blur's mask mode (algorithm 33) per I420 picture at 720p and 1080p, on one
// thread and with the stripes the machine allows, with the kernels the
// machine runs. opencv_ratio.py sets OpenCV's bilateral filter and a
// resize + blur + blend pipeline beside them on the same pictures.
//
//   vpp_spatial_filters_bench --write-samples DIR   writes the pictures
//   (DIR/noisy_WxH.yuv and DIR/mask_WxH.y) and exits.
#include "vpp/block_denoise.h"
#include "vpp/frame_blur.h"

#include "codec/util/cpu_flags.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {


constexpr int kSizes[][2] = {{1280, 720}, {1920, 1080}};

// A gradient with a bright box and noise of sigma 5 in every plane.
std::vector<uint8_t> noisy_picture(int w, int h) {
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.f, 5.f);
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 40.f + 150.f * x / w + 30.f * y / h;
            if (x > w / 3 && x < w / 2 && y > h / 4 && y < h * 3 / 4) v = 220.f;
            p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v + n(rng), 0.f, 255.f));
        }
    for (size_t i = static_cast<size_t>(w) * h; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(std::clamp(128.f + n(rng), 0.f, 255.f));
    return p;
}

// A person-like mask: an ellipse of 255 in the middle third, 0 around it.
std::vector<uint8_t> person_mask(int w, int h) {
    std::vector<uint8_t> m(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float dx = (x - w / 2.f) / (w / 6.f), dy = (y - h * 0.6f) / (h / 2.5f);
            m[static_cast<size_t>(y) * w + x] = dx * dx + dy * dy <= 1.f ? 255 : 0;
        }
    return m;
}

ns_util::rvcVppPicDesc i420(uint8_t* p, int w, int h) {
    ns_util::rvcVppPicDesc d;
    d.plane[0] = p, d.plane[1] = p + w * h, d.plane[2] = p + w * h + (w / 2) * (h / 2);
    d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
    d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    return d;
}

void BlockDenoise(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto in = noisy_picture(w, h);
    std::vector<uint8_t> out(in.size());
    std::unique_ptr<ns_vpp::rvcCDenoise> dn(ns_vpp::rvcCDenoise::Create(ns_util::rvc_cpu_flags()));
    if (state.range(2) != 0) dn->SetCoresForTest(static_cast<int32_t>(state.range(2)));
    auto src = i420(in.data(), w, h), dst = i420(out.data(), w, h);
    ns_vpp::rvcDenoiseRegion region{0, 0, w, h};
    dst.ext = &region;
    dst.extSize = sizeof(region);
    for (auto _ : state)
        if (dn->Process(&src, &dst) != 0) state.SkipWithError("Process failed");
    state.counters["stripes"] = dn->thread_count();
}

void FrameBlurMask(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto in = noisy_picture(w, h);
    auto mask = person_mask(w, h);
    std::vector<uint8_t> out(in.size());
    ns_vpp::rvcCFrameBlur fb(ns_util::rvc_cpu_flags());
    auto src = i420(in.data(), w, h), dst = i420(out.data(), w, h);
    ns_util::rvcVppPicDesc m;
    m.plane[0] = mask.data();
    m.stride[0] = w;
    m.width = m.cropWidth = w, m.height = m.cropHeight = h, m.format = 0xd00;
    for (auto _ : state) {
        if (fb.SetParam(ns_vpp::rvcCFrameBlur::kParamMask, &m) != 0 || fb.Process(&src, &dst) != 0)
            state.SkipWithError("Process failed");
    }
}

void Sizes(benchmark::internal::Benchmark* b, bool stripes) {
    for (const auto& s : kSizes) {
        b->Args({s[0], s[1], 1});
        if (stripes) b->Args({s[0], s[1], 0});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BlockDenoise)->ArgNames({"w", "h", "cores"})->Apply([](auto* b) { Sizes(b, true); });
BENCHMARK(FrameBlurMask)->ArgNames({"w", "h", "cores"})->Apply([](auto* b) { Sizes(b, false); });

bool write_samples(const char* dir) {
    for (const auto& s : kSizes) {
        const std::string tag = std::to_string(s[0]) + "x" + std::to_string(s[1]);
        const auto pic = noisy_picture(s[0], s[1]);
        const auto mask = person_mask(s[0], s[1]);
        for (const auto& [name, bytes] : {std::pair{"/noisy_", &pic}, std::pair{"/mask_", &mask}}) {
            const std::string path = std::string(dir) + name + tag + (bytes == &pic ? ".yuv" : ".y");
            FILE* f = std::fopen(path.c_str(), "wb");
            if (!f) return false;
            const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
            if (std::fclose(f) != 0 || !ok) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-samples") == 0) return write_samples(argv[2]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
