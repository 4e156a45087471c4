// The video windows and their controller thread: create, attach, show,
// destroy, id 0 for every window, and ids that always name the caller's window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "as/vantor/app/vn_video_window_controller.h"
#include "compat/kernel/thread.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "tests/compat/window/window_test_util.h"

using namespace compat::win;
using window_test::wait_until;

namespace {

struct player_call {
    int option;
    int32_t kind;
    Orrery::IVideoInput* input;
};
std::mutex g_player_mutex;
std::vector<player_call> g_player_calls;

bool fake_player(int option, void* value) {
    auto* v = static_cast<vn_video_output_option*>(value);
    std::lock_guard<std::mutex> lk(g_player_mutex);
    g_player_calls.push_back({option, v->kind, v->input});
    v->flag = option == vn_player_option_add_output ? 1 : 0;
    return true;
}

std::vector<player_call> player_calls() {
    std::lock_guard<std::mutex> lk(g_player_mutex);
    return std::exchange(g_player_calls, {});
}

class VideoWindows : public ::testing::Test {
protected:
    void SetUp() override {
        select_backend(backend_choice::headless);
        set_vn_player_option_setter(&fake_player);
        player_calls();
    }
    void TearDown() override { set_vn_player_option_setter(nullptr); }

    static hwnd hwnd_of(vn_video_window_controller& c, int32_t id) {
        if_video_window* w = c.window_of(id);
        return w ? w->get_hwnd() : nullptr;
    }
    static bool visible(vn_video_window_controller& c, int32_t id) {
        hwnd w = hwnd_of(c, id);
        return w && is_window_visible(w);
    }
};

TEST_F(VideoWindows, WindowLivesFromCreateToDestroyOnTheControllerThread) {
    vn_video_window_controller_win controller;
    ASSERT_TRUE(controller.running());
    const int32_t id = controller.create_window({10, 20, 320, 180, 77});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return controller.has_window(id); }));
    hwnd w = hwnd_of(controller, id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(get_window_thread_id(w), controller.thread_id());
    EXPECT_EQ(get_window_text(w), u"aux air render");
    EXPECT_TRUE(get_window_long(w, GWL_STYLE) & WS_POPUP);
    rect r;
    get_window_rect(w, r);
    EXPECT_EQ(r, (rect{10, 20, 330, 200}));
    EXPECT_FALSE(is_window_visible(w));  // made, not shown
    Orrery::IVideoInput* input = controller.get_video_input(id);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(controller.get_video_input(id + 1), nullptr);

    ASSERT_TRUE(controller.attach_window(id, true));
    ASSERT_TRUE(wait_until([&] { return controller.window_of(id)->is_attached(); }));
    auto calls = player_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].option, 6);
    EXPECT_EQ(calls[0].kind, 1);
    EXPECT_EQ(calls[0].input, input);

    ASSERT_TRUE(controller.show_window(id, true));
    EXPECT_TRUE(wait_until([&] { return visible(controller, id); }));
    ASSERT_TRUE(controller.move_window(id, {50, 60, 640, 360, 78}));
    EXPECT_TRUE(wait_until([&] {
        vn_video_window_placement p;
        return controller.placement_of(id, p) && p.user_value == 78;
    }));
    get_window_rect(w, r);
    EXPECT_EQ(r, (rect{50, 60, 690, 420}));
    ASSERT_TRUE(controller.move_window(id + 1, {0, 0, 1, 1, 0}));  // not registered: nothing changes

    ASSERT_TRUE(controller.destroy_window(id));
    ASSERT_TRUE(wait_until([&] { return !controller.has_window(id); }));
    EXPECT_FALSE(is_window(w));
    calls = player_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].option, 7);  // detached from the player first
    EXPECT_EQ(controller.window_ids(), std::vector<int32_t>{});
}

// The controller thread survives placements at the ends of the 32-bit range:
// the window is made and moved within the window layer's limits.
TEST_F(VideoWindows, ExtremeGeometryIsKeptWithinTheWindowLayersLimits) {
    vn_video_window_controller_win controller;
    ASSERT_TRUE(controller.running());
    const int32_t id = controller.create_window({INT32_MAX, 0, 100, 100, 1});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return controller.has_window(id); }));
    rect r;
    ASSERT_TRUE(get_window_rect(hwnd_of(controller, id), r));
    EXPECT_EQ(r.left, coordinate_limit);
    EXPECT_EQ(r.width(), 100);
    ASSERT_TRUE(controller.move_window(id, {INT32_MIN, INT32_MAX, -1, 100, 2}));
    ASSERT_TRUE(wait_until([&] {
        vn_video_window_placement p;
        return controller.placement_of(id, p) && p.user_value == 2;
    }));
    ASSERT_TRUE(get_window_rect(hwnd_of(controller, id), r));
    EXPECT_EQ(r, (rect{-coordinate_limit, coordinate_limit, -coordinate_limit, coordinate_limit + 100}));
    ASSERT_TRUE(controller.destroy_window(id));
    ASSERT_TRUE(wait_until([&] { return !controller.has_window(id); }));
}

