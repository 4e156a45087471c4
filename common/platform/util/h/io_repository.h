// I/O repositories and wake-up notifiers.
//
// A base-runtime thread that owns an OS thread runs the loop of an I/O
// repository: it waits on the thread's sockets (select_t) or kernel objects
// (events_t, timer_drv_t), calls the handler registered for each ready one,
// and between waits lets the thread process its messages and timers. A loop
// sleeps until its thread's next timer is due or a wake-up comes, never on a
// polling period. Other threads wake a waiting loop through the thread's
// notifier: an eventfd for the socket loop, an auto-reset event for every
// other thread; a test clock that moves wakes it too (compat::clock_watcher).
// The loopback socket-pair notifier (notifier_sock_t) stays in the library
// but no thread uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/result.h"
#include "compat/kernel/unique_fd.h"

struct sockaddr_in;
struct epoll_event;

namespace compat {
class event;
class waitable;
}  // namespace compat

namespace kpl {

class thread_wrapper_t;
class io_repo_t;

// Event bits.
inline constexpr uint32_t io_read = 0x01;
inline constexpr uint32_t io_write = 0x02;
inline constexpr uint32_t io_close = 0x04;
inline constexpr uint32_t io_accept = 0x08;
inline constexpr uint32_t io_connect = 0x10;

// A socket descriptor (select_t) or a kernel object (events_t), as a key.
using io_key_t = uint64_t;
inline constexpr io_key_t invalid_io_key = ~io_key_t{0};
inline io_key_t key_of(compat::waitable* w) { return static_cast<io_key_t>(reinterpret_cast<uintptr_t>(w)); }
inline compat::waitable* waitable_of(io_key_t k) { return reinterpret_cast<compat::waitable*>(static_cast<uintptr_t>(k)); }

// The readiness handler; every default answers 999.
class io_t {
public:
    virtual ~io_t() = default;
    virtual int on_read(io_key_t, uint32_t, io_repo_t*) { return rc::unsupported; }
    virtual int on_write(io_key_t, uint32_t, io_repo_t*) { return rc::unsupported; }
    virtual int on_other(io_key_t, uint32_t, io_repo_t*) { return rc::unsupported; }
    virtual int on_spare(io_key_t, uint32_t, io_repo_t*) { return rc::unsupported; }
    virtual int on_close(io_key_t, uint32_t, io_repo_t*) { return rc::unsupported; }
};

struct io_registration_t {
    uint32_t mask = 0;
    io_t* handler = nullptr;  // not owned
};

class io_repo_t : public no_copy {
public:
    explicit io_repo_t(thread_wrapper_t* owner) : owner_(owner) {}
    virtual ~io_repo_t() = default;

    virtual int add(io_key_t key, io_registration_t reg) = 0;
    virtual void remove(io_key_t key) = 0;
    virtual void modify(io_key_t key, uint32_t mask) = 0;
    // The loop; returns when stopped.
    virtual void run() {}

    // Clears stopped and starts the owner's OS thread on run(); a running
    // repository is left alone.
    int start();
    void set_stopped() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    uint32_t registered() const { return registered_.load(std::memory_order_acquire); }
    thread_wrapper_t* owner() const { return owner_; }
    uint32_t wait_interval() const;
    // How long the loop may sleep after a turn that handled `processed`:
    // 0 while work is waiting (a full turn, messages that came meanwhile),
    // else until the owner's next timer is due; 0xFFFFFFFF (without limit)
    // when none is armed. Owner thread only.
    uint32_t idle_wait_ms(uint32_t processed);

protected:
    void raise_registered() { registered_.fetch_add(1, std::memory_order_acq_rel); }
    void lower_registered() { registered_.fetch_sub(1, std::memory_order_acq_rel); }
    // After a wait that ended with something ready: moves the owner's timer
    // wheel over the idle ticks of the sleep (running nothing), so that a
    // timer the handlers arm counts from now, not from before the sleep.
    void catch_up_timers();
    // One turn of the owner's messages and timers; false when the turn must
    // be retried without waiting (a pending message could not be delivered).
    bool process_turn(uint32_t& processed);

    thread_wrapper_t* owner_;
    std::atomic<bool> stopped_{true};
    std::atomic<uint32_t> registered_{0};
};

// The socket loop: an epoll set over the registered sockets, without a
// ceiling on their number (reading: io_read, io_accept, io_connect; writing:
// io_write, io_connect). A turn costs in proportion to the sockets that are
// ready, not to those registered; the ready ones are served in registration
// order (an entry revived after a remove keeps its place).
//
// Thread: owned by its thread (the network thread); every operation but
// registered() runs there.
class select_t : public io_repo_t {
public:
    // Most sockets one wait reports; the others stay ready for the next turn.
    static constexpr uint32_t max_ready_per_turn = 1024;

