// Shared state of the window layer: per-thread queues, the window table and
// the class table. Internal to compat/window; callers use the public headers.
//
// Lock order: registry::mutex, then a thread_queue::mutex, then a
// backing::mutex. A thread holding a later lock never takes an earlier one,
// and no lock is held while a window procedure or a timer callback runs. The
// clock's watcher list comes before a thread_queue::mutex (a moved test clock
// wakes the queues' waits under it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/thread_annotations.h"
#include "compat/window/messages.h"
#include "compat/window/region.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"

namespace compat::win::detail {

class thread_queue;
class registry;

// The window registry of the process (window_registry.cpp).
registry& reg();
// The registry's lock (`reg().mutex`). The window layer takes and requires it
// by this one name: the analysis matches locks by how they are written, and
// the windows' and classes' fields, reached through pointers found in the
// registry's tables, are guarded by it under this name too.
compat::critical_section& registry_mutex();

// A message sent to a window of another thread (or work run there). When a
// sender waits, `done` and `result` are guarded by the sender's queue mutex.
struct sent_item {
    hwnd target = nullptr;
    uint32_t message = 0;
    wparam wp = 0;
    lparam lp = 0;
    std::function<lresult()> work;          // set: run this instead of a window procedure
    std::shared_ptr<thread_queue> waiter;   // null: nobody waits (notify, asynchronous work)
    bool done = false;
    lresult result = 0;
};

struct timer_entry {
    hwnd window = nullptr;
    std::uintptr_t id = 0;
    uint32_t elapse_ms = 0;
    uint64_t due_ms = 0;
    timerproc proc = nullptr;
};

// Posted messages a queue holds at most; further posts fail.
inline constexpr std::size_t posted_limit = 10000;

class thread_queue final : public compat::clock_watcher {
public:
    explicit thread_queue(uint32_t thread_id) : tid(thread_id) {}
    // A test clock moved: a wait for a timer computes its deadline again.
    void on_clock_moved() override {
        compat::section_guard lk(mutex);
        cv.notify_all();
    }

