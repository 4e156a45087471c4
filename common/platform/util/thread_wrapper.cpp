/*
 * Runs the message loop of a thread and carries messages between threads. A pair of wrappers is
 * joined by a channel of two one-way queues, one per direction, and a wrapper also has its own
 * queue for senders that have no channel. A turn of process_messages() advances the timer wheel,
 * then empties retired queues, then the channels, then the own queue. An adopted thread drives its
 * turns from outside through run(), while thread_os_t::run() starts an OS thread whose engine
 * drives them. Channel lists change under their owner's lock, and atomic marks tell the loop to
 * look again. Stopping closes the queues before emptying them, so late messages are refused rather
 * than lost.
 */
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/result.h"

#include <algorithm>

#include "common/platform/util/h/allocator.h"
#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/tls_table.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"

namespace kpl {

// ----------------------------------------------------------- thread_base_t

thread_base_t::thread_base_t() = default;

// A thread that wait_exit() gave up is neither running nor joinable by its flags, so it is not
// waited for here.
thread_base_t::~thread_base_t() {
    if (thread_ && running_.load(std::memory_order_acquire) && joinable_) thread_->join(compat::wait_infinite);
}

// Returns the new thread's id, or 0 both when the start fails and when a thread is already
// running.
uint32_t thread_base_t::start(routine_t routine, void* arg, std::string_view name) {
    if (running_.load(std::memory_order_acquire)) return 0;
    // Set before the thread is made, because the new thread reads both at once.
    routine_ = routine;
    arg_ = arg;
    auto t = std::make_unique<compat::thread>([this] { thread_start_routine(this); }, name);
    if (!t->valid()) return 0;
    thread_ = std::move(t);
    joinable_ = true;
    set_thread_id(thread_->id());
    running_.store(true, std::memory_order_release);
    return thread_id();
}

void thread_base_t::thread_start_routine(void* self) {
    auto* t = static_cast<thread_base_t*>(self);
    if (t->routine_) t->routine_(t->arg_);
}

int thread_base_t::join() {
    if (!running_.load(std::memory_order_acquire)) return rc::not_available;
    // A thread that joined itself would wait forever.
    if (thread_->id() == compat::current_thread_id()) return rc::wrong_state;
    const uint32_t r = thread_->join(compat::wait_infinite);
    if (r == compat::wait_timeout) return rc::timed_out;
    running_.store(false, std::memory_order_release);
    set_thread_id(0);
    return 0;
}

// Waits at most ms. A thread that has ended gives 0 and loses its id; one that has not is
// abandoned, after which the object counts as not running although the thread may go on for a
// while.
int thread_base_t::wait_exit(uint32_t ms) {
    if (!running_.load(std::memory_order_acquire)) return 0;
    if (thread_->id() == compat::current_thread_id() || !joinable_) return rc::wrong_state;
    const uint32_t r = thread_->join(ms);
    if (r == compat::wait_object_0) {
        running_.store(false, std::memory_order_release);
        set_thread_id(0);
        return 0;
    }
    if (r != compat::wait_timeout) return rc::system_failed;
    // A thread cannot be ended from outside safely: give it up and let it
    // be reaped when it ends by itself.
    KPL_LOG_ERROR("thread_base_t::wait_exit the thread did not end in time, detached"
                  << kv("thread_id", thread_->id()) << kv("ms", ms) << log_this(this));
    thread_->terminate(16);
    joinable_ = false;
    running_.store(false, std::memory_order_release);
    set_thread_id(0);
    return rc::timed_out;
}

bool thread_base_t::is_running() const { return running_.load(std::memory_order_acquire); }

std::unique_ptr<thread_base_t> thread_base_t::create(routine_t routine, void* arg, std::string_view name) {
    auto t = std::make_unique<thread_base_t>();
    if (t->start(routine, arg, name) == 0) return nullptr;
    return t;
}

// --------------------------------------------------------- channel messages

namespace {

// Carries a stop to the thread it is meant for, so on_stop() runs there, between two messages. The
// references keep both wrappers alive while the message is queued.
class stop_thread_msg_t final : public msg_it {
public:
    stop_thread_msg_t(thread_wrapper_t* caller, thread_wrapper_t* target)
        : msg_it(msg_type_stop_thread), caller_(caller), target_(target) {}
    void on_message() override { target_->on_stop(caller_.get()); }

private:
    ref_auto_ptr<thread_wrapper_t> caller_;
    ref_auto_ptr<thread_wrapper_t> target_;
};

}  // namespace

// -------------------------------------------------------- thread_wrapper_t

thread_wrapper_t::thread_wrapper_t(thread_mgr_t* mgr, uint32_t flags, uint32_t type, bool timers, std::string_view name)
    : mgr_(mgr),
      type_(type),
      flags_(flags),
      timers_enabled_(timers),
      name_(name),
      wait_interval_ms_((flags & thread_flag_event_wait) ? 100 : 10) {
    // An event-wait loop starts with a 100 ms interval, others with 10 ms. Only an adopted wrapper
    // attaches here, because only then is the constructing thread the one it stands for.
    own_queue_.reset(new msg_queue_t((flags & thread_flag_lazy_notify) != 0));
    if (!is_adopted() && name_.empty()) name_ = "tarn.user";
    if (is_adopted()) {
        attach();
        if (timers_enabled_) ensure_timer_queue();
    }
}

thread_wrapper_t::~thread_wrapper_t() {
    // A message still parked for a peer belongs to this wrapper and is released with it.
    if (msg_it* m = std::exchange(pending_msg_, nullptr)) m->release();
    pending_peer_.reset();
    turn_reads_.clear();
    channels_.clear();
    // The thread has ended (or never ran): its wheel passes to the thread that
    // tears the wrapper down.
    if (timer_queue_) {
        timer_queue_->detach_from_thread();
        timer_queue_->shutdown();
    }
    timer_queue_.reset();
    own_queue_.reset();
}

void* thread_wrapper_t::query(uint64_t iid) {
    if (iid == iid_identity) return this;
    // The cast has to happen before the pointer becomes void, or a caller would read the wrong
    // base subobject.
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(this);
    return nullptr;
}

bool thread_wrapper_t::on_own_thread() const { return thread_id() != 0 && thread_id() == compat::current_thread_id(); }

// One turn of the loop for a thread that drives itself. A turn that used up its budget probably
// left messages behind, so may_sleep_ is cleared and the next turn does not wait first.
int thread_wrapper_t::run() {
    if (has_pending_channel()) flush_pending();
    sleep(0);
    const uint32_t n = process_messages();
    may_sleep_ = n < loop_turn_budget;
    return 0;
}

int thread_wrapper_t::notify() { return notifier_ ? notifier_->notify() : 9; }

void thread_wrapper_t::ensure_timer_queue() {
    if (!timers_enabled_) return;
    ref_auto_ptr<timer_queue_t> fresh(new timer_queue_t(this));
    timer_queue_ = fresh;
    // The wheel's time starts now, not at the tick's origin.
    timer_base_ = current_ticks();
    timer_remainder_ = 0;
}

int thread_wrapper_t::ensure_notifier(int flag) {
    if (!notifier_) {
        notifier_ = std::make_shared<notifier_event_t>(flag != 0);
        own_queue_->set_notifier(notifier_);
    }
    return 0;
}

void thread_wrapper_t::attach() {
    const uint32_t me = compat::current_thread_id();
    // A wrapper whose flags are exactly adopt and which already has an id keeps it; otherwise the
    // calling thread's id is taken. The per-thread slot is set only if the id is that of the
    // calling thread.
    if (!(flags_ == thread_flag_adopt && thread_id() != 0)) thread_id_.store(me, std::memory_order_release);
    if (thread_id() == me && mgr_) mgr_->set_current(this);
}

// There is a single slot for a parked message: a second one is refused until flush_pending() has
// emptied it. On success the wrapper owns msg; on failure it stays with the caller.
int thread_wrapper_t::set_pending_channel(msg_it* msg, thread_wrapper_t* peer) {
    if (!peer) return rc::bad_argument;
    auto_lock_t g(this);
    if (pending_msg_) return rc::wrong_state;
    pending_msg_ = msg;
    pending_peer_.reset(peer);
    // Lets has_pending_channel() answer without the lock, so it must change together with
    // pending_msg_.
    has_pending_.store(true, std::memory_order_release);
    return 0;
}

bool thread_wrapper_t::has_pending_channel() { return has_pending_.load(std::memory_order_acquire); }

thread_wrapper_t* thread_wrapper_t::current() {
    thread_mgr_t* m = thread_mgr_t::existing();
    return m ? m->current_wrapper() : nullptr;
}

// ---------------------------------------------------------------- the loop

uint32_t thread_wrapper_t::handle(msg_it* m) {
    // Uses up the loop's reference to the message. An expired message weighs 0 and so takes
    // nothing from the turn's budget; an expired timer driver message still has to take its entry
    // off timer_ring_, as process_timer() does at its end.
    uint32_t w = 0;
    if (m->is_expired()) {
        m->on_expired();
        if (m->type == msg_type_timer_driver) {
            bool v;
            timer_ring_.pop(v);
        }
    } else {
        m->on_message();
        w = m->weight;
    }
    m->release();
    return w;
}

void thread_wrapper_t::drain() {
    std::vector<ref_auto_ptr<o2o_msg_queue_t>> reads;
    {
        // Only the list is copied under the lock; messages are released outside it, since their
        // destructors may run other code.
        auto_lock_t g(this);
        for (auto& c : channels_) reads.push_back(c.read);
    }
    bool any = true;
    while (any) {
        any = false;
        for (auto& q : reads) {
            msg_it* m = nullptr;
            if (q->pop(m) == 0) {
                any = true;
                m->release();
            }
        }
    }
    msg_it* m = nullptr;
    while (own_queue_ && own_queue_->pop(m) == 0) m->release();
    drain_retired(false);
}

uint32_t thread_wrapper_t::process_messages() {
    if (is_stopped() || !own_queue_) return 0;
    if (timers_enabled_) process_timer();
    drain_retired(true);

    uint32_t sum = 0;
    // The read queues are taken from the channel list again only after the
    // list changed; the copy keeps them alive while this thread pops them.
    if (channels_changed_.load(std::memory_order_acquire)) {
        auto_lock_t g(this);
        // The mark is cleared under the lock that add_channel() and remove_channel() set it under,
        // so a change is either in this copy or marks the list again.
        channels_changed_.store(false, std::memory_order_release);
        turn_reads_.clear();
        turn_reads_.reserve(channels_.size());
        for (auto& c : channels_) turn_reads_.push_back(c.read);
    }
    bool got = true;
    // Each pass takes one message from each queue, so a busy peer cannot starve the others: with
    // 5, 1 and 1 messages waiting, the first pass handles one of each and later passes the
    // remaining 4. The budget is checked between passes, so a pass that has begun is finished even
    // if it goes over.
    while (got && sum < loop_turn_budget) {
        got = false;
        for (size_t i = 0; i < turn_reads_.size(); ++i) {
            msg_it* m = nullptr;
            if (turn_reads_[i]->pop(m) != 0) continue;
            got = true;
            sum += handle(m);
            // The list changed: the next turn reads it again (and clears
            // the mark).
            if (channels_changed_.load(std::memory_order_acquire)) return sum;
        }
    }

    // The own queue has no budget and its weights are not counted. It is read until it is empty or
    // a message, such as a stop, ends the thread.
    while (!is_stopped()) {
        msg_it* m = nullptr;
        if (own_queue_->pop(m) != 0) break;
        handle(m);
    }
    if (is_stopped()) {
        drain();
        turn_reads_.clear();
    }
    return sum;
}

int thread_wrapper_t::process_timer() {
    timer_queue_t* tq = timer_queue_.get();
    if (!tq) return rc::not_available;
    // Timer callbacks run from advance() and could drop the wrapper's reference, so one is held
    // for the whole call.
    ref_auto_ptr<timer_queue_t> keep(tq);
    const uint32_t step = tq->ms_per_step();
    const uint32_t now = current_ticks();
    // Unsigned subtraction survives the wrap of the tick: base 0xFFFFFFF0 and now 0x10 give 32. A
    // difference above half the range is taken as a step back.
    uint32_t diff = now - timer_base_;
    if (diff > 0x80000000u) {  // the tick went backwards
        timer_base_ = now;
        diff = 0;
    }
    // Only whole ticks count; with a 10 ms tick, 37 ms becomes 30. The other 7 are not lost,
    // because timer_base_ moves by whole steps only.
    uint32_t elapsed = diff - diff % timer_tick_ms;
    if (is_stopped()) {
        bool v;
        timer_ring_.pop(v);
        return rc::closed;
    }
    // The limit bounds the work of one turn. Time not reached stays in the gap between timer_base_
    // and now and is taken up by the next turn.
    for (int i = 0; i < 49 && elapsed >= step; ++i) {
        elapsed -= step;
        uint32_t ticks = tq->ticks_per_step();
        // The last turn ran the wheel ahead of timer_base_ by this much, so those ticks are taken
        // off the next step once.
        if (timer_remainder_) {
            const uint32_t r = timer_remainder_ / timer_tick_ms;
            ticks = ticks > r ? ticks - r : 0;
            timer_remainder_ = 0;
        }
        // The loop sleeps until the next due slot: the ticks before it hold
        // nothing and are stepped over at once, and sleeping through them
        // is not lateness.
        uint32_t idle = 0;
        if (ticks == 1) {
            const uint32_t due = tq->ticks_to_next_due();
            const uint32_t more = elapsed / step;
            // Stops one tick short of the next due slot, so that slot is reached by a normal step.
            // With a 10 ms step, 50 ms elapsed and a timer due in 4 ticks, elapsed is 40, idle is
            // min(4, 3) = 3 and the wheel advances 4 ticks at once; a second round then does the
            // last tick.
            idle = due == timer_never_due ? more : std::min(more, due > 1 ? due - 1 : 0);
        }
        tq->advance(ticks + idle);
        timer_base_ += idle * step;
        elapsed -= idle * step;
        if (elapsed <= 1000) {
            timer_base_ += step;
        } else {
            KPL_LOG_WARNING("thread_wrapper_t::process_timer should wake up from sleep, hurry up"
                            << ", "
                            << "elapsed_ms"
                            << " = " << elapsed << ", this = " << static_cast<const void*>(this));
            // More than a second behind, the wheel does not catch up tick by tick: the base jumps
            // and timers fire late instead of in a burst. With a 10 ms step, 2000 ms elapsed and
            // no idle ticks, one tick is advanced, the base moves by 1990, elapsed becomes 10
            // again and one more step ends the loop.
            timer_base_ += elapsed - elapsed % step;
            elapsed = now - timer_base_;
        }
    }
    const uint32_t d = tq->index(0);
    // With steps longer than a tick, the leftover time may already cover the rest of the 64 ticks.
    // With a 10 ms tick and d at 60, 40 ms is enough: the wheel advances 4 ticks although
    // timer_base_ stays, and the stored remainder of 40 takes 4 ticks off the next step.
    if (d != 0 && elapsed >= 640 - timer_tick_ms * d) {
        tq->advance(64 - d);
        timer_remainder_ = 640 - timer_tick_ms * d;
    } else {
        tq->advance(0);
    }
    bool v;
    timer_ring_.pop(v);
    return 0;
}

// Moves wheel and base over ticks that hold no timer, without firing anything. If 57 ms of 10 ms
// ticks have passed and a timer is due in 4, n is min(5, 3) = 3 and the base moves 30 ms. This
// needs one tick per step and no remainder, since only then do wheel and base stand at the same
// time.
void thread_wrapper_t::skip_idle_ticks() {
    timer_queue_t* tq = timer_queue_.get();
    if (!timers_enabled_ || !tq || is_stopped() || tq->ticks_per_step() != 1 || timer_remainder_) return;
    const uint32_t diff = current_ticks() - timer_base_;
    if (diff > 0x80000000u) return;  // the tick went backwards: the next turn restarts the base
    const uint32_t due = tq->ticks_to_next_due();
    const uint32_t passed = diff / timer_tick_ms;
    const uint32_t n = due == timer_never_due ? passed : std::min(passed, due > 0 ? due - 1 : 0);
    if (n == 0) return;
    tq->advance(n);  // every bucket it reaches is empty; the due-now list too
    timer_base_ += n * timer_tick_ms;
}

bool thread_wrapper_t::has_queued_messages() {
    if (own_queue_ && !own_queue_->is_drained()) return true;
    auto_lock_t g(this);
    // A retired queue counts even when it is empty, because a turn is needed to let it go.
    if (!retired_reads_.empty()) return true;
    for (auto& c : channels_)
        if (c.read && !c.read->is_drained()) return true;
    return false;
}

uint32_t thread_wrapper_t::next_timer_wait_ms() {
    timer_queue_t* tq = timer_queue_.get();
    if (!timers_enabled_ || !tq || is_stopped()) return compat::wait_infinite;
    const uint32_t due = tq->ticks_to_next_due();
    if (due == timer_never_due) return compat::wait_infinite;
    // Computed in 64 bits so that a distant timer does not overflow. Due in 5 ticks at 10 ms each
    // is 50 ms; if 12 ms have passed since the base, the wait is 38.
    const uint64_t due_ms = static_cast<uint64_t>(due) * tq->ms_per_step() / tq->ticks_per_step();
    const uint32_t since = current_ticks() - timer_base_;
    if (since > 0x80000000u || due_ms <= since) return 0;  // the tick went backwards: look now
    // Capped one below wait_infinite, so a very long wait is not taken for an endless one.
    return static_cast<uint32_t>(std::min<uint64_t>(due_ms - since, compat::wait_infinite - 1));
}

void thread_wrapper_t::timer_work(timer_it* timer) {
    // Timers with another id are ignored here. For this one, a waiting entry in timer_ring_
    // restarts the base at the current tick, and the entry is then removed.
    if (!timer || timer->timer_id() != 0xFFFFFFFFu) return;
    timer_remainder_ = 0;
    if (!timer_ring_.is_empty()) timer_base_ = current_ticks();
    bool v;
    timer_ring_.pop(v);
}

void thread_wrapper_t::on_timer_queue_started() {
    timer_base_ = current_ticks();
    timer_remainder_ = 0;
}

void thread_wrapper_t::on_timer_step(uint32_t step1, uint32_t step2, uint32_t remainder) {
    // An unchanged step keeps the remainder. A shorter step drops it, and a longer one takes over
    // the value passed in.
    if (step1 != step2) timer_remainder_ = step2 < step1 ? 0 : remainder;
}

// ------------------------------------------------------------------- stop

int thread_wrapper_t::stop() {
    int expected = thread_running;
    // Only the caller that moves the state from running to stopping goes on, so on_stop() is not
    // started twice from here; the others get not_available.
    if (!state_.compare_exchange_strong(expected, thread_stopping, std::memory_order_acq_rel)) return rc::not_available;
    ref_auto_ptr<thread_wrapper_t> caller(current());
    // on_stop() takes the wrapper out of the registry, which may have held the last other
    // reference, and members are still used below.
    ref_auto_ptr<thread_wrapper_t> self(this);
    if (on_own_thread()) {
        stop_timer();
        on_stop(this);
    } else {
        // From another thread the stop is queued, so a return of 0 means it was accepted, not that
        // it is done; thread_os_t::stop() joins for that.
        auto* m = new stop_thread_msg_t(caller.get(), this);
        int r;
        while ((r = push_msg_wait(this, m)) == 3) compat::sleep_ms(1);  // a flooded queue drains
        if (r != 0) {
            m->release();
            on_stop(caller.get());  // nothing runs the loop any more: stop here
        }
        if (caller) caller->remove_channel(this);
    }
    if (caller) remove_channel(caller.get());
    return 0;
}

// Tears the wrapper down in a fixed order: state, queues closed, channels taken down, queued
// messages released, registry entry removed. The channel to except is left out of the peers
// because stop() removes both of its ends itself.
void thread_wrapper_t::on_stop(thread_wrapper_t* except) {
    set_state(thread_stopped);
    std::vector<ref_auto_ptr<thread_wrapper_t>> peers;
    std::vector<ref_auto_ptr<o2o_msg_queue_t>> reads;
    {
        // Copied, because release_channel() locks the peer as well. Two threads that stop at the
        // same time while holding their own locks would block each other.
        auto_lock_t g(this);
        for (auto& c : channels_) {
            if (c.peer.get() != except) peers.push_back(c.peer);
            reads.push_back(c.read);
        }
    }
    // Nothing is delivered to a stopped thread: a writer that comes later
    // gets 2 and keeps its message, so nothing lands where no one will ever
    // take it.
    if (own_queue_) own_queue_->close();
    for (auto& q : reads) q->close();
    for (auto& p : peers) release_channel(p.get());
    {
        auto_lock_t g(this);
        channels_.clear();
        channels_changed_.store(true, std::memory_order_release);
    }
    // What came before the stop is released unprocessed.
    for (auto& q : reads) q->close_and_drain();
    if (own_queue_) own_queue_->close_and_drain();
    drain_retired(false);
    // An adopted thread has no loop routine that ends, so its per-thread state is cleaned here; a
    // started thread does this in loop_routine().
    if (is_adopted() && on_own_thread()) thread_exit_cleanup();
    // Comes last, since it may give up the registry's reference.
    if (mgr_) mgr_->detach_wrapper(this);
}

// Must run on the thread that is ending, because it works on that thread's own slot, cache and TLS
// table. The slot is cleared before the table goes.
void thread_wrapper_t::thread_exit_cleanup() {
    if (timer_queue_) timer_queue_->shutdown();
    if (mgr_) mgr_->clear_current();
    kpl_allocator_t::release_thread_cache();
    tls_slots_thread_exit();
}

// --------------------------------------------------------------- delivery

int thread_wrapper_t::send_msg(thread_wrapper_t* target, msg_it* msg, msg_queue_sink_it* sink) {
    // Delivers without waiting. A parked message of the caller goes first to keep the order; if it
    // still does not fit, its error is returned and msg is not sent. A caller with a wrapper needs
    // a channel to another thread, while a thread without a wrapper, or the target itself, uses
    // the target's own queue.
    if (!target || !msg || !target->is_running()) return rc::not_running;
    thread_wrapper_t* caller = current();
    if (caller && caller->has_pending_channel()) {
        const int r = caller->flush_pending();
        if (r != 0 && r != rc::not_running && r != rc::nothing_pending) return r;
    }
    if (caller && caller != target) return caller->push_to_peer(target, msg, sink);
    return target->own_queue_->push(msg, nullptr);
}

int thread_wrapper_t::push_to_peer(thread_wrapper_t* peer, msg_it* msg, msg_queue_sink_it* sink) {
    // One pass under this thread's lock finds the channel and stores the
    // message: the entry cannot be removed meanwhile, so the queue needs no
    // reference of its own for the push.
    auto_lock_t g(this);
    for (auto& c : channels_)
        if (c.peer.get() == peer) return c.write->push(msg, sink);
    return rc::not_found;
}

int thread_wrapper_t::post_msg(thread_wrapper_t* target, msg_it* msg) {
    if (!target || !msg) return rc::bad_argument;
    thread_wrapper_t* caller = current();
    // This call waits for room in the queue, which the target's own thread could never make while
    // it waits.
    if (caller == target || target->on_own_thread()) return rc::wrong_state;
    if (!target->is_running()) return rc::not_running;
    if (caller) {
        // The wait happens without the caller's lock, so the queue is held by a reference in case
        // the channel is removed meanwhile; push_to_peer() keeps the lock instead because it does
        // not wait.
        ref_auto_ptr<o2o_msg_queue_t> q = caller->channel_write_queue(target);
        if (!q) return rc::not_found;
        return q->send(msg, 0, compat::wait_infinite);
    }
    return push_msg_wait(target, msg);
}

int thread_wrapper_t::push_msg(thread_wrapper_t* target, msg_it* msg) {
    // Goes straight to the target's own queue and needs no channel. On a nonzero result the
    // message still belongs to the caller, who must release it.
    if (!target || !msg || target->is_stopped()) return rc::not_running;
    return target->own_queue_->push(msg, nullptr);
}

int thread_wrapper_t::push_msg_wait(thread_wrapper_t* target, msg_it* msg) {
    if (!target || !msg || target->is_stopped()) return rc::not_running;
    // Waiting for oneself would never end.
    if (target->on_own_thread()) return rc::wrong_state;
    return target->own_queue_->send(msg, 0, compat::wait_infinite);
}

// Without a channel this falls back to the target's own queue, where push_to_peer() would answer
// not_found. The result carries no reference, so it must not be kept beyond the channel's or the
// target's life.
w_msg_queue_it* thread_wrapper_t::writer_to(thread_wrapper_t* caller, thread_wrapper_t* target) {
    if (!target || !target->is_running()) return nullptr;
    if (caller && caller != target) {
        auto_lock_t g(caller);
        for (auto& c : caller->channels_)
            if (c.peer.get() == target) return c.write.get();
    }
    return target->own_queue_.get();
}

int thread_wrapper_t::set_wait_interval(uint32_t ms) {
    // Too short a value for an event-wait thread is ignored and reported as success. So 50 changes
    // nothing there but is stored for a select loop, and 5 is an error only for the latter.
    if ((flags_ & thread_flag_event_wait) && ms < 100) return 0;
    if (ms < 10 || ms > 1000) return rc::bad_argument;
    store_wait_interval(ms);
    return 0;
}

void thread_wrapper_t::sleep(uint32_t ms) {
    if (!may_sleep_) return;
    // Waiting on the notifier lets a new message end the sleep early; without one the full time
    // passes.
    if (notifier_)
        notifier_->wait(ms, false);
    else
        compat::sleep_ms(ms);
}

// --------------------------------------------------------------- channels

int thread_wrapper_t::create_channel(thread_wrapper_t* peer, uint32_t size_to_peer, uint32_t size_from_peer) {
    if (!peer) return rc::bad_argument;
    const bool lazy = (flags_ & thread_flag_lazy_notify) != 0;
    // Each queue wakes its reader: a_to_b gets the peer's notifier and b_to_a this thread's. The
    // lazy setting comes from this wrapper for both directions.
    ref_auto_ptr<o2o_msg_queue_t> a_to_b(new o2o_msg_queue_t(this, size_to_peer, lazy));
    ref_auto_ptr<o2o_msg_queue_t> b_to_a(new o2o_msg_queue_t(peer, size_from_peer, lazy));
    a_to_b->set_notifier(peer->shared_notifier());
    b_to_a->set_notifier(shared_notifier());
    // Both lists are changed under their owners' locks; each owner's loop
    // notices the change and re-reads its list. An existing pair is kept.
    peer->add_channel(this, a_to_b.get(), b_to_a.get());
    add_channel(peer, b_to_a.get(), a_to_b.get());
    return 0;
}

int thread_wrapper_t::add_channel(thread_wrapper_t* peer, o2o_msg_queue_t* read, o2o_msg_queue_t* write) {
    auto_lock_t g(this);
    for (auto& c : channels_)
        if (c.peer.get() == peer) return rc::already_present;
    channels_changed_.store(true, std::memory_order_release);
    channels_.push_back(channel_t{ref_auto_ptr<thread_wrapper_t>(peer), ref_auto_ptr<o2o_msg_queue_t>(read),
                                  ref_auto_ptr<o2o_msg_queue_t>(write)});
    return 0;
}

int thread_wrapper_t::remove_channel(thread_wrapper_t* peer) {
    // Filled under the lock but destroyed at the end of the method, so the last reference to a
    // peer or queue is not dropped while the lock is held.
    channel_t gone;
    {
        auto_lock_t g(this);
        auto it =
            std::find_if(channels_.begin(), channels_.end(), [&](const channel_t& c) { return c.peer.get() == peer; });
        if (it == channels_.end()) return rc::not_found;
        channels_changed_.store(true, std::memory_order_release);
        gone = std::move(*it);
        channels_.erase(it);
    }
    // Whoever still holds the read queue (a socket keeps its delivery queue)
    // is refused from now on; what was delivered before stays this thread's
    // and is handled by its next turn (or released when it has stopped).
    if (gone.read) {
        gone.read->close();
        {
            auto_lock_t g(this);
            retired_reads_.push_back(std::move(gone.read));
            has_retired_.store(true, std::memory_order_release);
        }
        // The retired queue, and the copy of the list its turns read, are let
        // go only by this thread's next turn. A thread that sleeps until a
        // message comes (the timer thread, on a host with nothing to time)
        // would keep the queues of every peer that ever stopped: wake it.
        if (!on_own_thread()) notify();
    }
    return 0;  // the entry's references go outside the lock
}

void thread_wrapper_t::drain_retired(bool process) {
    if (!has_retired_.load(std::memory_order_acquire)) return;
    std::vector<ref_auto_ptr<o2o_msg_queue_t>> retired;
    {
        auto_lock_t g(this);
        // The swap and the cleared mark share one lock, so a queue retired after this point sets
        // the mark again for the next call.
        retired.swap(retired_reads_);
        has_retired_.store(false, std::memory_order_release);
    }
    for (auto& q : retired) {
        msg_it* m = nullptr;
        while (q->pop(m) == 0) {
            // Checked for each message, because handling one may stop the thread; those after it
            // are then released.
            if (process && !is_stopped())
                handle(m);
            else
                m->release();
        }
    }
}

void thread_wrapper_t::release_channel(thread_wrapper_t* peer) {
    msg_it* dropped = nullptr;
    {
        auto_lock_t g(this);
        // A message parked for this peer can no longer be delivered, so it is taken out here and
        // released after the lock. Then both ends of the channel are removed, the peer's first.
        if (pending_msg_ && pending_peer_.get() == peer) {
            dropped = std::exchange(pending_msg_, nullptr);
            pending_peer_.reset();
            has_pending_.store(false, std::memory_order_release);
        }
    }
    if (dropped) dropped->release();
    if (peer) peer->remove_channel(this);
    remove_channel(peer);
}

int thread_wrapper_t::flush_pending() {
    msg_it* m = nullptr;
    ref_auto_ptr<thread_wrapper_t> dest;
    {
        auto_lock_t g(this);
        if (!pending_msg_) return rc::nothing_pending;
        m = std::exchange(pending_msg_, nullptr);
        dest = std::move(pending_peer_);
        has_pending_.store(false, std::memory_order_release);
    }
    // The channel has gone since the message was parked: it is dropped and 0 is returned, as there
    // is nothing left to retry.
    if (!has_channel_to(dest.get())) {
        m->release();
        return 0;
    }
    ref_auto_ptr<o2o_msg_queue_t> q = channel_write_queue(dest.get());
    const int r = (dest->is_running() && q) ? q->push(m, nullptr) : 2;
    if (r != 0) {
        auto_lock_t g(this);
        // A refused message goes back into the slot with its peer, so the next turn or send tries
        // it again.
        pending_msg_ = m;
        pending_peer_ = dest;
        has_pending_.store(true, std::memory_order_release);
    }
    return r;
}

bool thread_wrapper_t::has_channel_to(thread_wrapper_t* peer) { return static_cast<bool>(channel_write_queue(peer)); }

size_t thread_wrapper_t::channel_count() {
    auto_lock_t g(this);
    return channels_.size();
}

// Returns a counted reference, so the queue outlives the lock even if the channel is removed; it
// is empty when there is no channel.
ref_auto_ptr<o2o_msg_queue_t> thread_wrapper_t::channel_write_queue(thread_wrapper_t* peer) {
    auto_lock_t g(this);
    for (auto& c : channels_)
        if (c.peer.get() == peer) return c.write;
    return {};
}

ref_auto_ptr<o2o_msg_queue_t> thread_wrapper_t::channel_read_queue(thread_wrapper_t* peer) {
    auto_lock_t g(this);
    for (auto& c : channels_)
        if (c.peer.get() == peer) return c.read;
    return {};
}

// -------------------------------------------------------------- thread_os_t

thread_os_t::thread_os_t(thread_mgr_t* mgr, uint32_t flags, uint32_t type, bool timers, std::string_view name)
    : thread_wrapper_t(mgr, flags, type, timers, name) {}

thread_os_t::~thread_os_t() {
    // The loop has ended (it held a reference while running); a thread that
    // was given up still holds none of this.
    handler_.reset();
    repo_.reset();
}

int thread_os_t::run() {
    // repo_ also marks a wrapper as started and is not reset by a failed start, so run() can be
    // tried only once.
    if (repo_) return rc::bad_argument;
    repo_ = create_engine();
    if (!repo_) return rc::system_failed;
    handler_ = std::make_unique<notifier_handler_t>(repo_.get(), notifier());
    // Taken before start(), because the new thread may reach loop_routine(), or even its end,
    // before start() returns. On failure no loop will adopt it, so it is released here.
    add_ref();  // the loop's reference
    const int r = repo_->start();
    if (r != 0) release();
    return r;
}

void thread_os_t::loop_routine(void* self) {
    auto* t = static_cast<thread_os_t*>(self);
    // Takes over the reference added in run() without adding another, and lets it go when the loop
    // has ended.
    ref_auto_ptr<thread_wrapper_t> keep = ref_auto_ptr<thread_wrapper_t>::adopt(t);
    t->repo_->run();
    t->stop_timer();
    t->thread_exit_cleanup();
}

bool thread_os_t::is_running() const { return os_thread_.is_running() && state() != thread_stopped; }
// The exact opposite of is_running(). A wrapper whose thread has not been started yet counts as
// stopped too, so push_msg() refuses messages for it.
bool thread_os_t::is_stopped() const { return !os_thread_.is_running() || state() == thread_stopped; }

int thread_os_t::stop() {
    if (!repo_) return rc::not_available;
    const int r = thread_wrapper_t::stop();
    if (r != 0) return r;
    // Waits for the loop to end, except on the loop's own thread, which cannot wait for itself.
    if (!on_own_thread()) os_thread_.join();
    return 0;
}

void thread_os_t::on_stop(thread_wrapper_t* except) {
    thread_wrapper_t::on_stop(except);
    // The engine is told after the queues are closed and emptied.
    if (repo_) repo_->set_stopped();
}

uint32_t thread_os_t::start_os_thread() {
    const uint32_t id = os_thread_.start(&loop_routine, this, name_);
    // Stored by the starter as well, so that lookups by id and on_own_thread() work without
    // waiting for the new thread to attach.
    if (id) thread_id_.store(id, std::memory_order_release);
    return id;
}

int thread_os_t::wait_exit(uint32_t ms) { return os_thread_.wait_exit(ms); }

void thread_os_t::attach() {
    thread_wrapper_t::attach();
    os_thread_.set_thread_id(thread_id());
}

void thread_os_t::stop_timer() {}

int thread_io_t::ensure_notifier(int flag) {
    if (!notifier_) {
        (void)flag;  // the eventfd has no waiter count to start with
        // An eventfd is a file descriptor, so a select loop can wait for it together with its
        // sockets.
        notifier_ = std::make_shared<notifier_eventfd_t>();
        own_queue_->set_notifier(notifier_);
    }
    return 0;
}

int thread_io_t::run() {
    if (io_engine()) return rc::bad_argument;
    // The timer type needs the timer_drv_t engine, which thread_event_t makes and this class does
    // not.
    if (type_ == thread_type_timer) return rc::system_failed;
    if (!(flags_ & thread_flag_select_loop)) return rc::bad_argument;
    return thread_os_t::run();
}

std::unique_ptr<io_repo_t> thread_io_t::create_engine() { return std::make_unique<select_t>(this); }

int thread_event_t::ensure_notifier(int flag) { return thread_wrapper_t::ensure_notifier(flag); }

std::unique_ptr<io_repo_t> thread_event_t::create_engine() {
    // The type alone decides: the timer thread runs the timer driver, other event-wait threads the
    // general event loop.
    if (type_ == thread_type_timer) return std::make_unique<timer_drv_t>(this);
    return std::make_unique<events_t>(this);
}

}  // namespace kpl
