#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <thread>

#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/kernel/event.h"

namespace kpl {

// ----------------------------------------------------------------- msg_it

// A message's age needs milliseconds only roughly (its stamps serve the 5 s
// report and time-outs), so it reads the coarse tick: a full clock read per
// stamp would cost more than the rest of a delivery.
msg_it::msg_it(uint32_t t, uint8_t f) : type(t), m_ticks(coarse_ticks()), flag(f) {}

void msg_it::release() {
    const uint32_t now = coarse_ticks();
    const uint32_t used = now - m_ticks;
    if (used > msg_stay_warning_ms) {
        KPL_LOG_WARNING("msg_it::release the message stay in message queue over 5s, used = "
                        << used << " m_ticks =" << m_ticks << ", now = " << now << ", type = " << type
                        << ", this = " << static_cast<const void*>(this));
    }
    delete this;
}

bool msg_it::is_expired() {
    // No 32-bit age exceeds the never-expires time-out: no clock to read.
    if (timeout_ms == msg_never_expires) return false;
    return coarse_ticks() - m_ticks > timeout_ms;
}

// ------------------------------------------------------------- sync_msg_t

sync_msg_t::sync_msg_t(msg_it* carried)
    : msg_it(msg_type_sync, 0),
      event_(std::make_unique<compat::event>(compat::reset_mode::automatic, false)),
      carried_(carried) {}

sync_msg_t::~sync_msg_t() {
    if (carried_) carried_->release();
}

void sync_msg_t::on_message() {
    if (carried_) carried_->on_message();
}

void sync_msg_t::release() {
    if (msg_it* c = std::exchange(carried_, nullptr)) c->release();
    if (event_ && event_->valid()) event_->set();
    drop_ref();
}

uint32_t sync_msg_t::drop_ref() {
    const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

void* sync_msg_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<msg_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(&count_);
    return nullptr;
}

int sync_msg_t::wait(uint32_t ms) {
    if (!event_ || !event_->valid()) return rc::system_failed;
    return wait_code(compat::wait_one(*event_, ms));
}

// -------------------------------------------------------- msg_queue_base_t

void msg_queue_base_t::set_notifier(std::shared_ptr<notifier_it> n) {
    auto_lock_t g(this);
    // A notifier a writer may still be signalling stays alive with the queue.
    if (notifier_) retired_notifiers_.push_back(std::move(notifier_));
    notifier_ = std::move(n);
    signal_to_.store(notifier_.get(), std::memory_order_release);
}

size_t msg_queue_base_t::sink_count() {
    auto_lock_t g(this);
    return sinks_.size();
}

int msg_queue_base_t::add_sink_locked(msg_queue_sink_it* sink) {
    if (!sink) return rc::bad_argument;
    auto_lock_t g(this);
    if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) return rc::already_present;
    sinks_.push_back(sink);
    return 0;
}

int msg_queue_base_t::remove_sink_locked(msg_queue_sink_it* sink) {
    if (!sink) return rc::bad_argument;
    auto_lock_t g(this);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it == sinks_.end()) return rc::not_found;
    sinks_.erase(it);
    return 0;
}

void msg_queue_base_t::signal_reader() {
    // Without the lock: every notifier the queue was given lives as long as
    // the queue (set_notifier).
    if (notifier_it* n = signal_to_.load(std::memory_order_acquire)) n->notify();
}

bool msg_queue_base_t::enter_writer() {
    writers_.fetch_add(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        leave_writer();
        return false;
    }
    return true;
}

