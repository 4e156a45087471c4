// Timers and the per-thread timer wheel.
//
// Every base-runtime thread with timers enabled owns a timer_queue_t: four
// levels of 64 buckets at a 10 ms tick (then 640 ms, 40.96 s and about 43.7
// min per bucket) plus a due-now list. Timers are armed on a thread's wheel
// and fire on that thread; the thread's loop turn advances the wheel by the
// time elapsed since the last turn (thread_wrapper_t::process_timer).
#pragma once

#include <cstdint>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/ref_count.h"

namespace kpl {

class thread_wrapper_t;
class timer_it;
class timer_queue_t;
class i8_allocator_it;

inline constexpr uint32_t timer_tick_ms = 10;
inline constexpr uint32_t timer_max_interval_ms = 165150709;
inline constexpr uint32_t timer_levels = 4;
inline constexpr uint32_t timer_buckets = 64;
inline constexpr uint32_t timer_never_due = 0xFFFFFFFF;

class timer_sink_it : public virtual queriable_it {
public:
    void* query(uint64_t) override { return nullptr; }
    virtual void timer_work(timer_it* timer) = 0;
    ~timer_sink_it() override = default;
};

// The owner of a timer queue (the thread): told when the queue starts and
// when its step changes.
class timer_queue_sink_it {
public:
    virtual void on_timer_queue_started() = 0;
    virtual void on_timer_step(uint32_t step1, uint32_t step2, uint32_t remainder) = 0;
    virtual ~timer_queue_sink_it() = default;
};

// Remaining time: total ticks and its four 6-bit digits.
struct timer_record_t {
    uint32_t ticks = 0;
    uint8_t digit[timer_levels] = {};
    uint8_t spare = 0;
    uint8_t changed = 0;

    void set_ticks(uint32_t t);
    void from_digits();
};

struct timer_node_t;

// A timer belongs to one thread (its owner, or the thread that first sets it):
// set() and cancel() run there, and it fires there. It holds a reference on
// that thread's wheel only while armed (taken by set(), dropped by cancel() and
// the last firing), so it may be built, and once idle destroyed, on another.
class timer_it {
public:
    timer_it(uint32_t timer_id, thread_wrapper_t* owner = nullptr);
    virtual ~timer_it();
    timer_it(const timer_it&) = delete;
    timer_it& operator=(const timer_it&) = delete;

    // 0 armed; 2 null sink, 8 interval above the limit, 9 no owning thread
    // or queue, 10 already armed, 12 timers off on the owning thread (or a
    // deposit timer with repeat count 0).
    virtual int set(timer_sink_it* sink, uint32_t interval_ms, uint32_t repeat_count, bool precise);
    // 0, or 9 when not armed. The sink is never called for a cancelled timer.
    virtual int cancel();
    const timer_record_t& time_record() const { return record_; }
    virtual bool is_deposit() const { return false; }
    virtual timer_sink_it* sink() = 0;
    // Deletes a deposit timer; nothing for the others.
    virtual void dispose() {}

    bool is_armed() const { return node_ != nullptr; }
    uint32_t timer_id() const { return timer_id_; }
    uint32_t repeat_count() const { return repeat_count_; }
    uint32_t interval_ticks() const { return interval_ticks_; }
    thread_wrapper_t* owner() const { return owner_; }

protected:
    // Stores the sink once set() succeeded / drops it on cancel.
    virtual void store_sink(timer_sink_it*) {}
    virtual void clear_sink() {}

private:
    friend class timer_queue_t;
    template <uint32_t N>
    friend class timer_processor_t;
    // Marks the node cancelled and forgets owner and queue (last firing).
    void detach();

