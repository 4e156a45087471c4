// The graph's image kernels at 1920 x 1080 on one thread (the forms the CPU
// word chooses), each beside its libyuv counterpart (the ratio anchor); the
// straight-alpha blend also beside pixman's OVER (which works on
// premultiplied pixels: speed only). Only the ratios are of interest.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <pixman.h>

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/core/image_kernels.h"

namespace {

using namespace Orrery;

constexpr int32_t kW = 1920, kH = 1080;

// Takes bits 16 to 23 of each step of a linear congruential generator, as the lowest bits of such
// a generator repeat after a short cycle. The unsigned product simply wraps at 32 bits. Seed 1
// steps to 1103527590, which gives the byte 198; equal seeds give equal pictures in every run.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

// out is sized for the largest result, four bytes a pixel (8294400 in all); the I420 and 24-bit
// outputs fill only its front part.
struct Pictures {
    std::vector<uint8_t> argb = Bytes(size_t{kW} * kH * 4, 1);
    std::vector<uint8_t> argb2 = Bytes(size_t{kW} * kH * 4, 2);
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t{kW} * kH * 4);
    std::vector<uint8_t> i420 = Bytes(size_t{kW} * kH * 3 / 2, 3);
};

// Built on the first call, which each benchmark makes before its loop, so filling the buffers is
// not timed.
Pictures& P() {
    static Pictures p;
    return p;
}

// The I420 planes lie end to end: U starts at kArea (2073600), V at kArea * 5 / 4 (2592000), and
// the picture ends at 3110400.
constexpr size_t kArea = size_t{kW} * kH;

void BM_CopyI420(benchmark::State& s) {
    auto& p = P();
    const uint8_t* i = p.i420.data();
    uint8_t* o = p.out.data();
    for (auto _ : s)
        CopyI420(i, i + kArea, i + kArea * 5 / 4, kW, kW / 2, kW / 2, o, o + kArea, o + kArea * 5 / 4, kW, kW / 2,
                 kW / 2, kW, kH);
}
void BM_libyuv_I420Copy(benchmark::State& s) {
    auto& p = P();
    const uint8_t* i = p.i420.data();
    uint8_t* o = p.out.data();
    for (auto _ : s)
        libyuv::I420Copy(i, kW, i + kArea, kW / 2, i + kArea * 5 / 4, kW / 2, o, kW, o + kArea, kW / 2,
                         o + kArea * 5 / 4, kW / 2, kW, kH);
}
// A quarter turn swaps the sides, so an output row holds kH pixels and its stride is kH * 4 = 4320
// bytes.
void BM_RotatePlane32(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) RotatePlane32(90, p.argb.data(), kW * 4, kW, kH, p.out.data(), kH * 4, kH, kW);
}
void BM_libyuv_ARGBRotate(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) libyuv::ARGBRotate(p.argb.data(), kW * 4, p.out.data(), kH * 4, kW, kH, libyuv::kRotate90);
}
void BM_ScaleBilinear32(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) ScaleBilinear32(p.argb.data(), kW * 4, kW, kH, p.out.data(), 1280 * 4, 1280, 720);
}
void BM_libyuv_ARGBScale(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s)
        libyuv::ARGBScale(p.argb.data(), kW * 4, kW, kH, p.out.data(), 1280 * 4, 1280, 720, libyuv::kFilterBilinear);
}
void BM_Reduce32To24(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) Reduce32To24(p.argb.data(), kW * 4, p.out.data(), kW * 3, kW, kH);
}
void BM_libyuv_ARGBToRGB24(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) libyuv::ARGBToRGB24(p.argb.data(), kW * 4, p.out.data(), kW * 3, kW, kH);
}
// Writing to out keeps argb as it was; multiplying in place would darken the pixels again on each
// pass and change the input of later benchmarks.
void BM_PremultiplyAlpha32(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) PremultiplyAlpha32(p.argb.data(), kW * 4, p.out.data(), kW * 4, kW, kH);
}
void BM_libyuv_ARGBAttenuate(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) libyuv::ARGBAttenuate(p.argb.data(), kW * 4, p.out.data(), kW * 4, kW, kH);
}
void BM_FillI420(benchmark::State& s) {
    auto& p = P();
    uint8_t* o = p.out.data();
    for (auto _ : s) FillI420(o, o + kArea, o + kArea * 5 / 4, kW, kW / 2, kW / 2, kW, kH, 16, 128, 128);
}
void BM_libyuv_I420Rect(benchmark::State& s) {
    auto& p = P();
    uint8_t* o = p.out.data();
    for (auto _ : s) libyuv::I420Rect(o, kW, o + kArea, kW / 2, o + kArea * 5 / 4, kW / 2, 0, 0, kW, kH, 16, 128, 128);
}
void BM_AlphaBlendOnto32(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s) AlphaBlendOnto32(p.argb.data(), kW, kH, 0, 0, kW, kH, p.argb2.data(), kW, kH, 0, 0);
}
// libyuv's blend expects a foreground already multiplied by its alpha, so here too the speed
// compares, not the pixel values.
void BM_libyuv_ARGBBlend(benchmark::State& s) {
    auto& p = P();
    for (auto _ : s)
        libyuv::ARGBBlend(p.argb.data(), kW * 4, p.argb2.data(), kW * 4, p.out.data(), kW * 4, kW, kH);
}
void BM_pixman_Over(benchmark::State& s) {
    auto& p = P();
    // Both images wrap the shared buffers without copying them, so the unref calls after the loop
    // free the wrappers and leave the pixels alone.
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH,
                                                   reinterpret_cast<uint32_t*>(p.argb.data()), kW * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH,
                                                   reinterpret_cast<uint32_t*>(p.argb2.data()), kW * 4);
    // The result lands in argb2, so each pass composites over the one before.
    for (auto _ : s) pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kW, kH);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}

BENCHMARK(BM_CopyI420);
BENCHMARK(BM_libyuv_I420Copy);
BENCHMARK(BM_RotatePlane32);
BENCHMARK(BM_libyuv_ARGBRotate);
BENCHMARK(BM_ScaleBilinear32);
BENCHMARK(BM_libyuv_ARGBScale);
BENCHMARK(BM_Reduce32To24);
BENCHMARK(BM_libyuv_ARGBToRGB24);
BENCHMARK(BM_PremultiplyAlpha32);
BENCHMARK(BM_libyuv_ARGBAttenuate);
BENCHMARK(BM_FillI420);
BENCHMARK(BM_libyuv_I420Rect);
BENCHMARK(BM_AlphaBlendOnto32);
BENCHMARK(BM_libyuv_ARGBBlend);
// Last in registration order, so by default no other benchmark reads argb2 after this one has
// changed it.
BENCHMARK(BM_pixman_Over);

}  // namespace

BENCHMARK_MAIN();
