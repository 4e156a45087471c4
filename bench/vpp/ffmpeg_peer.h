// ffmpeg as a peer process of the video-processing benchmarks: raw I420
// frames written to a file, timed through one filter with one thread, less
// the same run through the null filter (reading and handing frames on).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vpp_bench {

// Seconds ffmpeg needs for the frames of `file` with filter `vf`; -1 on failure.
inline double ffmpeg_seconds(const std::string& file, int w, int h, const char* vf) {
    const std::string cmd = "ffmpeg -v error -threads 1 -filter_threads 1 -f rawvideo -pix_fmt yuv420p -s " +
                            std::to_string(w) + "x" + std::to_string(h) + " -i " + file + " -vf " + vf +
                            " -f null - < /dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds a frame of filter `vf` alone: -1 on failure.
inline double ffmpeg_filter_seconds_per_frame(const std::string& file, int w, int h, const char* vf, int frames) {
    const double base = ffmpeg_seconds(file, w, h, "null"), with = ffmpeg_seconds(file, w, h, vf);
    if (base < 0 || with < 0) return -1;
    return (with > base ? with - base : 0.0) / frames;
}

inline void write_frames(const std::string& file, const std::vector<std::vector<uint8_t>>& frames) {
    std::ofstream f(file, std::ios::binary);
    for (const auto& p : frames) f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
}

// Each iteration's manual time: the seconds a frame of filter `vf` takes
// over `frames` (w x h I420), written to a file of this process for the run.
inline void time_ffmpeg_filter(benchmark::State& state, const std::vector<std::vector<uint8_t>>& frames, int w, int h,
                               const char* vf) {
    const std::string file = "/tmp/vantor_ffmpeg_peer_" + std::to_string(::getpid()) + ".yuv";
    write_frames(file, frames);
    for (auto _ : state) {
        const double seconds = ffmpeg_filter_seconds_per_frame(file, w, h, vf, static_cast<int>(frames.size()));
        if (seconds < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::remove(file.c_str());
}

}  // namespace vpp_bench