void msg_queue_base_t::close() {
    closed_.store(true, std::memory_order_seq_cst);
    // A writer that got in before the mark only finishes its store (a ring
    // push, a callback registration); it waits for nothing.
    while (writers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

namespace {

// Runs the writer notification of a queue on its writer thread; holds a
// reference so that the queue outlives the message.
struct on_sink_oper {
    void operator()(msg_queue_base_t* queue, ref_auto_ptr<ref_count_it>&) const { queue->run_writer_callbacks(); }
};
using sink_op_msg_t = deferred_msg_op_t<msg_queue_base_t*, ref_auto_ptr<ref_count_it>, on_sink_oper>;

}  // namespace

int msg_queue_base_t::notify_writers() {
    state_.store(queue_normal, std::memory_order_release);
    if (!writer_) return rc::wrong_state;
    if (sink_count() == 0) return 0;
    if (!writer_->is_running()) return rc::not_available;
    auto* op = new sink_op_msg_t(this, ref_auto_ptr<ref_count_it>(counted()));
    const int r = thread_wrapper_t::push_msg(writer_, op);
    if (r != 0) {
        op->release();
        return rc::full;
    }
    return 0;
}

void msg_queue_base_t::run_writer_callbacks() {
    auto_lock_t g(this);
    std::vector<msg_queue_sink_it*> sinks;
    sinks.swap(sinks_);
    for (msg_queue_sink_it* s : sinks) s->on_writable(0);
}

// ----------------------------------------------------- basic_msg_queue_t

template <class Ring>
basic_msg_queue_t<Ring>::~basic_msg_queue_t() {
    // Whatever is still queued goes with the queue, unprocessed.
    msg_it* m = nullptr;
    while (ring_.pop(m) == 0)
        if (m) m->release();
}

template <class Ring>
int basic_msg_queue_t<Ring>::store(msg_it* msg, msg_queue_sink_it*, bool& was_drained) {
    return ring_.push_checked(msg, was_drained);
}

template <class Ring>
int basic_msg_queue_t<Ring>::push(msg_it* msg, msg_queue_sink_it* sink) {
    if (!msg) return rc::bad_argument;
    if (!enter_writer()) return rc::bad_argument;
    // The reader is signalled after the message is stored: with lazy_notify
    // only when it had taken everything before (it may be asleep); a reader
    // that still had messages to take finds this one in the same turn.
    bool was_drained = false;
    const int r = store(msg, sink, was_drained);
    leave_writer();
    if (!lazy_notify_ || was_drained) signal_reader();
    if (r != 0) state_.store(queue_was_full, std::memory_order_release);
    return r;
}

template <class Ring>
int basic_msg_queue_t<Ring>::send(msg_it* msg, uintptr_t, uint32_t timeout_ms) {
    if (!msg) return rc::bad_argument;
    if (!enter_writer()) return rc::bad_argument;
    if (ring_.is_full()) {
        leave_writer();
        return rc::full;
    }
    auto* wrapper = new sync_msg_t(msg);
    wrapper->add_ref();  // the queue's reference
    bool was_drained = false;
    const int pushed = store(wrapper, nullptr, was_drained);
    leave_writer();
    if (!lazy_notify_ || was_drained) signal_reader();
    if (pushed != 0) {
        state_.store(queue_was_full, std::memory_order_release);
        wrapper->take_carried();  // the caller keeps its message
        wrapper->drop_ref();
        wrapper->drop_ref();
        return rc::full;
    }
    const int r = wrapper->wait(timeout_ms);
    wrapper->drop_ref();
    return r;
}

template <class Ring>
int basic_msg_queue_t<Ring>::pop(msg_it*& msg) {
    if (ring_.pop(msg) != 0) return rc::empty;
    on_popped();
    if (state_.load(std::memory_order_acquire) == queue_was_full) notify_writers();
    return 0;
}

template <class Ring>
void basic_msg_queue_t<Ring>::close_and_drain() {
    close();
    msg_it* m = nullptr;
    while (pop(m) == 0)
        if (m) m->release();
}

template class basic_msg_queue_t<ring_queue_or_mw_t<msg_it*>>;
template class basic_msg_queue_t<ring_queue_t<msg_it*>>;

// -------------------------------------------------------- o2o_msg_queue_t

int o2o_msg_queue_t::store(msg_it* msg, msg_queue_sink_it* sink, bool& was_drained) {
    const int r = ring_.push_checked(msg, was_drained);
    if (r != 0 && sink) add_sink_locked(sink);
    return r;
}

}  // namespace kpl
