// Background extraction per frame (what is built so far), CPU time:
//   - the key pipeline on a frame without key colour: conversion to the
//     working picture, block statistics, region growing and the pass-through
//     conversion back to I420, at 720p and 1080p with 1, 2 and 4 stripes;
//   - the natural pipeline up to the colour classification (a grey wall with
//     a coloured person), same sizes and stripes;
//   - region growing's worst case, a checkerboard of alternating colours
//     (one region per block, the sorted lists at their longest);
//   - the whole key pipeline on a green-screen frame with a person, after
//     40 frames of warm-up (key model, guided alphas, spill removal and the
//     temporal check all run), same sizes and stripes;
//   - the same two whole frames on the OpenCL path (PoCL's processor device
//     under the device policy "any", in a private registry): the conversion,
//     block pass and mask pass on the device, the block statistics and
//     regions on the CPU; the "cl_frames" counter shows that the timed frames
//     did run there (a bench without a device says so and skips);
//   - the whole natural pipeline on a room with a person after a reference
//     from the empty room and 40 frames of warm-up, same sizes and stripes,
//     beside its anchor, OpenCV's MOG2 apply + composite (one thread).
//   - the soft-mask slots (7: key shape table, 8: colour band) on a row of
//     16 blocks near the key colour, in every form the processor runs
//     (ref, sse2, avx2 by the family's form index).
// The whole-frame goal (each pipeline at 720p on one core at most 1.0x
// ffmpeg chromakey + overlay or OpenCV MOG2 + composite) is measured against
// those tools here (ffmpeg as a process, MOG2 through opencv_peers.py).
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_kernels.h"

#include "bench/vpp/ffmpeg_peer.h"
#include "compat/registry/registry.h"
#include "vpp/opencl/platform.h"
#include "vpp/opencl/wrapper.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;

struct picture {
    std::vector<uint8_t> bytes;
    ns_util::rvcVppPicDesc d;
    picture(int32_t w, int32_t h, bool output) {
        const int32_t w16 = output ? (w + 15) & ~15 : w, h16 = output ? (h + 15) & ~15 : h;
        const size_t f = size_t(w16) * h16, g = f / 4;
        bytes.assign(f + 2 * g, 128);
        d.format = ns_util::VIDEOFMT_I420;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.plane[0] = bytes.data();
        d.plane[1] = bytes.data() + f;
        d.plane[2] = bytes.data() + f + g;
        d.planeSize[0] = static_cast<int32_t>(f);
        d.planeSize[1] = d.planeSize[2] = static_cast<int32_t>(g);
        d.stride[0] = w16;
        d.stride[1] = d.stride[2] = w16 / 2;
    }
};

// A wall with a person-shaped ellipse; `coloured` gives the person colour.
picture scene(int32_t w, int32_t h, bool coloured, bool checker) {
    picture p(w, h, false);
    std::mt19937 rng(5);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t dx = x - w / 2, dy = y - h * 2 / 3;
            const bool person = dx * dx * 4 + dy * dy < (h / 3) * (h / 3);
            uint8_t v = static_cast<uint8_t>(person ? 90 + rng() % 20 : 180 + rng() % 4);
            if (checker) v = ((x / 16 + y / 16) & 1) ? 60 : 200;
            p.d.plane[0][size_t(y) * w + x] = v;
        }
    for (int32_t y = 0; y < h / 2; ++y)
        for (int32_t x = 0; x < w / 2; ++x) {
            const int32_t dx = 2 * x - w / 2, dy = 2 * y - h * 2 / 3;
            const bool person = dx * dx * 4 + dy * dy < (h / 3) * (h / 3);
            p.d.plane[1][size_t(y) * (w / 2) + x] = static_cast<uint8_t>(coloured && person ? 100 : 128);
            p.d.plane[2][size_t(y) * (w / 2) + x] = static_cast<uint8_t>(coloured && person ? 170 : 128);
        }
    return p;
}

void run(benchmark::State& state, bool key, bool checker) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = w * 9 / 16;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    bgx->SetCoresForTest(static_cast<int32_t>(state.range(1)));
    rvcCBackgroundExtraction::ReferenceColour ref{key ? 0x03000000u : 0x02000000u, {180, 180, 180}};
    bgx->SetParam(1, &ref);
    picture in = scene(w, h, !key, checker), out(w, h, true);
    for (auto _ : state) benchmark::DoNotOptimize(bgx->Process(&in.d, &out.d));
    state.counters["stripes"] = bgx->job_count();
    state.counters["regions"] = static_cast<double>(bgx->regions().size());
}

