// The whole codec at CPU words: what the vector kernels give the decoder and
// the encoder, beside the same step in the outside peers.
// - BM_decode: the decoder core on one thread decoding 20 frames of a 1920x1088
//   x264 stream (High profile, CAVLC as the core decodes, 8x8 transform,
//   one reference), built
//   for the words plain (0), SSE2, SSE4.1 (with SSE3 and SSSE3) and the
//   machine's word; BM_libavcodec the same stream with libavcodec on one
//   thread, its CPU flags forced to the matching sets (av_force_cpu_flags;
//   -1 is its own detection).
// - BM_encode: the encoder core with its mode decision (level 3) on one
//   thread coding the same 20 frames of testsrc2 at QP 27, the process word
//   overridden to each of the four words before the core and the decision
//   are built; BM_x264 the same frames with libx264 in this process (veryfast,
//   zerolatency, QP 27, one thread), with its plain C forms (x264's --no-asm:
//   cpu 0) and with its own detection.
// Both sides are timed alike: wall time of in-process calls, the decoders,
// encoders and decisions made once per case outside the timing (one untimed
// pass warms them), every pass starting over at an IDR picture. Pin the
// program to one core (taskset) and take the median of three repetitions.
// Compare ratios within one run: words plain -> best for us, no-asm ->
// default for x264. Streams and frames come from ffmpeg and x264 at start-up;
// a missing tool skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/util/cpu_flags.h"
#include "lavc_h264_decoder.h"
#include "x264_encoder.h"

