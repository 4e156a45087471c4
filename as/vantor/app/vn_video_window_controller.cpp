/*
 * Keeps video windows in a map by id and runs their lifecycle; the derived form moves that work to
 * one thread. Its overrides turn calls into posted messages, and the message filter on the
 * controller thread unpacks them and calls the base class versions, which do the work. Creation
 * reserves an id first, so the caller has it before the window exists. The registry, the
 * reservations, the random generator and the topmost flag share one recursive lock, while thread
 * readiness has its own mutex and condition variable.
 */
#include "as/vantor/app/vn_video_window_controller.h"

#include <chrono>
#include <limits>

#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "compat/window/queue.h"

using namespace compat::win;

namespace {

vn_video_window_placement placement_in(const vn_video_window_request& r) {
    return {r.x, r.y, r.width, r.height, r.user_value};
}

// Wraps from the largest value to 1, so the search never reaches 0, which stands for all windows,
// or a negative id.
int32_t next_id(int32_t id) { return id == std::numeric_limits<int32_t>::max() ? 1 : id + 1; }

}  // namespace

vn_video_window_controller::vn_video_window_controller()
    : random_(static_cast<std::minstd_rand::result_type>(compat::wall_time_us() / 1000000)) {}

vn_video_window_controller::~vn_video_window_controller() = default;

std::unique_ptr<if_video_window> vn_video_window_controller::make_window() {
    return std::make_unique<vn_video_window>();
}

std::unique_ptr<if_video_window> vn_video_window_controller::build_window(const vn_video_window_placement& p) {
    bool topmost;
    {
        // The lock covers only the copy of the flag; the window and render are then made without
        // blocking other users of the registry.
        std::lock_guard<std::recursive_mutex> lk(lock_);
        topmost = topmost_;
    }
    std::unique_ptr<if_video_window> window = make_window();
    window->create_window(p, topmost);
    // Returning null here also deletes the window object just made, so nothing half built gets
    // registered.
    if (!window->create_render()) return nullptr;
    return window;
}

// The order matters: detaching passes the render's input to the player, so the render must still
// exist, and the render lets go of the window before that is destroyed.
void vn_video_window_controller::close_window(if_video_window& window) {
    window.attach(false);
    window.release_render();
    window.destroy_window();
}

// Reserved ids count as taken too. With 5 registered and 6 reserved, a request for 5 ends at 7,
// and 7 is written back. A failed build leaves the caller's id unchanged.
bool vn_video_window_controller::add_window(int32_t& id, const vn_video_window_placement& p) {
    std::unique_ptr<if_video_window> window = build_window(p);
    if (!window) return false;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (id <= 0) id = 1;
    while (taken(id)) id = next_id(id);
    windows_[id] = entry{std::move(window), p};
    return true;
}

bool vn_video_window_controller::add_reserved_window(int32_t id, const vn_video_window_placement& p) {
    std::unique_ptr<if_video_window> window = build_window(p);
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // The reservation ends even when the build failed, otherwise the id would stay blocked.
    // Erasing and registering under one hold of the lock leaves no gap in which another caller
    // could take the id.
    reserved_.erase(id);
    if (!window) return false;
    windows_[id] = entry{std::move(window), p};
    return true;
}

// Draws again until the id is positive and free, then reserves it under the same lock, so two
// callers can't get the same one.
int32_t vn_video_window_controller::reserve_id() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    int32_t id;
    do {
        id = static_cast<int32_t>(random_());
    } while (id <= 0 || taken(id));
    reserved_.insert(id);
    return id;
}

void vn_video_window_controller::release_reservation(int32_t id) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    reserved_.erase(id);
}

int32_t vn_video_window_controller::create_window(const vn_video_window_placement& p) {
    int32_t id;
    {
        std::lock_guard<std::recursive_mutex> lk(lock_);
        // Seeded in whole seconds, so two calls within one second draw the same number n; if the
        // first window is still registered, add_window moves the second to n + 1.
        random_.seed(static_cast<std::minstd_rand::result_type>(compat::wall_time_us() / 1000000));
        id = static_cast<int32_t>(random_());
    }
    return add_window(id, p) ? id : 0;
}

