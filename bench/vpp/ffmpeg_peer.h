// ffmpeg's video filters as in-process peers of the video-processing
// benchmarks: libavfilter with one thread (what `ffmpeg -threads 1
// -filter_threads 1 -vf NAME` runs), the graph built once and warmed by one
// untimed pass over the frames, then one I420 frame handed to it per
// iteration, the frames taken in turn, as the benches hand ours one frame per
// iteration. Wall time (the bench sets UseRealTime).
#pragma once

#include "lavfi_graph.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vpp_bench {

inline void time_ffmpeg_filter(benchmark::State& state, const std::vector<std::vector<uint8_t>>& frames, int w, int h,
                               const char* vf) {
    bench_peers::LavfiGraph graph;
    if (frames.empty() || !graph.Open(w, h, "yuv420p", 1, std::string("[in0]") + vf + "[out]")) {
        state.SkipWithError("libavfilter refused the filter");
        return;
    }
    for (const auto& f : frames)
        if (graph.PushContiguous(0, f.data()) < 0) {
            state.SkipWithError("libavfilter failed");
            return;
        }
    size_t i = 0;
    int out = 0;
    for (auto _ : state) {
        out += graph.PushContiguous(0, frames[i % frames.size()].data());
        ++i;
    }
    // A filter that holds pictures back gives one out per picture in once it runs.
    if (out < int(i) - 2) state.SkipWithError("the filter gave out too few pictures");
}

}  // namespace vpp_bench