// Full-range BT.601 of an RGB colour.
void yuv(const int32_t rgb[3], int32_t out[3]) {
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    out[0] = static_cast<int32_t>(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
    out[1] = static_cast<int32_t>(128 - 0.168736 * r - 0.331264 * g + 0.5 * b + 0.5);
    out[2] = static_cast<int32_t>(128 + 0.5 * r - 0.418688 * g - 0.081312 * b + 0.5);
}

// A backdrop of one colour with noise (sigma 2, seeded); with `person` a
// skin-coloured head over a blue shirt stands in front of it.
picture person_scene(int32_t w, int32_t h, const int32_t (&backdrop)[3], bool person, uint32_t seed) {
    picture p(w, h, false);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 2.0);
    static constexpr int32_t skin[3] = {205, 150, 120}, shirt[3] = {60, 70, 150};
    auto colour = [&](int32_t x, int32_t y) -> const int32_t* {
        if (!person) return backdrop;
        const double ex = (x - w * 0.45) / (w * 0.12), ey = (y - h * 0.4) / (h * 0.2);
        if (ex * ex + ey * ey <= 1.0) return skin;
        if (y >= h * 0.56 && std::abs(x - w * 0.45) <= w * 0.19) return shirt;
        return backdrop;
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t c[3];
            yuv(colour(x, y), c);
            p.d.plane[0][size_t(y) * w + x] = static_cast<uint8_t>(std::clamp(c[0] + static_cast<int32_t>(noise(rng)), 0, 255));
        }
    for (int32_t y = 0; y < h / 2; ++y)
        for (int32_t x = 0; x < w / 2; ++x) {
            int32_t c[3];
            yuv(colour(2 * x, 2 * y), c);
            p.d.plane[1][size_t(y) * (w / 2) + x] = static_cast<uint8_t>(c[1]);
            p.d.plane[2][size_t(y) * (w / 2) + x] = static_cast<uint8_t>(c[2]);
        }
    return p;
}

// A green screen (30, 190, 60) with the person.
picture key_scene(int32_t w, int32_t h) {
    static constexpr int32_t screen[3] = {30, 190, 60};
    return person_scene(w, h, screen, true, 9);
}

void BM_KeySceneWholeFrame(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = w * 9 / 16;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    bgx->SetCoresForTest(static_cast<int32_t>(state.range(1)));
    rvcCBackgroundExtraction::ReferenceColour ref{0, {30, 190, 60}};
    bgx->SetParam(1, &ref);
    picture in = key_scene(w, h), out(w, h, true), bg(w, h, false);
    bgx->SetParam(0, &bg.d);
    for (int i = 0; i < 40; ++i) bgx->Process(&in.d, &out.d);
    for (auto _ : state) benchmark::DoNotOptimize(bgx->Process(&in.d, &out.d));
    state.counters["stripes"] = bgx->job_count();
    state.counters["temporal_blocks"] = bgx->temporal_checks();
}

// A ready PoCL platform for the whole run (null without a device): a private
// registry with "VmkDevicePolicy" = "any" and a fresh PoCL cache.
ns_vmk::vmkPlatform* pocl_platform() {
    static ns_vmk::vmkPlatform* platform = [] {
        char pattern[] = "/tmp/bgx_bench_XXXXXX";
        const std::string folder = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        setenv("POCL_CACHE_DIR", (folder + "/pocl").c_str(), 1);
        std::filesystem::create_directories(folder + "/config");
        std::filesystem::create_directories(folder + "/pocl");
        compat::registry::key key;
        key.create(compat::registry::root{}, "Software\\Tarnweb");
        key.set_string("VmkDevicePolicy", u"any");
        ns_vmk::vmkPlatform* p = nullptr;
        if (ns_vmk::vmkCreatePlatform(&p, nullptr) != 0 || p == nullptr) return static_cast<ns_vmk::vmkPlatform*>(nullptr);
        dynamic_cast<ns_vmk::vmkPlatformImp*>(p)->State()->WaitForSetup();
        return p;
    }();
    return platform != nullptr && platform->IsReady() == 1 ? platform : nullptr;
}

