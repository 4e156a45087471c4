// Messages and message queues.
//
// Work crosses base-runtime threads only as messages: queued on the receiving
// thread, processed there by on_message and then released. Each thread owns a
// multi-writer queue (msg_queue_t) and one single-writer queue per peer thread
// (o2o_msg_queue_t, one direction of a channel). A writer may queue without
// waiting (push) or wait until the receiver has processed the message (send).
//
// Ownership: a message belongs to the queue once push/send answered 0; on any
// other answer the caller still owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/ring_queue.h"

namespace compat {
class event;
}

namespace kpl {

class thread_wrapper_t;
class notifier_it;

// Message types of the base runtime.
enum : uint32_t {
    msg_type_sync = 3,
    msg_type_create_channel = 4,
    msg_type_release_channel = 5,
    msg_type_timer_driver = 6,
    msg_type_stop_thread = 7,
    msg_type_deferred_op = 8,
};

inline constexpr uint32_t msg_never_expires = 0xFFFFFFFF;
// A message that stayed queued longer than this is reported when released.
inline constexpr uint32_t msg_stay_warning_ms = 5000;

class msg_it {
public:
    msg_it(uint32_t type, uint8_t flag = 0);
    virtual ~msg_it() = default;
    msg_it(const msg_it&) = delete;
    msg_it& operator=(const msg_it&) = delete;

    // The work, on the receiving thread.
    virtual void on_message() = 0;
    // Reports a message that stayed queued over 5 s, then deletes it.
    virtual void release();
    virtual bool is_expired();
    // Called instead of on_message for an expired message.
    virtual void on_expired() {}
    virtual void* query(uint64_t) { return nullptr; }

    uint32_t type;
    uint32_t weight = 1;              // share of the loop's per-turn budget
    uint32_t timeout_ms = msg_never_expires;
    uint32_t m_ticks;                 // creation tick
    uint8_t flag;
};

// Releases a message held by a std::unique_ptr.
struct msg_releaser {
    void operator()(msg_it* m) const {
        if (m) m->release();
    }
};
using msg_ptr = std::unique_ptr<msg_it, msg_releaser>;

// The send-and-wait wrapper: carries another message and an event. Its count
// (interlocked; one reference for the sender, one for the queue) is kept
// under names of its own because msg_it::release is the message's slot.
class sync_msg_t final : public msg_it {
public:
    explicit sync_msg_t(msg_it* carried);
    ~sync_msg_t() override;

    void on_message() override;
    // Releases the carried message, signals the sender and drops the
    // queue's reference.
    void release() override;
    void* query(uint64_t iid) override;

    uint32_t add_ref() { return refs_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    uint32_t drop_ref();
    uint32_t ref_count() const { return refs_.load(std::memory_order_acquire); }
    // Forgets the carried message without touching it (a failed push).
    msg_it* take_carried() { return std::exchange(carried_, nullptr); }
    // 0 signalled, 16 time-out, 26 abandoned, 999 no event or failure.
    int wait(uint32_t ms);

    // The ref_count_it face of the count, answered to iid_ref_count, so a
    // holder retains and releases it like any other counted object.
    ref_count_it* count_part() { return &count_; }

private:
    class count_face final : public ref_count_it {
    public:
        explicit count_face(sync_msg_t& owner) : owner_(owner) {}
        void* query(uint64_t iid) override { return owner_.query(iid); }
        uint32_t add_ref() override { return owner_.add_ref(); }
        uint32_t release() override { return owner_.drop_ref(); }
        uint32_t ref_count() override { return owner_.ref_count(); }

    private:
        sync_msg_t& owner_;
    };

    std::atomic<uint32_t> refs_{1};
    std::unique_ptr<compat::event> event_;
    msg_it* carried_;
    count_face count_{*this};
};

// The timer driver's message (type 6). It carries nothing and does nothing
// when processed; the loop knows it by its type: when it arrives expired it
// also takes one value from the receiving thread's timer ring.
class timer_driver_msg_t final : public msg_it {
public:
    timer_driver_msg_t() : msg_it(msg_type_timer_driver) {}
    void on_message() override {}
};

// A message that runs Op(object, param) on the thread that processes it.
template <class T, class P, class Op>
class deferred_msg_op_t final : public msg_it {
public:
    deferred_msg_op_t(T object, P param) : msg_it(msg_type_deferred_op), object_(object), param_(std::move(param)) {}
    void on_message() override { Op()(object_, param_); }

private:
    T object_;
    P param_;
};

// An operation that only drops what it holds when the message goes.
template <class P>
struct empty_oper {
    template <class T>
    void operator()(T&, P&) const {}
};

// Told when a full queue has room again.
class msg_queue_sink_it {
public:
    virtual void on_writable(int code) = 0;
    virtual ~msg_queue_sink_it() = default;
};

class w_msg_queue_it : public virtual ref_count_it {
public:
    // 0 queued; 3 full, 2 the reader has stopped (the caller keeps the
    // message).
    [[nodiscard]] virtual int push(msg_it* msg, msg_queue_sink_it* sink = nullptr) = 0;
    // Queues and waits up to timeout_ms until processed: 0, 16, 26, 999, or
    // 3 full, 2 the reader has stopped (the caller keeps the message).
    [[nodiscard]] virtual int send(msg_it* msg, uintptr_t ignored, uint32_t timeout_ms) = 0;
    virtual int add_sink(msg_queue_sink_it* sink) = 0;
    virtual int remove_sink(msg_queue_sink_it* sink) = 0;
    virtual bool is_full() = 0;
    virtual bool is_empty() = 0;
};

class r_msg_queue_it : public virtual ref_count_it {
public:
    // 0 and the oldest message, or 7 when empty.
    [[nodiscard]] virtual int pop(msg_it*& msg) = 0;
    virtual int add_sink(msg_queue_sink_it* sink) = 0;
    virtual int remove_sink(msg_queue_sink_it* sink) = 0;
};

class rw_msg_queue_it : public w_msg_queue_it, public r_msg_queue_it {};

// Queue state.
enum : int { queue_normal = 1, queue_was_full = 2 };

// The common part of both queue classes: lock, state, the reader's notifier
// and the registered writer callbacks.
class msg_queue_base_t : public safe_obj<msg_queue_base_t, thread_mutex_recursive> {
public:
    ~msg_queue_base_t() override = default;