bool vn_video_window_controller::destroy_window(int32_t id) {
    // Qualified to bypass the virtual call: in the thread form the override would only post
    // another message instead of closing the windows.
    if (id == 0) return vn_video_window_controller::destroy_all();
    std::lock_guard<std::recursive_mutex> lk(lock_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    close_window(*it->second.window);
    windows_.erase(it);
    return true;
}

bool vn_video_window_controller::show_window(int32_t id, bool on) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (id == 0) {
        for (auto& [key, e] : windows_) {
            if (!on) e.window->show(false);
            else if (e.window->is_attached()) e.window->show(true);
        }
        return true;
    }
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    // The result tells whether the id is registered, not whether the window could be shown.
    it->second.window->show(on);
    return true;
}

// False for an unknown id and also when the window has no render or the player did not take the
// option.
bool vn_video_window_controller::attach_window(int32_t id, bool on) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    auto it = windows_.find(id);
    return it != windows_.end() && it->second.window->attach(on);
}

Orrery::IVideoInput* vn_video_window_controller::get_video_input(int32_t id) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.window->get_video_input();
}

void vn_video_window_controller::set_topmost_all(bool on) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (auto& [key, e] : windows_) e.window->set_topmost(on);
    // Remembered so that windows built later start with the same setting.
    topmost_ = on;
}

bool vn_video_window_controller::has_window(int32_t id) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return windows_.count(id) != 0;
}

bool vn_video_window_controller::move_window(int32_t id, const vn_video_window_placement& p) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    auto it = windows_.find(id);
    if (it != windows_.end()) {
        it->second.window->move(p);
        // Stores the placement asked for, whatever the window's own move returned, so placement_of
        // gives the last request handled.
        it->second.placement = p;
    }
    return true;
}

bool vn_video_window_controller::destroy_all() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (auto& [key, e] : windows_) close_window(*e.window);
    windows_.clear();
    return true;
}

std::vector<int32_t> vn_video_window_controller::window_ids() const {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    std::vector<int32_t> ids;
    for (const auto& [key, e] : windows_) ids.push_back(key);
    return ids;
}

bool vn_video_window_controller::placement_of(int32_t id, vn_video_window_placement& out) const {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    out = it->second.placement;
    return true;
}

// The registry keeps ownership and the lock is released on return, so the pointer is valid only
// until that window is destroyed.
if_video_window* vn_video_window_controller::window_of(int32_t id) const {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.window.get();
}

// The thread form.

vn_video_window_controller_win::vn_video_window_controller_win()
    : thread_(this, &vn_video_window_controller_win::thread_main, 0) {
    // If the thread does not start, the object remains usable but running() stays false.
    if (!thread_.start("video window controller thread")) return;
    std::unique_lock<std::mutex> lk(ready_mutex_);
    // The predicate covers a thread that became ready before this wait began. After 10 seconds
    // construction completes anyway, so callers that depend on the thread should ask running().
    ready_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ready_; });
}

vn_video_window_controller_win::~vn_video_window_controller_win() {
    // Joins only when the quit message was posted; otherwise the loop was never told to end and
    // the join could wait forever.
    if (post(VWC_QUIT, 0, 0)) thread_.join();
    thread_.close();
}

bool vn_video_window_controller_win::running() const {
    std::lock_guard<std::mutex> lk(ready_mutex_);
    return ready_;
}

int32_t vn_video_window_controller_win::thread_main(int32_t) {
    // The full name stays in the thread table; the kernel keeps 15 bytes.
    compat::set_current_kernel_thread_name("vantor.videowin");
    // The queue and the filter must be in place before readiness is announced, because the
    // constructor's caller may post as soon as it wakes.
    ensure_queue();
    message_loop loop;
    loop.add_message_filter(this);
    {
        std::lock_guard<std::mutex> lk(ready_mutex_);
        ready_ = true;
    }
    ready_cv_.notify_all();
    int code = loop.run();
    {
        std::lock_guard<std::mutex> lk(ready_mutex_);
        ready_ = false;
    }
    return code;
}