// The whole frame of either pipeline, on the CPU or with the OpenCL passes.
void whole_frame(benchmark::State& state, bool key, bool opencl) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = w * 9 / 16;
    ns_vmk::vmkPlatform* platform = opencl ? pocl_platform() : nullptr;
    if (opencl && platform == nullptr) {
        state.SkipWithError("no OpenCL device with policy \"any\" (pocl-opencl-icd)");
        return;
    }
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    bgx->SetCoresForTest(static_cast<int32_t>(state.range(1)));
    rvcCBackgroundExtraction::ReferenceColour ref{key ? 0u : 0x02000000u, {30, 190, 60}};
    if (!key) ref.rgb[0] = ref.rgb[1] = ref.rgb[2] = 180;
    bgx->SetParam(1, &ref);
    picture in = key ? key_scene(w, h) : scene(w, h, true, false), out(w, h, true), bg(w, h, false);
    bgx->SetParam(0, &bg.d);
    if (platform != nullptr) {
        bgx->SetParam(255, platform);
        int32_t on = 1;
        bgx->SetParam(254, &on);
    }
    // Warm-up: PoCL finishes a kernel for a new launch size at its first
    // launch, which may take longer than a run may (500 ms); such a frame
    // switches OpenCL off, so it is switched on again during the warm-up.
    // The layer also leaves the device after more than 30 launches in a row
    // of 15 ms or more, which PoCL's kernels take at these sizes on a loaded
    // machine: these rows lift that threshold to time the frames.
    int32_t restarts = 0;
    for (int i = 0; i < 40; ++i) {
        bgx->Process(&in.d, &out.d);
        if (auto* w = dynamic_cast<ns_vmk::vmkWrapper*>(static_cast<ns_vmk::vmkInterface*>(bgx->vmk_wrapper())))
            w->SetSlowMsForTest(1e9f);
        if (platform != nullptr && !bgx->use_cl()) {
            ++restarts;
            int32_t on = 1;
            bgx->SetParam(254, &on);
        }
    }
    const int32_t before = bgx->cl_frames();
    for (auto _ : state) benchmark::DoNotOptimize(bgx->Process(&in.d, &out.d));
    state.counters["stripes"] = bgx->job_count();
    state.counters["cl_frames"] = bgx->cl_frames() - before;
    state.counters["warm_up_restarts"] = restarts;
    if (opencl && !bgx->use_cl()) {
        char text[96];
        std::snprintf(text, sizeof text, "OpenCL switched itself off while timed (0x%08x)",
                      static_cast<unsigned>(bgx->cl_failure()));
        state.SkipWithError(text);
    }
}

void BM_KeyWholeFrameCpu(benchmark::State& s) { whole_frame(s, true, false); }
void BM_KeyWholeFrameOpenCl(benchmark::State& s) { whole_frame(s, true, true); }
void BM_NaturalWholeFrameCpu(benchmark::State& s) { whole_frame(s, false, false); }
void BM_NaturalWholeFrameOpenCl(benchmark::State& s) { whole_frame(s, false, true); }
// A natural room: a warm wall (174, 170, 162) with noise; with `person` the
// key scene's person stands in it.
picture room_scene(int32_t w, int32_t h, bool person, uint32_t seed) {
    static constexpr int32_t wall[3] = {174, 170, 162};
    return person_scene(w, h, wall, person, seed);
}

// The natural pipeline over whole frames: the reference from the empty
// room (SetParam 2, a sample at (40, 40)), 40 frames of warm-up with the
// person, then the frame timed (classification, mask, composition).
void BM_NaturalSceneWholeFrame(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = w * 9 / 16;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    bgx->SetCoresForTest(static_cast<int32_t>(state.range(1)));
    picture empty = room_scene(w, h, false, 3), in = room_scene(w, h, true, 4), out(w, h, true), bg(w, h, false);
    rvcCBackgroundExtraction::SampleRecord sample{40, 40, 0, {0, 0, 0}, 0};
    empty.d.ext = &sample;
    empty.d.extSize = 16;
    if (bgx->SetParam(2, &empty.d) != 0 || bgx->SetParam(0, &bg.d) != 0) {
        state.SkipWithError("no reference from the empty room");
        return;
    }
    for (int i = 0; i < 40; ++i) bgx->Process(&in.d, &out.d);
    for (auto _ : state) benchmark::DoNotOptimize(bgx->Process(&in.d, &out.d));
    state.counters["stripes"] = bgx->job_count();
}

