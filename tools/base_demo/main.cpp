// Demonstration of the base runtime: threads trading messages, timers firing,
// and the in-memory log ring dumped at the end.
#include <atomic>
#include <cstdio>
#include <string>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/timer.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"

namespace {

using kpl::thread_wrapper_t;

constexpr int rally_length = 10;

// One stroke of a rally: printed on the thread that receives it, which then
// sends the next stroke back through its channel.
class ball_msg final : public kpl::msg_it {
public:
    ball_msg(int stroke, thread_wrapper_t* back, compat::event* done)
        : msg_it(200), stroke_(stroke), back_(back), done_(done) {}
    // Strokes alternate: the first runs on pong, and each passes its own thread as the next one's
    // way back, so with a length of 10 the last lands on ping. That one sends nothing and sets the
    // event main waits for.
    void on_message() override {
        thread_wrapper_t* me = thread_wrapper_t::current();
        std::printf("  stroke %2d on %-10s (thread %u)\n", stroke_, me->name().c_str(), compat::current_thread_id());
        KPL_LOG_INFO("ball_msg::on_message " << kpl::kv("stroke", stroke_) << kpl::kv("thread", me->name().c_str()));
        if (stroke_ == rally_length) {
            done_->set();
            return;
        }
        auto* next = new ball_msg(stroke_ + 1, me, done_);
        // A message that could not be sent is still the sender's, so it is released here; after a
        // successful send it must not be touched.
        if (thread_wrapper_t::send_msg(back_, next) != 0) next->release();
    }

private:
    int stroke_;
    thread_wrapper_t* back_;
    compat::event* done_;
};

// A repeating timer on a worker: counts its firings, then lets main go on.
class ticker_t final : public kpl::timer_sink_it {
public:
    explicit ticker_t(compat::event* done) : done_(done) {}
    // The fifth firing cancels the timer before it sets the event, because main goes on to have
    // the timer deleted once its wait ends.
    void timer_work(kpl::timer_it* t) override {
        ++fired_;
        std::printf("  timer %u fired (%d) on %s\n", t->timer_id(), fired_, thread_wrapper_t::current()->name().c_str());
        KPL_LOG_INFO("ticker_t::timer_work " << kpl::kv("fired", fired_));
        if (fired_ == 5) {
            t->cancel();
            done_->set();
        }
    }

private:
    compat::event* done_;
    int fired_ = 0;
};

// Runs a function on a thread and waits until it ran there.
template <class Fn>
class call_msg final : public kpl::msg_it {
public:
    explicit call_msg(Fn fn) : msg_it(201), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    Fn fn_;
};
template <class Fn>
int run_on(thread_wrapper_t* w, Fn fn) {
    // The callable is moved into the message and carried to the thread. What it captured by
    // reference must still exist when it runs there.
    auto* m = new call_msg<Fn>(std::move(fn));
    const int r = thread_wrapper_t::post_msg(w, m);
    if (r != 0) m->release();
    return r;
}

}  // namespace

int main() {
    std::printf("base runtime demonstration\n");
    kpl::util_init();
    kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::instance();
    auto* ping = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "demo.ping", kpl::thread_link_all);
    auto* pong = mgr->create(0x1000002, 8192, kpl::thread_type_worker, true, "demo.pong", kpl::thread_link_all);
    if (!ping || !pong) {
        std::fprintf(stderr, "could not start the threads\n");
        return 1;
    }

    std::printf("a rally of %d messages between two threads:\n", rally_length);
    // Manual reset keeps the event set, so main's wait returns even if the rally ends before main
    // gets to it.
    compat::event rally_done(compat::reset_mode::manual, false);
    // The first stroke is sent from ping itself, with ping as its way back, just as later strokes
    // leave from the thread that received the last.
    run_on(ping, [&] {
        auto* first = new ball_msg(1, ping, &rally_done);
        if (thread_wrapper_t::send_msg(pong, first) != 0) first->release();
    });
    compat::wait_one(rally_done, compat::wait_infinite);

    std::printf("a 100 ms timer on %s:\n", pong->name().c_str());
    compat::event ticks_done(compat::reset_mode::manual, false);
    ticker_t ticker(&ticks_done);
    kpl::timer_elem_t* timer = nullptr;
    run_on(pong, [&] {
        timer = new kpl::timer_elem_t(7);
        timer->set(&ticker, 100, 0, true);
    });
    compat::wait_one(ticks_done, compat::wait_infinite);
    // Posted to pong, the thread the timer was set on, so the deletion does not run while the
    // fifth timer_work is still finishing there.
    run_on(pong, [&] { delete timer; });

    mgr->stop_thread(ping->thread_id());
    mgr->stop_thread(pong->thread_id());
    kpl::util_run_default();

    std::printf("\nthe memory log:\n");
    // The callback gets a length with each piece, so it writes exactly n bytes and needs no
    // terminator.
    kpl::mem_log_file::dump(kpl::mem_log_file::instance(), nullptr, [](void*, const char* bytes, uint32_t n) {
        std::fwrite(bytes, 1, n, stdout);
    });
    kpl::util_uninit();
    return 0;
}
