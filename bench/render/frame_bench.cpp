// Per-frame cost of the live path at 1920 x 1080: a frame handed to the video
// renderer (present mode 0) is converted, composed and presented into a
// headless window of the same size. The peer does the least any renderer
// must: libyuv's I420ToARGB into a buffer and one copy into the window.
//
// Run with --benchmark_min_time=2; the real time per iteration is the frame
// cost on the delivering thread (the converter may use further cores). The
// renderer's counter allocs_per_frame counts operator new calls (every
// thread) per frame after a warm-up.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/video_renderer.h"
#include "tests/support/allocation_counter.h"

using namespace Orrery;
namespace win = compat::win;

namespace {

constexpr int32_t kW = 1920, kH = 1080;

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) {
    return win::def_window_proc(w, m, wp, lp);
}

struct scene {
    scene() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({"RenderBench", 0, &proc, 0});
        CContent::Instance(0)->Init();
        window = win::create_window(0, "RenderBench", u"bench", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kW, kH,
                                    nullptr, nullptr);
        const uint32_t bytes = kW * kH * 3 / 2;
        for (int i = 0; i < 2; ++i) {
            com_ptr<IMemoryBuffer> b;
            CMemoryBuffer::Create(bytes, 64, b.put());
            b->SetLength(bytes);
            uint8_t* data = nullptr;
            b->GetData(&data);
            for (uint32_t k = 0; k < bytes; ++k) data[k] = static_cast<uint8_t>((k * 7 + i * 13) & 0xFF);
            CreateContainer(frames[i].put());
            const OrrerySize size{kW, kH};
            SetFrameFormat(frames[i].get(), kFormatI420);
            SetFrameSize(frames[i].get(), &size);
            SetFrameInt_69DF7BB1(frames[i].get(), 0);
            SetFrameBuffer(frames[i].get(), b.get());
            planes[i] = data;
        }
    }
    ~scene() {
        win::destroy_window(window);
        CContent::Instance(0)->Uninit();
    }
    win::hwnd window = nullptr;
    com_ptr<IContainer> frames[2];
    uint8_t* planes[2] = {nullptr, nullptr};
};

scene& the_scene() {
    static scene s;
    return s;
}

void BM_Renderer_I420_1080p(benchmark::State& state) {
    scene& s = the_scene();
    com_ptr<IVideoRenderer> renderer;
    if (CreateVideoRenderer(s.window, 0, nullptr, renderer.put()) != err::ok) {
        state.SkipWithError("no renderer");
        return;
    }
    int i = 0;
    for (int warm = 0; warm < 4; ++warm) renderer->Receive(s.frames[i++ & 1].get());
    test_support::AllocationCount allocations;
    for (auto _ : state) renderer->Receive(s.frames[i++ & 1].get());  // a new buffer each frame
    allocations.stop();
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations.count()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_Renderer_I420_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Peer_LibyuvAndCopy_1080p(benchmark::State& state) {
    scene& s = the_scene();
    win::surface picture(kW, kH);
    int i = 0;
    for (auto _ : state) {
        const uint8_t* y = s.planes[i++ & 1];
        libyuv::I420ToARGB(y, kW, y + kW * kH, kW / 2, y + kW * kH * 5 / 4, kW / 2,
                           reinterpret_cast<uint8_t*>(picture.data()), kW * 4, kW, kH);
        win::present(s.window, picture, picture.bounds(), {0, 0});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_LibyuvAndCopy_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
