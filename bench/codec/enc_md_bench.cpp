// The encoder with its mode decision against x264 on the same raw input:
// 60 frames of 720p testsrc2 and mandelbrot at QP 22, 27, 32 and 37, one
// IDR then P pictures, one reference, High profile with the 8x8 transform.
// - BM_levels: decision levels 2 to 5 (motion level equal), one thread,
//   CAVLC and CABAC (the fourth argument);
// - BM_x264: `x264 --preset veryfast|ultrafast --tune zerolatency --qp N
//   --threads 1` (a process per iteration on a raw file, so its start-up is
//   part of its time).
// Counters: frames per second, bytes per frame and the luma PSNR of the
// reconstruction (ours) or of ffmpeg's decode (x264's) against the source;
// the size and PSNR pairs over the four QPs are the points of a BD-rate
// comparison (docs/encoder-levels.md). x264 uses CABAC. A missing ffmpeg or
// x264 skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"

namespace {

constexpr int kFrames = 60;
constexpr int kWidth = 1280, kHeight = 720;
const char* const kSources[] = {"testsrc2", "mandelbrot"};

struct Input {
    std::string path;
    std::vector<uint8_t> frames;
};

std::map<int, Input>& Cache() {
    static std::map<int, Input> cache;
    return cache;
}

const Input& Raw(int source) {
    std::map<int, Input>& cache = Cache();
    auto it = cache.find(source);
    if (it != cache.end()) return it->second;
    Input in{"/tmp/vantor_enc_md_bench_" + std::to_string(getpid()) + "_" + std::to_string(source) + ".yuv", {}};
    const std::string make = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i ") + kSources[source] +
                             "=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                             ":rate=30 -frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " +
                             in.path;
    if (std::system(make.c_str()) == 0) {
        std::ifstream f(in.path, std::ios::binary);
        in.frames.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return cache[source] = std::move(in);
}

double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t frame = size_t(kWidth) * kHeight * 3 / 2, luma = size_t(kWidth) * kHeight;
    double sse = 0;
    size_t n = 0;
    for (size_t f = 0; (f + 1) * frame <= a.size() && (f + 1) * frame <= b.size(); ++f)
        for (size_t i = 0; i < luma; ++i) {
            const double d = double(a[f * frame + i]) - double(b[f * frame + i]);
            sse += d * d;
            ++n;
        }
    return n == 0 || sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sse);
}

// args: source, level, QP, CABAC, adaptive-quantisation mode.
void BM_levels(benchmark::State& state) {
    const int source = int(state.range(0)), level = int(state.range(1)), qp = int(state.range(2));
    const int cabac = int(state.range(3)), aq = int(state.range(4));
    const Input& in = Raw(source);
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    if (in.frames.size() < frameBytes * kFrames) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.profile_idc = 100;
    cfg.transform_mode = 2;
    cfg.level_idc = 40;
    cfg.qp = qp;
    cfg.entropy_cabac = cabac;
    cfg.layer.aq_mode = uint32_t(aq);
    ns_avc::rvcModeDecisionConfig mc;
    mc.decisionLevel = level;
    mc.motionLevel = level;
    mc.cabac = cabac;
    std::vector<uint8_t> buffer(size_t(kWidth / 16) * (kHeight / 16) * 800 + 4096);
    int64_t bytes = 0;
    std::vector<uint8_t> recon;
    for (auto _ : state) {
        ns_avc::rvcCEncoderCore core;
        ns_avc::rvcCModeDecisionSet decision(0);
        if (core.Configure(cfg, 1) != 0 || decision.Configure(mc) != 0) {
            state.SkipWithError("configuration refused");
            return;
        }
        recon.clear();
        for (int n = 0; n < kFrames; ++n) {
            ns_avc::rvcEncPicture* src = nullptr;
            core.AcquireSourcePicture(&src);
            src->CopyFromI420(in.frames.data() + frameBytes * size_t(n));
            ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
            ns_avc::rvcEncPictureResult result;
            ns_avc::rvcEncReconExport target;
            state.PauseTiming();
            core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target);
            state.ResumeTiming();
            if (core.EncodePicture(n == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P,
                                   &decision, &writer, &result) != 0) {
                state.SkipWithError("encode failed");
                return;
            }
            bytes += result.bytes;
            state.PauseTiming();
            recon.insert(recon.end(), target.i420.begin(), target.i420.end());
            state.ResumeTiming();
        }
    }
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations() * kFrames);
    state.counters["psnr_y"] = LumaPsnr(recon, in.frames);
}

// args: source, preset (0 veryfast, 1 ultrafast), QP.
void BM_x264(benchmark::State& state) {
    const int source = int(state.range(0)), preset = int(state.range(1)), qp = int(state.range(2));
    const Input& in = Raw(source);
    if (in.frames.empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    const std::string out = in.path + ".264", dec = in.path + ".dec";
    const std::string cmd = std::string("x264 --quiet --no-progress --preset ") +
                            (preset == 0 ? "veryfast" : "ultrafast") + " --tune zerolatency --qp " +
                            std::to_string(qp) + " --threads 1 --input-res " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " -o " + out + " " + in.path + " >/dev/null 2>&1";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("x264 missing");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::ifstream s(out, std::ios::binary | std::ios::ate);
    const double size = double(s.tellg());
    const std::string decode = "ffmpeg -nostdin -loglevel error -y -i " + out + " -f rawvideo -pix_fmt yuv420p " + dec;
    std::vector<uint8_t> decoded;
    if (std::system(decode.c_str()) == 0) {
        std::ifstream f(dec, std::ios::binary);
        decoded.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(out.c_str());
    std::remove(dec.c_str());
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/frame"] = size / kFrames;
    state.counters["psnr_y"] = LumaPsnr(decoded, in.frames);
}

void LevelArgs(benchmark::internal::Benchmark* b) {
    for (int cabac : {0, 1})
        for (int source : {0, 1})
            for (int level = 2; level <= 5; ++level)
                for (int qp : {22, 27, 32, 37}) b->Args({source, level, qp, cabac, 0});
    // Adaptive quantisation at the middle level.
    for (int aq : {1, 2})
        for (int source : {0, 1})
            for (int qp : {22, 27, 32, 37}) b->Args({source, 3, qp, 1, aq});
}

void X264Args(benchmark::internal::Benchmark* b) {
    for (int source : {0, 1})
        for (int preset : {0, 1})
            for (int qp : {22, 27, 32, 37}) b->Args({source, preset, qp});
}

BENCHMARK(BM_levels)->Apply(LevelArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_x264)->Apply(X264Args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& entry : Cache()) std::remove(entry.second.path.c_str());
    return 0;
}
