// I420 1920x1080 shrunk to the host's sizes, one thread: the bilinear scaler
// against libyuv's I420Scale with the filter that matches it best (box for
// 2:1, bilinear otherwise) and libswscale's bilinear scaler. The goal is at
// least libyuv's speed.
#include "vpp/bilinear_scaler.h"
#include "vpp/upsample_scaler.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <random>
#include <vector>

namespace {

// Source size when shrinking and output size when enlarging. Both groups report W * H = 2,073,600
// pixels per iteration, so their item rates count input pixels in the first group and output
// pixels in the second.
constexpr int W = 1920, H = 1080;

// The descriptor d holds raw pointers into this object's own vectors, so a copied i420 would still
// describe the planes of the original. The benchmarks build each picture in place and pass its
// address.
struct i420 {
    int w, h;
    std::vector<uint8_t> y, u, v;
    ns_util::rvcVppPicDesc d;
    // The plane sizes read the members w and h, which therefore must stay declared before the
    // vectors. One chroma plane takes w * h / 4 bytes, exact for even sizes: 1366 x 768 gives
    // 262,272, which is 683 * 384.
    i420(int w_, int h_) : w(w_), h(h_), y(w * h), u(w * h / 4), v(w * h / 4) {
        // The fixed seed gives equal pictures for equal sizes, so all scalers of a group read the
        // same input.
        std::mt19937 rng(1);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

void scaler(benchmark::State& state) {
    // Static because the library may enter this function several times while it settles the
    // iteration count; the source is filled only once.
    static i420 in(W, H);
    i420 out(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    ns_vpp::rvcCBilinear s(0xFFFFFFFFu);
    s.SetCoresForTest(1);
    for (auto _ : state) benchmark::DoNotOptimize(s.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * W * H);
}

void libyuv_peer(benchmark::State& state) {
    static i420 in(W, H);
    i420 out(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Only the width is tested: 960 doubles to 1920 and takes the box filter, while 1280, 640 and
    // 1366 take bilinear.
    const auto filter = 2 * out.w == W ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420Scale(in.y.data(), W, in.u.data(), W / 2, in.v.data(), W / 2, W, H,
                                                   out.y.data(), out.w, out.u.data(), out.w / 2, out.v.data(),
                                                   out.w / 2, out.w, out.h, filter));
    state.SetItemsProcessed(state.iterations() * W * H);
}

void swscale_peer(benchmark::State& state) {
    static i420 in(W, H);
    i420 out(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // The context is made before the loop and freed after it, so its set-up stays out of the
    // timing.
    SwsContext* c = sws_getContext(W, H, AV_PIX_FMT_YUV420P, out.w, out.h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    const uint8_t* sp[3] = {in.y.data(), in.u.data(), in.v.data()};
    const int ss[3] = {W, W / 2, W / 2};
    uint8_t* dp[3] = {out.y.data(), out.u.data(), out.v.data()};
    const int ds[3] = {out.w, out.w / 2, out.w / 2};
    // The slice starts at row 0 and spans H rows, so one call converts the whole picture.
    for (auto _ : state) benchmark::DoNotOptimize(sws_scale(c, sp, ss, 0, H, dp, ds));
    sws_freeContext(c);
    state.SetItemsProcessed(state.iterations() * W * H);
}

// I420 1280x720 enlarged to 1920x1080: the cubic resampler against libyuv's
// bilinear and libswscale's bicubic scalers.
constexpr int UW = 1280, UH = 720;

void upsample(benchmark::State& state) {
    static i420 in(UW, UH);
    i420 out(W, H);
    ns_vpp::rvcCUpsample u(0xFFFFFFFFu);
    for (auto _ : state) benchmark::DoNotOptimize(u.Process(&in.d, &out.d));
    // Counts output pixels, 2,073,600 against the 921,600 read.
    state.SetItemsProcessed(state.iterations() * W * H);
}

void upsample_libyuv(benchmark::State& state) {
    static i420 in(UW, UH);
    i420 out(W, H);
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420Scale(in.y.data(), UW, in.u.data(), UW / 2, in.v.data(), UW / 2, UW, UH,
                                                   out.y.data(), W, out.u.data(), W / 2, out.v.data(), W / 2, W, H,
                                                   libyuv::kFilterBilinear));
    state.SetItemsProcessed(state.iterations() * W * H);
}

void upsample_swscale(benchmark::State& state) {
    static i420 in(UW, UH);
    i420 out(W, H);
    // Bicubic here, unlike the shrinking peer, to stand beside the cubic resampler.
    SwsContext* c = sws_getContext(UW, UH, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
    const uint8_t* sp[3] = {in.y.data(), in.u.data(), in.v.data()};
    const int ss[3] = {UW, UW / 2, UW / 2};
    uint8_t* dp[3] = {out.y.data(), out.u.data(), out.v.data()};
    const int ds[3] = {W, W / 2, W / 2};
    for (auto _ : state) benchmark::DoNotOptimize(sws_scale(c, sp, ss, 0, UH, dp, ds));
    sws_freeContext(c);
    state.SetItemsProcessed(state.iterations() * W * H);
}

}  // namespace

BENCHMARK(upsample)->Name("i420_720p_to_1080p/vpp_cubic");
BENCHMARK(upsample_libyuv)->Name("i420_720p_to_1080p/libyuv_bilinear");
BENCHMARK(upsample_swscale)->Name("i420_720p_to_1080p/swscale_bicubic");
// The sizes cover ratios of 1.5, 2 and 3, and with 1366 x 768 an uneven one of about 1.406.
BENCHMARK(swscale_peer)->Args({1280, 720})->Args({960, 540})->Args({640, 360})->Args({1366, 768})->Name("i420_1080p_to/swscale");
// Arguments: output width, height.
BENCHMARK(scaler)->Args({1280, 720})->Args({960, 540})->Args({640, 360})->Args({1366, 768})->Name("i420_1080p_to/vpp");
BENCHMARK(libyuv_peer)->Args({1280, 720})->Args({960, 540})->Args({640, 360})->Args({1366, 768})->Name("i420_1080p_to/libyuv");
BENCHMARK_MAIN();