// The controller thread keeps its full name in the thread table and has a
// short one of its own in the kernel (not the first 15 bytes of the long one).
TEST_F(VideoWindows, TheControllerThreadHasAKernelNameOfItsOwn) {
    vn_video_window_controller_win controller;
    ASSERT_TRUE(controller.running());
    std::ifstream comm("/proc/self/task/" + std::to_string(controller.thread_id()) + "/comm");
    std::string kernel;
    std::getline(comm, kernel);
    EXPECT_EQ(kernel, "vantor.videowin");
    EXPECT_EQ(compat::thread_name(controller.thread_id()), "video window controller thread");
}

TEST_F(VideoWindows, IdZeroMeansEveryWindow) {
    vn_video_window_controller_win controller;
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(controller.create_window({i * 100, 0, 90, 90, 0}));
    ASSERT_TRUE(wait_until([&] { return controller.window_ids().size() == 3; }));
    controller.attach_window(ids[0], true);
    controller.attach_window(ids[2], true);
    controller.show_window(0, true);
    ASSERT_TRUE(wait_until([&] { return visible(controller, ids[0]) && visible(controller, ids[2]); }));
    EXPECT_FALSE(visible(controller, ids[1]));  // not attached: stays hidden
    controller.show_window(0, false);
    ASSERT_TRUE(wait_until([&] { return !visible(controller, ids[0]) && !visible(controller, ids[2]); }));
    std::vector<hwnd> windows;
    for (int32_t id : ids) windows.push_back(hwnd_of(controller, id));
    controller.destroy_window(0);
    ASSERT_TRUE(wait_until([&] { return controller.window_ids().empty(); }));
    for (hwnd w : windows) EXPECT_FALSE(is_window(w));
    EXPECT_EQ(player_calls().size(), 5u);  // two attaches, three detaches
}

// Holds the first window being made until released, so that a request can
// arrive while another one is still on its way.
class held_controller final : public vn_video_window_controller_win {
public:
    void seed(uint32_t s) {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        random_.seed(s);
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_);
        released_ = true;
        cv_.notify_all();
    }
    bool holding() {
        std::lock_guard<std::mutex> lk(m_);
        return holding_;
    }

protected:
    std::unique_ptr<if_video_window> make_window() override {
        std::unique_lock<std::mutex> lk(m_);
        holding_ = true;
        cv_.wait(lk, [&] { return released_; });
        return vn_video_window_controller_win::make_window();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool released_ = false;
};

bool post_create(uint32_t thread, int32_t id, uint64_t user_value) {
    auto request = std::make_unique<vn_video_window_request>();
    request->id = id;
    request->width = 100;
    request->height = 100;
    request->user_value = user_value;
    if (!post_thread_message(thread, VWC_CREATE, reinterpret_cast<wparam>(request.get()), 0)) return false;
    request.release();  // the controller thread frees it
    return true;
}

TEST_F(VideoWindows, TheReturnedIdNamesTheCallersWindow) {
    held_controller controller;
    controller.seed(4711);
    const int32_t next = static_cast<int32_t>(std::minstd_rand(4711)());
    // A request for that very id is on its way (its window still being made)...
    ASSERT_TRUE(post_create(controller.thread_id(), next, 111));
    ASSERT_TRUE(wait_until([&] { return controller.holding(); }));
    // ...when a caller asks for a window and is given the same id.
    const int32_t id = controller.create_window({0, 0, 200, 200, 222});
    EXPECT_EQ(id, next);
    controller.release();
    ASSERT_TRUE(wait_until([&] { return controller.window_ids().size() == 2; }));
    vn_video_window_placement p;
    ASSERT_TRUE(controller.placement_of(id, p));
    EXPECT_EQ(p.user_value, 222u);  // the id names the caller's window
    ASSERT_TRUE(controller.placement_of(next + 1, p));
    EXPECT_EQ(p.user_value, 111u);  // the other request moved to the next free id
    controller.destroy_all();
    ASSERT_TRUE(wait_until([&] { return controller.window_ids().empty(); }));
}

TEST_F(VideoWindows, TakenIdsMoveUpAndNullRequestsReadAsIdZero) {
    vn_video_window_controller_win controller;
    ASSERT_TRUE(post_create(controller.thread_id(), 40, 1));
    ASSERT_TRUE(post_create(controller.thread_id(), 40, 2));
    ASSERT_TRUE(post_thread_message(controller.thread_id(), VWC_CREATE, 0, 0));
    ASSERT_TRUE(wait_until([&] { return controller.window_ids().size() == 3; }));
    EXPECT_EQ(controller.window_ids(), (std::vector<int32_t>{1, 40, 41}));
    vn_video_window_placement p;
    ASSERT_TRUE(controller.placement_of(41, p));
    EXPECT_EQ(p.user_value, 2u);
    // The base form takes its id from the generator and reports the one used.
    vn_video_window_controller base;
    const int32_t id = base.create_window({0, 0, 10, 10, 5});
    EXPECT_GT(id, 0);
    EXPECT_TRUE(base.has_window(id));
    EXPECT_FALSE(base.destroy_window(id + 1));
    EXPECT_FALSE(base.show_window(id + 1, true));
    EXPECT_FALSE(base.attach_window(id + 1, true));
    EXPECT_TRUE(base.destroy_window(id));
    controller.destroy_all();
    ASSERT_TRUE(wait_until([&] { return controller.window_ids().empty(); }));
}

}  // namespace
