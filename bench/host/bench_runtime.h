// What every host benchmark program needs around its runs: a private runtime
// folder (XDG_RUNTIME_DIR, mode 0700) made before and removed after, and the
// per-iteration latency record behind the p99 counters.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace host_bench {

// Creates a fresh folder under /tmp with mode 0700 and points
// XDG_RUNTIME_DIR at it; the destructor removes the folder and what is in it.
class private_runtime_dir {
public:
    private_runtime_dir();
    ~private_runtime_dir();
    private_runtime_dir(const private_runtime_dir&) = delete;
    private_runtime_dir& operator=(const private_runtime_dir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Times each iteration with the steady clock and sets the counters "p50_us"
// and "p99_us" when the run ends.
class latency_record {
public:
    explicit latency_record(benchmark::State& state) : state_(state) {}
    ~latency_record();
    latency_record(const latency_record&) = delete;
    latency_record& operator=(const latency_record&) = delete;

    void start() { begin_ = std::chrono::steady_clock::now(); }
    void stop() { samples_.push_back(std::chrono::steady_clock::now() - begin_); }

private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point begin_;
    std::vector<std::chrono::steady_clock::duration> samples_;
};

}  // namespace host_bench