    void set_notifier(std::shared_ptr<notifier_it> n);
    int state() const { return state_.load(std::memory_order_acquire); }
    bool lazy_notify() const { return lazy_notify_; }
    size_t sink_count();
    // The writer notification after a pop found the queue marked full:
    // 12 own queue (no writer thread), 9 writer not running, 3 push failed.
    int notify_writers();
    // Runs on the writer thread: calls on_writable(0) on every registered
    // callback, in registration order, and empties the list.
    void run_writer_callbacks();
    // The reader has stopped: from now on push and send answer 2 and the
    // message stays with the caller. Returns once no push is half done, so
    // whatever the queue holds afterwards is all it will ever hold.
    void close();
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

protected:
    msg_queue_base_t(thread_wrapper_t* writer, bool lazy_notify) : writer_(writer), lazy_notify_(lazy_notify) {}
    int add_sink_locked(msg_queue_sink_it* sink);
    int remove_sink_locked(msg_queue_sink_it* sink);
    void signal_reader();
    virtual ref_count_it* counted() = 0;
    // Brackets one store by a writer; false (nothing to undo) when closed.
    bool enter_writer();
    void leave_writer() { writers_.fetch_sub(1, std::memory_order_release); }

    // Read by the reader at every pop; apart from the writers' own fields.
    alignas(ring_line_size) std::atomic<int> state_{queue_normal};
    // closed_ and writers_ are written and read sequentially consistent: a
    // writer raises writers_ and then reads closed_, close() sets closed_ and
    // then reads writers_, so one of the two always sees the other.
    alignas(ring_line_size) std::atomic<bool> closed_{false};
    std::atomic<uint32_t> writers_{0};
    std::shared_ptr<notifier_it> notifier_;
    // Earlier notifiers, kept so that a writer that read signal_to_ before a
    // change still signals a live object.
    std::vector<std::shared_ptr<notifier_it>> retired_notifiers_;
    // The current notifier, read by writers without the lock.
    std::atomic<notifier_it*> signal_to_{nullptr};
    std::vector<msg_queue_sink_it*> sinks_;
    thread_wrapper_t* writer_;  // null for a thread's own queue
    bool lazy_notify_;
};

// Shared implementation of push, send and pop over a ring type.
template <class Ring>
class basic_msg_queue_t : public rw_msg_queue_it, public ref_count_t<null_lock>, public msg_queue_base_t {
public:
    [[nodiscard]] int push(msg_it* msg, msg_queue_sink_it* sink = nullptr) override;
    [[nodiscard]] int send(msg_it* msg, uintptr_t ignored, uint32_t timeout_ms) override;
    [[nodiscard]] int pop(msg_it*& msg) override;
    // close(), then releases every queued message without processing it
    // (reader thread only, like pop).
    void close_and_drain();
    int add_sink(msg_queue_sink_it* sink) override { return add_sink_locked(sink); }
    int remove_sink(msg_queue_sink_it* sink) override { return remove_sink_locked(sink); }
    bool is_full() override { return ring_.is_full(); }
    bool is_empty() override { return ring_.is_empty(); }
    // The reader's last look before it sleeps (see ring_queue_t::is_drained).
    bool is_drained() { return ring_.is_drained(); }
    void* query(uint64_t iid) override { return ref_count_t<null_lock>::query(iid); }
    uint32_t size() const { return ring_.size(); }
    uint32_t capacity() const { return ring_.capacity(); }

protected:
    basic_msg_queue_t(uint32_t nodes, thread_wrapper_t* writer, bool lazy_notify)
        : msg_queue_base_t(writer, lazy_notify), ring_(nodes) {}
    ~basic_msg_queue_t() override;
    ref_count_it* counted() override { return static_cast<ref_count_t<null_lock>*>(this); }
    // 0 or 3; o2o queues count pending messages and register the sink.
    // was_drained: the reader had taken everything before this message.
    virtual int store(msg_it* msg, msg_queue_sink_it* sink, bool& was_drained);
    virtual void on_popped() {}

    Ring ring_;
};

// A thread's own queue: many writers, one reader.
class msg_queue_t final : public basic_msg_queue_t<ring_queue_or_mw_t<msg_it*>> {
public:
    static constexpr uint32_t default_nodes = 1024;
    explicit msg_queue_t(bool lazy_notify = false, uint32_t nodes = default_nodes)
        : basic_msg_queue_t(nodes, nullptr, lazy_notify) {}
};

// One direction of a channel: one writer thread, one reader thread.
class o2o_msg_queue_t final : public basic_msg_queue_t<ring_queue_t<msg_it*>> {
public:
    o2o_msg_queue_t(thread_wrapper_t* writer, uint32_t nodes, bool lazy_notify)
        : basic_msg_queue_t(nodes, writer, lazy_notify) {}
    // The messages queued now (the ring's own count: each push adds one and
    // each pop takes one, so it needs no counter of its own).
    uint32_t pending() const { return ring_.size(); }
    thread_wrapper_t* writer() const { return writer_; }

protected:
    int store(msg_it* msg, msg_queue_sink_it* sink, bool& was_drained) override;
};

}  // namespace kpl
