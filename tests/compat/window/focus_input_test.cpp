// Keyboard focus, the enabled state, the message record (time, position,
// extra information) and pointer input with WM_SETCURSOR, on headless windows.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>

#include "compat/clock/clock.h"
#include "compat/window/cursor.h"
#include "compat/window/display.h"
#include "compat/window/focus.h"
#include "compat/window/input.h"
#include "compat/window/touch.h"
#include "compat/window/window_pos.h"
#include "tests/compat/window/window_test_util.h"

using namespace compat::win;
using namespace window_test;

namespace {

// Focus messages as (window, message, wparam).
std::vector<std::tuple<hwnd, uint32_t, wparam>> g_focus;
// Records each focus or enable message before the default handling, so g_focus holds them in order
// of arrival across all windows of the class.
lresult focus_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS || message == WM_ENABLE) g_focus.emplace_back(w, message, wp);
    return def_window_proc(w, message, wp, lp);
}

class FocusTest : public ::testing::Test {
protected:
    // Builds top_ with the children a_ and b_, and inner_ inside b_, so the tests can act on a
    // parent and look at its child.
    void SetUp() override {
        ensure_class("FocusTest", focus_proc);
        top_ = create_window(0, "FocusTest", u"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, nullptr, nullptr);
        a_ = create_window(0, "FocusTest", u"", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, top_, nullptr);
        b_ = create_window(0, "FocusTest", u"", WS_CHILD | WS_VISIBLE, 60, 0, 50, 50, top_, nullptr);
        inner_ = create_window(0, "FocusTest", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, b_, nullptr);
        ASSERT_NE(inner_, nullptr);
        // Creating windows may move the focus and leave messages behind. Dropping the focus,
        // pumping and then clearing, in this order, gives each test an empty record.
        set_focus(nullptr);
        pump();
        g_focus.clear();
    }
    void TearDown() override {
        // Destroying the top window takes its children with it, so a test may already have
        // destroyed one of them itself.
        destroy_window(top_);
        pump();
    }
    hwnd top_ = nullptr, a_ = nullptr, b_ = nullptr, inner_ = nullptr;
};

TEST_F(FocusTest, MovingTheFocusTellsTheLoserFirstAndEachNamesTheOther) {
    // The return value is the window that had the focus before. Null here means that there was
    // none, not that the call failed.
    EXPECT_EQ(set_focus(a_), nullptr);
    EXPECT_EQ(set_focus(b_), a_);
    EXPECT_EQ(get_focus(), b_);
    using F = std::tuple<hwnd, uint32_t, wparam>;
    auto h = [](hwnd w) { return reinterpret_cast<wparam>(w); };
    // The first message carries 0 because no window lost the focus. In the second move a_ hears
    // first and is told about b_, then b_ is told about a_.
    EXPECT_EQ(g_focus, (std::vector<F>{{a_, WM_SETFOCUS, 0},
                                       {a_, WM_KILLFOCUS, h(b_)},
                                       {b_, WM_SETFOCUS, h(a_)}}));
    g_focus.clear();
    EXPECT_EQ(set_focus(b_), b_);  // already there: no messages
    EXPECT_TRUE(g_focus.empty());
    EXPECT_EQ(set_focus(nullptr), b_);
    EXPECT_EQ(get_focus(), nullptr);
    EXPECT_EQ(g_focus, (std::vector<F>{{b_, WM_KILLFOCUS, 0}}));
}

TEST_F(FocusTest, DisabledWindowsAndTheirChildrenCannotTakeTheFocus) {
    EXPECT_FALSE(enable_window(b_, false));  // was enabled
    EXPECT_FALSE(is_window_enabled(b_));
    EXPECT_EQ(set_focus(b_), nullptr);
    // inner_ itself is still enabled. It is refused because its parent is not.
    EXPECT_EQ(set_focus(inner_), nullptr);
    EXPECT_EQ(get_focus(), nullptr);
    EXPECT_TRUE(enable_window(b_, true));  // was disabled
    // Null comes back again, this time for a call that worked, so only get_focus tells a refusal
    // from a success.
    EXPECT_EQ(set_focus(inner_), nullptr);
    EXPECT_EQ(get_focus(), inner_);
}

TEST_F(FocusTest, DisablingTakesTheFocusAndCaptureFromTheWindowAndItsChildren) {
    set_focus(inner_);
    set_capture(inner_);
    // Clears the WM_SETFOCUS of the preparation, so that the list below starts with the effect of
    // disabling.
    g_focus.clear();
    enable_window(b_, false);
    EXPECT_EQ(get_focus(), nullptr);
    EXPECT_EQ(get_capture(), nullptr);
    using F = std::tuple<hwnd, uint32_t, wparam>;
    // The focus is taken from inner_ before b_ hears that it is disabled. WM_ENABLE goes only to
    // the window named in the call, not to its child.
    EXPECT_EQ(g_focus, (std::vector<F>{{inner_, WM_KILLFOCUS, 0}, {b_, WM_ENABLE, 0}}));
    g_focus.clear();
    enable_window(b_, false);  // no change, no message
    EXPECT_TRUE(g_focus.empty());
    enable_window(b_, true);
    // Enabling does not give the focus back, so WM_ENABLE is the only message.
    EXPECT_EQ(g_focus, (std::vector<F>{{b_, WM_ENABLE, 1}}));
}

TEST_F(FocusTest, FocusBelongsToEachThreadAndLeavesWithADestroyedWindow) {
    set_focus(a_);
    ui_thread other;
    // Run on the other thread, the same question gets that thread's own answer, although this
    // thread has the focus on a_.
    EXPECT_EQ(other.call([] { return get_focus(); }), nullptr);
    EXPECT_EQ(other.call([this] { return set_focus(b_); }), nullptr);  // not that thread's window
    EXPECT_EQ(get_focus(), a_);
    g_focus.clear();
    destroy_window(a_);
    EXPECT_EQ(get_focus(), nullptr);
    // A window that is being destroyed loses the focus without a WM_KILLFOCUS.
    EXPECT_TRUE(g_focus.empty());
}

recorder g_other_thread;
lresult other_thread_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    // WM_SETFOCUS is left out, as it only comes from the preparation.
    if (message == WM_KILLFOCUS || message == WM_ENABLE) g_other_thread.add(message);
    return def_window_proc(w, message, wp, lp);
}

