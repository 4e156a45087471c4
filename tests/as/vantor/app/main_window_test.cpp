// The main window on the headless window layer: the close messages and the
// two modes, fitting to content on the display model, the sizing limit and
// the hit-test zones, activation driving the render, the title's bounds,
// messages, the password window and the information text.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "as/vantor/app/main_window.h"
#include "compat/clock/clock.h"
#include "compat/window/backend.h"
#include "compat/window/dialog.h"
#include "compat/window/display.h"
#include "compat/window/icons.h"
#include "compat/window/message_loop.h"
#include "compat/window/paint.h"
#include "compat/window/power.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "tests/as/vantor/app/render_test_support.h"

using namespace compat::win;
using namespace render_test;
using strings = std::vector<std::string>;

namespace {

void pump() {
    msg m;
    while (peek_message(m, nullptr, 0, 0, PM_REMOVE)) dispatch_message(m);
}

// The host object of a standalone main window, recording what it is asked.
class fake_host final : public if_vantor {
public:
    static strings& calls() {
        static strings c;
        return c;
    }
    static if_vantor* make() {
        auto* h = new fake_host();
        h->add_ref();
        return h;
    }
    uint32_t add_ref() override { return ++refs_; }
    uint32_t release() override {
        uint32_t n = --refs_;
        if (n == 0) {
            calls().push_back("released");
            delete this;
        }
        return n;
    }
    uint32_t query(uint32_t, void**) override { return kqr_no_interface; }
    bool init(if_vantor_sink* sink) override { return note(sink ? "init sink" : "init"); }
    bool uninit() override { return note("uninit"); }
    bool start_sharing(uint32_t flags) override { return note("start " + std::to_string(flags)); }
    bool stop_sharing() override { return note("stop"); }
    bool post_flag(bool) override { return true; }
    bool set_view_mode(int32_t mode) override { return note("view " + std::to_string(mode)); }
    bool window_command(uint8_t* block, uint32_t length) override {
        uint32_t command = 0, id = 0;
        std::memcpy(&command, block, 4);
        std::memcpy(&id, block + 32, 4);
        return note("command " + std::to_string(command) + " id " + std::to_string(id) + " of " +
                    std::to_string(length));
    }
    bool set_param(uint32_t, const uint8_t*, uint32_t) override { return true; }
    bool forward_data(uint32_t, const uint8_t*, uint32_t) override { return true; }

private:
    bool note(std::string s) {
        calls().push_back(std::move(s));
        return true;
    }
    uint32_t refs_ = 0;
};

// Runs `f` on a thread of its own (as a server or RPC thread calls the
// window) while this thread serves its window messages.
template <class F>
void from_another_thread(F f) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        f();
        done = true;
    });
    while (!done) {
        pump();
        std::this_thread::yield();
    }
    t.join();
    pump();
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        select_backend(backend_choice::headless);
        set_window_renderer_factory(&make_renderer);
        set_main_window_host_factory(&fake_host::make);
        refuse() = false;
        set_client_mode(true);
        fake_host::calls().clear();
        log().take();
    }
    void TearDown() override {
        set_client_mode(true);
        set_main_window_host_factory(nullptr);
        set_window_renderer_factory(nullptr);
        set_video_render_content_sink(nullptr);
    }
    static rect window_rect(hwnd w) {
        rect r;
        get_window_rect(w, r);
        return r;
    }
};

TEST_F(MainWindow, CloseMessageFromAnotherThreadEndsTheMainLoop) {
    CMainDlg dlg;
    hwnd w = dlg.create();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(get_class_name(w), "VantorMainWindow");
    EXPECT_EQ(get_window_text(w), u"air render");
    EXPECT_EQ(get_prop(w, "Vantor"), 1);
    ASSERT_NE(last_made(), nullptr);  // the render child has its renderer
    log().take();
    std::thread ipc([w] { send_notify_message(w, WM_CLOSE_AND_QUIT, 0, 0); });
    message_loop loop;
    EXPECT_EQ(loop.run(), 0);
    ipc.join();
    EXPECT_FALSE(is_window(w));
    EXPECT_EQ(log().take(), strings{"renderer released"});  // detached in WM_DESTROY
}