    const uint32_t tid;
    compat::critical_section mutex;
    std::condition_variable_any cv;
    std::deque<std::shared_ptr<sent_item>> sent VANTOR_GUARDED_BY(mutex);
    std::deque<msg> posted VANTOR_GUARDED_BY(mutex);
    bool quit VANTOR_GUARDED_BY(mutex) = false;
    int quit_code VANTOR_GUARDED_BY(mutex) = 0;
    // Visible windows with a non-empty update region.
    std::vector<hwnd> needs_paint VANTOR_GUARDED_BY(mutex);
    std::vector<timer_entry> timers VANTOR_GUARDED_BY(mutex);
    std::uintptr_t next_thread_timer VANTOR_GUARDED_BY(mutex) = 0x7f00;
    bool alive VANTOR_GUARDED_BY(mutex) = true;
};

// The calling thread's kernel id.
uint32_t this_thread_id();
// The calling thread's queue; made on first use when `create` is set.
std::shared_ptr<thread_queue> current_queue(bool create);
// The queue of a thread, or null when that thread has none.
std::shared_ptr<thread_queue> queue_of_thread(uint32_t tid);

// Queues a sent item on `q`; false when the queue's thread has ended.
bool enqueue_sent(thread_queue& q, std::shared_ptr<sent_item> item);
// Runs one sent item on the calling (owner) thread and answers its waiter.
void process_sent(const std::shared_ptr<sent_item>& item);
// Sends `item` to `q` and waits for its answer, serving messages sent to the
// calling thread meanwhile. Answers 0 when the target's thread has ended.
lresult send_and_wait(thread_queue& q, std::shared_ptr<sent_item> item);

// Runs `work` on the thread that owns `window`: at once on that thread, else
// through its queue, waiting for it when `wait` is set. False when the window
// is gone or its thread has ended.
bool run_on_owner(hwnd window, std::function<lresult()> work, bool wait, lresult* result = nullptr);

struct window_class_data {
    std::string name VANTOR_GUARDED_BY(registry_mutex());
    uint32_t style VANTOR_GUARDED_BY(registry_mutex()) = 0;
    wndproc proc VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
    int background VANTOR_GUARDED_BY(registry_mutex()) = 0;  // system colour index + 1, or 0
    hcursor cursor VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
};

// The pixels of a top-level window (children draw into their root's).
struct backing {
    std::mutex mutex;
    surface pixels;
};

struct window_data {
    hwnd handle VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
    std::shared_ptr<window_class_data> cls VANTOR_GUARDED_BY(registry_mutex());
    wndproc proc VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
    uint32_t style VANTOR_GUARDED_BY(registry_mutex()) = 0;
    uint32_t ex_style VANTOR_GUARDED_BY(registry_mutex()) = 0;
    std::u16string text VANTOR_GUARDED_BY(registry_mutex());
    hwnd parent VANTOR_GUARDED_BY(registry_mutex()) = nullptr;       // children: the parent
    hwnd owner VANTOR_GUARDED_BY(registry_mutex()) = nullptr;        // popups: the owner
    std::vector<hwnd> children VANTOR_GUARDED_BY(registry_mutex());  // front first
    rect rc VANTOR_GUARDED_BY(registry_mutex());  // screen coordinates (top level) or parent client coordinates (child)
    bool minimized VANTOR_GUARDED_BY(registry_mutex()) = false;
    bool destroying VANTOR_GUARDED_BY(registry_mutex()) = false;
    std::shared_ptr<thread_queue> queue VANTOR_GUARDED_BY(registry_mutex());
    std::map<std::string, std::intptr_t> props VANTOR_GUARDED_BY(registry_mutex());
    std::intptr_t user_data VANTOR_GUARDED_BY(registry_mutex()) = 0;
    std::intptr_t id_value VANTOR_GUARDED_BY(registry_mutex()) = 0;
    region update VANTOR_GUARDED_BY(registry_mutex());  // client coordinates
    bool erase VANTOR_GUARDED_BY(registry_mutex()) = false;
    // Top-level windows only.
    std::shared_ptr<backing> back VANTOR_GUARDED_BY(registry_mutex());
    uint8_t layered_alpha VANTOR_GUARDED_BY(registry_mutex()) = 255;
    bool layered_updates VANTOR_GUARDED_BY(registry_mutex()) =
        false;  // pixels come from update_layered_window, never from painting
    uint32_t layered_flags VANTOR_GUARDED_BY(registry_mutex()) = 0;
    colorref layered_key VANTOR_GUARDED_BY(registry_mutex()) = 0;
    std::uintptr_t native VANTOR_GUARDED_BY(registry_mutex()) = 0;          // the back-end's window, 0 when none
    const surface* icon_big VANTOR_GUARDED_BY(registry_mutex()) = nullptr;  // not owned (WM_SETICON)
    const surface* icon_small VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
    // Double-click detection.
    uint32_t last_click_tick VANTOR_GUARDED_BY(registry_mutex()) = 0;
    point last_click_pt VANTOR_GUARDED_BY(registry_mutex());
    uint32_t last_click_message VANTOR_GUARDED_BY(registry_mutex()) = 0;
};

// The window and class tables, every field guarded by the registry's lock.
class registry {
public:
    compat::critical_section mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<window_data>> windows VANTOR_GUARDED_BY(registry_mutex());
    // Lower-case names.
    std::unordered_map<std::string, std::shared_ptr<window_class_data>> classes VANTOR_GUARDED_BY(registry_mutex());
    std::vector<hwnd> top_level VANTOR_GUARDED_BY(registry_mutex());  // front first
    std::uintptr_t next_handle VANTOR_GUARDED_BY(registry_mutex()) = 0x10000;
    hwnd capture VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
    hwnd foreground VANTOR_GUARDED_BY(registry_mutex()) = nullptr;
    // The keyboard focus of each thread (by kernel thread id): one of its windows.
    std::unordered_map<uint32_t, hwnd> focus VANTOR_GUARDED_BY(registry_mutex());
    // Where the pointer is, in screen coordinates.
    point cursor_pos VANTOR_GUARDED_BY(registry_mutex());

