// Base-runtime threads: an OS thread (or the adopted calling thread) that owns
// a multi-writer message queue, one point-to-point channel to every other
// base-runtime thread, an optional timer wheel and a wake-up notifier.
//
// Delivery between threads (the message belongs to the receiver only when the
// answer is 0; otherwise the caller still owns it):
//   send_msg      queue without waiting: through the caller's channel to the
//                 target, or the target's own queue from outside / on itself;
//   post_msg      queue through the channel and wait until processed
//                 (12 on the target's own thread);
//   push_msg      queue on the target's own queue without waiting;
//   push_msg_wait queue on the target's own queue and wait until processed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/ring_queue.h"
#include "common/platform/util/h/timer.h"

namespace compat {
class thread;
}

namespace kpl {

class thread_mgr_t;
class io_repo_t;
class notifier_it;
class notifier_handler_t;

// Thread types.
enum : uint32_t {
    thread_type_default = 0,
    thread_type_timer = 2,
    thread_type_dns = 3,
    thread_type_network = 4,
    thread_type_worker = 1024,
};

// Creation flags.
enum : uint32_t {
    thread_flag_select_loop = 0x1,
    thread_flag_event_wait = 0x2,
    thread_flag_adopt = 0x8,
    thread_flag_lazy_notify = 0x1000000,
    thread_flag_default = 0x2000000,
};

enum thread_state_t : int { thread_running = 0, thread_stopping = 1, thread_stopped = 2 };

// Channel messages take from the loop's budget until this weight.
inline constexpr uint32_t loop_turn_budget = 100;

// The OS thread.
class thread_base_t : public no_copy {
public:
    using routine_t = void (*)(void* arg);

    thread_base_t();
    virtual ~thread_base_t();  // joins a running thread first

    // Starts routine(arg) on a new thread named `name`; the thread id, or 0.
    virtual uint32_t start(routine_t routine, void* arg, std::string_view name = {});
    // 9 without a thread, 12 on the thread itself, else waits, reaps and 0.
    virtual int join();
    // 12 on the thread itself or not joinable; 0 without a thread or when it
    // ended within ms; 999 failure; 16 on time-out, after giving the thread
    // up (it cannot be terminated safely: it is logged and detached).
    virtual int wait_exit(uint32_t ms);
    virtual bool is_running() const;
    bool is_not_running() const { return !is_running(); }
    uint32_t thread_id() const { return id_.load(std::memory_order_acquire); }
    void set_thread_id(uint32_t id) { id_.store(id, std::memory_order_release); }

    static std::unique_ptr<thread_base_t> create(routine_t routine, void* arg, std::string_view name = {});

