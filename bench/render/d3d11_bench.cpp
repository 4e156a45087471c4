// Per-frame cost of the Direct3D 11 draw context on the software device,
// 1920 x 1080 I420 frames: upload, convert and present at 1:1, scaled to
// 2560 x 1440 and 1280 x 720, luma doubling of 960 x 540 into 1920 x 1080,
// and the custom blit of 3840 x 2160 into 1280 x 720. The peer is libyuv's
// I420ToARGB (plus ARGBScale for the scaled rows) on one thread. The device
// shades large quads on 1 or 2 row threads.
//
// Run with --benchmark_min_time=2.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"

using namespace Orrery;
namespace win = compat::win;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

std::vector<uint8_t> Frame(int w, int h) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<uint8_t>((k * 7 + k / 4099) & 0xFF);
    return f;
}

// args: source w, h; destination w, h; processing kind; update flags.
void BM_D3d11Frame(benchmark::State& state) {
    const int sw = int(state.range(0)), sh = int(state.range(1)), dw = int(state.range(2)), dh = int(state.range(3));
    const int32_t kind = int32_t(state.range(4)), flags = int32_t(state.range(5));
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    model.row_threads = unsigned(state.range(6));
    compat::gpu::scoped_machine_model threads(model);
    win::select_backend(win::backend_choice::headless);
    win::register_class({"D3d11Bench", 0, &proc, 0});
    win::hwnd window =
        win::create_window(0, "D3d11Bench", u"bench", win::WS_POPUP | win::WS_VISIBLE, 0, 0, dw, dh, nullptr, nullptr);
    const OrreryRect rect{0, 0, dw, dh};
    IDrawContext* raw = nullptr;
    if (!MakeDrawCtxD3d11(window, &rect, 0, 0, &raw)) {
        state.SkipWithError("no Direct3D 11 draw context");
        return;
    }
    auto context = com_ptr<IDrawContext>::adopt(raw);
    const auto frame = Frame(sw, sh);
    const int32_t size[2] = {sw, sh};
    const OrreryRect valid{0, 0, sw, sh};
    com_ptr<IDrawPicture> picture;
    context->CreatePicture(6, 2, size, &valid, 1, kind, picture.put());
    for (auto _ : state) {
        context->BeginDraw();
        context->SetClipRect(&rect);
        picture->SetFlags(flags);
        picture->UpdateData(frame.data());
        picture->SetDest(&valid, 0, false, false, 255, &rect);
        picture->Draw();
        benchmark::DoNotOptimize(context->Present());
    }
    picture.reset();
    context.reset();
    win::destroy_window(window);
}
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1920, 1080, 0, 0, 1})->Name("d3d11/1080p_1to1/1_thread")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1920, 1080, 0, 0, 2})->Name("d3d11/1080p_1to1/2_threads")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 2560, 1440, 0, 0, 1})->Name("d3d11/1080p_to_1440p/1_thread")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 2560, 1440, 0, 0, 2})->Name("d3d11/1080p_to_1440p/2_threads")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1280, 720, 0, 0, 1})->Name("d3d11/1080p_to_720p/1_thread")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({1920, 1080, 1280, 720, 0, 0, 2})->Name("d3d11/1080p_to_720p/2_threads")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({960, 540, 1920, 1080, 1, 8, 1})->Name("d3d11/540p_doubled_to_1080p/1_thread")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({960, 540, 1920, 1080, 1, 8, 2})->Name("d3d11/540p_doubled_to_1080p/2_threads")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({3840, 2160, 1280, 720, 3, 0, 1})->Name("d3d11/2160p_blit_to_720p/1_thread")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d11Frame)->Args({3840, 2160, 1280, 720, 3, 0, 2})->Name("d3d11/2160p_blit_to_720p/2_threads")->Unit(benchmark::kMillisecond);

void BM_LibyuvPeer(benchmark::State& state) {
    const int sw = int(state.range(0)), sh = int(state.range(1)), dw = int(state.range(2)), dh = int(state.range(3));
    const auto frame = Frame(sw, sh);
    std::vector<uint8_t> argb(size_t(sw) * sh * 4), scaled(size_t(dw) * dh * 4);
    for (auto _ : state) {
        libyuv::I420ToARGB(frame.data(), sw, frame.data() + sw * sh, sw / 2, frame.data() + sw * sh * 5 / 4, sw / 2,
                           argb.data(), sw * 4, sw, sh);
        if (dw != sw || dh != sh)
            libyuv::ARGBScale(argb.data(), sw * 4, sw, sh, scaled.data(), dw * 4, dw, dh, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(argb.data());
    }
}
BENCHMARK(BM_LibyuvPeer)->Args({1920, 1080, 1920, 1080})->Name("libyuv/1080p_1to1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvPeer)->Args({1920, 1080, 2560, 1440})->Name("libyuv/1080p_to_1440p")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvPeer)->Args({1920, 1080, 1280, 720})->Name("libyuv/1080p_to_720p")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
