// The decoder's front door and the picture detectors at 1080p:
// - DecodeEx (split, unescape, decode, output conversion to I420) against
//   the decoder core alone on the same x264 CAVLC stream; the wrapper's share
//   is the difference (goal: at most 3 % of the decode). Matched pair:
//   BM_wrapper/0/1 (no post tools, a caller that keeps its picture buffers)
//   against BM_core/1 (the core block and worker pool the wrapper derives,
//   so threads and modes are alike); BM_wrapper/x/0 frees every picture
//   (fresh pages per picture). libavcodec on the same
//   kind of stream is in codec_avc_decoder_bench.
// - NV12 -> I420 as the hardware path's output conversion (the
//   post-processing stage with the all-off tool block) against libyuv
//   NV12ToI420 on a 1080p picture. Goal: at least 0.9x libyuv.
// - Content detection (modes 1 and 2, whole picture changed) and scene-change
//   detection against ffmpeg's scdet filter over the same raw pictures
//   (libavfilter in this process, the graph built once and warmed by one
//   untimed pass; wall time on both sides). Goal: at least 2x scdet.
// Streams and pictures are made at start-up with ffmpeg and x264 (skipped
// when missing).
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/wrapper/dec_postprocess.h"
#include "codec/avc/wrapper/decode_config.h"
#include "codec/util/buffer_pool.h"
#include "vpp/vpp_loader.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/detect/content_detect.h"
#include "codec/avc/detect/picture_detectors.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/decoder_api.h"
#include "codec/util/thread_pool.h"
#include "lavfi_graph.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 30;
constexpr int kW = 1920, kH = 1080;

std::string TempName(const char* what) { return "/tmp/vantor_dec_front_bench_" + std::to_string(getpid()) + what; }

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 1080p testsrc2 with a cut to mandelbrot half-way: raw I420 and its x264 stream.
const std::vector<uint8_t>& Raw() {
    static std::vector<uint8_t> raw = [] {
        const std::string path = TempName(".yuv");
        const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi "
                                 "-i mandelbrot=size=1920x1080:rate=30 -filter_complex "
                                 "\"[0][1]concat=n=2:v=1,trim=start_frame=15:end_frame=45,setpts=PTS-STARTPTS\" "
                                 "-frames:v 30 -pix_fmt yuv420p -f rawvideo " +
                                 path;
        std::vector<uint8_t> bytes;
        if (std::system(make.c_str()) == 0) bytes = ReadAll(path);
        return bytes;
    }();
    return raw;
}

const std::vector<uint8_t>& Stream() {
    static std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> bytes;
        if (Raw().empty()) return bytes;
        const std::string out = TempName(".264");
        const std::string make = "x264 --quiet --no-progress --bframes 0 --threads 1 --no-cabac --weightp 0 "
                                 "--bitrate 6000 --input-res 1920x1080 --fps 30 -o " +
                                 out + " " + TempName(".yuv");
        if (std::system(make.c_str()) == 0) bytes = ReadAll(out);
        std::remove(out.c_str());
        return bytes;
    }();
    return stream;
}

ns_util::rvcVppPicDesc Picture(int i) {
    const size_t frame = size_t(kW) * kH * 3 / 2;
    auto* base = const_cast<uint8_t*>(Raw().data()) + frame * size_t(i);
    ns_util::rvcVppPicDesc d;
    d.plane[0] = base;
    d.plane[1] = base + size_t(kW) * kH;
    d.plane[2] = d.plane[1] + size_t(kW) * kH / 4;
    d.stride[0] = kW;
    d.stride[1] = d.stride[2] = kW / 2;
    d.width = d.cropWidth = kW;
    d.height = d.cropHeight = kH;
    d.format = ns_util::VIDEOFMT_I420;
    return d;
}

class HeapBuffers : public ns_util::rvcIBufferCallBack {
public:
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t) override {
        *pointer = std::aligned_alloc(32, (size_t(size) + 31) & ~size_t(31));
        *external = 0;
        return *pointer ? 0 : -16;
    }
    ns_util::rvcResult AddRef(void*) override { return 0; }
    ns_util::rvcResult Release(void* pointer) override {
        std::free(pointer);
        return 0;
    }
};

// The wrapper's settings: postproc_level 2 (as a meeting client sets it;
// the post tools stay off without postproc_flag), or 0 (no post tools at
// all, only the output conversion) for the matched comparison.
ns_util::rvcDecodeSettings WrapperSettings(int32_t postproc_level) {
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = ns_util::CONNECT_POINT_TO_DEVICE;
    settings.postproc_level = postproc_level;
    return settings;
}

