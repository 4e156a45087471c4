// The decoder's post filters at 640x360 and 1280x720: the post deblock
// (cross smoothing and the two flattening stages) followed by deringing,
// on one thread, against libpostproc's horizontal and vertical deblocking
// plus deringing (the filters of ffmpeg's "pp=hb/vb/dr") in process, at
// the same picture and a flat QP map. libpostproc runs once with its C code
// (caps 0) and once with the forms it picks for this processor. Goal: at
// least 1.0x libpostproc with our vector forms; run once more with
// VANTOR_CPU_MASK=0 for our plain forms. The picture is an x264 decode of
// testsrc2 at a high QP (blocky, as the filters expect), made with ffmpeg at
// start-up (skipped when ffmpeg is missing).
#include "codec/avc/wrapper/post_filters.h"
#include "codec/util/cpu_flags.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libpostproc/postprocess.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kQp = 34;

// One blocky I420 picture of the size, tightly packed.
const std::vector<uint8_t>& Picture(int w, int h) {
    static std::map<int, std::vector<uint8_t>> made;
    auto it = made.find(w);
    if (it != made.end()) return it->second;
    const std::string path = "/tmp/vantor_post_filter_bench_" + std::to_string(getpid()) + ".yuv";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                             std::to_string(h) + ":rate=25 -frames:v 1 -c:v libx264 -qp 40 -f h264 - | ffmpeg -nostdin "
                             "-loglevel error -y -f h264 -i - -pix_fmt yuv420p -f rawvideo " + path;
    std::vector<uint8_t> bytes;
    if (std::system(make.c_str()) == 0) {
        std::ifstream f(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    if (bytes.size() != size_t(w) * h * 3 / 2) bytes.clear();
    return made[w] = bytes;
}

ns_util::rvcVppPicDesc Desc(uint8_t* base, int w, int h) {
    ns_util::rvcVppPicDesc d;
    d.plane[0] = base;
    d.plane[1] = base + size_t(w) * h;
    d.plane[2] = d.plane[1] + size_t(w) * h / 4;
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = w / 2;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.format = ns_util::VIDEOFMT_I420;
    return d;
}

void BM_ours(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t>& src = Picture(w, h);
    if (src.empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    std::vector<uint8_t> in(src), mid(src.size()), out(src.size());
    ns_util::rvcVppPicDesc a = Desc(in.data(), w, h), b = Desc(mid.data(), w, h), c = Desc(out.data(), w, h);
    const uint32_t cpu = ns_util::rvc_cpu_flags();
    ns_codec::rvcCPostDeblockASM deblock(cpu);
    ns_codec::rvcCDering dering(cpu);
    dering.SetCoresForTest(1);
    deblock.SetParam(0, &kQp);
    const int mbs = ((w + 15) / 16) * ((h + 15) / 16);
    std::vector<uint8_t> kinds(size_t(mbs), 0);
    std::vector<uint8_t> qps(size_t(mbs), static_cast<uint8_t>(kQp));
    ns_codec::rvcMbQpInfo info;
    info.picture_kind = 1;
    info.average_qp = uint8_t(kQp);
    info.mb_kinds = kinds.data();
    info.mb_qps = qps.data();
    dering.SetParam(0, &info);
    // Argument 2: 0 both stages, 1 the post deblock alone, 2 deringing alone.
    const int64_t stages = state.range(2);
    for (auto _ : state) {
        if ((stages != 2 && deblock.Process(&a, &b) != 0) || (stages != 1 && dering.Process(&b, &c) != 0)) {
            state.SkipWithError("filter failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (dering.last_jobs() > 1) state.SkipWithError("deringing ran several jobs");
    state.SetItemsProcessed(state.iterations());
}

void BM_libpostproc(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const bool native = state.range(2) != 0;
    const std::vector<uint8_t>& src = Picture(w, h);
    if (src.empty()) {
        state.SkipWithError("ffmpeg missing");
        return;
    }
    std::vector<uint8_t> out(src.size());
    pp_context* context = pp_get_context(w, h, PP_FORMAT_420 | (native ? PP_CPU_CAPS_AUTO : 0));
    pp_mode* mode = pp_get_mode_by_name_and_quality("hb/vb/dr", PP_QUALITY_MAX);
    if (!context || !mode) {
        state.SkipWithError("libpostproc refused the mode");
        return;
    }
    // libpostproc's QP scale is MPEG's (1..31); H.264 QP 34 is about MPEG 10.
    const int qp_stride = (w + 15) / 16;
    std::vector<int8_t> qps(size_t(qp_stride) * size_t((h + 15) / 16), 10);
    const uint8_t* in[3] = {src.data(), src.data() + size_t(w) * h, src.data() + size_t(w) * h * 5 / 4};
    uint8_t* dst[3] = {out.data(), out.data() + size_t(w) * h, out.data() + size_t(w) * h * 5 / 4};
    const int in_strides[3] = {w, w / 2, w / 2};
    const int out_strides[3] = {w, w / 2, w / 2};
    for (auto _ : state) {
        pp_postprocess(in, in_strides, dst, out_strides, w, h, qps.data(), qp_stride, mode, context, 1);
        benchmark::DoNotOptimize(out.data());
    }
    pp_free_mode(mode);
    pp_free_context(context);
    state.SetItemsProcessed(state.iterations());
}

// The least of the repetitions (a loaded machine only adds time).
double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_ours)
    ->Args({640, 360, 0})
    ->Args({1280, 720, 0})
    ->Args({640, 360, 1})
    ->Args({640, 360, 2})
    ->ComputeStatistics("min", Least)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libpostproc)
    ->Args({640, 360, 0})
    ->Args({640, 360, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->ComputeStatistics("min", Least)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
