// Remote control of the application-sharing view with the screen-share
// module stand-in's controller: control modes, commands, the routing of input
// messages and the mapping handed to the controller, the system cursor and
// touch input through a fake OS entry table and digitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/cursor.h"
#include "compat/window/display.h"
#include "compat/window/focus.h"
#include "compat/window/input.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/touch.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/os_api_table.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/asview/as_view_support.h"
#include "tests/orrery/orrery/source/asview/kqr_fake_support.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"

using namespace Orrery;
using namespace asview_test;
namespace win = compat::win;

namespace {

// Selectors for the fake module's two objects. The script, slots and calls_of calls take one of
// them to say whose numbered calls are scripted or read back.
constexpr int kViewer = fake_kqr_viewer_object;
constexpr int kController = fake_kqr_controller_object;

// Arguments are recorded as raw bytes, so a value is copied out instead of being read through a
// cast pointer: a 64-bit argument can sit at offset 4, where it is not aligned. A read that would
// run past the recorded length gives a zero value.
template <class T>
T read_at(const fake_kqr_call& call, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= call.length) std::memcpy(&value, call.bytes + offset, sizeof(T));
    return value;
}

// The smaller of the two sizes bounds the copy, so neither the record nor the message struct is
// overrun.
win::msg message_of(const fake_kqr_call& call) {
    win::msg m;
    std::memcpy(&m, call.bytes, std::min<size_t>(sizeof m, call.length));
    return m;
}

// ---- a fake touch digitizer in the OS entry table -------------------------------------

struct fake_touch {
    // Windows registered at the moment. Registering a window twice leaves one entry, and one
    // unregister removes it.
    std::set<void*> registered;
    // Makes RegisterTouch fail without recording the window.
    bool refuse = false;
    // What GetTouchInfo hands out; its size is the largest count a caller may ask for.
    std::vector<win::touch_input> records;
    // The one handle GetTouchInfo accepts. Tests send it as the lparam of WM_TOUCH.
    win::lparam handle = 0x7700;
    // Handles in the order they were closed. ASViewTouch::touch takes growth of this list as the
    // sign that the view took the message.
    std::vector<win::lparam> closed;
};
// Global because the table entries below are plain functions with no context argument. SetUp
// assigns a fresh value, so no state passes from one test to the next.
fake_touch g_touch;

bool RegisterTouch(void* w, uint32_t) {
    if (g_touch.refuse) return false;
    g_touch.registered.insert(w);
    return true;
}
// Answers false for a window that was not registered.
bool UnregisterTouch(void* w) { return g_touch.registered.erase(w) > 0; }
bool IsTouch(void* w, uint32_t* flags) {
    if (flags) *flags = 0;
    return g_touch.registered.count(w) > 0;
}
// Wrong handle, wrong record size or too large a count fails before anything is copied. A smaller
// count copies the first records only.
bool GetTouchInfo(intptr_t handle, uint32_t count, void* records, int32_t size) {
    if (handle != g_touch.handle || size != static_cast<int32_t>(sizeof(win::touch_input)) ||
        count > g_touch.records.size())
        return false;
    std::memcpy(records, g_touch.records.data(), count * sizeof(win::touch_input));
    return true;
}
bool CloseTouch(intptr_t handle) {
    g_touch.closed.push_back(handle);
    return true;
}

// Each test gets a fresh host window and view, while the backend, the host window class and the
// content instance are set up once for the suite. Tests act through the view's interfaces or
// window messages, then compare the numbered calls the fake module recorded.
class ASViewRemote : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        window_test::ensure_class(kHostClass, &win::def_window_proc);
        RegisterASViewElement();
        CContent::Instance(0)->Init();
    }
    static void TearDownTestSuite() { CContent::Instance(0)->Uninit(); }
    void SetUp() override {
        ASSERT_NE(fake_kqr::api(), nullptr) << "libkqrshare.so beside the program";
        fake_kqr::api()->reset();
        g_touch = fake_touch{};
        // Comes before CreateASView, so that a draw context made for the view is already the
        // scripted one.
        use_scripted_draw();
        // The host sits at the screen origin and the view fills it, so screen and view coordinates
        // are equal: a mouse move injected at (640, 360) arrives with those same numbers in its
        // lparam.
        host_ = win::create_window(0, kHostClass, u"host", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 1280, 720,
                                   nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(CreateASView(host_, 0, &sink_, view_.put()), err::ok);
        ASSERT_EQ(view_->SetWindowRect(0, 0, 1280, 720), err::ok);
        ext_ = query<IASViewExtension>(view_.get(), IID_IASViewExtension);
        control_ = query<IASControl>(view_.get(), IID_IASControl);
        win_ = query<IASViewWin>(view_.get(), IID_IASViewWin);
        window_ = impl(view_.get())->Window();
        window_test::pump();
        // Drops the calls recorded while the view was being built, so a test sees only what it
        // causes itself. The count of live objects survives this: tests still find the viewer in
        // it.
        fake_kqr::api()->reset();
    }
    // The queried interfaces and the view go first, while the host window and the scripted draw
    // still exist. Once they are gone the module must have no live object left, which catches a
    // viewer or controller that was not released.
    void TearDown() override {
        ext_.reset();
        control_.reset();
        win_.reset();
        view_.reset();
        window_test::pump();
        win::destroy_window(host_);
        restore_draw();
        // The system cursor outlives the view, so it is cleared here for the next test.
        win::set_cursor(nullptr);
        EXPECT_EQ(fake_kqr::api()->live_objects(), 0);
    }
    // A 960 x 540 screen of a 1920 x 1080 sharer, stretched over the 1280 x 720 view.
    void show_screen() {
        // Picture, sharer and view are all 16:9, so the stretched picture fills the view with no
        // bars. A failing ASSERT in here leaves only this helper, and the calling test goes on.
        ASSERT_EQ(view_->SetPresentMode(1, 1), err::ok);
        ASSERT_EQ(view_->ReceiveASData(
                      as_test::make_screen(960, 540, as_test::solid_bgra(960, 540, 1, 2, 3), 1, 1920, 1080).get()),
                  err::ok);
    }
    // Slot numbers called on the controller since the last reset, in call order.
    std::vector<int> controller_slots() { return fake_kqr::slots(kController); }
    // Runs the window procedure directly and returns its answer, without the queue. Tests that
    // inject or post input have to pump before they look at the result.
    win::lresult send(uint32_t message, win::wparam wp = 0, win::lparam lp = 0) {
        return win::send_message(window_, message, wp, lp);
    }

    win::hwnd host_ = nullptr;
    win::hwnd window_ = nullptr;
    recording_sink sink_;
    com_ptr<IASView> view_;
    com_ptr<IASViewExtension> ext_;
    com_ptr<IASControl> control_;
    com_ptr<IASViewWin> win_;
};