TEST_F(MainWindow, CloseHidesInClientModeAndEndsTheProgramStandalone) {
    {
        CMainDlg dlg;
        hwnd w = dlg.create();
        show_window(w, SW_SHOW);
        send_message(w, WM_CLOSE, 0, 0);
        EXPECT_TRUE(is_window(w));
        EXPECT_FALSE(is_window_visible(w));
        EXPECT_EQ(get_prop(w, "Vantor-Close"), 1);
        EXPECT_TRUE(fake_host::calls().empty());  // the meeting client drives its own host objects
    }
    set_client_mode(false);
    CMainDlg dlg;
    hwnd w = dlg.create();
    EXPECT_EQ(fake_host::calls(), (strings{"init", "start 0", "view 1"}));
    fake_host::calls().clear();
    post_message(w, WM_CLOSE, 0, 0);
    message_loop loop;
    EXPECT_EQ(loop.run(), 0);
    EXPECT_FALSE(is_window(w));
    EXPECT_EQ(fake_host::calls(), (strings{"command 4 id 0 of 36", "command 5 id 0 of 36", "stop", "uninit"}));
}

TEST_F(MainWindow, FitsContentToTheWorkAreaAndKeepsTheSizingLimits) {
    display_model model;
    model.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "primary"});
    scoped_display_model use(model);
    CMainDlg dlg;
    hwnd w = dlg.create();
    EXPECT_EQ(window_rect(w), (rect{498, 186, 498 + 924, 186 + 668}));  // centred on the work area
    rect child;
    get_window_rect(dlg.render_child().handle(), child);
    EXPECT_EQ(child, window_rect(w));  // the render child covers the client area

    send_message(w, WM_FIT_CONTENT, 0, make_lparam(800, 400));
    EXPECT_EQ(window_rect(w), (rect{320, 200, 1600, 840}));  // 1280 x 640, centred
    EXPECT_FLOAT_EQ(dlg.aspect(), 2.0f);
    get_window_rect(dlg.render_child().handle(), child);
    EXPECT_EQ(child, window_rect(w));

    // Dragging the bottom edge up past the minimum stops at 120 pixels, the
    // width following the aspect ratio.
    rect proposed{320, 200, 1600, 300};
    EXPECT_EQ(send_message(w, WM_SIZING, WMSZ_BOTTOM, reinterpret_cast<lparam>(&proposed)), 0);
    EXPECT_EQ(proposed.height(), 120);
    EXPECT_EQ(proposed.width(), 240);
    EXPECT_EQ(proposed.top, 200);

    // The border zones follow the window.
    EXPECT_EQ(dlg.border_width(), 5);
    struct probe {
        point p;
        int code;
    };
    for (const probe& p : std::vector<probe>{{{320, 200}, HTTOPLEFT}, {{960, 202}, HTTOP}, {{1599, 520}, HTRIGHT},
                                             {{960, 520}, HTCAPTION}, {{324, 839}, HTBOTTOMLEFT},
                                             {{1600, 520}, HTERROR}}) {
        EXPECT_EQ(send_message(w, WM_NCHITTEST, 0, make_lparam(p.p.x, p.p.y)), p.code) << p.p.x << "," << p.p.y;
    }

    // The meeting-room layout covers the whole monitor, task bar included,
    // whatever the content: 2560 x 1440 becomes 1920 x 1080.
    dlg.set_option(window_option_ui_mode, ui_mode_room);
    EXPECT_TRUE(dlg.apply_ui_mode());
    send_message(w, WM_FIT_CONTENT, 0, make_lparam(2560, 1440));
    EXPECT_EQ(window_rect(w), (rect{0, 0, 1920, 1080}));
}

TEST_F(MainWindow, ActivationDrivesTheRenderTheSinkAndThePicture) {
    recording_sink sink;
    CMainDlg dlg;
    hwnd w = dlg.create();
    dlg.set_content_sink(&sink);
    log().take();
    EXPECT_TRUE(dlg.activate(true, 2));
    EXPECT_FALSE(dlg.activate(true, 2));
    EXPECT_TRUE(rendering_active());
    EXPECT_FALSE(dlg.activate(false, 6));  // one source still on
    EXPECT_TRUE(rendering_active());
    EXPECT_TRUE(dlg.is_active(6));
    EXPECT_TRUE(dlg.activate(false, 6));
    EXPECT_FALSE(rendering_active());
    EXPECT_EQ(log().take(), (strings{"sink started", "sink started", "sink stopped", "renderer clear", "renderer repaint"}));

    // A frame while rendering tells the window its size: 1034 refits it.
    dlg.activate(true, 1);
    fake_frame frame;
    frame.set_frame_size((uint64_t{800} << 32) | 400);
    from_another_thread([&] { dlg.get_video_input()->Receive(frame.get()); });
    pump();
    EXPECT_EQ(window_rect(w).width(), 1280);
    EXPECT_EQ(window_rect(w).height(), 640);
    EXPECT_TRUE(dlg.activate(false, 9));  // forced stop
    EXPECT_EQ(dlg.activation_count(), 0);
    EXPECT_FALSE(rendering_active());
    dlg.set_content_sink(nullptr);
}

