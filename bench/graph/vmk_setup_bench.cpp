// Set-up of the OpenCL image-processing variant on PoCL's processor device:
// the first operation of an object on the OpenCL path (the runtime's binding
// creates the layer's platform, the library interface takes it as parameter
// 255 of algorithm 14), timed as the call itself and, as "ready_ms", until
// the platform reports ready (its set-up runs on its own thread: device,
// context, queue and the programs built from source, PoCL's cache warm after
// the first run); against PoCL's own clGetPlatformIDs + clGetDeviceIDs +
// clCreateContext + clCreateCommandQueue. The process's first run of each
// (cold: loader and drivers to load, PoCL's cache empty) is also reported
// alone as counters.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "compat/registry/registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"
#include "vpp/opencl/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// A private registry ("VmkDevicePolicy" = "any") and PoCL cache for the run.
struct environment {
    std::string folder;
    environment() {
        char pattern[] = "/tmp/vmk_setup_bench_XXXXXX";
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

void first_operation(benchmark::State& state) {
    env();
    double ready_total = 0, ready_first = 0, call_first = 0;
    for (auto _ : state) {
        if (Orrery::CContent::Instance(0)->Init() != Orrery::err::ok) {
            state.SkipWithError("runtime");
            break;
        }
        {
            Orrery::CVideoVmkProcess process;
            const auto start = Clock::now();
            const bool made = process.EnsureVpp();
            const auto end = Clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
            auto* binding = Orrery::COrreryRuntime::Instance().AcquireRvcVmkWrapper();
            if (!made || !process.OnOpenCLPath() || binding == nullptr) {
                state.SkipWithError("not on the OpenCL path");
                break;
            }
            auto* platform = static_cast<ns_vmk::vmkPlatform*>(binding->Platform());
            dynamic_cast<ns_vmk::vmkPlatformImp*>(platform)->State()->WaitForSetup();
            const double ready = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (ready_first == 0) {
                ready_first = ready;
                call_first = std::chrono::duration<double, std::micro>(end - start).count();
            } else {
                ready_total += ready;
            }
            if (platform->IsReady() != 1) state.SkipWithError("platform not ready");
            Orrery::COrreryRuntime::Instance().ReleaseRvcVmkWrapper(binding);
        }
        Orrery::CContent::Instance(0)->Uninit();
    }
    // The first run of the process: PoCL's cache cold, the OpenCL loader not yet loaded.
    state.counters["first_call_us"] = call_first;
    state.counters["first_ready_ms"] = ready_first;
    if (state.iterations() > 1) state.counters["ready_ms"] = ready_total / static_cast<double>(state.iterations() - 1);
}

void pocl_own_setup(benchmark::State& state) {
    env();
    double first = -1;
    for (auto _ : state) {
        const auto start = Clock::now();
        cl_platform_id platform = nullptr;
        cl_uint count = 0;
        cl_device_id device = nullptr;
        cl_int error = clGetPlatformIDs(1, &platform, &count);
        if (error == CL_SUCCESS && count > 0) error = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
        cl_context context = nullptr;
        cl_command_queue queue = nullptr;
        if (error == CL_SUCCESS) context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &error);
        if (error == CL_SUCCESS) queue = clCreateCommandQueue(context, device, 0, &error);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (first < 0) first = std::chrono::duration<double, std::micro>(end - start).count();
        if (queue != nullptr) clReleaseCommandQueue(queue);
        if (context != nullptr) clReleaseContext(context);
        if (error != CL_SUCCESS) {
            state.SkipWithError("no OpenCL device");
            break;
        }
    }
    // The first of the process loads the ICD loader's drivers (when it runs first).
    state.counters["first_us"] = first;
}

}  // namespace

// Either may run first (--benchmark_filter): the first of the process pays
// for loading PoCL.
BENCHMARK(first_operation)->Name("vmk_first_operation")->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(pocl_own_setup)->Name("pocl_platform_context_queue")->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
