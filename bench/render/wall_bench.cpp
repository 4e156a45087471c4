// The wall renderers, from frames given to their sub-renderers to a finished
// picture, against their peers:
//   - memory wall: a 1280 x 720 I420 picture of four 640 x 360 windows, each
//     fed a new 640 x 360 frame, against four libyuv I420Scale calls into
//     the quadrants;
//   - window wall under an Xvfb started here: a 1920 x 1080 wall of four
//     960 x 540 windows fed new 1280 x 720 frames, drawn and presented
//     through the GDI draw context (paced as the wall asks, /0, unpaced, /1,
//     and unpaced with the pictures sent over the socket instead of through
//     shared memory, /2), against libyuv I420ToARGB + ARGBScale per window
//     and one XPutImage of the whole wall.
// The walls are locked (one drawing per Redraw) and the process clock is a
// manual one moved 33 ms a picture, so pacing never waits.
#include <benchmark/benchmark.h>

#include <libyuv.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/window/backend.h"
#include "compat/window/detail/x11_shm_image.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/render/memory_wall_renderer.h"
#include "orrery/orrery/source/render/wall_renderer.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"
#include "tests/compat/window/xvfb_server.h"

namespace {

using namespace Orrery;
namespace win = compat::win;

std::vector<uint8_t> Picture(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 9)) & 0xFF);
    return v;
}

com_ptr<IContainer> Frame(int32_t w, int32_t h, const std::vector<uint8_t>& pixels) {
    com_ptr<IMemoryBuffer> buffer;
    CMemoryBuffer::Create(static_cast<uint32_t>(pixels.size()), 64, buffer.put());
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, pixels.data(), pixels.size());
    buffer->SetLength(static_cast<uint32_t>(pixels.size()));
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    const OrrerySize size{w, h};
    SetFrameFormat(f.get(), kFormatI420);
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), 0);
    SetFrameBuffer(f.get(), buffer.get());
    f->LockStore();
    return f;
}

class counting_input final : public CKplUnknown, public IVideoInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer*) override {
        received.fetch_add(1, std::memory_order_acq_rel);
        received.notify_all();
        return err::ok;
    }
    std::atomic<uint64_t> received{0};
};

// Four video windows in the quadrants of `wall`, each fed frames of w x h.
struct FourWindows {
    std::vector<com_ptr<IWallSubRenderer>> windows;
    std::vector<com_ptr<IVideoWallSubRenderer>> inputs;
    std::vector<com_ptr<IContainer>> frames[2];

    FourWindows(IWallRenderer* wall, int32_t wall_w, int32_t wall_h, int32_t w, int32_t h) {
        for (int i = 0; i < 4; ++i) {
            com_ptr<IWallSubRenderer> s;
            wall->CreateSubRenderer(0, s.put());
            const OrreryRect r{(i % 2) * wall_w / 2, (i / 2) * wall_h / 2, wall_w / 2, wall_h / 2};
            s->MoveWnd(&r);
            void* raw = nullptr;
            s->QueryInterface(IID_IVideoWallSubRenderer, &raw);
            com_ptr<IVideoWallSubRenderer> in;
            in.attach(static_cast<IVideoWallSubRenderer*>(raw));
            windows.push_back(s);
            inputs.push_back(in);
            for (int k = 0; k < 2; ++k) frames[k].push_back(Frame(w, h, Picture(w, h, static_cast<uint32_t>(i * 2 + k))));
        }
    }
    // New frames (the other set) for every window.
    void Feed(uint64_t n) {
        for (int i = 0; i < 4; ++i) inputs[i]->Receive(frames[n & 1][i].get());
    }
};

void BM_MemoryWall_FourWindows(benchmark::State& state) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    CContent::Instance(0)->Init();
    {
        const OrreryRect rect{0, 0, 1280, 720};
        com_ptr<IWallRenderer> wall;
        if (CreateMemoryWallRenderer(&rect, wall.put()) != err::ok) {
            state.SkipWithError("no memory wall");
            return;
        }
        void* raw = nullptr;
        wall->QueryInterface(IID_IVideoOutput, &raw);
        com_ptr<IVideoOutput> output;
        output.attach(static_cast<IVideoOutput*>(raw));
        com_ptr<counting_input> sink(new counting_input);
        output->Connect(sink.get());
        wall->SetLocked(1);
        FourWindows four(wall.get(), 1280, 720, 640, 360);
        uint64_t n = 0;
        for (auto _ : state) {
            const uint64_t before = sink->received.load(std::memory_order_acquire);
            four.Feed(++n);
            clock.advance_ms(33);
            wall->Redraw();
            // The wall draws on its own thread: wait for its picture without
            // taking its cores (spinning here halved the wall's share of the
            // two pinned CPUs).
            sink->received.wait(before, std::memory_order_acquire);
        }
        output->Disconnect();
    }
    CContent::Instance(0)->Uninit();
}
BENCHMARK(BM_MemoryWall_FourWindows)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Libyuv_FourI420ScaleQuadrants(benchmark::State& state) {
    constexpr int32_t kW = 640, kH = 360, W = 1280, H = 720;
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 3 / 2);
    std::vector<std::vector<uint8_t>> pictures[2];
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k) pictures[k].push_back(Picture(kW, kH, static_cast<uint32_t>(i * 2 + k)));
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* s = pictures[n & 1][i].data();
            const int32_t x = (i % 2) * kW, y = (i / 2) * kH;
            uint8_t* dy = out.data() + y * W + x;
            uint8_t* du = out.data() + W * H + (y / 2) * (W / 2) + x / 2;
            uint8_t* dv = du + W * H / 4;
            libyuv::I420Scale(s, kW, s + kW * kH, kW / 2, s + kW * kH * 5 / 4, kW / 2, kW, kH, dy, W, du, W / 2, dv,
                              W / 2, kW, kH, libyuv::kFilterBilinear);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Libyuv_FourI420ScaleQuadrants)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- under Xvfb ------------------------------------------------------------------------------

