// Helpers of the window layer's tests: a thread with a message loop that runs
// tasks, bounded waits, and a message recorder.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"

namespace window_test {

using namespace compat::win;

inline constexpr uint32_t run_task = WM_APP + 100;

// Waits (sleeping) until `done` holds; false after 10 s.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Serves the calling thread's queue until nothing is left.
inline void pump() {
    msg m;
    while (peek_message(m, nullptr, 0, 0, PM_REMOVE)) dispatch_message(m);
}

// A thread that owns a message queue and runs tasks given to it between
// messages, as a window's owner thread would.
class ui_thread {
public:
    ui_thread() {
        std::promise<uint32_t> ready;
        auto id = ready.get_future();
        thread_ = std::thread([&ready] {
            ensure_queue();
            ready.set_value(current_thread_id());
            msg m;
            while (get_message(m, nullptr, 0, 0) > 0) {
                if (!m.window && m.message == run_task) {
                    (*reinterpret_cast<std::function<void()>*>(m.wp))();
                    continue;
                }
                dispatch_message(m);
            }
        });
        tid_ = id.get();
    }
    ~ui_thread() {
        call([] { post_quit_message(0); });
        thread_.join();
    }
    ui_thread(const ui_thread&) = delete;
    ui_thread& operator=(const ui_thread&) = delete;

    uint32_t id() const { return tid_; }

    // Runs `f` on the thread and waits for it.
    template <class F>
    auto call(F f) -> decltype(f()) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        std::function<void()> run = [&task] { task(); };
        post_thread_message(tid_, run_task, reinterpret_cast<wparam>(&run), 0);
        return result.get();
    }

private:
    std::thread thread_;
    uint32_t tid_ = 0;
};

// Records messages from any thread.
class recorder {
public:
    void add(uint32_t message) {
        std::lock_guard<std::mutex> lk(mutex_);
        seen_.push_back(message);
    }
    std::vector<uint32_t> seen() {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mutex_);
        seen_.clear();
    }
    size_t count(uint32_t message) {
        std::lock_guard<std::mutex> lk(mutex_);
        size_t n = 0;
        for (uint32_t m : seen_) n += m == message;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> seen_;
};

// Registers a class once per process.
inline void ensure_class(const std::string& name, wndproc proc, uint32_t style = 0, int background = 0) {
    window_class existing;
    if (get_class_info(name, existing)) return;
    window_class cls;
    cls.name = name;
    cls.proc = proc;
    cls.style = style;
    cls.background = background;
    register_class(cls);
}

}  // namespace window_test
