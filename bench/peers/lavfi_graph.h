// A libavfilter graph as an in-process benchmark peer (what `ffmpeg -vf` or
// `-lavfi` runs, without the program around it). The graph is built once,
// with one thread; a bench times Push() per picture. Inputs are named [in0],
// [in1] … and the one output [out] in the filter text, e.g.
// "[in0]hqdn3d[out]" or "[in0][in1]psnr[out]".
// Used from one thread (the benchmark's).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace bench_peers {

class LavfiGraph {
public:
    LavfiGraph() = default;
    ~LavfiGraph();
    LavfiGraph(const LavfiGraph&) = delete;
    LavfiGraph& operator=(const LavfiGraph&) = delete;

    // `pixFmt` names the inputs' format as ffmpeg does ("yuv420p", "bgra").
    // Answers false when the graph cannot be built.
    bool Open(int width, int height, const char* pixFmt, int inputs, const std::string& filters);

    // Hands one picture (planes and strides as libavutil's picture layout) to
    // input `input`, then takes every picture the graph gives out; answers
    // their number, or -1 on failure. The picture is lent, not copied: it must
    // stay as it is until Finish() (a temporal filter keeps earlier ones).
    int Push(int input, const uint8_t* const planes[4], const int strides[4]);
    // Hands one contiguous picture of the opened size and format.
    int PushContiguous(int input, const uint8_t* picture);
    // Ends the inputs and takes what the graph still holds.
    int Finish();

    // Called for each picture the graph gives out (before it is released).
    void OnOutput(std::function<void(const AVFrame&)> f) { onOutput_ = std::move(f); }
    // The value of `key` in the metadata of the last picture given out ("" if none).
    const std::string& LastMetadata(const std::string& key);

private:
    int Drain();

    AVFilterGraph* graph_ = nullptr;
    std::vector<AVFilterContext*> sources_;
    AVFilterContext* sink_ = nullptr;
    AVFrame* in_ = nullptr;
    AVFrame* out_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;
    std::vector<int64_t> pts_;
    std::function<void(const AVFrame&)> onOutput_;
    std::vector<std::pair<std::string, std::string>> lastMetadata_;
    std::string found_;
};

}  // namespace bench_peers
