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
//   are built; BM_x264 the same frames with `x264 --preset veryfast --tune
//   zerolatency --qp 27 --threads 1`, with and without --no-asm (a process
//   per iteration on a raw file).
// Compare ratios within one run: words plain -> best for us, --no-asm ->
// default for x264. Streams and frames come from ffmpeg and x264 at start-up;
// a missing tool skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/util/cpu_flags.h"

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
    av_force_cpu_flags(AvFlags(int(state.range(0))));
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    int frames = 0;
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        const uint8_t* data = s.data();
        int left = int(s.size());
        frames = 0;
        const auto send = [&](uint8_t* out, int size) {
            if (size <= 0) return;
            pkt->data = out;
            pkt->size = size;
            avcodec_send_packet(ctx, pkt);
            while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
        };
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser, ctx, &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            data += used;
            left -= used;
            send(out, outSize);
        }
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        send(out, outSize);
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    }
    av_force_cpu_flags(-1);
    av_packet_free(&pkt);
    av_frame_free(&frame);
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
    for (auto _ : state) {
        ns_avc::rvcCEncoderCore core;
        ns_avc::rvcCModeDecisionSet decision(word);
        if (core.Configure(cfg, 1) != 0 || decision.Configure(mc) != 0) {
            state.SkipWithError("configuration refused");
            break;
        }
        for (int n = 0; n < kFrames; ++n) {
            ns_avc::rvcEncPicture* src = nullptr;
            core.AcquireSourcePicture(&src);
            src->CopyFromI420(in.data() + frameBytes * size_t(n));
            ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
            ns_avc::rvcEncPictureResult result;
            if (core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P, &decision,
                                   &writer, &result) != 0) {
                state.SkipWithError("encode failed");
                break;
            }
            bytes += result.bytes;
        }
    }
    if (previous == ~0u) ns_util::rvcClearCpuFlagsOverride();
    else ns_util::rvcSetCpuFlagsOverride(previous);
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
    state.SetLabel(kWordNames[state.range(0)]);
}

// arg: 0 --no-asm, 1 default.
void BM_x264(benchmark::State& state) {
    if (RawFrames().empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    const std::string cmd = std::string("x264 --quiet --no-progress --preset veryfast --tune zerolatency --qp 27 "
                                        "--threads 1 ") +
                            (state.range(0) == 0 ? "--no-asm " : "") + "--input-res " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " -o /dev/null " + TempPath("raw.yuv") + " >/dev/null 2>&1";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("x264 missing");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(state.range(0) == 0 ? "no-asm" : "asm");
}

BENCHMARK(BM_decode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_libavcodec)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_encode)->DenseRange(0, 3)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_x264)->DenseRange(0, 1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(TempPath("raw.yuv").c_str());
    return 0;
}
