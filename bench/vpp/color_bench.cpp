// I420 to BGRA, BGRA to I420, NV12 to I420 and YUY2 to I420 and back at 1080p and 720p, one thread: every form of the
// colour family (and the converter object, one thread) against libyuv. The goal for the vector forms is
// at least libyuv's speed.
#include "codec/util/cpu_flags.h"
#include "codec/util/plane_copy.h"
#include "codec/util/plane_kernels.h"
#include "common/platform/util/h/cpu_features.h"
#include "vpp/color_kernels.h"
#include "vpp/color_space_cvt.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;

struct frame {
    int w, h;
    std::vector<uint8_t> y, u, v, bgra, nv12;
    frame(int width, int height)
        : w(width), h(height), y(w * h), u(w * h / 4), v(w * h / 4), bgra(w * h * 4), nv12(w * h * 3 / 2) {
        std::mt19937 rng(1);
        for (auto* p : {&y, &u, &v, &bgra, &nv12})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
    }
};

// The picture of a benchmark's size argument: 1080 or 720 rows.
frame& picture(int64_t rows) {
    static frame full(1920, 1080), hd(1280, 720);
    return rows == 720 ? hd : full;
}

ns_vpp::rvcVppPicDesc i420_desc(frame& f) {
    ns_vpp::rvcVppPicDesc d;
    d.plane[0] = f.y.data(), d.plane[1] = f.u.data(), d.plane[2] = f.v.data();
    d.stride[0] = f.w, d.stride[1] = d.stride[2] = f.w / 2;
    d.width = d.cropWidth = f.w, d.height = d.cropHeight = f.h, d.format = ns_util::VIDEOFMT_I420;
    return d;
}