TEST_F(MainWindow, TitleTakesTheNameWithinItsBuffer) {
    CMainDlg dlg;
    hwnd w = dlg.create();
    // A name of 300 characters without a terminator: read no further than its
    // length, cut to the 255 characters the title holds.
    std::vector<char16_t> name(300, u'n');
    dlg.set_title(name.data(), static_cast<uint32_t>(name.size()));
    std::u16string title = get_window_text(w);
    EXPECT_EQ(title.size(), 255u);
    EXPECT_EQ(title.substr(0, 13), u"air render - ");
    dlg.set_title(u"iPad", 4);  // the first suffix stays
    EXPECT_EQ(get_window_text(w), title);
    dlg.set_title(nullptr, 0);
    EXPECT_EQ(get_window_text(w), u"Share iPhone/iPad Screen");
    // A terminator inside the given length ends the name.
    const char16_t padded[] = u"iPhone\0\xFFFF\xFFFF";
    dlg.set_title(padded, 9);
    EXPECT_EQ(get_window_text(w), u"Share iPhone/iPad Screen - iPhone");
    dlg.set_title(nullptr, 0);
    // The cut never splits a surrogate pair.
    std::u16string emoji;
    for (int i = 0; i < 150; ++i) emoji += u"\U0001F600";
    dlg.set_title(emoji.data(), static_cast<uint32_t>(emoji.size()));
    title = get_window_text(w);
    ASSERT_LE(title.size(), 255u);
    EXPECT_FALSE(title.back() >= 0xD800 && title.back() <= 0xDBFF);
}

TEST_F(MainWindow, MessagesShowInTheDesktopModeOnlyAndAnErrorClosesTheWindow) {
    refuse() = true;  // no renderer: the rendering failure is shown at creation
    CMainDlg dlg;
    hwnd w = dlg.create();
    pump();
    hwnd box = dlg.message_box().handle();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(is_window_visible(box));
    EXPECT_EQ(get_window_text(get_dlg_item(box, CMessageDlg::id_text)),
              u"dOvova/dOde Duzur failed due to rendering. Stop share and try again.");
    EXPECT_EQ(get_window_text(box), u"Share iPad/iPhone");
    EXPECT_EQ(reinterpret_cast<const surface*>(send_message(get_dlg_item(box, CMessageDlg::id_icon), STM_GETICON, 0, 0)),
              load_system_icon(IDI_ERROR));
    show_window(w, SW_SHOW);
    send_message(box, WM_COMMAND, IDOK, 0);
    pump();
    EXPECT_FALSE(is_window_visible(box));
    EXPECT_FALSE(is_window_visible(w));  // WM_CLOSE in client mode hides it
    EXPECT_EQ(get_prop(w, "Vantor-Close"), 1);

    // From a server thread: shown on the window's thread.
    int shown = 0;
    from_another_thread([&] { shown = dlg.show_message(u"There is no sound.", CMessageDlg::type_warning); });
    EXPECT_EQ(shown, 1);
    pump();
    EXPECT_TRUE(is_window_visible(box));
    EXPECT_EQ(get_window_text(get_dlg_item(box, CMessageDlg::id_text)), u"There is no sound.");
    send_message(box, WM_COMMAND, IDOK, 0);

    dlg.set_option(window_option_ui_mode, ui_mode_room);
    EXPECT_EQ(dlg.show_message(u"hidden", 2), 2);
    pump();
    EXPECT_FALSE(is_window_visible(box));
}

TEST_F(MainWindow, PasswordShowsForALargeShareRectangleAndHidesAfterFifteenSeconds) {
    compat::manual_clock clock(50000);
    compat::scoped_clock_source use(clock);
    CMainDlg dlg;
    hwnd w = dlg.create();
    dlg.set_password("4711", 4);
    dlg.set_password("0123456789abcdef", 16);  // too long: the previous one stays
    EXPECT_EQ(instruction_texts::instance().password(), "4711");
    dlg.set_option(window_option_ui_mode, ui_mode_room);
    from_another_thread([&] { dlg.apply_ui_mode(); });  // waits for the window's thread
    hwnd pw = dlg.password().handle();
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(get_window_owner(pw), w);
    EXPECT_FALSE(dlg.set_share_rect(nullptr));

    share_rect small{0, 0, 200, 800};
    ASSERT_TRUE(dlg.set_share_rect(&small));
    pump();
    bool shown = true;
    from_another_thread([&] { shown = dlg.show_password(true); });
    EXPECT_FALSE(shown);
    EXPECT_EQ(window_rect(w), (rect{0, 0, 200, 800}));  // the room layout takes the share rectangle

    share_rect large{100, 100, 800, 600};
    dlg.set_share_rect(&large);
    pump();
    from_another_thread([&] { shown = dlg.show_password(true); });
    EXPECT_TRUE(shown);
    pump();
    EXPECT_TRUE(is_window_visible(pw));
    clock.advance_ms(14999);
    pump();
    EXPECT_TRUE(is_window_visible(pw));
    clock.advance_ms(1);
    pump();
    EXPECT_FALSE(is_window_visible(pw));
    destroy_window(w);
    EXPECT_FALSE(is_window(pw));  // destroyed with the main window
}

