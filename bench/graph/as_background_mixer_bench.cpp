// The application-share background mixer's cycle on one thread: a 1280 x 720
// camera picture with its person mask composed into the valid region of a
// 1920 x 1080 AS picture at a 640 x 360 rectangle (the special method's
// composition with a mask record, as the mixer's worker runs it each 33 ms),
// against libyuv doing the same work: I420Copy of the AS picture, I420Scale
// (bilinear) of the camera and ScalePlane of the mask into the rectangle,
// and I420Blend there. The goal is a cycle well inside 33 ms.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "orrery/orrery/source/vproc/video_process.h"

namespace {

using namespace Orrery;

constexpr int32_t kW = 1920, kH = 1080, kCw = 1280, kCh = 720;
constexpr int32_t kRect[4] = {320, 180, 640, 360};

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

struct Pictures {
    std::vector<uint8_t> as = Bytes(size_t{kW} * kH * 3 / 2, 1);
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t{kW} * kH * 3 / 2);
    std::vector<uint8_t> camera = Bytes(size_t{kCw} * kCh * 3 / 2, 2);
    std::vector<uint8_t> record = std::vector<uint8_t>(80 + size_t{kCw} * kCh);
    Pictures() {
        std::memcpy(record.data(), kRect, 16);
        const int32_t sizes[3] = {kCw, kCh, kCw};
        std::memcpy(record.data() + 16, sizes, 12);
        for (int32_t y = 0; y < kCh; ++y) {
            for (int32_t x = 0; x < kCw; ++x) {
                const int32_t dx = x - kCw / 2, dy = y - kCh / 2;
                record[80 + size_t(y) * kCw + x] = dx * dx / 4 + dy * dy < 300 * 300 ? 255 : 0;
            }
        }
    }
    uint8_t* Plane(std::vector<uint8_t>& p, int32_t w, int32_t h, int i) {
        return p.data() + (i == 0 ? 0 : size_t(w) * h + (i == 2 ? size_t(w / 2) * (h / 2) : 0));
    }
};

void BM_AsMixerCycle(benchmark::State& state) {
    Pictures p;
    CVideoProcess process;
    const uint32_t size[2] = {kW, kH};
    const auto camera = CVideoProcess::Camera_500(p.Plane(p.camera, kCw, kCh, 0), p.Plane(p.camera, kCw, kCh, 1),
                                                  p.Plane(p.camera, kCw, kCh, 2), kCw, kCw / 2, kCw, kCh);
    for (auto _ : state) {
        const bool ok = process.ComposeOp3(p.Plane(p.as, kW, kH, 0), p.Plane(p.as, kW, kH, 1), p.Plane(p.as, kW, kH, 2),
                                           kW, kW / 2, size, 1, 5, 0, camera, p.record.data(),
                                           p.Plane(p.out, kW, kH, 0), p.Plane(p.out, kW, kH, 1),
                                           p.Plane(p.out, kW, kH, 2), kW, kW / 2);
        if (!ok) {
            state.SkipWithError("the composition failed");
            break;
        }
        benchmark::DoNotOptimize(p.out.data());
    }
}
BENCHMARK(BM_AsMixerCycle)->Unit(benchmark::kMillisecond);

void BM_LibyuvScaleAndBlend(benchmark::State& state) {
    Pictures p;
    const int32_t rw = kRect[2], rh = kRect[3];
    std::vector<uint8_t> person(size_t(rw) * rh * 3 / 2), alpha(size_t(rw) * rh);
    for (auto _ : state) {
        libyuv::I420Copy(p.Plane(p.as, kW, kH, 0), kW, p.Plane(p.as, kW, kH, 1), kW / 2, p.Plane(p.as, kW, kH, 2),
                         kW / 2, p.Plane(p.out, kW, kH, 0), kW, p.Plane(p.out, kW, kH, 1), kW / 2,
                         p.Plane(p.out, kW, kH, 2), kW / 2, kW, kH);
        libyuv::I420Scale(p.Plane(p.camera, kCw, kCh, 0), kCw, p.Plane(p.camera, kCw, kCh, 1), kCw / 2,
                          p.Plane(p.camera, kCw, kCh, 2), kCw / 2, kCw, kCh, person.data(), rw,
                          person.data() + rw * rh, rw / 2, person.data() + rw * rh * 5 / 4, rw / 2, rw, rh,
                          libyuv::kFilterBilinear);
        libyuv::ScalePlane(p.record.data() + 80, kCw, kCw, kCh, alpha.data(), rw, rw, rh, libyuv::kFilterBilinear);
        uint8_t* oy = p.Plane(p.out, kW, kH, 0) + size_t(kRect[1]) * kW + kRect[0];
        uint8_t* ou = p.Plane(p.out, kW, kH, 1) + size_t(kRect[1] / 2) * (kW / 2) + kRect[0] / 2;
        uint8_t* ov = p.Plane(p.out, kW, kH, 2) + size_t(kRect[1] / 2) * (kW / 2) + kRect[0] / 2;
        libyuv::I420Blend(person.data(), rw, person.data() + rw * rh, rw / 2, person.data() + rw * rh * 5 / 4, rw / 2,
                          oy, kW, ou, kW / 2, ov, kW / 2, alpha.data(), rw, oy, kW, ou, kW / 2, ov, kW / 2, rw, rh);
        benchmark::DoNotOptimize(p.out.data());
    }
}
BENCHMARK(BM_LibyuvScaleAndBlend)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