    // The new thread's first function, given the thread object: calls the
    // stored routine with the stored argument; the thread then ends.
    static void thread_start_routine(void* self);

private:
    routine_t routine_ = nullptr;  // stored by start
    void* arg_ = nullptr;
    std::unique_ptr<compat::thread> thread_;  // kept until destruction
    std::atomic<bool> running_{false};        // the handle is valid
    std::atomic<uint32_t> id_{0};
    bool joinable_ = true;
};

class thread_wrapper_t : public safe_obj<thread_wrapper_t, thread_mutex_recursive>,
                         public timer_sink_it,
                         public timer_queue_sink_it,
                         public ref_count_t<null_lock> {
public:
    // An adopted wrapper attaches itself to the calling thread and, with
    // timers on, makes its timer queue.
    thread_wrapper_t(thread_mgr_t* mgr, uint32_t flags, uint32_t type, bool timers, std::string_view name);
    ~thread_wrapper_t() override;

    void* query(uint64_t iid) override;

    // ---- the loop
    // Adopted wrapper: one loop turn. Threads: build the loop and start it.
    virtual int run();
    virtual int notify();
    virtual io_repo_t* io_engine() { return nullptr; }
    // Starts the OS thread of a loop thread; its id, or 0 (the adopted wrapper).
    virtual uint32_t start_os_thread() { return 0; }
    virtual void ensure_timer_queue();
    virtual void stop_timer() {}
    // Creates the wake-up notifier and gives it to the own queue.
    virtual int ensure_notifier(int flag);
    virtual void on_stop(thread_wrapper_t* except);
    uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
    virtual bool is_running() const { return state() == thread_running; }
    virtual bool is_stopped() const { return state() == thread_stopped; }
    bool is_stopping() const { return state() == thread_stopping; }
    // 9 when not running; else returns once the thread ran on_stop.
    virtual int stop();
    virtual int wait_exit(uint32_t) { return rc::system_failed; }
    virtual void attach();
    int set_pending_channel(msg_it* msg, thread_wrapper_t* peer);
    bool has_pending_channel();

    // Runs due timers, then channel messages round-robin up to a weight of
    // 100, then the whole own queue; answers the weight processed.
    uint32_t process_messages();
    // Advances the timer wheel by the time elapsed since the last turn.
    int process_timer();
    // Owner thread, after its loop slept: moves the wheel over the ticks that
    // passed in which nothing was due, without running anything, so that a
    // timer armed now counts from now.
    void skip_idle_ticks();
    // Owner thread, before its loop sleeps: whether a message is queued for
    // it (pairs with the queues' push, so a message stored meanwhile is
    // either seen here or wakes the thread).
    bool has_queued_messages();
    // Owner thread: ms until the wheel's next due slot; 0 when one is due,
    // 0xFFFFFFFF when no timer is armed (or timers are off).
    uint32_t next_timer_wait_ms();

    // ---- delivery
    [[nodiscard]] static int send_msg(thread_wrapper_t* target, msg_it* msg, msg_queue_sink_it* sink = nullptr);
    [[nodiscard]] static int post_msg(thread_wrapper_t* target, msg_it* msg);
    [[nodiscard]] static int push_msg(thread_wrapper_t* target, msg_it* msg);
    [[nodiscard]] static int push_msg_wait(thread_wrapper_t* target, msg_it* msg);
    // The caller's channel to the target, else the target's own queue; null
    // when the target is not running.
    static w_msg_queue_it* writer_to(thread_wrapper_t* caller, thread_wrapper_t* target);
    // The calling thread's wrapper, or null.
    static thread_wrapper_t* current();

    // The stored wait interval (set_wait_interval, the manager's idle
    // interval) is kept and answered, but no loop waits by it: a loop sleeps
    // until its next timer is due or a wake-up comes.
    int set_wait_interval(uint32_t ms);
    void sleep(uint32_t ms);

    // ---- channels
    int create_channel(thread_wrapper_t* peer, uint32_t size_to_peer, uint32_t size_from_peer);
    int add_channel(thread_wrapper_t* peer, o2o_msg_queue_t* read, o2o_msg_queue_t* write);
    int remove_channel(thread_wrapper_t* peer);
    void release_channel(thread_wrapper_t* peer);
    // 15 nothing pending; 0 delivered (or dropped without a channel).
    int flush_pending();
    bool has_channel_to(thread_wrapper_t* peer);
    size_t channel_count();
    // The queue this thread writes to the peer with; null without a channel.
    ref_auto_ptr<o2o_msg_queue_t> channel_write_queue(thread_wrapper_t* peer);
    ref_auto_ptr<o2o_msg_queue_t> channel_read_queue(thread_wrapper_t* peer);

    // ---- accessors
    uint32_t type() const { return type_; }
    uint32_t flags() const { return flags_; }
    const std::string& name() const { return name_; }
    bool timers_enabled() const { return timers_enabled_; }
    timer_queue_t* timer_queue() const { return timer_queue_.get(); }
    msg_queue_t* own_queue() const { return own_queue_.get(); }
    notifier_it* notifier() const { return notifier_.get(); }
    const std::shared_ptr<notifier_it>& shared_notifier() const { return notifier_; }
    uint32_t wait_interval_ms() const { return wait_interval_ms_.load(std::memory_order_acquire); }
    void store_wait_interval(uint32_t ms) { wait_interval_ms_.store(ms, std::memory_order_release); }
    bool may_sleep() const { return may_sleep_; }
    thread_mgr_t* manager() const { return mgr_; }
    int state() const { return state_.load(std::memory_order_acquire); }
    bool is_adopted() const { return (flags_ & (thread_flag_select_loop | thread_flag_event_wait)) == 0; }
    bool on_own_thread() const;

    // timer_sink_it / timer_queue_sink_it parts.
    void timer_work(timer_it* timer) override;
    void on_timer_queue_started() override;
    void on_timer_step(uint32_t step1, uint32_t step2, uint32_t remainder) override;

protected:
    struct channel_t {
        ref_auto_ptr<thread_wrapper_t> peer;
        ref_auto_ptr<o2o_msg_queue_t> read;
        ref_auto_ptr<o2o_msg_queue_t> write;
    };

    // The caller's half of send_msg: finds the channel to the peer and
    // pushes onto it under this thread's lock; 5 without a channel.
    [[nodiscard]] int push_to_peer(thread_wrapper_t* peer, msg_it* msg, msg_queue_sink_it* sink);
    // Handles one popped message; answers its weight (0 when expired).
    uint32_t handle(msg_it* m);
    // Releases, unprocessed, whatever is still queued for this thread.
    void drain();
    // Takes the read queues of removed channels; with process set, handles
    // what they still hold, else releases it. Reader thread only.
    void drain_retired(bool process);
    // The per-thread clean-up at the end of a thread's life on its thread.
    void thread_exit_cleanup();
    void set_state(int s) { state_.store(s, std::memory_order_release); }

    thread_mgr_t* mgr_;
    std::vector<channel_t> channels_;
    // Read queues of removed channels, closed to their writers: what they
    // held when the channel went is still this thread's to handle. Guarded
    // by the wrapper's lock.
    std::vector<ref_auto_ptr<o2o_msg_queue_t>> retired_reads_;
    std::atomic<bool> has_retired_{false};  // retired_reads_ is not empty
    // The read queues of the channels as this thread's loop last took them
    // from the list (owner thread only; taken again after a change).
    std::vector<ref_auto_ptr<o2o_msg_queue_t>> turn_reads_;
    ref_auto_ptr<msg_queue_t> own_queue_;
    ref_auto_ptr<timer_queue_t> timer_queue_;
    uint32_t type_;
    uint32_t flags_;
    msg_it* pending_msg_ = nullptr;
    ref_auto_ptr<thread_wrapper_t> pending_peer_;
    std::atomic<bool> has_pending_{false};  // pending_msg_ is set; read without the lock
    std::shared_ptr<notifier_it> notifier_;
    std::atomic<uint32_t> thread_id_{0};
    std::atomic<int> state_{thread_running};
    uint32_t timer_base_ = 0;
    uint32_t timer_second_ = 0;
    uint32_t timer_remainder_ = 0;
    ring_queue_t<bool> timer_ring_{4};
    bool may_sleep_ = true;
    bool timers_enabled_;
    std::atomic<bool> channels_changed_{false};
    std::string name_;
    std::atomic<uint32_t> wait_interval_ms_;

    friend class thread_mgr_t;
};

// A thread with an OS thread of its own whose loop is an I/O repository.
class thread_os_t : public thread_wrapper_t {
public:
    ~thread_os_t() override;

