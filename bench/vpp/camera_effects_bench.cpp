// The camera effects per picture (one thread), plain forms and the best
// the machine runs:
//   - face beautification of a 1280x720 picture with one face covering a
//     fifth of it (goal: at most 4 ms on one AVX2 core);
//   - light adaption of a 1280x720 picture, global curve and the local tone
//     mapping of a backlit scene (goal: at most 4 ms);
//   - chroma up-sampling of I420 1920x1080 to I444 on one thread beside
//     libyuv I420ToI444 (reported).
#include "vpp/chroma_upsample.h"
#include "vpp/face_beauty.h"
#include "vpp/light_adaption.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <random>
#include <vector>

namespace {


// Builds synthetic pictures in memory and times three picture effects on them, with a libyuv
// routine as the peer of the chroma one. Each benchmark keeps its input in a function-local
// static, generated once, and makes a new output on each call. The effects take a picture through
// its descriptor, whose plane pointers lead into the vectors of the same object, so a copied
// picture would still point at the original's bytes. An effect is configured first, then tried
// once outside the timed loop, and a non-zero result skips the run.
struct picture {
    std::vector<uint8_t> y, u, v;
    ns_util::rvcVppPicDesc d;
    picture(int32_t w, int32_t h, int32_t format = ns_util::VIDEOFMT_I420) {
        const bool full = format == ns_util::VIDEOFMT_I444;
        const int32_t cw = full ? w : w / 2, ch = full ? h : h / 2;
        y.resize(size_t(w) * h), u.resize(size_t(cw) * ch), v.resize(u.size());
        std::mt19937 rng(7);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c) {
                const int dx = c - w / 2, dy = r - h / 2;
                // An ellipse in the centre: at h = 720 the right side is 240 * 240 * 4 = 230400,
                // so the face reaches just under 160 pixels sideways and 240 up and down.
                const bool face = dx * dx * 9 + dy * dy * 4 < (h / 3) * (h / 3) * 4;
                // The face is tested first and so covers part of the bright top third (230); below
                // that the background is dark, 40 to 99, which gives the backlit scene.
                y[size_t(r) * w + c] = static_cast<uint8_t>(face ? 150 + rng() % 12 : r < h / 3 ? 230 : 40 + rng() % 60);
            }
        for (int32_t r = 0; r < ch; ++r)
            for (int32_t c = 0; c < cw; ++c) {
                u[size_t(r) * cw + c] = static_cast<uint8_t>(110 + (c * 3 + r) % 9);
                v[size_t(r) * cw + c] = static_cast<uint8_t>(150 + (c + r * 5) % 11);
            }
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.width = d.cropWidth = w, d.height = d.cropHeight = h;
        d.stride[0] = w, d.stride[1] = d.stride[2] = cw;
        d.format = format;
    }
};

uint32_t word_of(int64_t i) { return i ? 0xFFFFFFFFu : 0; }

void face_beautification(benchmark::State& state) {
    static picture in(1280, 720);
    picture out(1280, 720);
    ns_vpp::rvcVppFaceList list{};
    list.count = 1;
    // Taken as fractions of the picture, the corners span 0.3 by 0.6, or 0.18 of its area.
    list.face[0] = {0.35f, 0.2f, 0.65f, 0.8f, 1};
    uint8_t ext[40] = {};
    const void* p = &list;
    // The extension carries the address of the list, not its contents, in bytes 32 to 39 with
    // 64-bit pointers. Both locals must therefore outlive the timed loop, and the static picture
    // needs them set anew on each call.
    std::memcpy(ext + 32, &p, sizeof p);
    in.d.ext = ext;
    in.d.extSize = sizeof ext;
    ns_vpp::rvcCFaceBeautification fb(word_of(state.range(0)));
    double strength = 0.8;
    fb.SetParam(0, &strength);
    // An empty face list also skips the run, since the loop would otherwise time a picture without
    // any face work.
    if (fb.Process(&in.d, &out.d) != 0 || fb.faces().empty()) {
        state.SkipWithError("refused or no face");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(fb.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * 1280 * 720);
}

// Argument 1: 0 the global curve (analysis of an ordinary scene), 1 the
// local tone mapping (fixed mode).
void light_adaption(benchmark::State& state) {
    static picture in(1280, 720);
    picture out(1280, 720);
    in.d.ext = nullptr;
    in.d.extSize = 0;
    ns_vpp::rvcCLightAdaption la(word_of(state.range(0)));
    // With argument 0 both parameters keep their defaults. The two values differ in type, a byte
    // for the analysis switch and a double for the strength.
    if (state.range(1)) {
        unsigned char off = 0;
        double strength = 0.5;
        la.SetParam(ns_vpp::rvcCLightAdaption::kParamAnalysis, &off);
        la.SetParam(ns_vpp::rvcCLightAdaption::kParamStrength, &strength);
    }
    if (la.Process(&in.d, &out.d) != 0) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(la.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * 1280 * 720);
}

void chroma_upsample(benchmark::State& state) {
    static picture in(1920, 1080);
    picture out(1920, 1080, ns_util::VIDEOFMT_I444);
    ns_vpp::rvcChromaUpsampleHost host;
    host.cores = 4, host.ghz = 3.0;
    ns_vpp::rvcCChromaUpsample up(word_of(state.range(0)) | 0x11, host);
    up.SetCoresForTest(1);
    if (up.Process(&in.d, &out.d) != 0) {
        state.SkipWithError("refused");
        return;
    }
    // The label reports the job count after the trial call, so a run that was split shows up in
    // the results.
    state.SetLabel(up.job_count() == 1 ? "one thread" : "threads");
    for (auto _ : state) benchmark::DoNotOptimize(up.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void chroma_upsample_libyuv(benchmark::State& state) {
    static picture in(1920, 1080);
    picture out(1920, 1080, ns_util::VIDEOFMT_I444);
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420ToI444(in.y.data(), 1920, in.u.data(), 960, in.v.data(), 960, out.y.data(),
                                                    1920, out.u.data(), 1920, out.v.data(), 1920, 1920, 1080));
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

}  // namespace

BENCHMARK(face_beautification)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(light_adaption)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(chroma_upsample)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(chroma_upsample_libyuv)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