constexpr int32_t kWallW = 1920, kWallH = 1080, kFrameW = 1280, kFrameH = 720;

win::lresult Proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

void Pump() {
    win::msg m;
    while (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
}

// The window wall's GDI draw context sleeps 40 ms after each present (the
// wall asks for paced presentation). Argument 1 gives the wall an unpaced GDI
// draw context instead, through the Direct3D makers: the time of the work alone.
bool UnpacedGdiMaker(win::hwnd window, const OrreryRect* rect, int32_t, int32_t, IDrawContext** out) {
    return CreateGdiDrawContext(window, rect, 0, out);
}

void BM_WindowWall_FourWindowsXvfb(benchmark::State& state) {
    window_test::xvfb server;
    std::string why;
    if (!server.start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    ::setenv("DISPLAY", server.name().c_str(), 1);
    win::detail::allow_x11_shared_memory(state.range(0) != 2);
    const bool selected = win::select_backend(win::backend_choice::x11);
    win::detail::allow_x11_shared_memory(true);
    if (!selected) {
        state.SkipWithError("no X connection");
        return;
    }
    state.SetLabel(win::detail::current_backend()->shared_memory_pictures() ? "MIT-SHM" : "XPutImage");
    compat::manual_clock clock(1000);
    {
        compat::scoped_clock_source use(clock);
        CContent::Instance(0)->Init();
        DirectDrawMakers makers;  // none: the GDI draw context
        if (state.range(0) != 0) makers = {&UnpacedGdiMaker, &UnpacedGdiMaker, &UnpacedGdiMaker};
        SetDirectDrawMakers(&makers);
        win::register_class({"WallBench", 0, &Proc, 0});
        win::hwnd window = win::create_window(0, "WallBench", u"wall", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kWallW,
                                              kWallH, nullptr, nullptr);
        {
            const OrreryRect rect{0, 0, kWallW, kWallH};
            com_ptr<IWallRenderer> wall;
            if (CreateWallRenderer(window, &rect, 0, wall.put()) != err::ok) {
                state.SkipWithError("no wall");
                return;
            }
            auto* impl = static_cast<CWallRenderer*>(wall.get());
            wall->SetLocked(1);
            FourWindows four(wall.get(), kWallW, kWallH, kFrameW, kFrameH);
            uint64_t n = 0;
            for (auto _ : state) {
                const uint32_t before = impl->FramesDrawn();
                four.Feed(++n);
                clock.advance_ms(33);
                wall->Redraw();
                // The wall draws on its own thread and sends nothing to this
                // one: its messages are served before and after, and the wait
                // blocks (polling every 50 us took about a fifth of the
                // pinned CPU from the wall and the X server).
                Pump();
                impl->WaitFramesDrawnPast(before);
                Pump();
            }
        }
        Pump();
        win::destroy_window(window);
        Pump();
        RestoreDefaultDirectDrawMakers();
        CContent::Instance(0)->Uninit();
    }
    win::shutdown_backend();
    server.stop();
}
BENCHMARK(BM_WindowWall_FourWindowsXvfb)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Libyuv_ToARGBScaleXPutImage(benchmark::State& state) {
    window_test::xvfb server;
    std::string why;
    if (!server.start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    Display* d = XOpenDisplay(server.name().c_str());
    if (!d) {
        state.SkipWithError("no X connection");
        return;
    }
    const int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, kWallW, kWallH, 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, False);
    GC gc = XCreateGC(d, w, 0, nullptr);
    std::vector<uint8_t> wallpix(static_cast<size_t>(kWallW) * kWallH * 4);
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(wallpix.data()),
                                 kWallW, kWallH, 32, kWallW * 4);
    std::vector<std::vector<uint8_t>> pictures[2];
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k) pictures[k].push_back(Picture(kFrameW, kFrameH, static_cast<uint32_t>(i * 2 + k)));
    std::vector<uint8_t> argb(static_cast<size_t>(kFrameW) * kFrameH * 4);
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* s = pictures[n & 1][i].data();
            libyuv::I420ToARGB(s, kFrameW, s + kFrameW * kFrameH, kFrameW / 2, s + kFrameW * kFrameH * 5 / 4,
                               kFrameW / 2, argb.data(), kFrameW * 4, kFrameW, kFrameH);
            const int32_t x = (i % 2) * kWallW / 2, y = (i / 2) * kWallH / 2;
            libyuv::ARGBScale(argb.data(), kFrameW * 4, kFrameW, kFrameH, wallpix.data() + (y * kWallW + x) * 4,
                              kWallW * 4, kWallW / 2, kWallH / 2, libyuv::kFilterBilinear);
        }
        XPutImage(d, w, gc, image, 0, 0, 0, 0, kWallW, kWallH);
        XSync(d, False);
    }
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    server.stop();
}
BENCHMARK(BM_Libyuv_ToARGBScaleXPutImage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
