// I420 to BGRA and BGRA to I420 on 1080p, one thread: every form of the
// colour family (and the converter object) against libyuv. The goal for the vector forms is at least
// libyuv's speed.
#include "codec/util/cpu_flags.h"
#include "vpp/color_kernels.h"
#include "vpp/color_space_cvt.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <random>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;

struct frame {
    std::vector<uint8_t> y, u, v, bgra;
    frame() : y(W * H), u(W * H / 4), v(W * H / 4), bgra(W * H * 4) {
        std::mt19937 rng(1);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
    }
};

void form(benchmark::State& state) {
    static frame f;
    const auto& forms = ns_vpp::kernels::color::forms();
    if (static_cast<size_t>(state.range(0)) >= forms.size()) {
        state.SkipWithError("form not built here");
        return;
    }
    const auto& t = *forms[static_cast<size_t>(state.range(0))].fn;
    const auto fn = t.i420_to_rgb[ns_vpp::kernels::color::i420_to_rgb_index(5, static_cast<int32_t>(state.range(1)))];
    state.SetLabel(forms[static_cast<size_t>(state.range(0))].name);
    for (auto _ : state) {
        fn(f.bgra.data(), W * 4, f.y.data(), f.u.data(), f.v.data(), W, H, W, W / 2);
        benchmark::DoNotOptimize(f.bgra.data());
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}

void converter(benchmark::State& state) {
    static frame f;
    ns_vpp::rvcCColorSpaceCvt c(ns_util::rvc_cpu_flags());
    int32_t one = 1;
    c.SetParam(ns_vpp::rvcCColorSpaceCvt::kParamThreads, &one);
    ns_vpp::rvcVppPicDesc in, out;
    in.plane[0] = f.y.data(), in.plane[1] = f.u.data(), in.plane[2] = f.v.data();
    in.stride[0] = W, in.stride[1] = in.stride[2] = W / 2;
    in.width = in.crop_w = W, in.height = in.crop_h = H, in.format = ns_util::videofmt::i420;
    out = in;
    out.plane[0] = f.bgra.data(), out.stride[0] = W * 4, out.format = ns_util::videofmt::bgra;
    for (auto _ : state) benchmark::DoNotOptimize(c.Process(&in, &out));
    state.SetItemsProcessed(state.iterations() * W * H);
}

void libyuv_peer(benchmark::State& state) {
    static frame f;
    auto fn = state.range(0) == 0 ? libyuv::I420ToARGB : libyuv::J420ToARGB;
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(f.y.data(), W, f.u.data(), W / 2, f.v.data(), W / 2, f.bgra.data(), W * 4, W, H));
    state.SetItemsProcessed(state.iterations() * W * H);
}

// BGRA screen frames into I420 (entries 8 and 9) against libyuv's ARGBToI420 / ARGBToJ420.
void bgra_form(benchmark::State& state) {
    static frame f;
    const auto& forms = ns_vpp::kernels::color::forms();
    if (static_cast<size_t>(state.range(0)) >= forms.size()) {
        state.SkipWithError("form not built here");
        return;
    }
    const auto& t = *forms[static_cast<size_t>(state.range(0))].fn;
    const auto fn = t.rgb_to_i420[ns_vpp::kernels::color::rgb_to_i420_index(5, static_cast<int32_t>(state.range(1)))];
    state.SetLabel(forms[static_cast<size_t>(state.range(0))].name);
    for (auto _ : state) {
        fn(f.bgra.data(), W * 4, f.y.data(), f.u.data(), f.v.data(), W, H, W, W / 2);
        benchmark::DoNotOptimize(f.y.data());
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}

void bgra_libyuv(benchmark::State& state) {
    static frame f;
    auto fn = state.range(0) == 0 ? libyuv::ARGBToI420 : libyuv::ARGBToJ420;
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(f.bgra.data(), W * 4, f.y.data(), W, f.u.data(), W / 2, f.v.data(), W / 2, W, H));
    state.SetItemsProcessed(state.iterations() * W * H);
}

}  // namespace

BENCHMARK(bgra_form)->ArgsProduct({{0, 1, 2}, {0, 1}})->Name("bgra_to_i420_1080p/form");
BENCHMARK(bgra_libyuv)->Arg(0)->Arg(1)->Name("bgra_to_i420_1080p/libyuv");

// Arguments: form index (ref, sse41, avx2), colour mode (0 limited, 1 full range).
BENCHMARK(form)->ArgsProduct({{0, 1, 2}, {0, 1}})->Name("i420_to_bgra_1080p/form");
BENCHMARK(converter)->Name("i420_to_bgra_1080p/converter_full_range");
BENCHMARK(libyuv_peer)->Arg(0)->Arg(1)->Name("i420_to_bgra_1080p/libyuv");
BENCHMARK_MAIN();