TEST_F(MainWindow, ShareRectangleMovesTheDesktopWindowToItsMonitorAndCentresItThere) {
    display_model model;
    model.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "primary"});
    model.monitors.push_back({{1920, 0, 3200, 1024}, {1920, 0, 3200, 984}, 96, "second"});
    scoped_display_model use(model);
    struct row {
        const char* what;
        share_rect share;
        rect expected;  // 924 x 668 centred on the work area the rectangle's corner lands on
    };
    const row rows[] = {
        {"second monitor", {2000, 100, 10, 10}, {2098, 158, 2098 + 924, 158 + 668}},
        {"primary monitor", {40, 700, 300, 200}, {498, 186, 498 + 924, 186 + 668}},
    };
    for (const row& r : rows) {
        CMainDlg dlg;
        hwnd w = dlg.create();
        ASSERT_TRUE(dlg.set_share_rect(&r.share));
        pump();
        EXPECT_EQ(window_rect(w), r.expected) << r.what;  // the size stays in the desktop layout
    }
}

TEST_F(MainWindow, HideMessageLetsTheSystemSleepAndTheCursorDragsTheWindow) {
    CMainDlg dlg;
    hwnd w = dlg.create();
    show_window(w, SW_SHOW);
    EXPECT_EQ(execution_state(), ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);
    send_message(w, WM_HIDE_MAIN, 0, 0);
    EXPECT_FALSE(is_window_visible(w));
    EXPECT_EQ(execution_state(), ES_CONTINUOUS);

    // Button down 10, 20 inside the window; the window follows the cursor by
    // that offset until the button comes up.
    const rect start = window_rect(w);
    const rect moved{start.left + 100, start.top + 50, start.right + 100, start.bottom + 50};
    send_message(w, WM_LBUTTONDOWN, 0, make_lparam(10, 20));
    send_message(w, WM_MOUSEMOVE, 0, make_lparam(110, 70));
    EXPECT_EQ(window_rect(w), moved);
    send_message(w, WM_LBUTTONUP, 0, 0);
    send_message(w, WM_MOUSEMOVE, 0, make_lparam(300, 300));
    EXPECT_EQ(window_rect(w), moved);
}

TEST_F(MainWindow, InformationTextMakesRoomBelowThePicture) {
    CMainDlg dlg;
    hwnd w = dlg.create();
    pump();
    main_window_info_text text{"Meeting 42", nullptr, "Hosted by Ann"};
    dlg.set_info_text(&text);
    EXPECT_EQ(dlg.bottom_margin(), 150);
    ASSERT_GT(dlg.fixed_content_width(), 200);
    EXPECT_EQ(dlg.info_line(0), u"Meeting 42");
    EXPECT_EQ(dlg.info_line(2), u"Hosted by Ann");
    const int32_t width = dlg.fixed_content_width();
    pump();
    rect client;
    get_client_rect(w, client);
    rect child;
    get_client_rect(dlg.render_child().handle(), child);
    EXPECT_EQ(child.height(), client.height() - 150);

    // A frame is scaled to the fixed width and gets the margin below it.
    uint32_t fw = 1920, fh = 1080;
    dlg.fit_frame(fw, fh);
    EXPECT_EQ(fw, static_cast<uint32_t>(width));
    EXPECT_EQ(fh, static_cast<uint32_t>(1080 * width / 1920));

    // The lines are painted in light grey on black under the picture.
    show_window(w, SW_SHOW);
    invalidate_rect(w, nullptr, false);
    pump();
    surface pixels;
    ASSERT_TRUE(read_window_pixels(w, pixels));
    int light = 0;
    for (int y = child.bottom; y < client.bottom; ++y)
        for (int x = 0; x < client.right; ++x) light += (pixels.pixel(x, y) & 0xffffff) == 0xe9e9e9u;
    EXPECT_GT(light, 50);
    EXPECT_EQ(pixels.pixel(5, client.bottom - 2) & 0xffffff, 0u);

    dlg.reset_frame_size();
    EXPECT_EQ(dlg.bottom_margin(), 0);
    EXPECT_EQ(dlg.fixed_content_width(), 0);
    main_window_info_text empty{nullptr, nullptr, nullptr};
    dlg.set_info_text(&empty);
    EXPECT_EQ(dlg.bottom_margin(), 0);  // nothing given: nothing changes
}

}  // namespace
