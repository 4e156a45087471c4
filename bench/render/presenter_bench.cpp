// Per-frame cost of the presenters: a 1920 x 1080 I420 frame, every pixel
// dirty, drawn by the Direct3D 11 presenter (software device: upload, the
// conversion programs, present) and by the GDI presenter (the frame writers
// through a colour converter over libyuv, then the blit), 1:1 and scaled to
// 1280 x 720 and 2560 x 1440, into a window of the headless window layer.
// The Direct3D 11 rows run on 1 or 2 row threads. Peer: libyuv I420ToARGB
// on one thread (in render_d3d11_bench).
//
// Wall time on every row: the device and the peers draw on threads of their
// own, which the calling thread's CPU time leaves out. Run with
// --benchmark_min_time=2, pinned (taskset), median of three repetitions.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <memory>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/windows/presenter_d3d11.h"
#include "orrery/orrery/source/windows/presenter_gdi.h"
#include "orrery/orrery/source/windows/presenter_writers.h"

using namespace Orrery;
namespace win = compat::win;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// BT.601 limited range through libyuv, the one conversion these frames need.
class LibyuvConverter final : public IFrameConverter {
public:
    void Planar420ToRGB(int32_t d, bool, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp, int32_t cp,
                        uint8_t* dst, int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        *s = d == rgbdest::rgb32 &&
                     libyuv::I420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h)) == 0
                 ? 0
                 : 1;
    }
    void Planar444ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t,
                        uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void YUY2ToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void UYVYToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void NV12ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t,
                   int32_t* s) override {
        *s = 1;
    }
    void Planar420ToYUY2(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, uint32_t,
                         uint32_t, int32_t* s) override {
        *s = 1;
    }
    void Planar420ToUYVY(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, uint32_t,
                         uint32_t, int32_t* s) override {
        *s = 1;
    }
};

// args: presenter (0 Direct3D 11, 1 GDI); target w, h; row threads.
void BM_Presenter(benchmark::State& state) {
    constexpr int32_t W = 1920, H = 1080;
    const bool gdi = state.range(0) == 1;
    const int32_t tw = int32_t(state.range(1)), th = int32_t(state.range(2));
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    model.row_threads = unsigned(state.range(3));
    compat::gpu::scoped_machine_model threads(model);
    win::select_backend(win::backend_choice::headless);
    win::register_class({"PresenterBench", 0, &proc, 0});
    win::hwnd window =
        win::create_window(0, "PresenterBench", u"bench", win::WS_POPUP | win::WS_VISIBLE, 0, 0, tw, th, nullptr, nullptr);
    LibyuvConverter converter;
    std::unique_ptr<CRenderObject> presenter(
        (gdi ? &MakeGdiPresenter : &MakeD3d11Presenter)(window, &converter, PresenterOptions{}));
    OrreryRect target;
    target.Set(0, 0, tw, th);
    if (!presenter || presenter->SetTargetRect(&target) != 1) {
        state.SkipWithError("no presenter");
        return;
    }
    std::vector<uint8_t> yuv(size_t(W) * H * 3 / 2);
    for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>((k * 7 + k / 4099) & 0xFF);
    RenderFrameDesc frame;
    frame.data = yuv.data();
    frame.format = presfmt::i420;
    frame.width = W;
    frame.height = H;
    frame.color_range = 1;
    frame.valid.Set(0, 0, W, H);
    OrreryRect dirty;
    dirty.Set(0, 0, W, H);
    for (auto _ : state) {
        if (presenter->Draw(&frame, &dirty, 1, nullptr) != 1) {
            state.SkipWithError("Draw failed");
            break;
        }
    }
    presenter.reset();
    win::destroy_window(window);
}
BENCHMARK(BM_Presenter)->Args({0, 1920, 1080, 1})->Name("presenter/d3d11/1080p_1to1/1_thread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Presenter)->Args({0, 1920, 1080, 2})->Name("presenter/d3d11/1080p_1to1/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Presenter)->Args({0, 1280, 720, 2})->Name("presenter/d3d11/1080p_to_720p/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Presenter)->Args({0, 2560, 1440, 2})->Name("presenter/d3d11/1080p_to_1440p/2_threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Presenter)->Args({1, 1920, 1080, 1})->Name("presenter/gdi/1080p_1to1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Presenter)->Args({1, 1280, 720, 1})->Name("presenter/gdi/1080p_to_720p")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