    uint32_t timer_id_;
    // Deposit timers only: nodes of the wheel that still name this timer
    // (a cancelled node stays in its bucket until processed). The wheel
    // deletes the timer when the last one goes and it is not armed again.
    uint32_t deposit_nodes_ = 0;
    uint32_t repeat_count_ = 0;
    uint32_t interval_ticks_ = 0;
    timer_node_t* node_ = nullptr;
    thread_wrapper_t* owner_;
    ref_auto_ptr<timer_queue_t> queue_;
    timer_record_t record_;
};

// Holds the sink by plain pointer.
class timer_elem_t : public timer_it {
public:
    explicit timer_elem_t(uint32_t timer_id = 0, thread_wrapper_t* owner = nullptr) : timer_it(timer_id, owner) {}
    timer_sink_it* sink() override { return sink_; }

protected:
    void store_sink(timer_sink_it* s) override { sink_ = s; }
    void clear_sink() override { sink_ = nullptr; }

private:
    timer_sink_it* sink_ = nullptr;
};

// Holds a counted reference to the sink (through its ref_count_it part).
class timer_elem_ref_sink_t : public timer_it {
public:
    explicit timer_elem_ref_sink_t(uint32_t timer_id = 0, thread_wrapper_t* owner = nullptr)
        : timer_it(timer_id, owner) {}
    ~timer_elem_ref_sink_t() override;
    timer_sink_it* sink() override { return sink_; }

protected:
    void store_sink(timer_sink_it* s) override;
    void clear_sink() override;

private:
    timer_sink_it* sink_ = nullptr;
    ref_auto_ptr<ref_count_it> sink_ref_;
};

// Deposit timers: made on the heap and handed to the wheel, which deletes
// them after their last firing or when they are cancelled.
class timer_deposit_t final : public timer_elem_t {
public:
    static timer_deposit_t* create(uint32_t timer_id, thread_wrapper_t* owner = nullptr);
    int set(timer_sink_it* sink, uint32_t interval_ms, uint32_t repeat_count, bool precise) override;
    bool is_deposit() const override { return true; }
    void dispose() override { delete this; }

private:
    using timer_elem_t::timer_elem_t;
};

class timer_deposit_ref_sink_t final : public timer_elem_ref_sink_t {
public:
    static timer_deposit_ref_sink_t* create(uint32_t timer_id, thread_wrapper_t* owner = nullptr);
    int set(timer_sink_it* sink, uint32_t interval_ms, uint32_t repeat_count, bool precise) override;
    bool is_deposit() const override { return true; }
    void dispose() override { delete this; }

private:
    using timer_elem_ref_sink_t::timer_elem_ref_sink_t;
};

// One bucket of a wheel: its nodes in insertion order.
struct timer_bucket_t {
    timer_node_t* head = nullptr;
    timer_node_t* tail = nullptr;
};

// Processes one bucket of the queue's wheels, taking every node out of it.
class timer_processor_it {
public:
    virtual void process(timer_bucket_t& bucket, timer_queue_t& queue) = 0;
    virtual ~timer_processor_it() = default;
};

// The processor of one wheel: N = 10 level 0 (fires what is due), N = 0, 1
// and 2 levels 1, 2 and 3 (a timer with time left on a lower level moves down
// to it, the others fire), N = 3 the due-now list (fires each live timer once,
// whatever its repeat count).
template <uint32_t N>
class timer_processor_t final : public timer_processor_it {
public:
    // The wheel level this processor serves; timer_levels for the due-now list.
    static constexpr uint32_t level = N == 10 ? 0 : N == 3 ? timer_levels : N + 1;
    void process(timer_bucket_t& bucket, timer_queue_t& queue) override { run(bucket, queue); }
    // The same work without an object: what the queue's own turn calls, so
    // that no tick of the wheel makes a call through the interface.
    static void run(timer_bucket_t& bucket, timer_queue_t& queue);
};

// Rounds an interval to the 640 ms of a level-1 bucket: below 640 and
// multiples of 640 unchanged; otherwise down when round_down, else up.
uint32_t round_timer_interval(uint32_t ms, bool round_down);

// The wheel of one thread; used on that thread only.
class timer_queue_t final : public ref_count_t<null_lock_checker> {
public:
    explicit timer_queue_t(timer_queue_sink_it* owner);
    ~timer_queue_t() override;

    // 6 for a null timer; else places the timer and answers 0.
    int add(timer_it* timer, timer_record_t record, bool precise);
    // Processes the due-now list, moves the wheel on by n ticks and
    // processes the buckets reached.
    void advance(uint32_t n);

    uint32_t ticks_per_step() const { return ticks_per_step_; }
    uint32_t ms_per_step() const { return ms_per_step_; }
    bool started() const { return started_; }
    uint32_t index(uint32_t level) const { return current_.digit[level]; }
    // Ticks until advance() next reaches a bucket that holds a node (0 when
    // the due-now list holds one); timer_never_due when the wheel is empty.
    // Every bucket stepped over until then is empty, so the wheel may be
    // advanced that far in one step.
    uint32_t ticks_to_next_due() const;
    // Live (not cancelled) timers waiting in a bucket; for tests.
    uint32_t live_in_bucket(uint32_t level, uint32_t bucket) const;
    uint32_t due_now_count() const;
    // The thread is going: forgets the owner, disposes of deposit timers
    // (armed or cancelled) and detaches every other timer, so that nothing
    // keeps the queue alive.
    void shutdown();

private:
    template <uint32_t N>
    friend class timer_processor_t;
    using bucket_t = timer_bucket_t;

    void append(bucket_t& b, timer_it* t);
    // Hands the bucket to the processor of its level (timer_levels: the
    // due-now list).
    void process(uint32_t level, bucket_t& b);
    void fire(timer_node_t* node, bool once);
    // Frees a node that has left its bucket; the last node of an idle
    // deposit timer takes the timer with it.
    static void drop_node(timer_node_t* n);
    static void free_list(timer_node_t* n);

    timer_queue_sink_it* owner_;
    timer_record_t current_;
    bucket_t wheel_[timer_levels][timer_buckets];
    bucket_t due_now_;
    uint32_t start_time_ = 0;
    uint32_t ticks_per_step_ = 64;
    uint32_t ms_per_step_ = 640;
    bool started_ = false;
    bool fine_ = false;
};

}  // namespace kpl