TEST(EnableWindow, AnotherThreadsWindowChangesWithoutWaitingForThatThread) {
    ensure_class("FocusOtherThread", other_thread_proc);
    ui_thread owner;
    // The window is created and focused on the owner thread, because a thread can give the focus
    // only to its own windows.
    const hwnd w = owner.call([] {
        hwnd made = create_window(0, "FocusOtherThread", u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr);
        set_focus(made);
        return made;
    });
    ASSERT_NE(w, nullptr);
    g_other_thread.clear();
    // The owner thread is busy until released: a waiting call would not return.
    std::promise<void> release, entered;
    // A shared future can be copied into the function that runs on the owner thread, which a plain
    // future cannot.
    std::shared_future<void> released = release.get_future().share();
    // The call lasts as long as its function, so it needs a thread of its own. Made from here, it
    // would block before release could be set.
    std::thread busy([&] {
        owner.call([released, &entered] {
            entered.set_value();
            released.wait();
        });
    });
    // Without this wait, enable_window could run before the owner is busy, and the test would
    // prove nothing.
    entered.get_future().wait();
    EXPECT_FALSE(enable_window(w, false));
    // The new state can be read at once, while the messages about it still wait for the owner.
    EXPECT_FALSE(is_window_enabled(w));
    EXPECT_EQ(g_other_thread.seen(), std::vector<uint32_t>{});  // not yet served
    // This must come before the join, or both threads would wait for each other forever.
    release.set_value();
    busy.join();
    // The owner must have served its waiting messages by the time this call returns, as the record
    // is read next. They arrive in the same order as within one thread.
    EXPECT_EQ(owner.call([] { return get_focus(); }), nullptr);
    EXPECT_EQ(g_other_thread.seen(), (std::vector<uint32_t>{WM_KILLFOCUS, WM_ENABLE}));
    owner.call([w] { destroy_window(w); });
}

