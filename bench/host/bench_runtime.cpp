/*
 * Gives the host benchmarks their main function and the work around their runs. main makes the
 * private runtime folder before the benchmark library starts, runs the registered benchmarks, then
 * stops the sink server while the folder still exists. During a run a latency_record collects one
 * duration per iteration and turns them into percentile counters when it is destroyed.
 */
#include "bench/host/bench_runtime.h"

#include "bench/host/bench_sink_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace host_bench {

private_runtime_dir::private_runtime_dir() {
    std::string pattern = "/tmp/vantor-hostbench-XXXXXX";  // mkdtemp makes it 0700
    // On failure path_ stays empty, which makes ok() false and the destructor a no-op.
    if (!::mkdtemp(pattern.data())) return;
    path_ = std::move(pattern);
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

private_runtime_dir::~private_runtime_dir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

latency_record::~latency_record() {
    if (samples_.empty()) return;
    auto at = [this](double q) {
        // Nine samples give index 4 (the middle one) for 0.50 and index 8 (the largest) for 0.99;
        // the min keeps the index inside the vector.
        const std::size_t i = std::min(samples_.size() - 1, static_cast<std::size_t>(q * samples_.size()));
        std::nth_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(i), samples_.end());
        return std::chrono::duration<double, std::micro>(samples_[i]).count();
    };
    state_.counters["p50_us"] = at(0.50);
    state_.counters["p99_us"] = at(0.99);
}

}  // namespace host_bench

// The runtime folder lives for the whole program; the sink server (served on
// the run time's own threads) is stopped before it goes.
int main(int argc, char** argv) {
    host_bench::private_runtime_dir runtime;
    if (!runtime.ok()) {
        std::fprintf(stderr, "cannot create a private runtime folder under /tmp\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host_bench::bench_sink_server::instance().stop();
    return 0;
}
