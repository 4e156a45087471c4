// Per-frame cost of the Direct3D 9 draw context on the software device,
// 1920 x 1080 I420 frames into a window: the planar picture with dynamic
// textures at 1:1, its processing twin (bicubic downscale) into 960 x 540,
// and the luma-doubling picture from 960 x 540 into 1920 x 1080; and the
// Direct3D 9 presenter with its shaders and on its shader-less path (an I420
// surface converted by StretchRect, on a device below pixel shader 2.0).
// Ratio anchor: libyuv's I420ToARGB on one thread; second column: the
// Direct3D 11 draw context drawing the same rows.
//
// Run with --benchmark_min_time=2.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <memory>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/draw_d3d9.h"
#include "orrery/orrery/source/windows/presenter_d3d9.h"

using namespace Orrery;
namespace win = compat::win;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

std::vector<uint8_t> Frame(int w, int h) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<uint8_t>((k * 7 + k / 4099) & 0xFF);
    return f;
}

enum Api : int64_t { kD3d9 = 0, kD3d9Ex = 1, kD3d11 = 2 };

// args: api; source w, h; destination w, h; processing kind; flags.
void BM_DrawContextFrame(benchmark::State& state) {
    const auto api = Api(state.range(0));
    const int sw = int(state.range(1)), sh = int(state.range(2)), dw = int(state.range(3)), dh = int(state.range(4));
    const int32_t kind = int32_t(state.range(5)), flags = int32_t(state.range(6));
    win::select_backend(win::backend_choice::headless);
    win::register_class({"D3d9Bench", 0, &proc, 0});
    win::hwnd window =
        win::create_window(0, "D3d9Bench", u"bench", win::WS_POPUP | win::WS_VISIBLE, 0, 0, dw, dh, nullptr, nullptr);
    const OrreryRect rect{0, 0, dw, dh};
    IDrawContext* raw = nullptr;
    const bool made = api == kD3d11 ? MakeDrawCtxD3d11(window, &rect, 0, 0, &raw)
                      : api == kD3d9Ex ? MakeDrawCtxD3d9Ex(window, &rect, 0, 0, &raw)
                                       : MakeDrawCtxD3d9(window, &rect, 0, 0, &raw);
    if (!made) {
        state.SkipWithError("no draw context");
        win::destroy_window(window);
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
#define DRAW_ROW(name, ...) \
    BENCHMARK(BM_DrawContextFrame)->Args({__VA_ARGS__})->Name(name)->Unit(benchmark::kMillisecond)
DRAW_ROW("d3d9/1080p_1to1_dynamic", kD3d9, 1920, 1080, 1920, 1080, 0, 0);
DRAW_ROW("d3d9ex/1080p_1to1", kD3d9Ex, 1920, 1080, 1920, 1080, 0, 0);
DRAW_ROW("d3d11/1080p_1to1", kD3d11, 1920, 1080, 1920, 1080, 0, 0);
DRAW_ROW("d3d9/1080p_bicubic_to_540p", kD3d9, 1920, 1080, 960, 540, 3, 0);
DRAW_ROW("d3d11/1080p_bicubic_to_540p", kD3d11, 1920, 1080, 960, 540, 3, 0);
DRAW_ROW("d3d9/540p_doubled_to_1080p", kD3d9, 960, 540, 1920, 1080, 1, 8);
DRAW_ROW("d3d11/540p_doubled_to_1080p", kD3d11, 960, 540, 1920, 1080, 1, 8);

// args: shader-less (1) or with shaders (0).
void BM_D3d9PresenterFrame(benchmark::State& state) {
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    if (state.range(0) == 1) model.adapters[0].d3d9.ps_major = 1;
    compat::gpu::scoped_machine_model scoped(model);
    constexpr int w = 1920, h = 1080;
    win::select_backend(win::backend_choice::headless);
    win::register_class({"D3d9Bench", 0, &proc, 0});
    win::hwnd window =
        win::create_window(0, "D3d9Bench", u"bench", win::WS_POPUP | win::WS_VISIBLE, 0, 0, w, h, nullptr, nullptr);
    // I420 into an I420 surface or textures: no CPU conversion is asked for.
    std::unique_ptr<CRenderObject> presenter(MakeD3d9Presenter(window, nullptr, PresenterOptions{}));
    OrreryRect target;
    target.Set(0, 0, w, h);
    if (!presenter || presenter->SetTargetRect(&target) != 1) {
        state.SkipWithError("no Direct3D 9 presenter");
        win::destroy_window(window);
        return;
    }
    const auto data = Frame(w, h);
    RenderFrameDesc frame;
    frame.data = data.data();
    frame.format = presfmt::i420;
    frame.color_range = 1;
    frame.width = w;
    frame.height = h;
    frame.valid = target;
    for (auto _ : state) benchmark::DoNotOptimize(presenter->Draw(&frame, &target, 1, nullptr));
    presenter.reset();
    win::destroy_window(window);
}
BENCHMARK(BM_D3d9PresenterFrame)->Arg(0)->Name("d3d9_presenter/1080p_shaders")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D3d9PresenterFrame)->Arg(1)->Name("d3d9_presenter/1080p_stretchrect")->Unit(benchmark::kMillisecond);

void BM_LibyuvAnchor(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto frame = Frame(w, h);
    std::vector<uint8_t> argb(size_t(w) * h * 4);
    for (auto _ : state) {
        libyuv::I420ToARGB(frame.data(), w, frame.data() + w * h, w / 2, frame.data() + w * h * 5 / 4, w / 2,
                           argb.data(), w * 4, w, h);
        benchmark::DoNotOptimize(argb.data());
    }
}
BENCHMARK(BM_LibyuvAnchor)->Args({1920, 1080})->Name("libyuv/I420ToARGB_1080p")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