bool vn_video_window_controller_win::post(uint32_t message, wparam wp, lparam lp) {
    return thread_.post_message(message, wp, lp);
}

// The request travels as a pointer inside the message, so it lives on the heap and ownership
// passes with a successful post. From then on the controller thread may already have freed it, so
// it must not be read here again.
bool vn_video_window_controller_win::post_request(uint32_t message, int32_t id, const vn_video_window_placement& p) {
    auto request = std::make_unique<vn_video_window_request>();
    request->id = id;
    request->x = p.x;
    request->y = p.y;
    request->width = p.width;
    request->height = p.height;
    request->user_value = p.user_value;
    if (!post(message, reinterpret_cast<wparam>(request.get()), 0)) return false;  // still ours: freed here
    request.release();  // the controller thread frees it
    return true;
}

// True means posted, not done; an unknown id goes unnoticed by the caller. The cast through
// uint32_t avoids sign extension and is undone by id_of: -1 travels as 0xFFFFFFFF and comes back
// as -1.
bool vn_video_window_controller_win::destroy_window(int32_t id) {
    return post(VWC_DESTROY, static_cast<wparam>(static_cast<uint32_t>(id)), 0);
}

bool vn_video_window_controller_win::show_window(int32_t id, bool on) {
    return post(VWC_SHOW, static_cast<wparam>(static_cast<uint32_t>(id)), on ? 1 : 0);
}

bool vn_video_window_controller_win::attach_window(int32_t id, bool on) {
    return post(VWC_ATTACH, static_cast<wparam>(static_cast<uint32_t>(id)), on ? 1 : 0);
}

// Returns before the window exists, so has_window() can still be false for the new id. A failed
// post gives the reservation back.
int32_t vn_video_window_controller_win::create_window(const vn_video_window_placement& p) {
    int32_t id = reserve_id();
    if (post_request(VWC_CREATE, id, p)) return id;
    release_reservation(id);
    return 0;
}

bool vn_video_window_controller_win::move_window(int32_t id, const vn_video_window_placement& p) {
    return post_request(VWC_MOVE, id, p);
}

bool vn_video_window_controller_win::destroy_all() { return post(VWC_DESTROY_ALL, 0, 0); }

bool vn_video_window_controller_win::pre_translate_message(msg& m) {
    // Messages addressed to a window are not ours, even if their number matches one of the VWC_*
    // values.
    if (m.window) return false;
    auto id_of = [](wparam wp) { return static_cast<int32_t>(static_cast<uint32_t>(wp)); };
    // Takes the request out of the message and frees it; a null one reads as id 0, no placement.
    auto take_request = [](wparam wp) {
        std::unique_ptr<vn_video_window_request> owned(reinterpret_cast<vn_video_window_request*>(wp));
        return owned ? *owned : vn_video_window_request{};
    };
    switch (m.message) {
    // Ends loop.run(), after which thread_main clears the ready flag and returns.
    case VWC_QUIT: post_quit_message(0); return true;
    case VWC_CREATE: {
        vn_video_window_request request = take_request(m.wp);
        int32_t id = request.id;
        bool reserved;
        {
            std::lock_guard<std::recursive_mutex> lk(lock_);
            // Only checked here; the reservation itself is removed in add_reserved_window once the
            // window has been built.
            reserved = id != 0 && reserved_.count(id) != 0;
        }
        if (reserved) add_reserved_window(id, placement_in(request));
        else add_window(id, placement_in(request));
        return true;
    }
    // The base versions are named explicitly here and below, since the overrides would post the
    // same message again and the work would never be done.
    case VWC_DESTROY: vn_video_window_controller::destroy_window(id_of(m.wp)); return true;
    case VWC_SHOW: vn_video_window_controller::show_window(id_of(m.wp), m.lp != 0); return true;
    case VWC_DESTROY_ALL: vn_video_window_controller::destroy_all(); return true;
    case VWC_ATTACH: vn_video_window_controller::attach_window(id_of(m.wp), m.lp != 0); return true;
    case VWC_MOVE: {
        vn_video_window_request request = take_request(m.wp);
        vn_video_window_controller::move_window(request.id, placement_in(request));
        return true;
    }
    default: return false;
    }
}
