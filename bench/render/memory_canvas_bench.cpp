// The memory canvas composing four 640 x 360 I420 pictures into a 1280 x 720
// scene, each scene a new canvas: with the pictures' caches kept (the same
// frames drawn again) and with new data every scene (conversion and cache
// rebuilt), against the peer: four libyuv I420Scale calls into the quadrants.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/render/memory_draw_context.h"

namespace {

using namespace Orrery;

constexpr int32_t kW = 640, kH = 360;

// Steps a linear congruential generator once per byte and keeps bits 16 to 23; unsigned wraparound
// is well defined, so a seed yields the same 345600 bytes on every run.
std::vector<uint8_t> Picture(uint32_t seed) {
    std::vector<uint8_t> v(kW * kH * 3 / 2);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

void Compose(benchmark::State& state, bool new_data) {
    const OrreryRect canvas{0, 0, 2 * kW, 2 * kH};
    com_ptr<IDrawContext> draw;
    CMemoryDrawCtx_I420::Create(&canvas, draw.put());
    const int32_t size[2] = {kW, kH};
    const OrreryRect whole{0, 0, kW, kH};
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<com_ptr<IDrawPicture>> drawn(4);
    for (int i = 0; i < 4; ++i) {
        // Growing the outer vector moves the inner ones, so data() pointers already handed to
        // UpdateData stay valid. Seeds 1 to 4 match the libyuv peer, so both sides compose
        // identical input.
        pictures.push_back(Picture(i + 1));
        draw->CreatePicture(6, 2, size, &whole, 0, 1, drawn[i].put());
        drawn[i]->UpdateData(pictures[i].data());
    }
    for (auto _ : state) {
        draw->BeginDraw();
        draw->SetClipRect(&canvas);
        for (int i = 0; i < 4; ++i) {
            // The bytes are the same as before; only the repeated call separates the miss case
            // from the hit case.
            if (new_data) drawn[i]->UpdateData(pictures[i].data());
            // Left, top, width, height: i = 3 gives {640, 360, 640, 360}, the bottom right
            // quadrant.
            const OrreryRect dest{(i % 2) * kW, (i / 2) * kH, kW, kH};
            drawn[i]->SetDest(&whole, 0, false, false, 255, &dest);
            drawn[i]->Draw();
        }
        benchmark::ClobberMemory();
    }
}

void BM_MemoryCanvas_CacheHit(benchmark::State& state) { Compose(state, false); }
void BM_MemoryCanvas_CacheMiss(benchmark::State& state) { Compose(state, true); }

void BM_Libyuv_FourI420Scale(benchmark::State& state) {
    std::vector<uint8_t> out(4 * kW * kH * 3 / 2);
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(Picture(i + 1));
    const int32_t W = 2 * kW, H = 2 * kH;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            const uint8_t* s = pictures[i].data();
            const int32_t x = (i % 2) * kW, y = (i / 2) * kH;
            uint8_t* dy = out.data() + y * W + x;
            // Chroma planes are half size each way, so offsets and stride halve too. For i = 3, du
            // starts at 921600 + 180 * 640 + 320 = 1037120, and dv lies one 230400-byte plane
            // further on.
            uint8_t* du = out.data() + W * H + (y / 2) * (W / 2) + x / 2;
            uint8_t* dv = du + W * H / 4;
            // Source and destination sizes are equal, so nothing is resampled and the filter has
            // no effect.
            libyuv::I420Scale(s, kW, s + kW * kH, kW / 2, s + kW * kH * 5 / 4, kW / 2, kW, kH, dy, W, du, W / 2, dv,
                              W / 2, kW, kH, libyuv::kFilterBilinear);
        }
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_MemoryCanvas_CacheHit);
BENCHMARK(BM_MemoryCanvas_CacheMiss);
BENCHMARK(BM_Libyuv_FourI420Scale);

}  // namespace

BENCHMARK_MAIN();