    io_repo_t* io_engine() override { return repo_.get(); }
    // Builds the loop and starts the OS thread: 2 already built, 999 failed.
    int run() override;
    bool is_running() const override;
    bool is_stopped() const override;
    int stop() override;
    void on_stop(thread_wrapper_t* except) override;
    int wait_exit(uint32_t ms) override;
    void attach() override;
    void stop_timer() override;
    uint32_t start_os_thread() override;
    thread_base_t& os_thread() { return os_thread_; }

protected:
    thread_os_t(thread_mgr_t* mgr, uint32_t flags, uint32_t type, bool timers, std::string_view name);
    virtual std::unique_ptr<io_repo_t> create_engine() = 0;

private:
    static void loop_routine(void* self);

    thread_base_t os_thread_;
    std::unique_ptr<io_repo_t> repo_;
    std::unique_ptr<notifier_handler_t> handler_;
};

// The select-loop thread (the network thread).
class thread_io_t final : public thread_os_t {
public:
    thread_io_t(thread_mgr_t* mgr, uint32_t flags, uint32_t type, bool timers, std::string_view name)
        : thread_os_t(mgr, flags, type, timers, name) {}
    int ensure_notifier(int flag) override;
    int run() override;

protected:
    std::unique_ptr<io_repo_t> create_engine() override;
};

// The event-wait thread (type 2 runs the timer driver).
class thread_event_t final : public thread_os_t {
public:
    thread_event_t(thread_mgr_t* mgr, uint32_t flags, uint32_t type, bool timers, std::string_view name)
        : thread_os_t(mgr, flags, type, timers, name) {}
    int ensure_notifier(int flag) override;

protected:
    std::unique_ptr<io_repo_t> create_engine() override;
};

}  // namespace kpl