TEST(MessageRecord, TimePositionAndExtraInformationAreThoseOfTheRetrievedMessage) {
    // Time moves only through advance_ms. The clock is declared before the scope that installs it,
    // so it outlives that use.
    compat::manual_clock clock(7000);
    compat::scoped_clock_source use(clock);
    ensure_queue();
    // The position and time at posting are the ones that count. The cursor and the clock both move
    // on before the message is fetched, so reading the current values would give (10, 10) and a
    // time 40 ms too late.
    set_cursor_pos(-5, 300);
    post_message(nullptr, WM_APP, 0, 0);
    clock.advance_ms(40);
    set_cursor_pos(10, 10);
    msg m;
    ASSERT_TRUE(peek_message(m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(get_message_time(), compat::tick_count() - 40);
    EXPECT_EQ(m.pt, (point{-5, 300}));
    const uint32_t pos = get_message_pos();
    // Each coordinate takes 16 bits, so (-5, 300) is packed as 0x012CFFFB. Without the cast, the
    // low word would read as 65531.
    EXPECT_EQ(static_cast<int16_t>(pos & 0xFFFF), -5);  // sign-extended by the reader
    EXPECT_EQ(static_cast<int16_t>(pos >> 16), 300);
    EXPECT_EQ(get_message_extra_info(), 0u);
    // The setter returns the value it replaces, which is still 0.
    EXPECT_EQ(set_message_extra_info(0x1234), 0u);
    EXPECT_EQ(get_message_extra_info(), 0x1234u);
}

std::vector<std::pair<uint32_t, std::uintptr_t>> g_input;
lresult input_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    // The extra information belongs to the message being handled, so it is read here and not after
    // the pump. For WM_SETCURSOR the lparam is kept instead, which holds the hit test code and the
    // mouse message.
    if (message >= WM_MOUSEMOVE && message <= WM_MOUSEHWHEEL) g_input.emplace_back(message, get_message_extra_info());
    if (message == WM_SETCURSOR) g_input.emplace_back(message, static_cast<std::uintptr_t>(lp));
    return def_window_proc(w, message, wp, lp);
}

TEST(PointerInput, InjectedInputCarriesItsExtraInformationAndSetsTheClassCursor) {
    hcursor arrow = load_cursor(IDC_ARROW);
    ASSERT_NE(arrow, nullptr);
    window_class cls;
    cls.name = "InjectTest";
    cls.proc = input_proc;
    cls.cursor = arrow;
    register_class(cls);
    hwnd top = create_window(0, "InjectTest", u"", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100, nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    // With the cursor cleared, an arrow found later can only come from the handling of
    // WM_SETCURSOR.
    set_cursor(nullptr);
    pump();
    g_input.clear();
    // Button down carries this value and button up carries 0, so extra information that leaked
    // from one message to the next would show.
    constexpr std::uintptr_t touch = MI_WP_SIGNATURE | 0x80;
    ASSERT_TRUE(inject_mouse(WM_LBUTTONDOWN, {150, 120}, MK_LBUTTON, touch));
    EXPECT_TRUE(inject_mouse(WM_LBUTTONUP, {150, 120}, 0, 0));
    pump();
    using I = std::pair<uint32_t, std::uintptr_t>;
    const auto setcursor = [](uint32_t m) { return static_cast<std::uintptr_t>(make_lparam(HTCLIENT, static_cast<int32_t>(m))); };
    // Both WM_SETCURSOR messages come before the first button message: they arrive during the
    // injection, while the button messages wait in the queue for the pump.
    EXPECT_EQ(g_input, (std::vector<I>{{WM_SETCURSOR, setcursor(WM_LBUTTONDOWN)},
                                       {WM_SETCURSOR, setcursor(WM_LBUTTONUP)},
                                       {WM_LBUTTONDOWN, touch},
                                       {WM_LBUTTONUP, 0}}));
    EXPECT_EQ(get_cursor(), arrow);
    point p;
    get_cursor_pos(p);
    EXPECT_EQ(p, (point{150, 120}));
    EXPECT_FALSE(inject_mouse(WM_MOUSEMOVE, {5000, 5000}, 0, 0));  // over no window
    // A class without a cursor leaves the cursor alone.
    set_class_long_ptr(top, GCLP_HCURSOR, 0);
    // The arrow is still set from the first part, so it is cleared again to show that the move
    // does not bring it back.
    set_cursor(nullptr);
    inject_mouse(WM_MOUSEMOVE, {150, 120}, 0, 0);
    pump();
    EXPECT_EQ(get_cursor(), nullptr);
    destroy_window(top);
}

TEST(Digitizer, NoTouchInputUnlessTheDisplayModelHasADigitizer) {
    EXPECT_EQ(get_system_metrics(SM_DIGITIZER), 0);
    // Only the digitizer field differs from the default model. The scope object puts the change in
    // force and ends it with the test, so other tests see the usual display.
    display_model model = default_display_model();
    model.digitizer = NID_READY | 0x01;
    scoped_display_model use(model);
    EXPECT_EQ(get_system_metrics(SM_DIGITIZER), NID_READY | 0x01);
}

}  // namespace
