// The host's render when the render setting "presenter" asks for a per-window
// presenter: the window renderer is the presenter's (it keeps no statistics,
// the framework's does), frames reach the window letterboxed on black, and
// clearing leaves the background. Without the setting the framework draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "as/vantor/app/video_render.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/render/video_renderer_interfaces.h"
#include "tests/as/vantor/app/render_test_support.h"
#include "tests/support/temp_files.h"

using namespace Orrery;
namespace win = compat::win;
namespace fs = std::filesystem;

namespace {

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

using render_test::grey_frame;
using render_test::red_at;

// Whether the window renderer made for `w` keeps statistics (the framework's).
bool framework_renderer(win::hwnd w) {
    IVideoRenderer* renderer = nullptr;
    if (create_window_renderer(w, &renderer) < 0 || !renderer) return false;
    com_ptr<IVideoStatistics> stats;
    const bool framework = renderer->QueryInterface(IID_IVideoStatistics, stats.put_void()) >= 0;
    renderer->Release();
    return framework;
}

TEST(VideoRenderPresenter, TheSettingDrawsTheWindowThroughThePresenterItChooses) {
    test_support::temp_dir dir;
    const fs::path ini = fs::path(dir.path()) / "KTXMeetings" / "data" / "orrery.ini";
    fs::create_directories(ini.parent_path());
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    win::select_backend(win::backend_choice::headless);
    win::register_class({"VantorRenderPresenter", 0, &proc, 0});
    set_window_renderer_factory(nullptr);
    win::hwnd w = win::create_window(0, "VantorRenderPresenter", u"r", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 64, 64,
                                     nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(framework_renderer(w)) << "unset: the render contexts draw";
    for (const char* choice : {"gdi", "filters", "luma"}) {
        SCOPED_TRACE(choice);
        std::ofstream(ini) << "[render]\npresenter=" << choice << "\n";
        ASSERT_NE(COrreryRuntime::Instance().Settings(), nullptr);
        COrreryRuntime::Instance().Settings()->Load();
        EXPECT_FALSE(framework_renderer(w));
        main_video_render render;
        render.start();  // the window's paint handling draws while rendering
        ASSERT_TRUE(render.attach_window(w));
        ASSERT_EQ(render.Receive(grey_frame(1).get()), err::ok);
        render.wait_drawn();
        render.on_paint(nullptr);  // the window's paint handling draws the kept frame
        // 64 x 36 in 64 x 64: rows 14..49 show the frame, the rest is black.
        EXPECT_NEAR(red_at(w, 32, 30), 214, 3);
        EXPECT_EQ(red_at(w, 32, 5), 0);
        EXPECT_EQ(red_at(w, 32, 60), 0);
        EXPECT_TRUE(render.clear_picture());
        EXPECT_EQ(red_at(w, 32, 30), 0);
        EXPECT_TRUE(render.detach_window());
        render.stop();
    }
    std::ofstream(ini) << "[render]\npresenter=other\n";
    COrreryRuntime::Instance().Settings()->Load();
    EXPECT_TRUE(framework_renderer(w)) << "another word: the render contexts draw";
    win::destroy_window(w);
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
