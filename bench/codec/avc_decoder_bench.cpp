// The decoder core against libavcodec's H.264 decoder (thread_count 1 and
// slice threads), frames per second on x264 streams made at start-up from
// ffmpeg's lavfi sources (skipped when x264 or ffmpeg is missing); the core
// also in wavefront rows on one slice.
// Streams: 720p testsrc2 and mandelbrot, baseline and High with the 8x8
// transform, one slice or four (CAVLC, 30 pictures); 1080p x264 veryfast
// with CABAC (x264's default entropy coding, 2,000 pictures, one thread);
// 1080p testsrc2 CAVLC baseline, High 8x8 and four slices (30 pictures).
// Each runs at the machine's CPU word and at the plain word (our plain C
// forms; libavcodec opened with av_force_cpu_flags(0)).
// Both sides are timed alike: wall time of in-process calls, the stream cut
// into pictures and the decoder made once per case outside the timing (one
// untimed pass warms it), every pass starting over at the IDR picture. Pin
// the program to the cores to compare on (taskset) and take the median of
// three repetitions (--benchmark_repetitions=3); on a shared, loaded machine
// one run's times move by up to 3x (docs/kernels.md, "Decoder core
// figures", has the method and the figures). VANTOR_BENCH_STREAMS=<folder>
// keeps the streams there, so that two builds decode the same bytes.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/util/cpu_flags.h"

#include "lavc_h264_decoder.h"

#include <benchmark/benchmark.h>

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
    const char* x264;
    int frames;
};

const StreamSpec kStreams[] = {
    {"testsrc2_baseline", "testsrc2=size=1280x720:rate=30", "--profile baseline --bitrate 4000", 30},
    {"mandelbrot_baseline", "mandelbrot=size=1280x720:rate=30", "--profile baseline --bitrate 4000", 30},
    {"testsrc2_high8x8", "testsrc2=size=1280x720:rate=30", "--no-cabac --8x8dct --weightp 0 --bitrate 4000", 30},
    {"testsrc2_slices4", "testsrc2=size=1280x720:rate=30", "--no-cabac --weightp 0 --slices 4 --bitrate 4000", 30},
    {"cabac_1080p_veryfast", "testsrc2=size=1920x1080:rate=30", "--preset veryfast --bitrate 6000", 2000},
    {"testsrc2_1080p_baseline", "testsrc2=size=1920x1080:rate=30", "--profile baseline --bitrate 8000", 30},
    {"testsrc2_1080p_high8x8", "testsrc2=size=1920x1080:rate=30", "--no-cabac --8x8dct --weightp 0 --bitrate 8000", 30},
    {"testsrc2_1080p_slices4", "testsrc2=size=1920x1080:rate=30", "--no-cabac --weightp 0 --slices 4 --bitrate 8000",
     30},
};

const std::vector<uint8_t>& Stream(int i) {
    static std::map<int, std::vector<uint8_t>> cache;
    auto it = cache.find(i);
    if (it != cache.end()) return it->second;
    // VANTOR_BENCH_STREAMS names a folder that keeps the streams between
    // runs (comparing two builds on the same bytes without making them again).
    const char* keep = std::getenv("VANTOR_BENCH_STREAMS");
    const std::string out =
        keep ? std::string(keep) + "/" + kStreams[i].name + ".264"
             : "/tmp/vantor_avc_decoder_bench_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".264";
    if (keep) {
        std::ifstream f(out, std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        if (!bytes.empty()) return cache[i] = bytes;
    }
    // The raw pictures go through a pipe: 2,000 of 1080p would not fit /tmp.
    const std::string make = std::string("set -o pipefail; ffmpeg -nostdin -loglevel error -f lavfi -i ") +
                             kStreams[i].lavfi + " -frames:v " + std::to_string(kStreams[i].frames) +
                             " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --no-progress --bframes 0 "
                             "--threads 1 --demuxer y4m " +
                             kStreams[i].x264 + " -o " + out + " -";
    std::vector<uint8_t> bytes;
    if (std::system(("bash -c '" + make + "'").c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (!keep) std::remove(out.c_str());
    return cache[i] = bytes;
}

void BM_core(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream(int(state.range(0)));
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(s.data(), s.size()));
    std::vector<std::unique_ptr<ns_avc::rvcCNalDescSet>> sets;
    for (const auto& au : aus) sets.push_back(std::make_unique<ns_avc::rvcCNalDescSet>(au));
    ns_avc::rvcDecoderCoreSettings settings;
    settings.threadRequest = uint32_t(state.range(1));
    settings.wavefront = state.range(2) ? 1 : 0;
    const uint32_t word = state.range(3) ? ns_util::rvc_cpu_flags() : 0;
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, word));
    core->SetOutputInfo(&settings);
    bool warm = false;
    for (auto _ : state) {
        if (!warm) {
            // One untimed pass makes the pictures and buffers a running decoder holds.
            state.PauseTiming();
            for (size_t i = 0; i < aus.size(); ++i) {
                ns_avc::rvcCNalDescSet set(aus[i]);
                ns_util::rvcVppPicDesc frame;
                core->Decode(set.descs(), set.count(), &frame);
                core->ReleasePicture();
            }
            warm = true;
            state.ResumeTiming();
        }
        for (size_t i = 0; i < aus.size(); ++i) {
            // Readers are consumed by a decode: attach them again.
            ns_avc::rvcCNalDescSet set(aus[i]);
            ns_util::rvcVppPicDesc frame;
            if (core->Decode(set.descs(), set.count(), &frame) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
            core->ReleasePicture();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(aus.size()));
    state.SetLabel(std::string(kStreams[state.range(0)].name) + (state.range(3) ? "" : " plain"));
}

// (stream, threads, word: 0 plain, 1 the machine's)
void BM_libavcodec(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream(int(state.range(0)));
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    bench_peers::LavcH264Decoder decoder;
    const int flags = state.range(2) ? bench_peers::LavcH264Decoder::kDefaultCpuFlags : 0;
    if (!decoder.Open(s, int(state.range(1)), bench_peers::LavcH264Decoder::Threading::Slice, flags) ||
        decoder.DecodeAll() <= 0) {
        state.SkipWithError("libavcodec refused the stream");
        return;
    }
    int frames = 0;
    for (auto _ : state) frames = decoder.DecodeAll();
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    state.SetLabel(std::string(kStreams[state.range(0)].name) + (state.range(2) ? "" : " plain"));
}

// (stream, threads, wavefront, word)
BENCHMARK(BM_core)
    ->ArgsProduct({{0, 1, 2, 3, 5, 6, 7}, {1}, {0}, {1, 0}})
    ->Args({3, 4, 0, 1})
    ->Args({0, 4, 1, 1})
    ->Args({1, 4, 1, 1})
    ->Args({4, 1, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_libavcodec)
    ->ArgsProduct({{0, 1, 2, 3, 5, 6, 7}, {1}, {1, 0}})
    ->Args({3, 4, 1})
    ->Args({4, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