    window_data* find(hwnd w) const VANTOR_REQUIRES(registry_mutex());
    std::shared_ptr<window_data> find_shared(hwnd w) const VANTOR_REQUIRES(registry_mutex());
};

inline compat::critical_section& registry_mutex() { return reg().mutex; }

// Runs `fn(registry&, window_data&)` with the registry lock held and answers
// its result; false, with ERROR_INVALID_WINDOW_HANDLE as the last error, when
// the window does not exist. A lambda that touches the registry's or the
// window's fields says so with VANTOR_REQUIRES(registry_mutex()), and the
// analysis checks both its body and this call with the lock held.
template <class Fn>
bool with_window(hwnd window, Fn&& fn) {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    window_data* w = r.find(window);
    if (!w) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return fn(r, *w);
}

// The queue of the thread owning `window`; null, with
// ERROR_INVALID_WINDOW_HANDLE as the last error, when the window does not exist.
std::shared_ptr<thread_queue> queue_of_window(hwnd window);

// With the registry lock held: geometry helpers.
// (0, 0, width, height)
rect client_rect_of(const window_data& w) VANTOR_REQUIRES(registry_mutex());
// The client area's offset inside the window rectangle.
point client_origin_in_window(const window_data& w) VANTOR_REQUIRES(registry_mutex());
point screen_origin_of_client(const registry& r, const window_data& w) VANTOR_REQUIRES(registry_mutex());
rect screen_rect_of(const registry& r, const window_data& w) VANTOR_REQUIRES(registry_mutex());
window_data* root_of(const registry& r, window_data* w) VANTOR_REQUIRES(registry_mutex());
bool visible_chain(const registry& r, const window_data& w) VANTOR_REQUIRES(registry_mutex());
// The client origin of `w` in its root window's pixels.
point origin_in_root(const registry& r, const window_data& w) VANTOR_REQUIRES(registry_mutex());
// The part of root pixels that `w`'s client area may paint (its client, clipped
// by its ancestors; children cut out when `w` clips children).
region paint_clip_in_root(const registry& r, const window_data& w) VANTOR_REQUIRES(registry_mutex());
// The same into `out`, reusing its storage.
void paint_clip_in_root(const registry& r, const window_data& w, region& out) VANTOR_REQUIRES(registry_mutex());

// Marks the whole client of `w` (and its children) invalid; registry lock held.
void invalidate_locked(registry& r, window_data& w, const region* part, bool erase, bool children)
    VANTOR_REQUIRES(registry_mutex());
// Drops a window from its queue's paint list and timers; registry lock held.
void forget_window_in_queue(window_data& w) VANTOR_REQUIRES(registry_mutex());
// Drops a window from its queue's paint list only; registry lock held.
void forget_paint(window_data& w) VANTOR_REQUIRES(registry_mutex());
// The display server moved or sized a top-level window; `stamp` tells the
// back-end which of our own requests the server had carried out by then.
void native_configured(hwnd window, const rect& bounds, std::uint64_t stamp = 0);
// Pointer input on a top-level window: a client-area mouse message
// (WM_MOUSEMOVE, WM_LBUTTONDOWN, ...) at a point of the window rectangle.
// The message record carries `extra_info` (GetMessageExtraInfo).
void native_mouse(hwnd root, uint32_t message, point in_window, wparam keys, std::uintptr_t extra_info = 0);
// Queues a posted message with its record's extra information.
bool post_message_ex(hwnd window, uint32_t message, wparam wp, lparam lp, std::uintptr_t extra_info);
// Removes every window of a thread whose queue ends (no messages are sent).
void drop_windows_of_queue(thread_queue* q);
// Stores a window's text and hands it to the back-end (WM_SETTEXT's default).
void store_window_text(hwnd window, std::u16string_view text);

}  // namespace compat::win::detail
