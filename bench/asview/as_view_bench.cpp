// The application-sharing view, from a new 1920 x 1080 BGRA screen given to
// ReceiveASData to its pixels presented in a 1280 x 720 view (fitted; the
// GDI draw context; a window of an Xvfb started here), against its peer:
// libyuv ARGBScale of the same screen into 1280 x 720 and one XPutImage
// (XSync'd). Each screen is a new picture (the frame helper copies it).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/asview/as_view.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "tests/compat/window/xvfb_server.h"

namespace {

using namespace Orrery;
namespace win = compat::win;

// Both sizes are 16:9, so the fit is exactly 2/3 in each direction and fills the view with no
// bars. The libyuv peer therefore writes the same number of output pixels.
constexpr int32_t kScreenW = 1920, kScreenH = 1080, kViewW = 1280, kViewH = 720;

// Every fourth byte, the alpha, is 255; the others mix position and seed. Seeds 1 and 2 differ by
// 31 (mod 256) in every colour byte (byte 0 is 31 and 62), so no pixel stays the same from one
// picture to the other.
std::vector<uint8_t> Picture(uint32_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(kScreenW) * kScreenH * 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i & 3) == 3 ? 255 : static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 9)) & 0xFF);
    return v;
}

// Copies the pixels into a new buffer, 1920 * 1080 * 4 = 8,294,400 bytes, so the caller's picture
// can be used again for later frames.
com_ptr<IContainer> Screen(const std::vector<uint8_t>& pixels, int32_t id) {
    com_ptr<IMemoryBuffer> buffer;
    CMemoryBuffer::Create(static_cast<uint32_t>(pixels.size()), 64, buffer.put());
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, pixels.data(), pixels.size());
    buffer->SetLength(static_cast<uint32_t>(pixels.size()));
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    SetASFrameInt_EFBF65FB(f.get(), id);
    SetASFrameInt_9C24D870(f.get(), 0);
    SetASFrameFormat(f.get(), 2);
    // The three sizes agree, so the frame describes one whole screen at its own size, and the
    // reduction to 1280 x 720 is left to the view.
    SetContainerSizePairSigned(f.get(), key::as_size, kScreenW, kScreenH);
    SetContainerSizePairSigned(f.get(), key::as_screen_size, kScreenW, kScreenH);
    SetContainerSizePairSigned(f.get(), key::as_source_size, kScreenW, kScreenH);
    SetASFrameBuffer(f.get(), buffer.get());
    return f;
}

win::lresult Proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// Empties the queue without waiting. PM_REMOVE is what ends the loop: a message left in the queue
// would be found again on each pass.
void Pump() {
    win::msg m;
    while (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
}

// The library may call this several times while it settles the iteration count, so each call sets
// up the server, backend and window and takes them down again.
void BM_ASView_ReceiveToPresentedXvfb(benchmark::State& state) {
    window_test::xvfb server;
    std::string why;
    if (!server.start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    ::setenv("DISPLAY", server.name().c_str(), 1);
    // DISPLAY has to be set before this, since an X client that names no display takes it from the
    // environment.
    if (!win::select_backend(win::backend_choice::x11)) {
        state.SkipWithError("no X connection");
        return;
    }
    RegisterASViewElement();
    CContent::Instance(0)->Init();
    // Passed by address, so it lives in the outer scope until RestoreDefaultDirectDrawMakers has
    // run.
    DirectDrawMakers none;
    SetDirectDrawMakers(&none);  // the GDI draw context
    win::register_class({"ASViewBench", 0, &Proc, 0});
    win::hwnd host = win::create_window(0, "ASViewBench", u"as view", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kViewW,
                                        kViewH, nullptr, nullptr);
    {
        // The inner scope releases the view while its host window and the backend still exist.
        com_ptr<IASView> view;
        // A failure here does not return as the earlier ones do: by now there is a window and a
        // backend, and the teardown below must still run.
        if (CreateASView(host, 0, nullptr, view.put()) != err::ok) {
            state.SkipWithError("no view (is libkqrshare.so beside the bench?)");
        } else {
            view->SetWindowRect(0, 0, kViewW, kViewH);
            view->SetPresentMode(2, 2);
            // Handles the messages left by creating and sizing the window before timing starts.
            Pump();
            const std::vector<uint8_t> pictures[2] = {Picture(1), Picture(2)};
            int32_t id = 0;
            for (auto _ : state) {
                // Filling the new frame copies about 8 MB, which is kept out of the time.
                state.PauseTiming();
                // Ids start at 1 and rise by one, so no two frames of a run share an id, while the
                // low bit alternates the pictures: id 1 shows Picture(1), id 2 Picture(2), id 3
                // Picture(1).
                com_ptr<IContainer> screen = Screen(pictures[id & 1], id + 1);
                ++id;
                state.ResumeTiming();
                // No messages are pumped inside the loop, so the time is that of this call itself,
                // plus the release of `screen` at the end of the body.
                view->ReceiveASData(screen.get());
            }
            Pump();
        }
    }
    // Undone in reverse: the window goes first and its last messages are handled while the backend
    // is up, and the server stops only after the backend has been shut down.
    win::destroy_window(host);
    Pump();
    RestoreDefaultDirectDrawMakers();
    CContent::Instance(0)->Uninit();
    win::shutdown_backend();
    server.stop();
}
// Wall time, because the X server is another process and its work would not show in this one's CPU
// time.
BENCHMARK(BM_ASView_ReceiveToPresentedXvfb)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Libyuv_ARGBScaleXPutImage(benchmark::State& state) {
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
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, kViewW, kViewH, 0, 0, 0);
    XMapWindow(d, w);
    // Waits until the server has handled the window's creation and mapping, so that neither falls
    // into the first iteration.
    XSync(d, False);
    GC gc = XCreateGC(d, w, 0, nullptr);
    std::vector<uint8_t> viewpix(static_cast<size_t>(kViewW) * kViewH * 4);
    // The image points straight at viewpix, so what ARGBScale writes there is what XPutImage
    // sends, with no copy between. Depth 24 in 32-bit pixels gives rows of 1280 * 4 = 5120 bytes.
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(viewpix.data()),
                                 kViewW, kViewH, 32, kViewW * 4);
    const std::vector<uint8_t> pictures[2] = {Picture(1), Picture(2)};
    uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        libyuv::ARGBScale(pictures[n & 1].data(), kScreenW * 4, kScreenW, kScreenH, viewpix.data(), kViewW * 4, kViewW,
                          kViewH, libyuv::kFilterBilinear);
        XPutImage(d, w, gc, image, 0, 0, 0, 0, kViewW, kViewH);
        // XPutImage alone may only queue the request; the round trip makes each iteration last
        // until the server has processed it.
        XSync(d, False);
    }
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    server.stop();
}
BENCHMARK(BM_Libyuv_ARGBScaleXPutImage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
