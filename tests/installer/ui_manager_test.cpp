// The installer window's UI manager on a headless window: the eight controls,
// the texts and progress the installer manager sends (messages 2126, 2128,
// 2129), mouse routing, the failure buttons' clicks, and painting read back
// from the window's pixels.
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "installer/installer_messages.h"
#include "installer/installer_window.h"
#include "installer/ui_controls.h"
#include "installer/ui_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace win = compat::win;

namespace {

// Stands in for the installer manager. It stores callback names in arrival order, so tests can
// count a callback, look at the last one or check the total. UpdateStatusText and UpdateProgress
// have empty bodies and leave no entry, which matters where a test compares calls.size().
struct FakeSink final : ICommunicationInterface {
    std::vector<std::string> calls;
    void NotifyDataHandler(uint32_t message, uint64_t, int64_t) override {
        // The message number becomes part of the entry, such as "NotifyDataHandler 2125"; the two
        // parameters are dropped.
        calls.push_back("NotifyDataHandler " + std::to_string(message));
    }
    void OnSupportButton() override { calls.push_back("OnSupportButton"); }
    void ResetState() override { calls.push_back("ResetState"); }
    void QuitIfFinished() override { calls.push_back("QuitIfFinished"); }
    void OnTimer() override { calls.push_back("OnTimer"); }
    void UpdateStatusText() override {}
    void UpdateProgress(int32_t, int32_t) override {}
    // Matches whole entries, so a forwarded message has to be counted with its number included.
    size_t Count(const std::string& name) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), name)); }
};

// Records the events a control receives, tagged with its name.
struct RecordingControl final : CGLUIControl {
    // The log is borrowed, not owned, and must outlive any event sent to the control. Controls
    // that share one log give a single interleaved order across them.
    explicit RecordingControl(std::vector<std::string>* log) : log_(log) {}
    std::u16string_view GetClass() const override { return u"Recording"; }
    win::size EstimateSize(win::size) override { return {}; }
    void DoEvent(GLUIEvent& event) override {
        // Entries look like "A:3", the control's name and the numeric event type. The base class
        // is not called, so an event has no effect here beyond being logged.
        log_->push_back(ToUtf8(name_.View()) + ":" + std::to_string(event.type));
    }
    std::vector<std::string>* log_;
};

// Lets the plain window procedure reach the current fixture's manager. While it is null, messages
// get default processing.
CGLUIManager* g_ui = nullptr;

win::lresult TestWindowProc(win::hwnd w, uint32_t message, win::wparam wp, win::lparam lp) {
    if (g_ui != nullptr) {
        win::lresult result = 0;
        // A true return means the message was consumed and result is its answer; on false the
        // message falls through to def_window_proc.
        if (g_ui->MessageHandler(message, wp, lp, result)) return result;
    }
    return win::def_window_proc(w, message, wp, lp);
}

