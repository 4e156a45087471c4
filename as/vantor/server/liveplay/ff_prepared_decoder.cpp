#include "as/vantor/server/liveplay/ff_prepared_decoder.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "as/vantor/server/liveplay/ff_decoders.h"
#include "compat/kernel/thread.h"

namespace ns_liveplay {
namespace {

// Below decoding and drawing: the making must not delay a stream that starts
// meanwhile (that stream then opens a context of its own).
constexpr int making_nice = 15;

class prepared_store {
public:
    ~prepared_store() { drop(); }

    void prepare(int width, int height) {
        std::lock_guard<std::mutex> control(control_);
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (armed_ && width_ == width && height_ == height && (ready_ || making_)) return;
            armed_ = false;  // no remaking from closed() meanwhile
        }
        stop_making();
        std::unique_ptr<ff_videodec_t> freed;
        std::unique_lock<std::mutex> hold(lock_);
        freed = std::move(ready_);
        armed_ = true;
        width_ = width;
        height_ = height;
        start_making(hold);
    }

    void drop() {
        std::lock_guard<std::mutex> control(control_);
        {
            std::lock_guard<std::mutex> hold(lock_);
            armed_ = false;
        }
        stop_making();
        std::unique_ptr<ff_videodec_t> freed;
        std::lock_guard<std::mutex> hold(lock_);
        freed = std::move(ready_);
    }

    std::unique_ptr<ff_videodec_t> take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(ready_);
    }

    void closed() {
        // Not under control_: this runs on whatever thread lets a decoder go,
        // possibly while prepare or drop wait for the making thread.
        std::unique_lock<std::mutex> hold(lock_);
        if (!armed_ || ready_ || making_) return;
        start_making(hold);
    }

    bool wait() {
        std::unique_lock<std::mutex> hold(lock_);
        made_.wait(hold, [this] { return !making_; });
        return ready_ != nullptr;
    }

private:
    // With lock_ held and nothing being made.
    void start_making(std::unique_lock<std::mutex>& /*held*/) {
        // A thread of an earlier round has set making_ false under the lock
        // and takes it no more: it has ended or is about to.
        if (maker_.joinable()) maker_.join();
        making_ = true;
        cancel_.store(false, std::memory_order_relaxed);
        const int width = width_, height = height_;
        try {
            maker_ = std::thread([this, width, height] { make(width, height); });
        } catch (const std::system_error&) {
            making_ = false;  // no thread: streams open their own contexts, as ever
        }
    }

    void stop_making() {
        std::thread ending;
        {
            std::lock_guard<std::mutex> hold(lock_);
            cancel_.store(true, std::memory_order_relaxed);
            ending = std::move(maker_);
        }
        if (ending.joinable()) ending.join();
        std::lock_guard<std::mutex> hold(lock_);
        cancel_.store(false, std::memory_order_relaxed);
    }

    void make(int width, int height) {
        ::pthread_setname_np(::pthread_self(), "dec.warm");
        // Below every other thread of the host. Under a real-time policy
        // (a host started with chrt) the lowest real-time priority: still
        // ahead of the machine's ordinary work, so it is ready when the first
        // stream comes; otherwise a high nice value.
        int policy = SCHED_OTHER;
        sched_param priority{};
        if (::pthread_getschedparam(::pthread_self(), &policy, &priority) == 0 &&
            (policy == SCHED_FIFO || policy == SCHED_RR)) {
            priority.sched_priority = ::sched_get_priority_min(policy);
            ::pthread_setschedparam(::pthread_self(), policy, &priority);
        } else {
            ::setpriority(PRIO_PROCESS, compat::current_thread_id(), making_nice);
        }
        auto decoder = std::make_unique<ff_videodec_t>();
        const bool made = decoder->prepare_ahead(width, height, cancel_) == 0;
        std::unique_ptr<ff_videodec_t> unused;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (made && armed_ && !cancel_.load(std::memory_order_relaxed) && width == width_ && height == height_)
                ready_ = std::move(decoder);
            else
                unused = std::move(decoder);
            making_ = false;
        }
        made_.notify_all();
    }

    std::mutex control_;  // prepare and drop, one at a time
    std::mutex lock_;
    std::condition_variable made_;
    bool armed_ = false;
    bool making_ = false;
    int width_ = 0, height_ = 0;
    std::atomic<bool> cancel_{false};
    std::thread maker_;
    std::unique_ptr<ff_videodec_t> ready_;
};

prepared_store& store() {
    static prepared_store s;
    return s;
}

}  // namespace

void prepare_h264_decoder(int width, int height) { store().prepare(width, height); }
void drop_prepared_h264_decoder() { store().drop(); }
std::unique_ptr<ff_videodec_t> take_prepared_h264_decoder() { return store().take(); }
void prepared_h264_decoder_closed() { store().closed(); }
bool wait_prepared_h264_decoder() { return store().wait(); }

}  // namespace ns_liveplay