// A caller that keeps its picture buffers (as a renderer's pool does): a
// released buffer is handed out again for the next picture of its size, so
// no picture pays for fresh pages.
class PooledBuffers : public ns_util::rvcIBufferCallBack {
public:
    ~PooledBuffers() override {
        for (auto& [pointer, size] : free_) std::free(pointer);
    }
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t) override {
        *external = 0;
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->second == size) {
                *pointer = it->first;
                sizes_[*pointer] = size;
                free_.erase(it);
                return 0;
            }
        *pointer = std::aligned_alloc(32, (size_t(size) + 31) & ~size_t(31));
        if (*pointer) sizes_[*pointer] = size;
        return *pointer ? 0 : -16;
    }
    ns_util::rvcResult AddRef(void*) override { return 0; }
    ns_util::rvcResult Release(void* pointer) override {
        const auto it = sizes_.find(pointer);
        if (it == sizes_.end()) return -1;
        free_.emplace_back(pointer, it->second);
        sizes_.erase(it);
        return 0;
    }

private:
    std::vector<std::pair<void*, int32_t>> free_;
    std::map<void*, int32_t> sizes_;
};

void BM_wrapper(benchmark::State& state) {
    const auto& s = Stream();
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    // Access units as Annex B byte streams, as a caller hands them over.
    std::vector<std::vector<uint8_t>> units;
    for (const auto& au : ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(s.data(), s.size()))) {
        std::vector<uint8_t> bytes;
        for (const auto& nal : au) {
            // The units come unescaped: emulation prevention again.
            bytes.insert(bytes.end(), {0, 0, 0, 1});
            int zeros = 0;
            for (uint8_t b : nal) {
                if (zeros >= 2 && b <= 3) {
                    bytes.push_back(3);
                    zeros = 0;
                }
                bytes.push_back(b);
                zeros = b == 0 ? zeros + 1 : 0;
            }
        }
        units.push_back(std::move(bytes));
    }
    // Argument 2: 1 for a caller that keeps its buffers.
    HeapBuffers heap;
    PooledBuffers pooled;
    ns_util::rvcIBufferCallBack& buffers = state.range(1) ? static_cast<ns_util::rvcIBufferCallBack&>(pooled) : heap;
    for (auto _ : state) {
        ns_util::rvcIDecoder* raw = nullptr;
        ns_util::rvcCreateDecoderInterface(&raw, 0);
        std::unique_ptr<ns_util::rvcIDecoder> decoder(raw);
        ns_util::rvcDecoderInitParam init;
        init.buffer_callback = &buffers;
        decoder->Init(&init, 1, nullptr);
        ns_util::rvcDecodeSettings settings = WrapperSettings(int32_t(state.range(0)));
        decoder->SetParam(7, &settings);
        for (const auto& bytes : units) {
            ns_util::rvcAccessUnit unit{};
            unit.kind = 0;
            unit.single.data = bytes.data();
            unit.single.length = unit.single.length2 = uint32_t(bytes.size());
            ns_util::rvcDecodeInput input;
            input.au = &unit;
            ns_util::rvcVppPicDesc out;
            out.format = ns_util::VIDEOFMT_I420;
            if (decoder->DecodeEx(&input, &out) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
            if (out.plane[0]) buffers.Release(out.plane[0]);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(units.size()));
}

void BM_core(benchmark::State& state) {
    const auto& s = Stream();
    if (s.empty()) {
        state.SkipWithError("x264 or ffmpeg missing");
        return;
    }
    const auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(s.data(), s.size()));
    // Matched (argument 1): the core's block derived from the wrapper's own
    // settings (threads, wavefront, slice input), as the wrapper hands it
    // over, and the wrapper's shared worker pool.
    ns_avc::rvcDecoderCoreSettings derived;
    if (state.range(0) == 1) {
        ns_util::rvcResult r = 0;
        ns_util::rvcDecoderInitParam init;
        ns_codec::rvcCDecodeConfig config(0, &init, 0, nullptr, &r);
        config.Store(WrapperSettings(0));
        config.ApplyIfChanged();
        derived = config.block.core;
    }
    // Matched: the worker pool the wrapper shares with its core, acquired as
    // the wrapper acquires it.
    ns_util::rvcCThreadMgrWrapper threads;
    if (state.range(0) == 1) {
        ns_util::rvcResult r = 0;
        threads.Acquire(threads.threads() > 0 ? threads.threads() : 1, &r);
    }
    for (auto _ : state) {
        ns_avc::rvcDecoderCoreSettings settings = derived;
        std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, ns_util::rvc_cpu_flags()));
        if (state.range(0) == 1) core->Control(ns_avc::decctl::share_threads, &threads, nullptr);
        core->SetOutputInfo(&settings);
        for (const auto& au : aus) {
            ns_avc::rvcCNalDescSet set(au);
            ns_util::rvcVppPicDesc frame;
            if (core->Decode(set.descs(), set.count(), &frame) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
            core->ReleasePicture();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(aus.size()));
}