// ---- control modes ----------------------------------------------------------------------

TEST_F(ASViewRemote, ControlModesEnableFocusAndRunTheController) {
    // Starts at -1 so that reading 0 proves the call wrote the value.
    int32_t mode = -1;
    ext_->GetControlMode(&mode);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(ext_->GetControlMode(nullptr), err::ok);
    EXPECT_FALSE(win::is_window_enabled(window_));
    // Modes run from 0 to 2; the values just outside on both sides are refused.
    EXPECT_EQ(ext_->SetControlMode(3), err::invalid_argument);
    EXPECT_EQ(ext_->SetControlMode(-1), err::invalid_argument);

    // Mode 1 enables the window and takes the focus but makes no call into the module.
    EXPECT_EQ(ext_->SetControlMode(1), err::ok);
    EXPECT_TRUE(win::is_window_enabled(window_));
    EXPECT_EQ(win::get_focus(), window_);
    EXPECT_TRUE(fake_kqr::calls().empty());
    // Moves the focus away, so that a second switch to mode 1 would show itself by taking it back.
    win::set_focus(host_);
    EXPECT_EQ(ext_->SetControlMode(1), err::ok);  // the same mode again changes nothing
    EXPECT_EQ(win::get_focus(), host_);

    // Both are set before a controller exists. They are kept and reach it at the start below: the
    // option as an argument of slot 3, the flag through slot 16.
    control_->SetRemoteControlOption(77);
    control_->SetRemoteControlFlag(1);
    EXPECT_EQ(ext_->SetControlMode(2), err::ok);
    EXPECT_EQ(fake_kqr::slots(kViewer), (std::vector<int>{8}));
    // Start is slot 3 and activation slot 5; the settings in slots 12, 13 and 16 follow once both
    // have succeeded.
    EXPECT_EQ(controller_slots(), (std::vector<int>{3, 5, 12, 13, 16}));
    const fake_kqr_call start = fake_kqr::calls_of(kController, 3).at(0);
    // Pointers are read as the addresses they hold.
    EXPECT_EQ(read_at<uintptr_t>(start, 0), reinterpret_cast<uintptr_t>(window_));
    // The cast matters: with several base classes the sink part of the view can lie at another
    // address than the view itself, and the controller must be given the address of that part.
    EXPECT_EQ(read_at<uintptr_t>(start, 8),
              reinterpret_cast<uintptr_t>(static_cast<kqr_remote_control_sink*>(impl(view_.get()))));
    EXPECT_EQ(read_at<int32_t>(start, 16), 77);
    EXPECT_EQ(read_at<bool>(fake_kqr::calls_of(kController, 12).at(0), 0), true);
    EXPECT_EQ(read_at<bool>(fake_kqr::calls_of(kController, 13).at(0), 0), true);
    const fake_kqr_call flag = fake_kqr::calls_of(kController, 16).at(0);
    // Slot 16 takes a 32-bit value and then a 64-bit one, recorded without padding, so the flag
    // starts at byte 4.
    EXPECT_EQ(read_at<int32_t>(flag, 0), 0);
    EXPECT_EQ(read_at<uint64_t>(flag, 4), 1u);
    EXPECT_EQ(win::get_focus(), window_);
    ext_->GetControlMode(&mode);
    EXPECT_EQ(mode, 2);

    fake_kqr::api()->reset();
    // Asking for the running mode must not restart the controller, so no call at all is recorded.
    EXPECT_EQ(ext_->SetControlMode(2), err::ok);
    EXPECT_TRUE(fake_kqr::calls().empty());

    // Takes the capture so that the check below can show mode 0 giving it up.
    win::set_capture(window_);
    EXPECT_EQ(ext_->SetControlMode(0), err::ok);
    // The start is undone in reverse: deactivate (6), stop (4), release (1).
    EXPECT_EQ(controller_slots(), (std::vector<int>{6, 4, 1}));
    EXPECT_FALSE(win::is_window_enabled(window_));
    EXPECT_EQ(win::get_focus(), nullptr);
    EXPECT_EQ(win::get_capture(), nullptr);
    EXPECT_EQ(fake_kqr::api()->live_objects(), 1);  // the viewer only
}

