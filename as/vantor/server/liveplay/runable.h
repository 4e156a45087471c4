// A worker thread bound to a target and an identifier: start runs the
// target's run operation with the identifier on a thread of its own, the
// running flag drops when it returns, stop waits for the thread.
//
// Thread: start, stop and the destructor belong to the owner's thread;
// running may be asked from any thread. The target must outlive the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace ns_liveplay {

class runable_target_it {
public:
    virtual ~runable_target_it() = default;
    // Runs on the worker's thread; the worker is done when it returns.
    virtual void run(int32_t id) = 0;
};

namespace runable_result {
inline constexpr int32_t ok = 0;
inline constexpr int32_t no_target = -28;
inline constexpr int32_t already_started = -31;
}  // namespace runable_result

class runable_t {
public:
    runable_t(runable_target_it* target, int32_t id) : target_(target), id_(id) {}
    ~runable_t() { stop(); }
    runable_t(const runable_t&) = delete;
    runable_t& operator=(const runable_t&) = delete;

    // Starts the thread. A worker whose thread has not been waited for
    // (stop) cannot start again.
    int32_t start();
    // Waits for the thread to finish; nothing when none was started.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }
    int32_t id() const { return id_; }

private:
    runable_target_it* target_;
    int32_t id_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace ns_liveplay