struct Nv12Picture {
    Nv12Picture() : y(size_t(kW) * kH), uv(size_t(kW) * kH / 2) {
        for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 2654435761u >> 24);
        for (size_t i = 0; i < uv.size(); ++i) uv[i] = uint8_t(i * 40503u >> 8);
        desc.plane[0] = y.data();
        desc.plane[1] = uv.data();
        desc.stride[0] = desc.stride[1] = kW;
        desc.width = desc.cropWidth = kW;
        desc.height = desc.cropHeight = kH;
        desc.format = ns_util::VIDEOFMT_NV12;
    }
    std::vector<uint8_t> y, uv;
    ns_util::rvcVppPicDesc desc;
};

void BM_nv12_to_i420(benchmark::State& state) {
    Nv12Picture in;
    HeapBuffers buffers;
    ns_util::rvcResult r = 0;
    ns_vpp::rvcVppInitParam params;
    std::unique_ptr<ns_util::rvcCVppLoader> loader(ns_util::rvcCVppLoader::Create(&r, &params));
    ns_util::rvcCAllocator allocator(&buffers);
    std::unique_ptr<ns_codec::rvcCDecPostprocess> post(
        ns_codec::rvcCDecPostprocess::Create(&r, loader ? loader->vpp() : nullptr, &allocator, ns_util::rvc_cpu_flags()));
    if (!post) {
        state.SkipWithError("no post-processing stage");
        return;
    }
    ns_codec::rvcPostToolBlock tools;
    tools.tools[ns_codec::tool::kOutput].selected = 2;
    post->SetTools(&tools);
    for (auto _ : state) {
        ns_util::rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        if (post->Process(&out, &in.desc) != 0) {
            state.SkipWithError("conversion failed");
            return;
        }
        buffers.Release(out.plane[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_libyuv_nv12_to_i420(benchmark::State& state) {
    Nv12Picture in;
    std::vector<uint8_t> out(size_t(kW) * kH * 3 / 2);
    for (auto _ : state) {
        libyuv::NV12ToI420(in.y.data(), kW, in.uv.data(), kW, out.data(), kW, out.data() + size_t(kW) * kH, kW / 2,
                           out.data() + size_t(kW) * kH * 5 / 4, kW / 2, kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_content_detect(benchmark::State& state) {
    if (Raw().empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    std::unique_ptr<ns_codec::rvcCContentDetect> d(ns_codec::rvcCContentDetect::Create(ns_util::rvc_cpu_flags()));
    const ns_codec::rvcRegion whole{0, 0, kW, kH};
    int32_t mode = int32_t(state.range(0));
    int frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            ns_util::rvcVppPicDesc pic = Picture(i);
            ns_codec::rvcRegionList list{&whole, nullptr, 1};
            d->SetParam(0, &list);
            d->SetParam(1, &mode);
            d->Process(&pic);
            ++frames;
        }
    }
    state.SetItemsProcessed(frames);
}

void BM_scene_change(benchmark::State& state) {
    if (Raw().empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    ns_codec::rvcCSceneChangeDetect d(ns_util::rvc_cpu_flags());
    int32_t fade = 1;
    d.SetParam(1, &fade);
    int frames = 0;
    for (auto _ : state) {
        ns_util::rvcVppPicDesc previous = Picture(0);
        for (int i = 1; i < kFrames; ++i) {
            ns_util::rvcVppPicDesc pic = Picture(i);
            d.SetParam(0, &previous);
            d.Process(&pic);
            previous = pic;
            ++frames;
        }
    }
    state.SetItemsProcessed(frames);
}

void BM_ffmpeg_scdet(benchmark::State& state) {
    if (Raw().empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    bench_peers::LavfiGraph graph;
    if (!graph.Open(kW, kH, "yuv420p", 1, "[in0]scdet[out]")) {
        state.SkipWithError("libavfilter has no scdet");
        return;
    }
    const size_t frame = size_t(kW) * kH * 3 / 2;
    auto pass = [&] {
        for (int i = 0; i < kFrames; ++i)
            if (graph.PushContiguous(0, Raw().data() + frame * size_t(i)) < 0) state.SkipWithError("scdet failed");
    };
    pass();
    for (auto _ : state) pass();
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

}  // namespace

// The least of the repetitions is the figure least disturbed by a loaded
// machine (run with --benchmark_repetitions and random interleaving).
double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_wrapper)->Args({2, 0})->Args({0, 0})->Args({0, 1})->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_core)->Arg(0)->Arg(1)->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nv12_to_i420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libyuv_nv12_to_i420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_content_detect)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_scene_change)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ffmpeg_scdet)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::remove(TempName(".yuv").c_str());
    return 0;
}
