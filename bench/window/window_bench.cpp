// The window layer: a posted-message round trip between two threads, and
// presenting a 1920 x 1080 BGRA frame (headless, and under an Xvfb started here
// through shared memory, /0, and sent over the socket with XPutImage, /1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "compat/window/backend.h"
#include "compat/window/detail/x11_shm_image.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "tests/compat/window/xvfb_server.h"

using namespace compat::win;

namespace {

constexpr uint32_t ping = WM_APP + 1;
constexpr uint32_t pong = WM_APP + 2;

// A thread message goes to a peer thread, which posts one back.
void BM_PostedRoundTrip(benchmark::State& state) {
    ensure_queue();
    uint32_t me = current_thread_id();
    std::atomic<uint32_t> peer{0};
    std::thread echo([&] {
        ensure_queue();
        // Stored only after ensure_queue, so a non-zero peer tells the main thread that this
        // thread's queue exists and can take posts.
        peer.store(current_thread_id());
        msg m;
        while (get_message(m, nullptr, 0, 0) > 0)
            if (m.message == ping) post_thread_message(me, pong, m.wp, 0);
    });
    while (peer.load() == 0) std::this_thread::yield();
    msg m;
    for (auto _ : state) {
        post_thread_message(peer.load(), ping, 1, 0);
        // The range pong..pong holds back other messages, so an iteration ends once the peer's
        // reply has arrived.
        while (get_message(m, nullptr, pong, pong) > 0 && m.message != pong) {
        }
    }
    // WM_QUIT makes get_message return 0 in the echo loop; without it the thread would stay
    // blocked and the join would never return.
    post_thread_message(peer.load(), WM_QUIT, 0, 0);
    echo.join();
}
BENCHMARK(BM_PostedRoundTrip);

lresult plain_proc(hwnd w, uint32_t message, wparam wp, lparam lp) { return def_window_proc(w, message, wp, lp); }

void present_frames(benchmark::State& state) {
    window_class existing;
    // The benchmark library may call a benchmark function several times in one process, so the
    // class is registered only if an earlier call has not done it.
    if (!get_class_info("BenchWindow", existing)) register_class({"BenchWindow", 0, plain_proc, 0});
    hwnd w = create_window(0, "BenchWindow", u"bench", WS_POPUP, 0, 0, 1920, 1080, nullptr, nullptr);
    show_window(w, SW_SHOWNA);
    validate_rect(w, nullptr);
    surface frame(1920, 1080);
    for (int32_t y = 0; y < frame.height(); ++y)
        for (int32_t x = 0; x < frame.width(); ++x) frame.set_pixel(x, y, argb(255, x & 0xff, y & 0xff, 0x40));
    std::thread renderer([&] {
        for (auto _ : state) present(w, frame, frame.bounds(), {0, 0});
    });
    // Joined before destroy_window and before frame goes out of scope, as the renderer uses both.
    renderer.join();
    // One iteration counts 1920 * 1080 * 4 = 8,294,400 bytes; the cast comes first because 259
    // iterations already exceed a 32-bit int.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.width() * frame.height() * 4);
    destroy_window(w);
}

void BM_PresentHeadless(benchmark::State& state) {
    select_backend(backend_choice::headless);
    present_frames(state);
}
BENCHMARK(BM_PresentHeadless)->UseRealTime();

void BM_PresentXvfb(benchmark::State& state) {
    window_test::xvfb server;
    std::string why;
    if (!server.start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    ::setenv("DISPLAY", server.name().c_str(), 1);
    // /0 allows shared memory, /1 forbids it. The switch returns to true right after the
    // selection, ahead of the failure return, so later runs do not inherit it.
    detail::allow_x11_shared_memory(state.range(0) == 0);
    const bool selected = select_backend(backend_choice::x11);
    detail::allow_x11_shared_memory(true);
    if (!selected) {
        state.SkipWithError("no X connection");
        return;
    }
    // Taken from the backend and not from the argument, so a /0 run that got no shared memory is
    // labelled XPutImage.
    state.SetLabel(detail::current_backend()->shared_memory_pictures() ? "MIT-SHM" : "XPutImage");
    present_frames(state);
    // The backend closes while the server it is connected to still runs.
    shutdown_backend();
    server.stop();
}
BENCHMARK(BM_PresentXvfb)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
