// The OpenCL layer on PoCL's processor device: I420 to planar RGB through
// the wrapper at 640x360, 720p and 1080p (kernel time from the profiling
// events as "kernel_ms"; the time per iteration is Run end to end with the
// copies in and out), against the CPU converter's planar entry (101, one
// thread); set-up to ready with PoCL's cache cold (the first platform of
// the run, a fresh POCL_CACHE_DIR) and warm; and the first launch of every
// kernel the methods use, on programs built without the set-up's warm-up
// and on a ready platform (after it). PoCL reads POCL_CACHE_DIR once per
// process, so each cold figure needs a run of its own:
//   vpp_opencl_bench --benchmark_filter=setup_to_ready
//   vpp_opencl_bench --benchmark_filter=first_launch/without_warm_up
//   vpp_opencl_bench --benchmark_filter=first_launch/after_ready
// PoCL on a processor is a stand-in for a GPU, not a speed-up: report the
// ratio as it is.
#include "compat/registry/registry.h"
#include "vpp/color_kernels.h"
#include "vpp/opencl/device.h"
#include "vpp/opencl/entry_points.h"
#include "vpp/opencl/platform.h"
#include "vpp/opencl/warm_up.h"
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

// The wall time of one first launch of every kernel kind the methods use,
// each from a kernel made afresh, as counters "<name>_ms"; the iteration
// time is the longest of them.
void time_first_launches(benchmark::State& state, vmkPlatformState& st) {
    double longest = 0;
    for (int kind : vmkWarmUpKinds) {
        const auto start = std::chrono::steady_clock::now();
        const rvcResult rc = vmkWarmUpKernel(st.EntryPoints(), st.Programs(), st.Context(), st.Queue(), kind);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) {
            state.SkipWithError("a kernel failed to launch");
            return;
        }
        state.counters[std::string(vmkKernelName(kind)) + "_ms"] = 1e3 * s;
        if (s > longest) longest = s;
    }
    state.SetIterationTime(longest);
}

// Programs built over the system library without the set-up job (so without
// its warm-up): what the first picture of each kernel paid before.
void first_launch_without_warm_up(benchmark::State& state) {
    env();
    vmkLibrary library;
    ns_util::rvcCErrHelp quiet(nullptr);
    vmkDevice device(&quiet);
    if (library.Load() == 0) device.SetEntryPoints(library.Table());
    if (library.Table() == nullptr || device.Select(vmkDevicePolicy::any) != 0) {
        state.SkipWithError("no OpenCL device with policy \"any\" (pocl-opencl-icd)");
        return;
    }
    auto st = std::make_shared<vmkPlatformState>(nullptr);
    if (st->SetUpWithTable(library.Table(), device.Record()) != 0) {
        state.SkipWithError("programs failed to build");
        return;
    }
    for (auto _ : state) time_first_launches(state, *st);
}

// A platform set up as users get it (warmed): the first launch a method sees.
void first_launch_after_ready(benchmark::State& state) {
    double seconds = 0;
    vmkPlatform* platform = make_ready_platform(&seconds);
    if (platform == nullptr) {
        state.SkipWithError("no OpenCL device with policy \"any\" (pocl-opencl-icd)");
        return;
    }
    state.counters["setup_ms"] = 1e3 * seconds;
    for (auto _ : state) time_first_launches(state, *dynamic_cast<vmkPlatformImp*>(platform)->State());
    delete platform;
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
        in.width = in.cropWidth = w, in.height = in.cropHeight = h;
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
    const auto first = std::chrono::steady_clock::now();
    if (w->Prepare(1, params, 3) != 0 || w->Run(1) != 0) {
        state.SkipWithError("conversion failed");
        return;
    }
    state.counters["first_run_ms"] = 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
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
BENCHMARK(first_launch_without_warm_up)
    ->Name("first_launch/without_warm_up")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(first_launch_after_ready)
    ->Name("first_launch/after_ready")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(device_run)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(cpu_planar)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