// The anchor of the natural pipeline: OpenCV's MOG2 background subtractor
// (Debian's python3-opencv, one thread) on the same kind of room, through
// opencv_peers.py, which times its own calls: "mog2" is apply + composite
// of BGR frames, "mog2_i420" adds the conversions from and to I420 that our
// I420-in, I420-out frame includes.
void OpenCvMog2(benchmark::State& state, const char* op) {
    const std::string cmd = std::string("/usr/bin/python3 ") + VPP_OPENCV_PEERS + " " + op + " " +
                            std::to_string(state.range(0)) + " " + std::to_string(state.range(0) * 9 / 16);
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

void BM_OpenCvMog2ApplyComposite(benchmark::State& s) { OpenCvMog2(s, "mog2"); }
void BM_OpenCvMog2ApplyCompositeI420(benchmark::State& s) { OpenCvMog2(s, "mog2_i420"); }

// The anchor of the key pipeline: ffmpeg's chromakey over a colour source
// through overlay, one thread, on ten frames of the same green-screen scene
// (ffmpeg_peer.h: libavfilter in this process, one frame per iteration).
void BM_FfmpegChromakeyOverlay(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = w * 9 / 16;
    const picture in = key_scene(w, h);
    const std::vector<std::vector<uint8_t>> frames(10, in.bytes);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string vf = "chromakey=0x1EBE3C:0.1:0.0[fg];color=c=0x3264C8:s=" + size +
                           "[bg];[bg][fg]overlay=shortest=1:format=yuv420,format=yuv420p";
    vpp_bench::time_ffmpeg_filter(state, frames, w, h, vf.c_str());
}

void BM_KeyPassThrough(benchmark::State& s) { run(s, true, false); }
void BM_NaturalToClassification(benchmark::State& s) { run(s, false, false); }
void BM_CheckerboardRegions(benchmark::State& s) { run(s, false, true); }

// Slot 7 or 8 (argument 0) of form index argument 1 over 16 blocks of a
// 64 x 4 strip within 30 levels of the key colour (both ramps reached).
void BM_SoftMaskSlot(benchmark::State& state) {
    namespace bk = ns_vpp::kernels::bgx;
    const auto forms = bk::forms();
    const size_t form = static_cast<size_t>(state.range(1));
    if (form >= forms.size()) {
        state.SkipWithError("form not available on this processor");
        return;
    }
    const bk::table& t = *forms[form].fn;
    state.SetLabel(forms[form].name);
    const uint8_t key[3] = {30, 190, 60};
    std::mt19937 rng(7);
    std::vector<uint8_t> planes[3];
    for (int k = 0; k < 3; ++k) {
        planes[k].resize(64 * 4);
        for (auto& v : planes[k]) v = static_cast<uint8_t>(std::clamp<int>(key[k] + static_cast<int>(rng() % 61) - 30, 0, 255));
    }
    std::vector<uint32_t> shape(361 * 181);
    for (auto& e : shape) {
        const uint32_t lo = rng() % 20;
        e = lo | ((lo + 5 + rng() % 30) << 16);
    }
    std::vector<uint8_t> sqrt8(ns_vpp::bgx::kSqrt8Entries), alpha(64 * 4);
    ns_vpp::bgx::BuildSqrt8(sqrt8.data());
    const bool key_slot = state.range(0) == 7;
    for (auto _ : state) {
        uint32_t acc = 0;
        for (int x = 0; x < 64; x += 4) {
            if (key_slot)
                acc += t.key_mask(planes[0].data() + x, planes[1].data() + x, planes[2].data() + x, 64, key, shape.data(),
                                  alpha.data() + x, 64);
            else
                acc += t.band_mask(planes[0].data() + x, planes[1].data() + x, planes[2].data() + x, 64, alpha.data() + x,
                                   64, key[0], key[1], key[2], sqrt8.data(), -10, 20, 6, 16, -34, 44);
        }
        benchmark::DoNotOptimize(acc);
        benchmark::DoNotOptimize(alpha.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_SoftMaskSlot)->ArgsProduct({{7, 8}, {0, 1, 2}})->Unit(benchmark::kNanosecond);

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t w : {1280, 1920})
        for (int64_t t : {1, 2, 4}) b->Args({w, t});
}

BENCHMARK(BM_KeyPassThrough)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaturalToClassification)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeySceneWholeFrame)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegChromakeyOverlay)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaturalSceneWholeFrame)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvMog2ApplyComposite)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OpenCvMog2ApplyCompositeI420)->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CheckerboardRegions)->Args({1280, 1})->Args({1920, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void cl_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t t : {1, 4})
        for (int64_t w : {1280, 1920}) b->Args({w, t});
}
BENCHMARK(BM_KeyWholeFrameCpu)->Apply(cl_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyWholeFrameOpenCl)->Apply(cl_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaturalWholeFrameCpu)->Apply(cl_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaturalWholeFrameOpenCl)->Apply(cl_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