// The converter object on one thread; arguments: rows, colour mode, direction (0 I420 to BGRA, 1 BGRA to
// I420, 2 NV12 to I420).
void converter_one_thread(benchmark::State& state) {
    auto& f = picture(state.range(0));
    ns_vpp::rvcCColorSpaceCvt c(ns_util::rvc_cpu_flags());
    int32_t one = 1, mode = static_cast<int32_t>(state.range(1));
    c.SetParam(ns_vpp::rvcCColorSpaceCvt::kParamThreads, &one);
    c.SetParam(ns_vpp::rvcCColorSpaceCvt::kParamColourMode, &mode);
    ns_vpp::rvcVppPicDesc yuv = i420_desc(f), other = yuv;
    if (state.range(2) == 2) {
        other.plane[0] = f.nv12.data(), other.plane[1] = f.nv12.data() + f.w * f.h, other.plane[2] = nullptr;
        other.stride[1] = f.w, other.format = ns_util::VIDEOFMT_NV12;
    } else {
        other.plane[0] = f.bgra.data(), other.stride[0] = f.w * 4, other.format = ns_util::VIDEOFMT_BGRA;
    }
    const bool from_yuv = state.range(2) == 0;
    for (auto _ : state) benchmark::DoNotOptimize(from_yuv ? c.Process(&yuv, &other) : c.Process(&other, &yuv));
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// NV12 to I420, the kernels the converter runs: the plane copy and the active form's chroma split.
void nv12_form(benchmark::State& state) {
    auto& f = picture(state.range(0));
    const auto& t = *ns_vpp::kernels::color::active().fn;
    state.SetLabel(std::string(ns_util::kernels::plane::active().name) + " " + ns_vpp::kernels::color::active().name);
    const uint8_t* uv = f.nv12.data() + f.w * f.h;
    for (auto _ : state) {
        ns_util::rvcCopyPlane(f.y.data(), f.w, f.nv12.data(), f.w, f.w, f.h);
        t.semiplanar[0](f.u.data(), f.v.data(), uv, uv + 1, f.w / 2, f.h / 2, f.w / 2, f.w, 0);
        benchmark::DoNotOptimize(f.u.data());
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// The two halves of NV12 to I420 apart, each beside libyuv's own: the luma plane copy (argument 0 the
// plane family's active form, 1 the C library's memcpy of the whole plane, 2 libyuv's CopyPlane) and the
// chroma split (3 the active colour form, 4 libyuv's SplitUVPlane).
void nv12_part(benchmark::State& state) {
    auto& f = picture(state.range(1));
    const auto& t = *ns_vpp::kernels::color::active().fn;
    const uint8_t* uv = f.nv12.data() + f.w * f.h;
    const auto part = state.range(0);
    if (part == 0) state.SetLabel(ns_util::kernels::plane::active().name);
    if (part == 3) state.SetLabel(ns_vpp::kernels::color::active().name);
    for (auto _ : state) {
        switch (part) {
            case 0: ns_util::rvcCopyPlane(f.y.data(), f.w, f.nv12.data(), f.w, f.w, f.h); break;
            case 1: std::memcpy(f.y.data(), f.nv12.data(), static_cast<size_t>(f.w) * f.h); break;
            case 2: libyuv::CopyPlane(f.nv12.data(), f.w, f.y.data(), f.w, f.w, f.h); break;
            case 3: t.semiplanar[0](f.u.data(), f.v.data(), uv, uv + 1, f.w / 2, f.h / 2, f.w / 2, f.w, 0); break;
            default: libyuv::SplitUVPlane(uv, f.w, f.u.data(), f.w / 2, f.v.data(), f.w / 2, f.w / 2, f.h / 2); break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void nv12_libyuv(benchmark::State& state) {
    auto& f = picture(state.range(0));
    const uint8_t* uv = f.nv12.data() + f.w * f.h;
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::NV12ToI420(f.nv12.data(), f.w, uv, f.w, f.y.data(), f.w, f.u.data(), f.w / 2,
                                                    f.v.data(), f.w / 2, f.w, f.h));
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// The colour table of the vector form named by the first argument, labelled with
// its name; null (the run skipped) when this build or this processor lacks it.
const ns_vpp::kernels::color::table* runnable_form(benchmark::State& state) {
    const auto& forms = ns_vpp::kernels::color::forms();
    const auto index = static_cast<size_t>(state.range(0));
    if (index >= forms.size() || (forms[index].needs & ~kpl::cpu_features()) != 0) {
        state.SkipWithError("form not built here or not runnable on this machine");
        return nullptr;
    }
    state.SetLabel(forms[index].name);
    return forms[index].fn;
}

void form(benchmark::State& state) {
    auto& f = picture(state.range(2));
    const auto* t = runnable_form(state);
    if (!t) return;
    const auto fn = t->i420_to_rgb[ns_vpp::kernels::color::i420_to_rgb_index(5, static_cast<int32_t>(state.range(1)))];
    for (auto _ : state) {
        fn(f.bgra.data(), f.w * 4, f.y.data(), f.u.data(), f.v.data(), f.w, f.h, f.w, f.w / 2);
        benchmark::DoNotOptimize(f.bgra.data());
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void libyuv_peer(benchmark::State& state) {
    auto& f = picture(state.range(1));
    auto fn = state.range(0) == 0 ? libyuv::I420ToARGB : libyuv::J420ToARGB;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            fn(f.y.data(), f.w, f.u.data(), f.w / 2, f.v.data(), f.w / 2, f.bgra.data(), f.w * 4, f.w, f.h));
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// BGRA screen frames into I420 (entries 8 and 9) against libyuv's ARGBToI420 / ARGBToJ420.
void bgra_form(benchmark::State& state) {
    auto& f = picture(state.range(2));
    const auto* t = runnable_form(state);
    if (!t) return;
    const auto fn = t->rgb_to_i420[ns_vpp::kernels::color::rgb_to_i420_index(5, static_cast<int32_t>(state.range(1)))];
    for (auto _ : state) {
        fn(f.bgra.data(), f.w * 4, f.y.data(), f.u.data(), f.v.data(), f.w, f.h, f.w, f.w / 2);
        benchmark::DoNotOptimize(f.y.data());
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void bgra_libyuv(benchmark::State& state) {
    auto& f = picture(state.range(1));
    auto fn = state.range(0) == 0 ? libyuv::ARGBToI420 : libyuv::ARGBToJ420;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            fn(f.bgra.data(), f.w * 4, f.y.data(), f.w, f.u.data(), f.w / 2, f.v.data(), f.w / 2, f.w, f.h));
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// Packed 4:2:2 (YUY2) to I420 and back, entries 42 and 45; arguments: form, direction (0 YUY2 to I420,
// 1 I420 to YUY2), rows. The bgra buffer holds the packed picture (twice its bytes are enough).
void yuy2_form(benchmark::State& state) {
    auto& f = picture(state.range(2));
    const auto* t = runnable_form(state);
    if (!t) return;
    const auto fn = state.range(1) == 0 ? t->yuv422_to_i420[0] : t->i420_to_yuv422[0];
    for (auto _ : state) {
        fn(f.bgra.data(), f.w * 2, f.y.data(), f.u.data(), f.v.data(), f.w, f.h, f.w, f.w / 2);
        benchmark::DoNotOptimize(f.bgra.data());
        benchmark::DoNotOptimize(f.y.data());
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void yuy2_libyuv(benchmark::State& state) {
    auto& f = picture(state.range(1));
    for (auto _ : state) {
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(libyuv::YUY2ToI420(f.bgra.data(), f.w * 2, f.y.data(), f.w, f.u.data(), f.w / 2,
                                                        f.v.data(), f.w / 2, f.w, f.h));
        else
            benchmark::DoNotOptimize(libyuv::I420ToYUY2(f.y.data(), f.w, f.u.data(), f.w / 2, f.v.data(), f.w / 2,
                                                        f.bgra.data(), f.w * 2, f.w, f.h));
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// libswscale in both directions; argument: 0 I420 to BGRA, 1 BGRA to I420.
void swscale_peer(benchmark::State& state) {
    static frame f(W, H);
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
        if (to_rgb)
            benchmark::DoNotOptimize(sws_scale(c, yuv_in, yuv_stride, 0, H, rgb_out, rgb_stride));
        else
            benchmark::DoNotOptimize(sws_scale(c, rgb_in, rgb_stride, 0, H, yuv_out, yuv_stride));
    }
    sws_freeContext(c);
    state.SetItemsProcessed(state.iterations() * W * H);
}

}  // namespace

BENCHMARK(swscale_peer)->Arg(0)->Arg(1)->Name("swscale_1080p_limited_range");
// Arguments: form index (ref, sse2, ssse3, sse41, avx2), colour mode (0 limited, 1 full range), rows.
BENCHMARK(bgra_form)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {1080, 720}})->Name("bgra_to_i420/form");
BENCHMARK(converter_one_thread)->ArgsProduct({{1080, 720}, {0, 1}, {1}})->Name("bgra_to_i420/converter");
// Arguments: colour mode, rows.
BENCHMARK(bgra_libyuv)->ArgsProduct({{0, 1}, {1080, 720}})->Name("bgra_to_i420/libyuv");

BENCHMARK(form)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {1080, 720}})->Name("i420_to_bgra/form");
BENCHMARK(converter_one_thread)->ArgsProduct({{1080, 720}, {0, 1}, {0}})->Name("i420_to_bgra/converter");
BENCHMARK(libyuv_peer)->ArgsProduct({{0, 1}, {1080, 720}})->Name("i420_to_bgra/libyuv");

// Argument: rows.
BENCHMARK(nv12_form)->Arg(1080)->Arg(720)->Name("nv12_to_i420/form");
BENCHMARK(converter_one_thread)->ArgsProduct({{1080, 720}, {0}, {2}})->Name("nv12_to_i420/converter");
BENCHMARK(nv12_libyuv)->Arg(1080)->Arg(720)->Name("nv12_to_i420/libyuv");
// Arguments: part (above), rows.
BENCHMARK(nv12_part)->ArgsProduct({{0, 1, 2}, {1080, 720}})->Name("nv12_to_i420/luma_copy");
BENCHMARK(nv12_part)->ArgsProduct({{3, 4}, {1080, 720}})->Name("nv12_to_i420/chroma_split");
BENCHMARK(yuy2_form)->ArgsProduct({{0, 1, 3, 4}, {0, 1}, {1080, 720}})->Name("yuy2_i420/form");
BENCHMARK(yuy2_libyuv)->ArgsProduct({{0, 1}, {1080, 720}})->Name("yuy2_i420/libyuv");
BENCHMARK_MAIN();