    explicit select_t(thread_wrapper_t* owner);
    ~select_t() override;
    // 0; 2 already registered; 999 the kernel refused to watch the socket.
    int add(io_key_t sock, io_registration_t reg) override;
    void remove(io_key_t sock) override;
    void modify(io_key_t sock, uint32_t mask) override;
    // 0, 5 not registered, 999 the kernel refused the new interest.
    int change_mask(io_key_t sock, uint32_t mask);
    // Live entries watched for reading / writing.
    uint32_t reading() const { return reading_; }
    uint32_t writing() const { return writing_; }
    void run() override;

    // One wait and dispatch with the given time-out (ms); answers the number
    // of ready sockets (0 on time-out or failure). The loop's inner step,
    // which ends its walk as soon as the repository is stopped.
    int poll_once(uint32_t timeout_ms, bool end_when_stopped = false);
    void dispatch(io_key_t sock, uint32_t event, uint32_t mask, io_t* handler);
    // Forgets the entries marked removed.
    void purge();
    size_t entry_count() const { return entries_.size(); }

private:
    struct entry_t {
        io_key_t sock;
        bool removed;
        uint32_t mask;
        io_t* handler;
        uint64_t order;  // registration order; kept when revived
    };
    // A socket the last wait found ready, with what it was watched for
    // then: a handler that changes another entry's mask in the same turn
    // changes the call that entry gets (its mask), never which of its
    // directions were ready.
    struct ready_t {
        uint64_t order;
        io_key_t sock;
        uint32_t revents;
        uint32_t watched;  // kernel interest at the wait
        uint32_t mask;     // entry mask at the wait
    };
    entry_t* find(io_key_t sock);
    void count(uint32_t mask, int delta);
    // Brings the kernel's interest in `fd` in line with its entry and the
    // wake-up; false when the kernel refused.
    bool sync_interest(int fd);
    // Keeps the owner's wake-up in the set whether or not it is registered.
    void watch_wake_up();

    compat::unique_fd epoll_;
    std::unordered_map<io_key_t, entry_t> entries_;
    // The events the kernel watches per descriptor (absent: not in the set).
    std::unordered_map<int, uint32_t> interest_;
    std::vector<epoll_event> events_;  // the wait's buffer
    std::vector<ready_t> ready_;
    uint64_t next_order_ = 0;
    size_t removed_ = 0;
    int wake_fd_ = -1;  // the owner's wake-up, in the set on its own account
    bool purge_pending_ = false;
    uint32_t reading_ = 0;
    uint32_t writing_ = 0;
};

// The kernel-object loop: waits on up to 64 objects, lowest index first.
class events_t : public io_repo_t {
public:
    static constexpr uint32_t max_handles = 64;

    explicit events_t(thread_wrapper_t* owner) : io_repo_t(owner) {}
    int add(io_key_t handle, io_registration_t reg) override;
    void remove(io_key_t handle) override;
    void modify(io_key_t handle, uint32_t mask) override;
    void run() override;

    // One wait and dispatch; answers the index dispatched or -1.
    int wait_once(uint32_t timeout_ms);
    void dispatch(uint32_t index, uint32_t bits);
    uint32_t count() const { return count_; }

protected:
    uint32_t count_ = 0;
    compat::waitable* handles_[max_handles] = {};
    io_registration_t entries_[max_handles] = {};
};

// The shared timer thread's loop: events_t bound to the first processor. It
// keeps no cached clock (refreshing one would wake it every few
// milliseconds; readers read the clock itself) and sleeps until a message
// comes.
class timer_drv_t : public events_t {
public:
    explicit timer_drv_t(thread_wrapper_t* owner) : events_t(owner) {}
    void run() override;
};

// ------------------------------------------------------------- notifiers

class notifier_it {
public:
    virtual ~notifier_it() = default;
    // Waits up to ms (0xFFFFFFFF: without limit) for a wake-up; consumes it
    // unless keep.
    virtual int wait(uint32_t ms, bool keep) = 0;
    virtual int notify() = 0;
    virtual int pulse(bool now) = 0;
    virtual int reset() = 0;
    // The object to wait on: a socket descriptor or a kernel object.
    virtual io_key_t handle() = 0;
    virtual int open() = 0;
    virtual void close() = 0;
    virtual bool is_valid() = 0;
};

// A loopback TCP pair: the read end is one more readable socket in a select.
class notifier_sock_t final : public notifier_it, public no_copy {
public:
    explicit notifier_sock_t(uint32_t waiters = 1);
    ~notifier_sock_t() override;

