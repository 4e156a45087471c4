// The host's render with the renderer framework's own window renderer (no
// test factory): frames reach the window letterboxed on black, a resize is
// followed, and clearing leaves the background.
#include <gtest/gtest.h>

#include <cstring>

#include "as/vantor/app/video_render.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/as/vantor/app/render_test_support.h"

using namespace Orrery;
namespace win = compat::win;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

using render_test::grey_frame;
using render_test::red_at;

TEST(VideoRenderFramework, FramesReachTheWindowLetterboxedOnBlack) {
    win::select_backend(win::backend_choice::headless);
    win::register_class({"VantorRenderFramework", 0, &proc, 0});
    set_window_renderer_factory(nullptr);
    win::hwnd w = win::create_window(0, "VantorRenderFramework", u"r", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 64, 64,
                                     nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    {
        video_render render;
        ASSERT_TRUE(render.attach_window(w));
        ASSERT_EQ(render.Receive(grey_frame().get()), err::ok);
        render.wait_drawn();
        // 64 x 36 in 64 x 64: rows 14..49 show the frame, the rest is black.
        EXPECT_NEAR(red_at(w, 32, 30), 214, 2);
        EXPECT_EQ(red_at(w, 32, 5), 0);
        EXPECT_EQ(red_at(w, 32, 60), 0);
        // The window grows: the next frame fills the new size.
        win::set_window_pos(w, nullptr, 0, 0, 128, 72, win::SWP_NOZORDER);
        render.on_size(128, 72);
        render.Receive(grey_frame().get());
        render.wait_drawn();
        EXPECT_NEAR(red_at(w, 120, 70), 214, 2);
        EXPECT_TRUE(render.clear_picture());
        EXPECT_EQ(red_at(w, 60, 30), 0);
        EXPECT_TRUE(render.detach_window());
    }
    win::destroy_window(w);
}

}  // namespace
