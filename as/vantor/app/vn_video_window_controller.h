// The registry of video windows by id (never 0; id 0 in an operation means
// every window), and its thread form: one thread with a window message loop
// on which every video window is created, moved, shown and destroyed. Other
// threads reach that thread only by posting thread messages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "as/vantor/app/kqr_thread.h"
#include "as/vantor/app/vn_video_window.h"
#include "as/vantor/app/vn_video_window_placement.h"
#include "compat/window/message_loop.h"

class vn_video_window_controller {
public:
    vn_video_window_controller();
    virtual ~vn_video_window_controller();
    vn_video_window_controller(const vn_video_window_controller&) = delete;
    vn_video_window_controller& operator=(const vn_video_window_controller&) = delete;

    // Detaches, releases and destroys one window (id 0: all); false for an
    // id that is not registered.
    virtual bool destroy_window(int32_t id);
    // Id 0: on shows every attached window, off hides every window.
    virtual bool show_window(int32_t id, bool on);
    virtual bool attach_window(int32_t id, bool on);
    virtual Orrery::IVideoInput* get_video_input(int32_t id);
    virtual void set_topmost_all(bool on);
    virtual bool has_window(int32_t id);
    // Creates a window and its render and registers it under the first free
    // id from `id` upwards (written back).
    virtual bool add_window(int32_t& id, const vn_video_window_placement& placement);
    // A window under a new id; the id, or 0.
    virtual int32_t create_window(const vn_video_window_placement& placement);
    // True also for an id that is not registered (nothing changes then).
    virtual bool move_window(int32_t id, const vn_video_window_placement& placement);
    virtual bool destroy_all();

    // The registered ids, ascending.
    std::vector<int32_t> window_ids() const;
    // The placement stored for a window; false for an id that is not registered.
    bool placement_of(int32_t id, vn_video_window_placement& out) const;
    // The window object of an id (null when not registered); for checks.
    if_video_window* window_of(int32_t id) const;

protected:
    // A new window object (a vn_video_window).
    virtual std::unique_ptr<if_video_window> make_window();
    // Makes the window and its render; null when the render has no input.
    std::unique_ptr<if_video_window> build_window(const vn_video_window_placement& placement);
    // A random id that is neither registered nor reserved, reserved for the caller.
    int32_t reserve_id();
    void release_reservation(int32_t id);
    // Registers a window under the id reserved for it.
    bool add_reserved_window(int32_t id, const vn_video_window_placement& placement);

    struct entry {
        std::unique_ptr<if_video_window> window;
        vn_video_window_placement placement;
    };
    bool taken(int32_t id) const { return windows_.count(id) != 0 || reserved_.count(id) != 0; }
    void close_window(if_video_window& window);

    mutable std::recursive_mutex lock_;
    std::map<int32_t, entry> windows_;
    std::set<int32_t> reserved_;  // ids handed out by create_window whose window is still being made
    std::minstd_rand random_;     // under lock_; gives 1 .. 2^31 - 2
    bool topmost_ = false;        // under lock_
};

// The controller thread's messages.
inline constexpr uint32_t VWC_QUIT = 1072;
inline constexpr uint32_t VWC_CREATE = 1073;
inline constexpr uint32_t VWC_DESTROY = 1074;
inline constexpr uint32_t VWC_SHOW = 1075;
inline constexpr uint32_t VWC_DESTROY_ALL = 1076;
inline constexpr uint32_t VWC_ATTACH = 1077;
inline constexpr uint32_t VWC_MOVE = 1078;

// What VWC_CREATE and VWC_MOVE carry: id, placement rectangle, user value (28 bytes).
#pragma pack(push, 1)
struct vn_video_window_request {
    int32_t id = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t user_value = 0;
};
#pragma pack(pop)
static_assert(sizeof(vn_video_window_request) == 28);

class vn_video_window_controller_win : public vn_video_window_controller, public compat::win::message_filter {
public:
    // Starts the controller thread and waits until it can take messages.
    vn_video_window_controller_win();
    // Ends the thread (windows still registered are left to the process end).
    ~vn_video_window_controller_win() override;

    // Posted to the controller thread; false when the post failed.
    bool destroy_window(int32_t id) override;
    bool show_window(int32_t id, bool on) override;
    bool attach_window(int32_t id, bool on) override;
    // The id is reserved before the request is posted, so it names the new
    // window; 0 when the post failed.
    int32_t create_window(const vn_video_window_placement& placement) override;
    bool move_window(int32_t id, const vn_video_window_placement& placement) override;
    bool destroy_all() override;

    // On the controller thread: takes exactly the VWC_* messages.
    bool pre_translate_message(compat::win::msg& m) override;

    uint32_t thread_id() const { return thread_.thread_id(); }
    bool running() const;

private:
    int32_t thread_main(int32_t);
    bool post(uint32_t message, compat::win::wparam wp, compat::win::lparam lp);
    bool post_request(uint32_t message, int32_t id, const vn_video_window_placement& placement);

    mutable std::mutex ready_mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    kqr_thread thread_;
};