namespace {

constexpr int kFrames = 20;
constexpr int kWidth = 1920, kHeight = 1088;  // whole macroblocks for the encoder
const char* const kWordNames[] = {"plain", "sse2", "sse4.1", "best"};

// The codec word of index i, narrowed to the machine's.
uint32_t Word(int i) {
    using namespace ns_util::cpuflag;
    const uint32_t all = ns_util::rvc_detect_cpu_flags();
    switch (i) {
        case 0: return 0;
        case 1: return all & (present | sse2);
        case 2: return all & (present | sse2 | sse3 | ssse3 | sse41);
        default: return all;
    }
}

int AvFlags(int i) {
    const int sse2 = AV_CPU_FLAG_MMX | AV_CPU_FLAG_MMXEXT | AV_CPU_FLAG_SSE | AV_CPU_FLAG_SSE2 | AV_CPU_FLAG_CMOV;
    switch (i) {
        case 0: return 0;
        case 1: return sse2;
        case 2: return sse2 | AV_CPU_FLAG_SSE3 | AV_CPU_FLAG_SSSE3 | AV_CPU_FLAG_SSE4;
        default: return -1;
    }
}

std::string TempPath(const char* what) {
    return "/tmp/vantor_codec_words_bench_" + std::to_string(getpid()) + "_" + what;
}

const std::vector<uint8_t>& RawFrames() {
    static std::vector<uint8_t> frames = [] {
        std::vector<uint8_t> bytes;
        const std::string path = TempPath("raw.yuv");
        const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=30 -frames:v " +
                                 std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + path;
        if (std::system(make.c_str()) == 0) {
            std::ifstream f(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        return bytes;
    }();
    return frames;
}

const std::vector<uint8_t>& Stream() {
    static std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> bytes;
        if (RawFrames().empty()) return bytes;
        const std::string out = TempPath("stream.264");
        const std::string make = "x264 --quiet --no-progress --profile high --no-cabac --8x8dct --bframes 0 --ref 1 --weightp 0 "
                                 "--threads 1 --bitrate 8000 --input-res " +
                                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -o " + out + " " +
                                 TempPath("raw.yuv") + " >/dev/null 2>&1";
        if (std::system(make.c_str()) == 0) {
            std::ifstream f(out, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        std::remove(out.c_str());
        return bytes;
    }();
    return stream;
}

void BM_decode(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream();
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(s.data(), s.size()));
    ns_avc::rvcDecoderCoreSettings settings;
    settings.threadRequest = 1;
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, Word(int(state.range(0)))));
    core->SetOutputInfo(&settings);
    for (auto _ : state) {
        for (size_t i = 0; i < aus.size(); ++i) {
            ns_avc::rvcCNalDescSet set(aus[i]);
            ns_util::rvcVppPicDesc frame;
            const auto code = core->Decode(set.descs(), set.count(), &frame);
            if (code != 0) {
                char what[64];
                std::snprintf(what, sizeof what, "decode failed: unit %zu, code %08x", i, unsigned(code));
                state.SkipWithError(what);
                return;
            }
            core->ReleasePicture();
        }
    }
    state.counters["fps"] = benchmark::Counter(double(aus.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(kWordNames[state.range(0)]);
}

void BM_libavcodec(benchmark::State& state) {
    const std::vector<uint8_t>& s = Stream();
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    bench_peers::LavcH264Decoder decoder;
    if (!decoder.Open(s, 1, bench_peers::LavcH264Decoder::Threading::Slice, AvFlags(int(state.range(0)))) ||
        decoder.DecodeAll() <= 0) {
        state.SkipWithError("libavcodec refused the stream");
        return;
    }
    int frames = 0;
    for (auto _ : state) frames = decoder.DecodeAll();
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(kWordNames[state.range(0)]);
}

void BM_encode(benchmark::State& state) {
    const std::vector<uint8_t>& in = RawFrames();
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    if (in.size() < frameBytes * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    const uint32_t word = Word(int(state.range(0)));
    const uint32_t previous = ns_util::rvcSetCpuFlagsOverride(word);
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.profile_idc = 100;
    cfg.transform_mode = 2;
    cfg.level_idc = 40;
    cfg.qp = 27;
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = 3;
    mc.motionLevel = 3;
    std::vector<uint8_t> buffer(size_t(kWidth / 16) * ((kHeight + 15) / 16) * 800 + 4096);
    int64_t bytes = 0;
    ns_avc::rvcCEncoderCore core;
    ns_avc::rvcCModeDecisionSet decision(word);
    if (core.Configure(cfg, 1) != 0 || decision.Configure(mc) != 0) {
        state.SkipWithError("configuration refused");
        return;
    }
    // One encoder for every pass; each pass starts with an IDR picture. The
    // first pass is not timed.
    bool failed = false;
    auto pass = [&] {
        for (int n = 0; n < kFrames && !failed; ++n) {
            ns_avc::rvcEncPicture* src = nullptr;
            core.AcquireSourcePicture(&src);
            src->CopyFromI420(in.data() + frameBytes * size_t(n));
            ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
            ns_avc::rvcEncPictureResult result;
            if (core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P, &decision,
                                   &writer, &result) != 0) {
                state.SkipWithError("encode failed");
                failed = true;
            }
            bytes += result.bytes;
        }
    };
    pass();
    bytes = 0;
    for (auto _ : state) {
        if (failed) break;
        pass();
    }
    if (previous == ~0u) ns_util::rvcClearCpuFlagsOverride();
    else ns_util::rvcSetCpuFlagsOverride(previous);
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
    state.SetLabel(kWordNames[state.range(0)]);
}

// arg: 0 plain C forms (--no-asm), 1 x264's own detection.
void BM_x264(benchmark::State& state) {
    const std::vector<uint8_t>& in = RawFrames();
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    if (in.size() < frameBytes * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    bench_peers::X264Settings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.preset = "veryfast";
    settings.qp = 27;
    settings.plainCpu = state.range(0) == 0;
    bench_peers::X264Encoder encoder;
    if (!encoder.Open(settings)) {
        state.SkipWithError("libx264 refused the settings");
        return;
    }
    int64_t bytes = 0;
    auto pass = [&] {
        const int64_t size = encoder.EncodeClipI420(in.data(), kFrames);
        if (size < 0) state.SkipWithError("libx264 failed");
        bytes += size;
    };
    pass();
    bytes = 0;
    for (auto _ : state) pass();
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
    state.SetLabel(state.range(0) == 0 ? "no-asm" : "asm");
}

BENCHMARK(BM_decode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_libavcodec)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_encode)->DenseRange(0, 3)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_x264)->DenseRange(0, 1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(TempPath("raw.yuv").c_str());
    return 0;
}
