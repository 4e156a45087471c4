// I420 to BGRA and BGRA to I420 on 1080p, one thread: every form of the
// colour family (and the converter object) against libyuv. The goal for the vector forms is at least
// libyuv's speed.
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "vpp/color_kernels.h"
#include "vpp/color_space_cvt.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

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
    if (static_cast<size_t>(state.range(0)) >= forms.size() ||
        (forms[static_cast<size_t>(state.range(0))].needs & ~kpl::cpu_features()) != 0) {
        state.SkipWithError("form not built here or not runnable on this machine");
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
    if (static_cast<size_t>(state.range(0)) >= forms.size() ||
        (forms[static_cast<size_t>(state.range(0))].needs & ~kpl::cpu_features()) != 0) {
        state.SkipWithError("form not built here or not runnable on this machine");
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

// libswscale in both directions; argument: 0 I420 to BGRA, 1 BGRA to I420.
void swscale_peer(benchmark::State& state) {
    static frame f;
    const bool to_rgb = state.range(0) == 0;
    SwsContext* c = sws_getContext(W, H, to_rgb ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA, W, H,
                                   to_rgb ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* yuv_in[3] = {f.y.data(), f.u.data(), f.v.data()};
    uint8_t* yuv_out[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int yuv_stride[3] = {W, W / 2, W / 2};
    const uint8_t* rgb_in[1] = {f.bgra.data()};
    uint8_t* rgb_out[1] = {f.bgra.data()};
    const int rgb_stride[1] = {W * 4};
    for (auto _ : state) {
        if (to_rgb) benchmark::DoNotOptimize(sws_scale(c, yuv_in, yuv_stride, 0, H, rgb_out, rgb_stride));
        else benchmark::DoNotOptimize(sws_scale(c, rgb_in, rgb_stride, 0, H, yuv_out, yuv_stride));
    }
    sws_freeContext(c);
    state.SetItemsProcessed(state.iterations() * W * H);
}

}  // namespace

BENCHMARK(swscale_peer)->Arg(0)->Arg(1)->Name("swscale_1080p_limited_range");
BENCHMARK(bgra_form)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Name("bgra_to_i420_1080p/form");
BENCHMARK(bgra_libyuv)->Arg(0)->Arg(1)->Name("bgra_to_i420_1080p/libyuv");

// Arguments: form index (ref, sse41, avx2), colour mode (0 limited, 1 full range).
BENCHMARK(form)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Name("i420_to_bgra_1080p/form");
BENCHMARK(converter)->Name("i420_to_bgra_1080p/converter_full_range");
BENCHMARK(libyuv_peer)->Arg(0)->Arg(1)->Name("i420_to_bgra_1080p/libyuv");
BENCHMARK_MAIN();