    int wait(uint32_t ms, bool keep) override;
    int notify() override;
    int pulse(bool now) override;
    int reset() override;
    io_key_t handle() override { return static_cast<io_key_t>(static_cast<int64_t>(read_fd_.load())); }
    int open() override;
    void close() override;
    bool is_valid() override { return read_fd_.load() >= 0 && write_fd_.load() >= 0; }

private:
    int send_token();
    int receive_token();

    std::atomic<uint32_t> waiters_;
    std::atomic<uint32_t> signalled_{0};
    std::atomic<int> read_fd_{-1};   // the connecting end
    std::atomic<int> write_fd_{-1};  // the accepted end
};

// The network thread's wake-up: an eventfd, one more readable descriptor in
// its poll. Every notify adds to the count and one read takes it all, so the
// wake-ups that came while the loop was busy cost it one turn. notify may be
// called from any thread; wait, reset and pulse by the owner.
class notifier_eventfd_t final : public notifier_it, public no_copy {
public:
    notifier_eventfd_t();
    ~notifier_eventfd_t() override;

    // 0 woken (the wake-up consumed unless keep), 16 time-out, 26
    // interrupted, 9 not open, 999 failed.
    int wait(uint32_t ms, bool keep) override;
    int notify() override;
    // now: a wake-up sent and taken back at once; otherwise one left pending.
    int pulse(bool now) override;
    int reset() override;
    io_key_t handle() override { return static_cast<io_key_t>(static_cast<int64_t>(fd_.load())); }
    // 0, 10 already open, 999 failed.
    int open() override;
    void close() override;
    bool is_valid() override { return fd_.load() >= 0; }

private:
    std::atomic<int> fd_{-1};
};

// Accepts, on a non-blocking listener, the connection whose peer address is
// `expected` (our own connecting socket), turning any other away; gives up
// after 1000 tries or budget_ms. The accepted socket (non-blocking), or -1.
int accept_connection_from(int listener, const sockaddr_in& expected, uint32_t budget_ms);

// An auto-reset event.
class notifier_event_t final : public notifier_it, public no_copy {
public:
    explicit notifier_event_t(bool initially_set);
    ~notifier_event_t() override;

    int wait(uint32_t ms, bool keep) override;
    int notify() override;
    int pulse(bool now) override;
    int reset() override;
    io_key_t handle() override;
    int open() override { return rc::unsupported; }
    void close() override {}
    bool is_valid() override { return true; }

private:
    std::unique_ptr<compat::event> event_;
};

// An anonymous pipe. The ends are not inherited by child processes.
class pipe_t : public no_copy {
public:
    pipe_t() = default;
    ~pipe_t() { close(); }
    // 0, 10 already created, 6 the pipe call failed.
    int create();
    // One byte moved (1), 0 when nothing could move now, 6 when invalid.
    int read1();
    int write1();
    void close();
    bool valid() const { return valid_; }
    int read_end() const { return read_fd_; }
    int write_end() const { return write_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool valid_ = false;
};

// The notifier protocol over a pipe (the read end is the handle).
class notifier_pipe_t final : public notifier_it, public no_copy {
public:
    explicit notifier_pipe_t(uint32_t waiters = 0);
    int wait(uint32_t ms, bool keep) override;
    int notify() override;
    int pulse(bool now) override;
    int reset() override;
    io_key_t handle() override { return static_cast<io_key_t>(static_cast<int64_t>(pipe_.read_end())); }
    int open() override { return rc::unsupported; }
    void close() override {}
    bool is_valid() override { return true; }

private:
    std::atomic<uint32_t> waiters_;
    std::atomic<uint32_t> signalled_{0};
    pipe_t pipe_;
};

// Keeps a pipe registered in a repository: the read end for reading, the
// write end for writing.
class pipe_handler_t : public io_t {
public:
    explicit pipe_handler_t(io_repo_t* repo);
    ~pipe_handler_t() override;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    pipe_t& pipe() { return pipe_; }

private:
    pipe_t pipe_;
    io_repo_t* repo_;
};

// Registers a notifier in a repository; its on_read consumes the wake-up.
class notifier_handler_t : public io_t {
public:
    notifier_handler_t(io_repo_t* repo, notifier_it* notifier);
    ~notifier_handler_t() override;

    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;

private:
    notifier_it* notifier_;
    io_repo_t* repo_;
};

}  // namespace kpl