// Going into mode 2 can fail at three points, and each must undo exactly the steps that had
// already worked.
TEST_F(ASViewRemote, AFailedStartKeepsTheOldModeAndReleasesTheController) {
    struct failure {
        const char* what;
        // Results scripted for the three calls; 0 lets a call succeed and 1 makes it fail.
        int viewer_slot8, slot3, slot5;
        // Slots expected on the controller, the clean-up included. A refused start is only
        // released (3, 1), while a refused activation is also stopped (3, 5, 4, 1). Slot 6 is
        // missing because the controller was never active.
        std::vector<int> controller;
    };
    const failure cases[] = {
        {"no controller", 1, 0, 0, {}},
        {"start refused", 0, 1, 0, {3, 1}},
        {"activation refused", 0, 0, 1, {3, 5, 4, 1}},
    };
    // Begins in mode 1 and not 0, so that keeping the old mode can be told from falling back to
    // the initial one.
    ASSERT_EQ(ext_->SetControlMode(1), err::ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_kqr::api()->reset();
        // All three results are scripted in every round, so the failure of the round before is
        // overwritten.
        fake_kqr::api()->script(kViewer, 8, c.viewer_slot8);
        fake_kqr::api()->script(kController, 3, c.slot3);
        fake_kqr::api()->script(kController, 5, c.slot5);
        EXPECT_EQ(ext_->SetControlMode(2), err::failed);
        EXPECT_EQ(controller_slots(), c.controller);
        int32_t mode = -1;
        ext_->GetControlMode(&mode);
        EXPECT_EQ(mode, 1);
        // The viewer is still alive, the controller is not.
        EXPECT_EQ(fake_kqr::api()->live_objects(), 1);
        EXPECT_EQ(control_->SendRemoteControlCommand(1, 2), err::failed);  // still no controller
    }
    fake_kqr::api()->reset();
}

TEST_F(ASViewRemote, CommandsFlagAndOptionGoToTheController) {
    EXPECT_EQ(control_->SendRemoteControlCommand(5, 6), err::failed);  // no controller
    // The flag is 0 or 1; any other number is rejected before it is stored, as the restart with a
    // stored 1 below relies on.
    EXPECT_EQ(control_->SetRemoteControlFlag(2), err::invalid_argument);
    EXPECT_EQ(control_->SetRemoteControlFlag(1), err::ok);  // stored for the next start
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    fake_kqr::api()->reset();

    // The first value has eight different bytes, so a cut to 32 bits or a swapped half would show
    // in the record. It sits at offset 4, behind a 32-bit 48, and the second value at offset 12.
    EXPECT_EQ(control_->SendRemoteControlCommand(0x1122334455667788u, 99), err::ok);
    const fake_kqr_call command = fake_kqr::calls_of(kController, 15).at(0);
    EXPECT_EQ(read_at<int32_t>(command, 0), 48);
    EXPECT_EQ(read_at<uint64_t>(command, 4), 0x1122334455667788u);
    EXPECT_EQ(read_at<uint32_t>(command, 12), 99u);
    // A nonzero result from the controller comes back to the caller as err::failed.
    fake_kqr::api()->script(kController, 15, 3);
    EXPECT_EQ(control_->SendRemoteControlCommand(1, 1), err::failed);

    EXPECT_EQ(control_->SetRemoteControlFlag(0), err::ok);
    EXPECT_EQ(read_at<uint64_t>(fake_kqr::calls_of(kController, 16).at(0), 4), 0u);
    fake_kqr::api()->script(kController, 16, 1);
    // The call fails because the controller refuses, yet the new value is kept: the restart below
    // passes 1, although the last value the controller accepted was 0.
    EXPECT_EQ(control_->SetRemoteControlFlag(1), err::failed);

    // A new option restarts the controller with it.
    fake_kqr::api()->reset();
    EXPECT_EQ(control_->SetRemoteControlOption(5), err::ok);
    // The old controller is taken down completely (6, 4, 1) before the new one is started (3, 5,
    // 12, 13, 16).
    EXPECT_EQ(controller_slots(), (std::vector<int>{6, 4, 1, 3, 5, 12, 13, 16}));
    EXPECT_EQ(read_at<int32_t>(fake_kqr::calls_of(kController, 3).at(0), 16), 5);
    EXPECT_EQ(read_at<uint64_t>(fake_kqr::calls_of(kController, 16).at(0), 4), 1u);  // the stored flag

    // The controller's events reach the owner's sink unchanged.
    struct sink final : IASRemoteControlSink {
        void OnRemoteControlEvent(intptr_t a, intptr_t b, intptr_t c) override { seen = {a, b, c}; }
        std::vector<intptr_t> seen;
    } owner;
    control_->SetRemoteControlSink(&owner);
    fake_kqr::api()->fire_remote_event(7, 8, 9);
    EXPECT_EQ(owner.seen, (std::vector<intptr_t>{7, 8, 9}));
}

// ---- the remote-control sink across threads --------------------------------------------

