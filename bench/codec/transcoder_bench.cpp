// The screen-content transcoder against its peer on the same input: ffmpeg
// decoding the x264 stream and coding it again with libx264 (ultrafast,
// zerolatency, no B pictures) on one thread. Inputs: 30 pictures of 1080p
// x264 CAVLC made at start-up (skipped when x264 or ffmpeg is missing):
// testsrc2 (graphics, screen-like) and mandelbrot (detail everywhere,
// camera-like), also cut into 4 slices a picture. Cases: 1920x1080 into
// 1920x1080 and 1280x720 into 1920x1080 with margins on one thread, the
// 1080p inputs on 4 threads (and the 4-slice ones on one, wall clock), and
// an update picture with nothing changed against a transcoded picture.
// The transcoder is made once per case and warmed by one untimed pass (a
// new one per pass would add its set-up and first-touch page faults to
// every picture figure). Goals: at least 2x the peer's pictures per second;
// an update picture at most 10 % of a transcoded one; 4 threads at least
// 2.5x one.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/transcoder/sc_transcoder_core.h"
#include "codec/util/cpu_flags.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct StreamSpec {
    const char* name;
    const char* lavfi;
    const char* x264Args;  // beyond the common ones
    bool padded;           // smaller than the output: the peer pads it to 1920x1080
};

// The output's slices follow the decoded slices, so only an input of several
// slices gives the jobs something to share: the last two streams are cut
// into 4 slices a picture.
const StreamSpec kStreams[] = {
    {"testsrc2_1080p", "testsrc2=size=1920x1080:rate=30", "", false},
    {"mandelbrot_1080p", "mandelbrot=size=1920x1080:rate=30", "", false},
    {"testsrc2_720p", "testsrc2=size=1280x720:rate=30", "", true},
    {"mandelbrot_720p", "mandelbrot=size=1280x720:rate=30", "", true},
    {"testsrc2_1080p_4slices", "testsrc2=size=1920x1080:rate=30", "--slices 4 ", false},
    {"mandelbrot_1080p_4slices", "mandelbrot=size=1920x1080:rate=30", "--slices 4 ", false},
};
constexpr int kFrames = 30;

std::string Path(int i) { return "/tmp/vantor_transcoder_bench_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".264"; }

const std::vector<uint8_t>& Stream(int i) {
    static std::map<int, std::vector<uint8_t>> cache;
    auto it = cache.find(i);
    if (it != cache.end()) return it->second;
    const std::string y4m = Path(i) + ".y4m", out = Path(i);
    const std::string make = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i ") + kStreams[i].lavfi +
                             " -frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p -f yuv4mpegpipe " + y4m +
                             " && x264 --quiet --no-progress --bframes 0 --threads 1 --no-cabac --weightp 0 --ref 1 "
                             "--bitrate 6000 " + kStreams[i].x264Args + "-o " + out + " " + y4m;
    std::vector<uint8_t> bytes;
    if (std::system(make.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(y4m.c_str());
    std::remove(out.c_str());
    return cache[i] = bytes;
}

std::unique_ptr<ns_avc::rvcCScTranscoderCore> MakeCore(ns_avc::rvcDecoderCoreSettings* settings) {
    std::unique_ptr<ns_avc::rvcCScTranscoderCore> core(static_cast<ns_avc::rvcCScTranscoderCore*>(
        ns_avc::rvcCreateTranscoderCore(0x31, ns_util::rvc_cpu_flags())));
    core->SetOutputInfo(settings);
    ns_avc::rvcTrcSizeParams size;
    size.width = 1920;
    size.height = 1080;
    size.dpbFrames = 3;
    core->SetOutputSize(&size);
    return core;
}

// Args: stream, threads.
void BM_transcode(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream(int(state.range(0)));
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(s.data(), s.size()));
    ns_avc::rvcDecoderCoreSettings settings;
    settings.threadRequest = uint32_t(state.range(1));
    std::vector<std::unique_ptr<ns_avc::rvcCNalDescSet>> sets;
    // One transcoder for every pass, as a session keeps it: the stream starts
    // with an IDR picture, so each pass starts over. A first pass outside the
    // timing makes the pictures and buffers a running transcoder holds, so the
    // figure is the steady per-picture cost, not the set-up's.
    auto core = MakeCore(&settings);
    auto pass = [&] {
        for (auto& set : sets) {
            ns_util::rvcVppPicDesc frame;
            core->Decode(set->descs(), set->count(), &frame);
            core->ReleasePicture();
            ns_avc::rvcTrcOutput out;
            ns_avc::rvcTrcRequest req{&out, 0};
            const ns_util::rvcResult r = core->Transcode(&req);
            if (r != 0 || out.length == 0) {
                std::fprintf(stderr, "request: %08x length %u\n", unsigned(r), out.length);
                state.SkipWithError("request failed");
            }
        }
    };
    for (const auto& au : aus) sets.push_back(std::make_unique<ns_avc::rvcCNalDescSet>(au));
    pass();
    for (auto _ : state) {
        // The descriptors' readers are used up by a decode: fresh ones each pass.
        state.PauseTiming();
        sets.clear();
        for (const auto& au : aus) sets.push_back(std::make_unique<ns_avc::rvcCNalDescSet>(au));
        state.ResumeTiming();
        pass();
    }
    state.counters["fps"] = benchmark::Counter(double(sets.size()) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

// An update picture with nothing changed, against the transcoded picture before it.
void BM_update(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream(int(state.range(0)));
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(s.data(), s.size()));
    ns_avc::rvcDecoderCoreSettings settings;
    auto core = MakeCore(&settings);
    for (size_t i = 0; i < 2; ++i) {
        ns_avc::rvcCNalDescSet set(aus[i]);
        ns_util::rvcVppPicDesc frame;
        core->Decode(set.descs(), set.count(), &frame);
        core->ReleasePicture();
        ns_avc::rvcTrcOutput out;
        ns_avc::rvcTrcRequest req{&out, 0};
        core->Transcode(&req);
    }
    for (auto _ : state) {
        ns_avc::rvcTrcOutput out;
        ns_avc::rvcTrcRequest req{&out, 0};
        if (core->Transcode(&req) != 0) state.SkipWithError("request failed");
    }
}

// ffmpeg + libx264 ultrafast on one thread over the same stream (wall clock of the process).
void BM_peer(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream(int(state.range(0)));
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const std::string in = Path(int(state.range(0)));
    const std::string scale = kStreams[state.range(0)].padded ? " -vf pad=1920:1080:320:176" : "";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i " + in + scale +
                            " -c:v libx264 -threads 1 -preset ultrafast -tune zerolatency -bf 0 -f null -";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_transcode)->ArgsProduct({{0, 1, 2, 3}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_transcode)->ArgsProduct({{0, 1, 4, 5}, {4}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_transcode)->ArgsProduct({{4, 5}, {1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_update)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_peer)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
