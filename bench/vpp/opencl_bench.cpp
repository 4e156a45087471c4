// The OpenCL layer on PoCL's processor device: I420 to planar RGB through
// the wrapper at 640x360, 720p and 1080p (kernel time from the profiling
// events as "kernel_ms"; the time per iteration is Run end to end with the
// copies in and out), against the CPU converter's planar entry (101, one
// thread); and set-up to ready with PoCL's cache cold (the first platform of
// the run, a fresh POCL_CACHE_DIR) and warm. PoCL on a processor is a
// stand-in for a GPU, not a speed-up: report the ratio as it is.
#include "compat/registry/registry.h"
#include "vpp/color_kernels.h"
#include "vpp/opencl/platform.h"
#include "vpp/opencl/wrapper.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace ns_vmk;

struct environment {
    std::string folder;
    environment() {
        char pattern[] = "/tmp/vmk_bench_XXXXXX";
        folder = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        setenv("POCL_CACHE_DIR", (folder + "/pocl").c_str(), 1);
        std::filesystem::create_directories(folder + "/config");
        std::filesystem::create_directories(folder + "/pocl");
        compat::registry::key key;
        key.create(compat::registry::root{}, "Software\\Tarnweb");
        key.set_string("VmkDevicePolicy", u"any");
    }
    ~environment() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

environment& env() {
    static environment e;
    return e;
}

vmkPlatform* make_ready_platform(double* seconds) {
    env();
    vmkPlatform* platform = nullptr;
    const auto start = std::chrono::steady_clock::now();
    if (vmkCreatePlatform(&platform, nullptr) != 0) return nullptr;
    dynamic_cast<vmkPlatformImp*>(platform)->State()->WaitForSetup();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (platform->IsReady() != 1) {
        delete platform;
        return nullptr;
    }
    return platform;
}

void setup(benchmark::State& state) {
    for (auto _ : state) {
        double seconds = 0;
        vmkPlatform* platform = make_ready_platform(&seconds);
        if (platform == nullptr) {
            state.SkipWithError("no OpenCL device with policy \"any\" (pocl-opencl-icd)");
            return;
        }
        state.SetIterationTime(seconds);
        delete platform;
    }
}

struct picture_set {
    int w, h;
    std::vector<uint8_t> y, u, v, rgb;
    vmkPicture in, out;
    picture_set(int width, int height) : w(width), h(height), y(w * h), u(w * h / 4), v(w * h / 4), rgb(3 * w * h) {
        std::mt19937 rng(3);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
        in.planes[0] = y.data(), in.planes[1] = u.data(), in.planes[2] = v.data();
        in.width = in.crop_width = w, in.height = in.crop_height = h;
        in.strides[0] = w, in.strides[1] = in.strides[2] = w / 2;
        in.plane_sizes[0] = w * h, in.plane_sizes[1] = in.plane_sizes[2] = w * h / 4;
        in.format = 0x500;
        out = in;
        out.planes[0] = rgb.data(), out.planes[1] = rgb.data() + w * h, out.planes[2] = rgb.data() + 2 * w * h;
        out.strides[0] = out.strides[1] = out.strides[2] = w;
        out.plane_sizes[0] = out.plane_sizes[1] = out.plane_sizes[2] = w * h;
        out.format = 13;
    }
};

const int sizes[3][2] = {{640, 360}, {1280, 720}, {1920, 1080}};

void device_run(benchmark::State& state) {
    static double ignored = 0;
    static vmkPlatform* platform = make_ready_platform(&ignored);
    if (platform == nullptr) {
        state.SkipWithError("no OpenCL device with policy \"any\" (pocl-opencl-icd)");
        return;
    }
    picture_set p(sizes[state.range(0)][0], sizes[state.range(0)][1]);
    unsigned result = 0;
    std::unique_ptr<vmkWrapper> w(vmkWrapper::Create(platform, &result));
    w->Init(1);
    int32_t rotation = 0;
    vmkParam params[3] = {{0, &p.in, 0}, {0, &p.out, 0}, {0, &rotation, 0}};
    double kernel_ms = 0;
    if (w->Prepare(1, params, 3) != 0 || w->Run(1) != 0) {  // the first launch compiles the kernel
        state.SkipWithError("conversion failed");
        return;
    }
    vmkKernel* k = w->Kernels().GetOrCreate(w->Programs(), w->Queue(), 4, 1, nullptr);
    for (auto _ : state) {
        w->Prepare(1, params, 3);
        w->Run(1);
        kernel_ms += k->LastRunMs();
    }
    state.counters["kernel_ms"] = kernel_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * p.w * p.h);
    w->Remove(1);
}

void cpu_planar(benchmark::State& state) {
    picture_set p(sizes[state.range(0)][0], sizes[state.range(0)][1]);
    const auto fn = ns_vpp::kernels::color::active().fn->i420_to_planar[1];
    for (auto _ : state) {
        fn(p.rgb.data(), p.rgb.data() + p.w * p.h, p.rgb.data() + 2 * p.w * p.h, p.w, p.y.data(), p.u.data(),
           p.v.data(), p.w, p.h, p.w, p.w / 2);
        benchmark::DoNotOptimize(p.rgb.data());
    }
    state.SetItemsProcessed(state.iterations() * p.w * p.h);
}

}  // namespace

BENCHMARK(setup)->Name("setup_to_ready/cold_then_warm")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(setup)->Name("setup_to_ready/warm")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(device_run)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(cpu_planar)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
