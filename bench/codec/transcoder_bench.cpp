// The screen-content transcoder against its peer on the same input: libavcodec
// decoding the x264 stream and libx264 (ultrafast, zerolatency, no B pictures)
// coding it again into 1920x1080, both in this process. Inputs: 30 pictures
// of 1080p x264 CAVLC made at start-up (skipped when x264 or ffmpeg is
// missing): testsrc2 (graphics, screen-like) and mandelbrot (detail
// everywhere, camera-like), also cut into 4 slices a picture. Cases: 1920x1080
// into 1920x1080 and 1280x720 into 1920x1080 with margins, on one thread and
// on four, and an update picture with nothing changed against a transcoded
// picture.
// Both sides are timed alike: wall time of in-process calls, set-up outside
// the timing (the transcoder, the decoder context and the encoder are made
// once per case and warmed by one untimed pass), every pass starting over at
// the stream's IDR picture (the peer's encoder is told to code an IDR picture
// there, as ours follows the decoded one). Pin the program to the cores to
// compare on (taskset) and take the median of three repetitions
// (--benchmark_repetitions=3). Goals: at least 2x the peer's pictures per
// second; an update picture at most 10 % of a transcoded one; 4 threads at
// least 2.5x one.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/transcoder/sc_transcoder_core.h"
#include "codec/util/cpu_flags.h"
#include "lavc_h264_decoder.h"
#include "x264_encoder.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstddef>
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

// libavcodec + libx264 ultrafast over the same stream in this process, on
// `threads` threads each (slice threads for the decoder, sliced threads for
// the encoder, as zerolatency sets). A 1280x720 input is placed in a black
// 1920x1080 picture at the offset the transcoder's margins give it.
// Args: stream, threads.
void BM_peer(benchmark::State& state) {
    const int index = int(state.range(0)), threads = int(state.range(1));
    const std::vector<uint8_t>& s = Stream(index);
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    bench_peers::LavcH264Decoder decoder;
    if (!decoder.Open(s, threads, bench_peers::LavcH264Decoder::Threading::Slice)) {
        state.SkipWithError("libavcodec refused the stream");
        return;
    }
    bench_peers::X264Settings settings;
    settings.width = 1920;
    settings.height = 1080;
    settings.threads = threads;
    settings.slicedThreads = threads > 1;
    bench_peers::X264Encoder encoder;
    if (!encoder.Open(settings)) {
        state.SkipWithError("libx264 refused the settings");
        return;
    }
    const bool padded = kStreams[index].padded;
    std::vector<uint8_t> canvas(size_t(1920) * 1080 * 3 / 2, 16);
    std::fill(canvas.begin() + 1920 * 1080, canvas.end(), uint8_t(128));
    int64_t bytes = 0;
    bool failed = false;
    auto pass = [&] {
        int n = 0;
        const int pictures = decoder.DecodeAll([&](const AVFrame& f) {
            int size;
            if (!padded) {
                const uint8_t* planes[3] = {f.data[0], f.data[1], f.data[2]};
                const int strides[3] = {f.linesize[0], f.linesize[1], f.linesize[2]};
                size = encoder.Encode(planes, strides, n == 0);
            } else {
                // pad=1920:1080:320:176
                for (int p = 0; p < 3; ++p) {
                    const int shift = p == 0 ? 0 : 1, w = 1920 >> shift;
                    uint8_t* plane = canvas.data() + (p == 0 ? 0 : p == 1 ? 1920 * 1080 : 1920 * 1080 * 5 / 4);
                    for (int y = 0; y < f.height >> shift; ++y)
                        std::copy_n(f.data[p] + ptrdiff_t(y) * f.linesize[p], f.width >> shift,
                                    plane + size_t((176 >> shift) + y) * size_t(w) + size_t(320 >> shift));
                }
                size = encoder.EncodeI420(canvas.data(), n == 0);
            }
            if (size < 0) failed = true;
            bytes += size;
            ++n;
        });
        if (pictures != kFrames || failed) state.SkipWithError("peer decode or encode failed");
    };
    pass();
    bytes = 0;
    for (auto _ : state) pass();
    state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
    state.counters["bytes/picture"] = double(bytes) / double(kFrames * state.iterations());
}

}  // namespace

// Wall time on every row, ours and the peer's: the threaded rows run on
// workers, not on the benchmark's thread.
BENCHMARK(BM_transcode)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_transcode)->ArgsProduct({{0, 1, 4, 5}, {4}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_update)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_peer)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_peer)->ArgsProduct({{0, 1, 4, 5}, {4}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