void Pump() {
    // Drains what is queued and returns instead of waiting for more. Tests that read pixels need
    // it, because painting happens when the queued paint message is dispatched.
    win::msg m;
    while (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
}

class InstallerUiManager : public ::testing::Test {
protected:
    void SetUp() override {
        win::select_backend(win::backend_choice::headless);
        win::window_class cls;
        cls.name = "InstallerUiTestWindow";
        cls.proc = &TestWindowProc;
        // Gives the window a device context of its own that lasts as long as the window.
        cls.style = win::CS_OWNDC;
        win::register_class(cls);
        window_ = win::create_window(0, cls.name, u"Kestrel Meet Installer", win::WS_POPUP, 0, 0,
                                     kInstallerWindowWidth, kInstallerWindowHeight, nullptr, nullptr);
        // Fatal checks in SetUp make the framework skip the test body, so no test runs against a
        // missing window or an uninitialised manager.
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(ui_.Init(window_));
        ui_.SetEventSink(&sink_);
        // Set last, so messages sent during create_window get default processing and never reach a
        // manager that has not been initialised.
        g_ui = &ui_;
    }
    void TearDown() override {
        // Cleared before the window is destroyed, so the messages sent by destroy_window bypass
        // the manager. The class is unregistered last because no window may still be using it.
        g_ui = nullptr;
        win::destroy_window(window_);
        win::unregister_class("InstallerUiTestWindow");
    }

    // Sending is synchronous: the handler has finished on return, so tests can check its effects
    // on the next line without calling Pump.
    win::lresult Send(uint32_t message, win::wparam wp, win::lparam lp) {
        return win::send_message(window_, message, wp, lp);
    }
    // Plays a full mouse gesture. The first move puts the pointer over the target before the
    // press, and separate down and up points allow a drag off the control. A wParam of 1 marks the
    // left button as held.
    void Click(win::point down, win::point up) {
        Send(win::WM_MOUSEMOVE, 0, win::make_lparam(down.x, down.y));
        Send(win::WM_LBUTTONDOWN, 1, win::make_lparam(down.x, down.y));
        Send(win::WM_MOUSEMOVE, 1, win::make_lparam(up.x, up.y));
        Send(win::WM_LBUTTONUP, 0, win::make_lparam(up.x, up.y));
    }
    // Passes both strings as raw pointers inside the message, which works because they need to
    // live only until the synchronous send returns. A null description selects the status-line
    // layout, a non-null one the error layout.
    void SetText(const char16_t* text, const char16_t* description) {
        Send(installer_message::set_text, reinterpret_cast<win::wparam>(text),
             reinterpret_cast<win::lparam>(description));
    }
    CGLUIControl* Find(std::u16string_view name) { return ui_.FindControlByName(name); }
    // Dereferences the result of Find directly, as Visible does, so the name must belong to an
    // existing control.
    std::u16string Text(std::u16string_view name) {
        CStdString t;
        Find(name)->GetText(t);
        return t.Str();
    }
    bool Visible(std::u16string_view name) { return Find(name)->IsVisible(); }
    // Uses integer division: the retry button {211, 269, 282, 301} gives (246, 285).
    static win::point Centre(const win::rect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

    win::hwnd window_ = nullptr;
    CGLUIManager ui_;
    FakeSink sink_;
};

}  // namespace

TEST_F(InstallerUiManager, BuildsTheEightControls) {
    struct Row {
        std::u16string_view name;
        std::u16string_view cls;
        win::rect rect;
        bool visible;
        std::u16string_view text;
    };
    // Rows are compared by index, so their order must match the order in which the manager adds
    // the controls. Rectangles are left, top, right, bottom: the logo's 111 to 289 by 116 to 156
    // is 178 by 40, the bitmap size checked below.
    const Row rows[] = {
        {u"StatusLabel", u"LabelPanelUI", {32, 272, 368, 301}, true, u"Initialize..."},
        {u"LogoLabel", u"LabelPanelUI", {111, 116, 289, 156}, true, u""},
        {u"ProgressBar", u"ProgressBar", {32, 298, 368, 306}, true, u""},
        {u"RetryButton", u"ButtonUI", {211, 269, 282, 301}, false, u"<b>Retry</b>"},
        {u"CloseButton", u"ButtonUI", {300, 269, 371, 301}, false, u"Close"},
        {u"SupportButton", u"ButtonUI", {32, 269, 105, 301}, false, u"<a>Get Support</a>"},
        {u"ErrorTitle", u"LabelPanelUI", {32, 17, 368, 41}, true, u""},
        {u"ErrorDesc", u"LabelPanelUI", {32, 53, 368, 117}, true, u""},
    };
    // Fatal, because the loop below fetches items by index up to 7.
    ASSERT_EQ(ui_.Root()->GetCount(), 8);
    for (int i = 0; i < 8; ++i) {
        const Row& row = rows[i];
        CGLUIControl* c = ui_.Root()->GetItem(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetName(), row.name);
        EXPECT_EQ(c->GetClass(), row.cls);
        EXPECT_EQ(c->GetPos(), row.rect);
        EXPECT_EQ(c->IsVisible(), row.visible);
        EXPECT_EQ(Text(row.name), row.text);
        // Buttons get the device context only when they are shown.
        EXPECT_EQ(c->GetDC() != nullptr, row.cls != u"ButtonUI");
    }
    // static_cast makes no run-time check, so these casts rely on the class names listed in the
    // table.
    EXPECT_EQ(static_cast<CGLUILabel*>(Find(u"StatusLabel"))->Align(), 0x25u);
    EXPECT_EQ(static_cast<CGLUILabel*>(Find(u"ErrorTitle"))->Align(), 0x24u);
    EXPECT_EQ(static_cast<CGLUILabel*>(Find(u"ErrorDesc"))->Align(), 0x10u);
    ASSERT_NE(Find(u"LogoLabel")->Bitmap(), nullptr);
    EXPECT_EQ(Find(u"LogoLabel")->Bitmap()->width(), 178);
    EXPECT_EQ(Find(u"LogoLabel")->Bitmap()->height(), 40);
    EXPECT_TRUE(Find(u"SupportButton")->IsTransparent());
    EXPECT_EQ(static_cast<CGLUIButton*>(Find(u"RetryButton"))->Style(), gl_button_style::blue);
}

TEST_F(InstallerUiManager, ErrorTextsButtonsAndRetry) {
    // During a normal install a click where the retry button would be does nothing.
    Click(Centre(Find(u"RetryButton")->GetPos()), Centre(Find(u"RetryButton")->GetPos()));
    EXPECT_EQ(sink_.Count("ResetState"), 0u);

    SetText(u"Installation Failed", u"Error Code: 10006");
    // The manager adds the "<f 6>" and "<f 10>" prefixes itself; the sender passes plain text.
    EXPECT_EQ(Text(u"ErrorTitle"), u"<f 6>Installation Failed");
    EXPECT_EQ(Text(u"ErrorDesc"), u"<f 10>Error Code: 10006");
    EXPECT_TRUE(Visible(u"ErrorTitle"));
    EXPECT_TRUE(Visible(u"ErrorDesc"));
    EXPECT_EQ(Text(u"StatusLabel"), u"");
    EXPECT_FALSE(Visible(u"StatusLabel"));
    EXPECT_FALSE(Visible(u"ProgressBar"));
    EXPECT_FALSE(Visible(u"LogoLabel"));

    Send(installer_message::show_buttons, 3, 0);  // lParam 0 shows nothing
    EXPECT_FALSE(Visible(u"RetryButton"));
    Send(installer_message::show_buttons, 3, 1);
    for (const char16_t* b : {u"RetryButton", u"CloseButton", u"SupportButton"}) {
        EXPECT_TRUE(Visible(b));
        // The buttons had no device context when they were built, so showing them must supply one.
        EXPECT_NE(Find(b)->GetDC(), nullptr);
    }

    // Pressed inside, released outside: nothing.
    const win::rect retry = Find(u"RetryButton")->GetPos();
    // The release lands at (206, 264), outside the button's left edge 211 and top edge 269.
    Click(Centre(retry), {retry.left - 5, retry.top - 5});
    EXPECT_EQ(sink_.Count("ResetState"), 0u);
    // Pressed and released inside: ResetState once and back to the status-line layout.
    Click(Centre(retry), {retry.left + 2, retry.top + 2});
    EXPECT_EQ(sink_.Count("ResetState"), 1u);
    // FakeSink::ResetState merely records the call, so the new text and layout come from the UI
    // manager's own click handling.
    EXPECT_EQ(Text(u"StatusLabel"), u"Installing...");
    EXPECT_TRUE(Visible(u"StatusLabel"));
    EXPECT_TRUE(Visible(u"ProgressBar"));
    EXPECT_TRUE(Visible(u"LogoLabel"));
    EXPECT_FALSE(Visible(u"ErrorTitle"));
    EXPECT_FALSE(Visible(u"ErrorDesc"));
    for (const char16_t* b : {u"RetryButton", u"CloseButton", u"SupportButton"}) EXPECT_FALSE(Visible(b));
    auto* bar = static_cast<CGLUIProgressBar*>(Find(u"ProgressBar"));
    EXPECT_EQ(bar->GetValue(), 0);
    // The hidden button cannot be clicked again.
    Click(Centre(retry), Centre(retry));
    EXPECT_EQ(sink_.Count("ResetState"), 1u);
}

TEST_F(InstallerUiManager, StatusTextLeavesTheButtonsAlone) {
    SetText(u"Installation Failed", u"Error Code: 10006");
    Send(installer_message::show_buttons, 3, 1);
    // A null description swaps the texts and hides the error labels but does not touch button
    // visibility. That differs from a retry click, which hides all three buttons.
    SetText(u"Installing...", nullptr);
    EXPECT_FALSE(Visible(u"ErrorTitle"));
    EXPECT_FALSE(Visible(u"ErrorDesc"));
    EXPECT_EQ(Text(u"StatusLabel"), u"Installing...");
    EXPECT_TRUE(Visible(u"RetryButton"));
    EXPECT_TRUE(Visible(u"CloseButton"));

    // The centre (335, 285) also lies inside the visible StatusLabel, {32, 272, 368, 301}. The
    // click must still reach the button, so overlapping labels may not swallow it.
    Click(Centre(Find(u"CloseButton")->GetPos()), Centre(Find(u"CloseButton")->GetPos()));
    EXPECT_EQ(sink_.Count("QuitIfFinished"), 1u);
    Click(Centre(Find(u"SupportButton")->GetPos()), Centre(Find(u"SupportButton")->GetPos()));
    EXPECT_EQ(sink_.Count("OnSupportButton"), 1u);
}

TEST_F(InstallerUiManager, ProgressAndWindowMessages) {
    auto* bar = static_cast<CGLUIProgressBar*>(Find(u"ProgressBar"));
    // wParam carries the maximum and lParam the value.
    Send(installer_message::set_progress, 100, 40);
    int32_t min = 0;
    int32_t max = 0;
    bar->GetRange(min, max);
    EXPECT_EQ(max, 100);
    EXPECT_EQ(bar->GetValue(), 40);
    Send(installer_message::set_progress, 200, 150);
    bar->GetRange(min, max);
    EXPECT_EQ(max, 200);
    EXPECT_EQ(bar->GetValue(), 150);
    // A value above the maximum is clamped: 500 with a maximum of 200 reads back as 200.
    Send(installer_message::set_progress, 200, 500);
    EXPECT_EQ(bar->GetValue(), 200);

    // WM_CLOSE asks the installer manager and keeps the window.
    EXPECT_EQ(Send(win::WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(win::is_window(window_));
    EXPECT_EQ(sink_.Count("QuitIfFinished"), 1u);

    GLMinMaxInfo info;
    Send(win::WM_GETMINMAXINFO, 0, reinterpret_cast<win::lparam>(&info));
    // Equal minimum and maximum leave a single permitted size, 415 by 368.
    EXPECT_EQ(info.minTrackSize, (win::point{415, 368}));
    EXPECT_EQ(info.maxTrackSize, (win::point{415, 368}));

    // Worker reports and the timer reach the installer manager.
    for (uint32_t m : {2034u, 2044u, 2045u, 2046u, 2124u, 2125u, 2130u}) Send(m, 1, 2);
    Send(win::WM_TIMER, kInstallerTimerId, 0);
    EXPECT_EQ(sink_.calls.back(), "OnTimer");
    EXPECT_EQ(sink_.Count("NotifyDataHandler 2125"), 1u);
    EXPECT_EQ(sink_.Count("NotifyDataHandler 2126"), 0u);
    // Seven forwarded reports, one QuitIfFinished and one OnTimer make nine. The progress messages
    // add no entry.
    EXPECT_EQ(sink_.calls.size(), 9u);
}

TEST_F(InstallerUiManager, MouseMovesSendLeaveThenEnterThenMove) {
    std::vector<std::string> log;
    auto* a = new RecordingControl(&log);
    a->SetName(u"A");
    // A and B share the edge at x = 20 and end at y = 10, above the eight built-in controls, so x
    // = 5 hits A and x = 25 hits B.
    a->SetPos({0, 0, 20, 10});
    auto* b = new RecordingControl(&log);
    b->SetName(u"B");
    b->SetPos({20, 0, 40, 10});
    ui_.Root()->Add(a);
    ui_.Root()->Add(b);
    Send(win::WM_MOUSEMOVE, 0, win::make_lparam(5, 5));
    Send(win::WM_MOUSEMOVE, 0, win::make_lparam(25, 5));
    // Type 3 is enter, 1 is move and 2 is leave. The old control is told to leave before the new
    // one is entered, and the move comes last.
    EXPECT_EQ(log, (std::vector<std::string>{"A:3", "A:1", "A:2", "B:3", "B:1"}));
    EXPECT_EQ(ui_.HoverControl(), b);

    // Pressed on B and moved onto A: both get the move, B first.
    log.clear();
    Send(win::WM_LBUTTONDOWN, 1, win::make_lparam(25, 5));
    Send(win::WM_MOUSEMOVE, 1, win::make_lparam(5, 5));
    // The test takes the capture itself so that the later check can see the release drop it.
    win::set_capture(window_);
    ASSERT_EQ(win::get_capture(), window_);
    Send(win::WM_LBUTTONUP, 0, win::make_lparam(5, 5));
    // Types 11 and 12 are press and release. Hover passes to A during the drag, yet B gets the
    // release because it was the pressed control.
    EXPECT_EQ(log, (std::vector<std::string>{"B:11", "B:2", "A:3", "B:1", "A:1", "B:12"}));
    EXPECT_EQ(ui_.PressedControl(), nullptr);
    EXPECT_EQ(win::get_capture(), nullptr) << "the release lets the mouse go";
    // A release with nothing pressed leaves a capture alone.
    win::set_capture(window_);
    Send(win::WM_LBUTTONUP, 0, win::make_lparam(5, 5));
    EXPECT_EQ(win::get_capture(), window_);
    // The manager left this capture in place, so the test has to drop it before going on.
    win::release_capture();
    // Negative coordinates from the message's signed halves.
    Send(win::WM_MOUSEMOVE, 0, win::make_lparam(-3, -4));
    // The point is left of and above the controls, so the hover that was on A is cleared.
    EXPECT_EQ(ui_.HoverControl(), nullptr);
}

TEST_F(InstallerUiManager, PaintsTheWindow) {
    win::show_window(window_, win::SW_SHOWNA);
    Send(installer_message::set_progress, 100, 50);
    Pump();
    win::surface pixels;
    ASSERT_TRUE(win::read_window_pixels(window_, pixels));
    const uint32_t white = win::pixel_of(0x00FFFFFF);
    EXPECT_EQ(pixels.pixel(5, 5), white);  // erased with palette colour 89
    auto* bar = static_cast<CGLUIProgressBar*>(Find(u"ProgressBar"));
    const int32_t mid = (bar->InnerRect().top + bar->InnerRect().bottom) / 2;
    // Samples lie five pixels either side of the boundary, halfway down the bar, to keep clear of
    // its edges.
    EXPECT_EQ(pixels.pixel(bar->Boundary() - 5, mid), win::pixel_of(CGLUIProgressBar::kFillColour));
    EXPECT_EQ(pixels.pixel(bar->Boundary() + 5, mid), win::pixel_of(CGLUIProgressBar::kTrackColour));
    // Counts pixels whose second and third bytes are both below 0x80; the lowest byte is ignored.
    // Right and bottom edges are excluded. White has 0xff in both bytes and never counts.
    auto countDark = [&](const win::rect& r) {
        int n = 0;
        for (int32_t y = r.top; y < r.bottom; ++y) {
            for (int32_t x = r.left; x < r.right; ++x) {
                const uint32_t p = pixels.pixel(x, y);
                if (((p >> 16) & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80) ++n;
            }
        }
        return n;
    };
    // "Initialize..." in the status line: dark text on white.
    EXPECT_GT(countDark({32, 272, 368, 298}), 20);
    // Covers both error labels, and also row 116, the logo's top row, which must therefore hold no
    // dark pixels either.
    EXPECT_EQ(countDark({32, 17, 368, 117}), 0);  // no error texts

    SetText(u"Installation Failed", u"Error Code: 10006");
    Send(installer_message::show_buttons, 3, 1);
    Pump();
    // The surface is a snapshot, so it must be read again after the repaint.
    ASSERT_TRUE(win::read_window_pixels(window_, pixels));
    EXPECT_GT(countDark({32, 17, 368, 41}), 20);  // the title
    EXPECT_GT(countDark({32, 53, 368, 117}), 20);  // the description
    // The blue retry button's body.
    const win::rect retry = Find(u"RetryButton")->GetPos();
    // Samples (215, 285), four pixels in from the left edge and halfway down.
    EXPECT_EQ(pixels.pixel(retry.left + 4, retry.top + 16), win::pixel_of(0x00EB710E));
    // The status line and the bar are gone.
    EXPECT_EQ(pixels.pixel(bar->Boundary() - 5, mid), white);
}

TEST_F(InstallerUiManager, InstallerWindowLinkDrivesTheControls) {
    bool quit = false;
    // The link is built on the same window, so its calls travel through TestWindowProc to the
    // manager. The checks below run without Pump, so those calls must have taken effect on return.
    InstallerWindowLink link(window_, [&] { quit = true; });
    link.SetText(CStdString(u"Uninstallation Failed"), CStdString(u"Error Code: 10006"));
    link.SetProgress(100, 100);
    link.ShowButtons(true);
    EXPECT_EQ(Text(u"ErrorTitle"), u"<f 6>Uninstallation Failed");
    EXPECT_EQ(Text(u"ErrorDesc"), u"<f 10>Error Code: 10006");
    EXPECT_EQ(static_cast<CGLUIProgressBar*>(Find(u"ProgressBar"))->GetValue(), 100);
    EXPECT_TRUE(Visible(u"RetryButton"));
    // An absent description plays the part of the null pointer in the raw message and selects the
    // status line.
    link.SetText(CStdString(u"Complete"), std::nullopt);
    EXPECT_EQ(Text(u"StatusLabel"), u"Complete");
    link.Quit();
    EXPECT_TRUE(quit);
    win::msg m;
    // get_message returns 0 for WM_QUIT, so Quit must both run the callback and end the message
    // loop.
    EXPECT_EQ(win::get_message(m, nullptr, 0, 0), 0);  // WM_QUIT
}