// The controller reports on the module's threads while the owner replaces the
// sink on its own: a replaced sink is no longer called once the setter has
// returned (so the owner may destroy it), and the sink may call back into the
// view and set the sink from inside an event.
TEST_F(ASViewRemote, ReplacingTheSinkWhileEventsArriveLeavesNoCallInTheOldSink) {
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // The counter is not atomic. What orders the test's read after the reporter's last write is
    // the setter, which returns only when no event is running in the old sink.
    struct counting final : IASRemoteControlSink {
        void OnRemoteControlEvent(intptr_t, intptr_t, intptr_t) override { ++events; }
        uint64_t events = 0;  // written by the reporting thread only
    };
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fired{0};
    // Fires without pause until told to stop, so that sink changes fall at arbitrary points of an
    // event.
    std::thread module([&] {
        while (!stop.load()) {
            fake_kqr::api()->fire_remote_event(1, 2, 3);
            fired.fetch_add(1);
        }
    });
    uint64_t reached = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs at least 2000 rounds, and goes on after that only while no event has reached a sink
    // yet, up to the deadline. A slow scheduler therefore does not fail the test by itself.
    for (int round = 0; round < 2000 || (reached == 0 && std::chrono::steady_clock::now() < deadline); ++round) {
        auto sink = std::make_unique<counting>();
        control_->SetRemoteControlSink(sink.get());
        // Waiting for two more events makes sure one began after the sink was set. With 10 read
        // here, event 11 may already have been under way before the setter ran, but event 12
        // starts after 11 was counted.
        const uint64_t before = fired.load();
        while (fired.load() < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // From here on the sink must not be called any more, since the end of this round destroys
        // it.
        control_->SetRemoteControlSink(nullptr);
        reached += sink->events;  // read, then destroyed, with the reporter running on
    }
    stop.store(true);
    module.join();
    control_->SetRemoteControlSink(nullptr);
    // Without a single delivered event the rounds above would have proved nothing.
    EXPECT_GT(reached, 0u);
}

TEST_F(ASViewRemote, SettingTheSinkWaitsForTheEventInsideTheOldOne) {
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // Holds its event open until the test releases it, which gives the test a known moment with a
    // call inside the sink.
    struct blocking final : IASRemoteControlSink {
        void OnRemoteControlEvent(intptr_t, intptr_t, intptr_t) override {
            std::unique_lock<std::mutex> hold(lock);
            entered = true;
            changed.notify_all();
            // The condition is checked again on each wake-up, so a spurious one does not end the
            // event early.
            changed.wait(hold, [&] { return released; });
        }
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    } inside;
    control_->SetRemoteControlSink(&inside);
    std::thread module([] { fake_kqr::api()->fire_remote_event(4, 5, 6); });
    {
        std::unique_lock<std::mutex> hold(inside.lock);
        // Goes on only once the event is really inside the sink; before that the setter would have
        // nothing to wait for.
        ASSERT_TRUE(inside.changed.wait_for(hold, std::chrono::seconds(60), [&] { return inside.entered; }));
    }
    // The view lock is free meanwhile: the event holds only the sink.
    int32_t mode = 0;
    EXPECT_EQ(ext_->GetControlMode(&mode), err::ok);
    EXPECT_EQ(mode, 2);
    std::atomic<bool> set{false};
    std::thread owner([&] {
        control_->SetRemoteControlSink(nullptr);
        set.store(true);
    });
    // Gives a setter that does not wait the time to return. A correct setter cannot finish before
    // the release below, however long this sleep lasts, so a slow machine cannot cause a false
    // failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(set.load()) << "the setter returned while the old sink was still running";
    {
        // Changed under the sink's mutex, so the waiting event cannot miss it between testing the
        // condition and going to sleep.
        std::lock_guard<std::mutex> hold(inside.lock);
        inside.released = true;
    }
    inside.changed.notify_all();
    module.join();
    owner.join();
    EXPECT_TRUE(set.load());
}

TEST_F(ASViewRemote, TheSinkMayCallTheViewAndSetTheSinkFromAnEvent) {
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // Both calls in here run on the thread that is delivering the event. They would deadlock if
    // the view held its own lock during the event, or if the setter waited for the event it was
    // called from.
    struct reentrant final : IASRemoteControlSink {
        void OnRemoteControlEvent(intptr_t a, intptr_t, intptr_t) override {
            ++events;
            int32_t mode = -1;
            view->GetControlMode(&mode);
            modes.push_back(mode);
            // Only the event whose first value is 1 removes the sink, so the one before it shows
            // plain delivery and the one after it shows the removal.
            if (a == 1) control->SetRemoteControlSink(nullptr);
        }
        IASViewExtension* view = nullptr;
        IASControl* control = nullptr;
        int events = 0;
        std::vector<int32_t> modes;
    } sink;
    sink.view = ext_.get();
    sink.control = control_.get();
    control_->SetRemoteControlSink(&sink);
    std::thread module([] {
        fake_kqr::api()->fire_remote_event(0, 0, 0);
        fake_kqr::api()->fire_remote_event(1, 0, 0);  // sets the sink aside
        fake_kqr::api()->fire_remote_event(2, 0, 0);  // reaches nobody
    });
    module.join();
    // Events 0 and 1 arrive and event 2 does not; each delivered one could read mode 2 from inside
    // the call.
    EXPECT_EQ(sink.events, 2);
    EXPECT_EQ(sink.modes, (std::vector<int32_t>{2, 2}));
}

// ---- input routing ----------------------------------------------------------------------

TEST_F(ASViewRemote, RoutingByMessageModeAndFocus) {
    show_screen();
    // One message sent in a given mode and focus state, with the answer and the controller calls
    // it must cause.
    struct row {
        uint32_t message;
        int32_t mode;
        bool focus;
        // Whether the view handles the message itself. If not, the expected answer is 0, whatever
        // the result column says.
        bool taken;
        win::lresult result;
        std::vector<int> controller;  // slots called
    };
    // Forwarding needs mode 2 and the focus together. Keyboard messages go to slot 10 alone; mouse
    // messages first pass the mapping in slot 8 and then the message in slot 9. WM_INPUTLANGCHANGE
    // is the one row answered with 1.
    const std::vector<row> rows = {
        {win::WM_KEYDOWN, 2, true, true, 0, {10}},
        {win::WM_INPUTLANGCHANGE, 2, true, true, 1, {10}},
        {win::WM_CHAR, 2, true, true, 0, {10}},
        {win::WM_SYSKEYUP, 2, true, true, 0, {10}},
        {win::WM_MOUSEMOVE, 2, true, true, 0, {8, 9}},
        {win::WM_MOUSEWHEEL, 2, true, true, 0, {8, 9}},
        {win::WM_RBUTTONUP, 2, true, true, 0, {8, 9}},
        {win::WM_KEYDOWN, 2, false, false, 0, {}},
        {win::WM_MOUSEMOVE, 2, false, false, 0, {}},
        {win::WM_KEYDOWN, 1, true, false, 0, {}},
        {win::WM_MOUSEMOVE, 1, true, false, 0, {}},
        {win::WM_KEYDOWN, 0, false, false, 0, {}},
        {win::WM_INPUTLANGCHANGE, 1, true, false, 0, {}},
        {win::WM_SETCURSOR, 2, true, false, 0, {}},  // no cursor frame to show
        {win::WM_TIMER, 2, true, false, 0, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "message 0x" << std::hex << r.message << " mode " << r.mode
                                        << (r.focus ? " focused" : ""));
        ASSERT_EQ(ext_->SetControlMode(r.mode), err::ok);
        // Comes after the mode change, because entering mode 1 or 2 takes the focus itself and
        // would spoil the rows that want it elsewhere.
        win::set_focus(r.focus ? window_ : host_);
        // Clears the calls made by the mode and focus changes, leaving only those of the message
        // under test.
        fake_kqr::api()->reset();
        // What the window procedure answers (not taken: the default handling's 0).
        EXPECT_EQ(send(r.message), r.taken ? r.result : 0);
        std::vector<int> slots = controller_slots();
        EXPECT_EQ(slots, r.controller);
    }
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

TEST_F(ASViewRemote, ForwardedMessagesCarryTheirRecordAndTheMapping) {
    show_screen();
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    ASSERT_EQ(win::get_focus(), window_);
    window_test::pump();
    fake_kqr::api()->reset();
    // Pointer input as the display server brings it: WM_SETCURSOR, then the posted move.
    ASSERT_TRUE(win::inject_mouse(win::WM_MOUSEMOVE, {640, 360}, 0, 0));
    window_test::pump();
    ASSERT_EQ(controller_slots(), (std::vector<int>{8, 9}));
    const fake_kqr_call mapping = fake_kqr::calls_of(kController, 8).at(0);
    // The mapping is two rectangles of 16 bytes each. The first has the sharer's 1920 x 1080 and
    // not the 960 x 540 of the picture received.
    const OrreryRect screen = read_at<OrreryRect>(mapping, 0);
    const OrreryRect window = read_at<OrreryRect>(mapping, 16);
    EXPECT_EQ((std::vector<int32_t>{screen.x, screen.y, screen.width, screen.height}),
              (std::vector<int32_t>{0, 0, 1920, 1080}));
    EXPECT_EQ((std::vector<int32_t>{window.x, window.y, window.width, window.height}),
              (std::vector<int32_t>{0, 0, 1280, 720}));
    // The message keeps its view coordinates; scaling is left to the receiver of the mapping. Here
    // the factor is 1920 / 1280 = 1.5, so (640, 360) stands for (960, 540) on the sharer's screen.
    const win::msg m = message_of(fake_kqr::calls_of(kController, 9).at(0));
    EXPECT_EQ(m.window, window_);
    EXPECT_EQ(m.message, win::WM_MOUSEMOVE);
    EXPECT_EQ(m.lp, win::make_lparam(640, 360));
    EXPECT_EQ(m.pt, (win::point{640, 360}));
    EXPECT_EQ(m.time, win::get_message_time());

    // Keys posted to the window reach the controller with their record.
    fake_kqr::api()->reset();
    // A negative x tests the unpacking: the low 16 bits of -3 are 0xFFFD, which would read as
    // 65533 if the sign were lost.
    win::set_cursor_pos(-3, 700);
    win::post_message(window_, win::WM_KEYDOWN, 0x41, 0x1E0001);
    window_test::pump();
    ASSERT_EQ(controller_slots(), (std::vector<int>{10}));
    const win::msg key = message_of(fake_kqr::calls_of(kController, 10).at(0));
    EXPECT_EQ(key.wp, 0x41u);
    EXPECT_EQ(key.lp, 0x1E0001);
    EXPECT_EQ(key.pt, (win::point{-3, 700}));  // sign-extended from the packed position
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

TEST_F(ASViewRemote, ALeftClickTakesTheFocusAndTheCaptureThenIsForwarded) {
    show_screen();
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    win::set_focus(host_);
    window_test::pump();
    // Losing the focus has already called the controller, and those calls are dropped here.
    fake_kqr::api()->reset();
    ASSERT_TRUE(win::inject_mouse(win::WM_LBUTTONDOWN, {100, 50}, win::MK_LBUTTON, 0));
    window_test::pump();
    EXPECT_EQ(win::get_focus(), window_);
    EXPECT_EQ(win::get_capture(), window_);
    // Activation with the focus, WM_SETFOCUS to the keyboard side, then the click with its mapping.
    EXPECT_EQ(controller_slots(), (std::vector<int>{5, 10, 8, 9}));
    EXPECT_EQ(message_of(fake_kqr::calls_of(kController, 10).at(0)).message, win::WM_SETFOCUS);
    const win::msg click = message_of(fake_kqr::calls_of(kController, 9).at(0));
    EXPECT_EQ(click.message, win::WM_LBUTTONDOWN);
    EXPECT_EQ(click.wp, win::MK_LBUTTON);
    // The capture taken on the press ends with the release of the button.
    ASSERT_TRUE(win::inject_mouse(win::WM_LBUTTONUP, {100, 50}, 0, 0));
    window_test::pump();
    EXPECT_EQ(win::get_capture(), nullptr);
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

TEST_F(ASViewRemote, ALeftButtonTakesTheCaptureEvenWithoutAScreen) {
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // No screen has been received in this test, so there is no rectangle to build a mapping from.
    fake_kqr::api()->reset();
    EXPECT_EQ(send(win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::make_lparam(10, 10)), 0);
    EXPECT_EQ(win::get_capture(), window_);
    EXPECT_TRUE(controller_slots().empty());  // nothing to map onto
    // Keys are held back as well without a screen, even in mode 2 with the focus.
    EXPECT_FALSE(send(win::WM_KEYDOWN, 0x41, 0) != 0);
    EXPECT_TRUE(controller_slots().empty());
    send(win::WM_LBUTTONUP, 0, win::make_lparam(10, 10));
    EXPECT_EQ(win::get_capture(), nullptr);
    // Focus changes activate and deactivate the controller.
    win::set_focus(host_);
    win::set_focus(window_);
    // Activation follows the focus with or without a screen. Slot 10 is absent here, unlike in the
    // click test above, because WM_SETFOCUS is not forwarded without a screen.
    EXPECT_EQ(controller_slots(), (std::vector<int>{6, 5}));
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

// ---- system cursor ----------------------------------------------------------------------

bool cursor_update_queued(win::hwnd window) {
    win::msg m;
    // Looks for this one message only and removes it when found, so the next call reports a newer
    // update and not the same one again.
    return win::peek_message(m, window, kASViewUpdateCursorMessage, kASViewUpdateCursorMessage, win::PM_REMOVE);
}

TEST_F(ASViewRemote, RemoteCursorIsTheSystemCursorInRemoteControl) {
    show_screen();
    as_test::cursor_spec shape;
    shape.id = 5;
    shape.position = {100, 100};
    ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor(shape).get()), err::ok);
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // Empties the queue, so that an update found later was posted by the frames sent below.
    window_test::pump();
    // With no cursor set, the one found afterwards must come from WM_SETCURSOR.
    win::set_cursor(nullptr);
    // WM_SETCURSOR over the focused view shows the cursor frame as the system cursor.
    EXPECT_EQ(send(win::WM_SETCURSOR, reinterpret_cast<win::wparam>(window_), win::make_lparam(1, win::WM_MOUSEMOVE)), 1);
    const win::hcursor icon = win::get_cursor();
    ASSERT_NE(icon, nullptr);
    win::cursor_image image;
    ASSERT_TRUE(win::get_cursor_image(icon, image));
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.pixels[0], 0xFFFFFFFFu);  // opaque white, the stand-in's default colour
    // The same shape again posts nothing; a new shape asks the window to rebuild.
    EXPECT_EQ(view_->ReceiveCursorData(as_test::make_cursor(shape).get()), err::ok);
    EXPECT_FALSE(cursor_update_queued(window_));
    // Only the id changes; position and picture stay the same, so the id alone decides that the
    // cursor is rebuilt.
    shape.id = 6;
    EXPECT_EQ(view_->ReceiveCursorData(as_test::make_cursor(shape).get()), err::ok);
    EXPECT_TRUE(cursor_update_queued(window_));
    // The rebuild sets the new shape while the pointer is over the focused view.
    win::set_cursor_pos(200, 200);
    send(kASViewUpdateCursorMessage);
    EXPECT_NE(win::get_cursor(), icon);
    EXPECT_NE(win::get_cursor(), nullptr);
    // Back to the drawn cursor: the class cursor (or the arrow) over the view.
    ASSERT_EQ(ext_->SetControlMode(1), err::ok);
    send(kASViewUpdateCursorMessage);
    // The window class may have no cursor, in which case the arrow is expected.
    const auto class_cursor = reinterpret_cast<win::hcursor>(win::get_class_long_ptr(window_, win::GCLP_HCURSOR));
    EXPECT_EQ(win::get_cursor(), class_cursor ? class_cursor : win::load_cursor(win::IDC_ARROW));
    // In mode 1 the message is left to the default handling, which answers 1 only if the class has
    // a cursor to set.
    EXPECT_EQ(send(win::WM_SETCURSOR, reinterpret_cast<win::wparam>(window_), win::make_lparam(1, win::WM_MOUSEMOVE)) == 1,
              class_cursor != nullptr);  // left to the default handling
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

// The drawn cursor leaves the picture while the system cursor shows it, and comes back after.
TEST_F(ASViewRemote, TheDrawnCursorLeavesThePictureInSystemCursorMode) {
    ASSERT_EQ(view_->ReceiveASData(as_test::make_screen(64, 48, as_test::solid_bgra(64, 48, 40, 50, 60)).get()),
              err::ok);
    ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor({}).get()), err::ok);  // opaque white at (10, 10)
    auto snapshot = query<IASSnapshot>(view_.get(), IID_IASSnapshot);
    // Takes a snapshot with the cursor included and returns the colour at (12, 12), inside the 16
    // x 16 cursor that starts at (10, 10).
    const auto pixel_in_cursor = [&] {
        HBITMAP bitmap = nullptr;
        EXPECT_EQ(snapshot->SnapshotFrame(true, &bitmap), err::ok);
        OrrerySize size;
        uint8_t* bits = GetBitmapBits(bitmap, nullptr, &size, nullptr);
        uint32_t p = 0;
        // Four bytes a pixel and no row padding: at a width of 64 the pixel starts at byte (12 *
        // 64 + 12) * 4 = 3120.
        if (bits) std::memcpy(&p, bits + (12 * static_cast<size_t>(size.width) + 12) * 4, 4);
        ReleaseBitmapBits(bits);
        win::gdi::delete_object(bitmap);
        // Drops the top byte, so only the colour is compared.
        return p & 0xFFFFFF;
    };
    EXPECT_EQ(pixel_in_cursor(), 0xFFFFFFu);
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // Blue 40, green 50 and red 60 are 0x28, 0x32 and 0x3C, and blue is the lowest byte of the
    // little-endian value.
    EXPECT_EQ(pixel_in_cursor(), 0x3C3228u);  // the screen's own colour
    ASSERT_EQ(ext_->SetControlMode(1), err::ok);
    EXPECT_EQ(pixel_in_cursor(), 0xFFFFFFu);
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

TEST_F(ASViewRemote, LightCursorModeDisableKeepsTheDrawnCursor) {
    CSettings* settings = COrreryRuntime::Instance().Settings();
    ASSERT_NE(settings, nullptr);
    // The process id in the name keeps test programs running at the same time out of each other's
    // directory.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("asview-remote-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "KTXMeetings" / "data");
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before Load reads it.
    std::ofstream(home / "KTXMeetings" / "data" / "orrery.ini") << "[as view]\nlightcursormode=disable\n";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    settings->Load();
    ASSERT_EQ(settings->Record().light_cursor_mode, 2);
    show_screen();
    ASSERT_EQ(view_->ReceiveCursorData(as_test::make_cursor({}).get()), err::ok);
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    // Cleared so that the cursor found below was set by this WM_SETCURSOR.
    win::set_cursor(nullptr);
    // Left to the default handling: the class cursor, not the cursor frame.
    send(win::WM_SETCURSOR, reinterpret_cast<win::wparam>(window_), win::make_lparam(1, win::WM_MOUSEMOVE));
    EXPECT_EQ(win::get_cursor(), reinterpret_cast<win::hcursor>(win::get_class_long_ptr(window_, win::GCLP_HCURSOR)));
    EXPECT_NE(view_->ReceiveCursorData(as_test::make_cursor({}).get()), err::failed);
    EXPECT_FALSE(cursor_update_queued(window_));
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(home);
    // Loads again after the variable and the directory are gone; otherwise the disabled mode would
    // stay in the shared settings for later tests.
    settings->Load();
}

// ---- touch ------------------------------------------------------------------------------

class ASViewTouch : public ASViewRemote {
protected:
    void SetUp() override {
        ASViewRemote::SetUp();
        // Starts from the current table and replaces the five touch entries, so other OS calls
        // keep working as before.
        table_ = GetOsApiTable();
        table_.register_touch_window = &RegisterTouch;
        table_.unregister_touch_window = &UnregisterTouch;
        table_.is_touch_window = &IsTouch;
        table_.get_touch_input_info = &GetTouchInfo;
        table_.close_touch_input_handle = &CloseTouch;
        use_table_.emplace(&table_);
        win::display_model model = win::default_display_model();
        // EnableTouch fails in remote control unless the display model reports a ready digitizer.
        model.digitizer = win::NID_READY;
        use_model_.emplace(model);
    }
    void TearDown() override {
        // The view is destroyed while the fake entries and the digitizer are still in place, so
        // touch calls made during its end reach the fakes.
        ASViewRemote::TearDown();
        use_model_.reset();
        use_table_.reset();
    }
    // One primary record per WM_TOUCH, sent to the window; answers whether it was taken.
    bool touch(uint32_t flags, int32_t x, int32_t y, uint32_t time) {
        win::touch_input in;
        // Touch records hold hundredths of a pixel: x = 300 is stored as 30000.
        in.x = x * 100;
        in.y = y * 100;
        in.flags = flags | win::TOUCHEVENTF_PRIMARY;
        in.time = time;
        g_touch.records = {in};
        // The answer comes from the closed handles and not from the message result: a view that
        // takes the message closes its handle.
        const size_t closed = g_touch.closed.size();
        send(win::WM_TOUCH, 1, g_touch.handle);
        return g_touch.closed.size() > closed;
    }
    // Declared before the scoped override that is given its address, so it is destroyed after it.
    OsApiTable table_;
    std::optional<ScopedOsApiTableForTest> use_table_;
    std::optional<win::scoped_display_model> use_model_;
};

TEST_F(ASViewTouch, TouchRegistrationFollowsTheModeAndTheDigitizer) {
    EXPECT_EQ(win_->EnableTouch(true), err::ok);  // mode 0: stored only
    EXPECT_TRUE(g_touch.registered.empty());
    // The wish stored in mode 0 takes effect on entering remote control.
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    EXPECT_EQ(g_touch.registered.count(window_), 1u);
    EXPECT_EQ(win_->EnableTouch(false), err::ok);
    EXPECT_TRUE(g_touch.registered.empty());
    // Two separate reasons for failure are tried in turn: the OS refuses the window, then no
    // digitizer is ready. Success afterwards shows that neither failure sticks.
    g_touch.refuse = true;
    EXPECT_EQ(win_->EnableTouch(true), err::failed);
    g_touch.refuse = false;
    {
        win::display_model none = win::default_display_model();
        // Replaces the fixture's display model until the end of this block.
        win::scoped_display_model no_digitizer(none);
        EXPECT_EQ(win_->EnableTouch(true), err::failed);
    }
    EXPECT_EQ(win_->EnableTouch(true), err::ok);
    EXPECT_EQ(g_touch.registered.count(window_), 1u);
    ASSERT_EQ(ext_->SetControlMode(1), err::ok);  // leaving remote control unregisters
    EXPECT_TRUE(g_touch.registered.empty());
}

TEST_F(ASViewTouch, ATapBecomesAForwardedClick) {
    show_screen();
    ASSERT_EQ(win_->EnableTouch(true), err::ok);
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    window_test::pump();
    fake_kqr::api()->reset();
    ASSERT_TRUE(touch(win::TOUCHEVENTF_DOWN, 300, 200, 1000));
    // The finger lifts 100 ms later and one pixel to the right, which still counts as a tap. The
    // release is forwarded at its own position, (301, 200).
    ASSERT_TRUE(touch(win::TOUCHEVENTF_UP, 301, 200, 1100));
    // One handle closed for each WM_TOUCH.
    EXPECT_EQ(g_touch.closed, (std::vector<win::lparam>{g_touch.handle, g_touch.handle}));
    // The mouse messages made from the touches are looked for only after the queue has run.
    window_test::pump();
    const auto mouse = fake_kqr::calls_of(kController, 9);
    ASSERT_EQ(mouse.size(), 2u);
    EXPECT_EQ(message_of(mouse[0]).message, win::WM_LBUTTONDOWN);
    EXPECT_EQ(message_of(mouse[1]).message, win::WM_LBUTTONUP);
    EXPECT_EQ(message_of(mouse[1]).lp, win::make_lparam(301, 200));
    EXPECT_EQ(win::get_capture(), nullptr);
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

TEST_F(ASViewTouch, PassThroughLeavesTouchToThePlatformAndForwardsItsMouse) {
    show_screen();
    ASSERT_EQ(win_->EnableTouch(true), err::ok);
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    window_test::pump();
    // The extra information by which the platform marks mouse messages it made from touch input.
    constexpr std::uintptr_t from_touch = win::MI_WP_SIGNATURE | 0x80;
    // Touch enabled, pass-through off: the platform's mouse from touch is dropped.
    fake_kqr::api()->reset();
    win::inject_mouse(win::WM_MOUSEMOVE, {400, 300}, 0, from_touch);
    // An unmarked move one pixel further on. It is the single message that gets through, which
    // shows that the mark and not the message type decides.
    win::inject_mouse(win::WM_MOUSEMOVE, {401, 300}, 0, 0);
    window_test::pump();
    EXPECT_EQ(fake_kqr::calls_of(kController, 9).size(), 1u);
    // Pass-through: WM_TOUCH is not taken, the platform's mouse messages are forwarded.
    EXPECT_EQ(win_->SetTouchPassThrough(0x100), err::ok);  // the low byte counts: off
    EXPECT_TRUE(touch(win::TOUCHEVENTF_DOWN, 300, 200, 1000));
    EXPECT_EQ(win_->SetTouchPassThrough(1), err::ok);
    EXPECT_FALSE(touch(win::TOUCHEVENTF_UP, 300, 200, 1010));
    fake_kqr::api()->reset();
    // The same kind of marked move that was dropped above now arrives, because the view no longer
    // makes clicks from touch itself.
    win::inject_mouse(win::WM_MOUSEMOVE, {402, 300}, 0, from_touch);
    window_test::pump();
    EXPECT_EQ(fake_kqr::calls_of(kController, 9).size(), 1u);
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

// Uses the base fixture, so the fake touch functions are not in the table. EnableTouch then
// reports success, unlike a refused registration, which fails.
TEST_F(ASViewRemote, WithoutTouchEntriesTouchIsIgnored) {
    ASSERT_EQ(ext_->SetControlMode(2), err::ok);
    EXPECT_EQ(win_->EnableTouch(true), err::ok);  // nothing to register with
    g_touch.records.resize(1);
    send(win::WM_TOUCH, 1, g_touch.handle);
    EXPECT_TRUE(g_touch.closed.empty());
    ASSERT_EQ(ext_->SetControlMode(0), err::ok);
}

}  // namespace
