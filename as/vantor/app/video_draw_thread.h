// The drawing thread of one host render: the delivering thread hands it
// frames without waiting, and it draws the newest one waiting, so a slow
// window draw never holds up the frame records written before the hand-over
// (the meeting client needs every picture, the window only the newest).
//
// Threads: post, discard and wait_idle may be called from any thread but the
// drawing thread itself; the draw function runs on "video.draw", started at
// the first post. One mutex guards the waiting frame and the flags and is
// never held while drawing, so post never waits for a draw.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "compat/kernel/thread.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"

class video_draw_thread {
public:
    // The drawing thread's nice value (Linux threads take their own).
    static constexpr int draw_nice = 10;

    using draw_fn = std::function<void(Orrery::IContainer* frame)>;

    explicit video_draw_thread(draw_fn draw) : draw_(std::move(draw)) {}
    // Drops the waiting frame and waits for the draw in progress.
    ~video_draw_thread();
    video_draw_thread(const video_draw_thread&) = delete;
    video_draw_thread& operator=(const video_draw_thread&) = delete;

    // Keeps `frame` (referenced) as the next one to draw, replacing a frame
    // still waiting, which is then never drawn. False when the thread cannot
    // be started: nothing is kept, the caller draws itself.
    bool post(Orrery::IContainer* frame);
    // Drops the waiting frame, then returns once no draw is in progress.
    void discard();
    // Returns once the frame posted last has been drawn (or dropped).
    void wait_idle();

private:
    void run();

    draw_fn draw_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the drawing thread: a frame, or stop
    std::condition_variable idle_;  // waiters: nothing waiting, nothing drawing
    Orrery::com_ptr<Orrery::IContainer> pending_;
    bool drawing_ = false;
    bool stop_ = false;
    bool started_ = false;
    compat::thread thread_;  // last: joined before the members above go
};
