#include "as/vantor/app/video_draw_thread.h"
#include "common/platform/util/h/log_output.h"

#include <sched.h>
#include <sys/resource.h>

#include <utility>

#include "compat/kernel/thread.h"

using Orrery::com_ptr;
using Orrery::IContainer;

video_draw_thread::~video_draw_thread() {
    com_ptr<IContainer> dropped;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
        dropped = std::move(pending_);
    }
    wake_.notify_all();
    if (thread_.valid()) thread_.join();
}

bool video_draw_thread::post(IContainer* frame) {
    com_ptr<IContainer> replaced;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stop_) return false;
        if (!started_) {
            thread_ = compat::thread([this] { run(); }, "video.draw");
            if (!thread_.valid()) return false;
            started_ = true;
        }
        replaced = std::move(pending_);
        pending_ = com_ptr<IContainer>(frame);
    }
    wake_.notify_one();
    return true;  // `replaced` is released here, outside the lock
}

void video_draw_thread::discard() {
    com_ptr<IContainer> dropped;
    std::unique_lock<std::mutex> lk(mutex_);
    dropped = std::move(pending_);
    idle_.wait(lk, [this] { return !drawing_; });
    lk.unlock();
    idle_.notify_all();  // a wait_idle waiter may have been waiting for the dropped frame
}

void video_draw_thread::wait_idle() {
    std::unique_lock<std::mutex> lk(mutex_);
    idle_.wait(lk, [this] { return !drawing_ && !pending_; });
}

void video_draw_thread::run() {
    kpl::log_output_skip_this_thread();  // drawing never waits on a log write
    // Below the threads that decode and write the frame records: when the
    // processor is short, the window skips pictures, not the meeting client.
    // A nice value ranks threads only under the ordinary policy: started with
    // a real-time one (chrt), the host's other threads keep it and this one
    // leaves it, or it would run beside decoding as an equal, each draw to its
    // end. (Lowering our own policy needs no privilege.)
    const sched_param ordinary{};
    ::sched_setscheduler(0, SCHED_OTHER, &ordinary);
    ::setpriority(PRIO_PROCESS, compat::current_thread_id(), draw_nice);
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || pending_; });
        if (stop_) break;
        com_ptr<IContainer> frame = std::move(pending_);
        drawing_ = true;
        lk.unlock();
        draw_(frame.get());
        frame.reset();
        lk.lock();
        drawing_ = false;
        idle_.notify_all();
    }
    drawing_ = false;
    lk.unlock();
    idle_.notify_all();
}
