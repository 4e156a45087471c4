/*
 * Gives a thread its loop and the objects that wake it. A loop turn runs the owner's queued
 * messages, works out how long the thread may sleep, waits on the registered sockets or handles,
 * and passes what became ready to the io_t registered for it. One loop waits with epoll, another
 * on an array of waitable handles, and a third does the latter without a timer queue, bound to one
 * processor. The notifiers signal through a loopback TCP pair, an eventfd, an event or a pipe;
 * their handlers take the signal back out when the loop reports it. The stop flag is tested
 * between the steps of a turn, so a message or handler can end the loop.
 */
#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/result.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/clock/clock.h"
#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"

namespace kpl {

// --------------------------------------------------------------- io_repo_t

int io_repo_t::start() {
    // Starting a loop that is already running counts as success and creates no second thread.
    if (!stopped()) return 0;
    if (!owner_) return rc::not_available;
    // Cleared before the thread exists: run() leaves its loop as soon as it sees stopped(), so a
    // thread started first could end at once.
    stopped_.store(false, std::memory_order_release);
    if (owner_->start_os_thread() == 0) {
        // Put back so that a later start() tries again instead of answering 0 at the first test.
        stopped_.store(true, std::memory_order_release);
        return rc::system_failed;
    }
    return 0;
}

uint32_t io_repo_t::wait_interval() const { return owner_ ? owner_->wait_interval_ms() : 10; }

// The loops call this after a wait that was allowed to sleep and before they dispatch, so handlers
// run after the idle time has been accounted for; a wait with timeout 0 skips it.
void io_repo_t::catch_up_timers() {
    if (owner_) owner_->skip_idle_ticks();
}

// How long the coming wait may last. 0 means look without sleeping: a turn that used up its whole
// budget may have left messages behind, and a message queued since the turn ended must not wait
// for a timer. Otherwise the next timer sets the limit.
uint32_t io_repo_t::idle_wait_ms(uint32_t processed) {
    if (!owner_ || processed >= loop_turn_budget) return 0;
    if (owner_->has_queued_messages()) return 0;
    return owner_->next_timer_wait_ms();
}

namespace {

// Wakes a loop when a test clock moves, so that it computes its next
// deadline again.
class clock_wake_t final : public compat::clock_watcher {
public:
    explicit clock_wake_t(thread_wrapper_t* owner) : owner_(owner) {}
    void on_clock_moved() override { owner_->notify(); }

private:
    thread_wrapper_t* owner_;
};

// poll and epoll_wait take -1 as no limit, and any negative value acts the same way. Other values
// are therefore capped at 0x7FFFFFFF, or a very long finite wait would turn negative in the cast
// and never time out.
int poll_timeout(uint32_t ms) { return ms == compat::wait_infinite ? -1 : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF)); }

}  // namespace

// Answers false when the pending channel could not be flushed. The callers then start the turn
// over without waiting, so the flush is tried again after the next batch of messages; the zero
// sleep lets other threads run in between.
bool io_repo_t::process_turn(uint32_t& processed) {
    processed = owner_->process_messages();
    if (owner_->has_pending_channel() && owner_->flush_pending() != 0) {
        compat::sleep_ms(0);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- select_t

namespace {

// io_connect is in both groups, so a connecting socket is watched for reading and writing and adds
// to both counts.
constexpr uint32_t reading_bits = io_read | io_accept | io_connect;
constexpr uint32_t writing_bits = io_write | io_connect;

// The eventfd that wakes the thread's loop, or -1 (no owner, another kind).
int wake_fd_of(thread_wrapper_t* owner) {
    if (!owner) return -1;
    auto* n = dynamic_cast<notifier_eventfd_t*>(owner->notifier());
    if (!n || !n->is_valid()) return -1;
    return static_cast<int>(static_cast<int64_t>(n->handle()));
}

// A connecting socket whose connect failed: Linux reports it writable with
// an error (EPOLLOUT | EPOLLERR), so the error decides, never the write bit.
bool connect_failed(int fd, uint32_t revents) {
    // An error or hang-up settles it without asking the socket. Otherwise SO_ERROR is read, which
    // also clears it, so a handler that asks again afterwards finds 0.
    if (revents & (EPOLLERR | EPOLLHUP)) return true;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return true;
    return err != 0;
}

// The kernel events an entry with this mask waits for.
uint32_t interest_of(uint32_t mask) {
    // A mask of io_close alone gives 0, and poll_once() serves no entry whose mask gives 0: errors
    // and hang-ups are seen through sockets watched for reading or writing.
    uint32_t events = 0;
    if (mask & reading_bits) events |= EPOLLIN;
    if (mask & writing_bits) events |= EPOLLOUT;
    return events;
}

}  // namespace

// Without an epoll set the object still exists, but sync_interest() answers false and poll_once()
// returns 0 at once.
select_t::select_t(thread_wrapper_t* owner) : io_repo_t(owner), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid()) KPL_LOG_ERROR("select_t: no epoll set" << kv("errno", errno) << log_this(this));
}

select_t::~select_t() = default;

// Also finds entries that are marked removed and await purge(), so callers have to test the mark
// themselves.
select_t::entry_t* select_t::find(io_key_t sock) {
    const auto it = entries_.find(sock);
    return it == entries_.end() ? nullptr : &it->second;
}

// Callers pass mask 0 for an entry without a handler, which leaves both counts alone. The mask and
// delta at removal must match those at registration, or the counts drift.
void select_t::count(uint32_t mask, int delta) {
    if (mask & reading_bits) reading_ += delta;
    if (mask & writing_bits) writing_ += delta;
}

// Brings the kernel's set in line with what the entry and the wake-up need; interest_ records what
// the kernel was last told. Going from reading to reading and writing makes one EPOLL_CTL_MOD, and
// asking for the same again makes no system call.
bool select_t::sync_interest(int fd) {
    if (fd < 0 || !epoll_.valid()) return false;
    uint32_t want = 0;
    if (const entry_t* e = find(static_cast<io_key_t>(fd)); e && !e->removed && e->handler) want = interest_of(e->mask);
    // Added whatever the entry says, so removing a registration on the wake-up descriptor does not
    // stop wake-ups from reaching the loop.
    if (fd == wake_fd_) want |= EPOLLIN;
    const auto it = interest_.find(fd);
    const uint32_t have = it == interest_.end() ? 0 : it->second;
    if (it != interest_.end() && want == have) return true;
    if (want == 0) {
        // Out of the set, never in it with no events: the kernel reports
        // errors and hang-ups of every member, watched or not.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);  // a closed socket has left it already
        interest_.erase(it);
        return true;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = fd;
    int op = it == interest_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int r = ::epoll_ctl(epoll_.get(), op, fd, &ev);
    // The set may know the descriptor better than we do: a socket closed
    // without a remove has left it, and its number may come back.
    if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) r = ::epoll_ctl(epoll_.get(), op = EPOLL_CTL_ADD, fd, &ev);
    if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) r = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    if (r != 0) {
        KPL_LOG_ERROR("select_t: the kernel refused to watch a socket"
                      << kv("sock", static_cast<int64_t>(fd)) << kv("events", want) << kv("errno", errno)
                      << log_this(this));
        // Kernel and record both forget the descriptor, so the next call begins with
        // EPOLL_CTL_ADD. change_mask() relies on this when it puts the old mask back after a
        // refusal.
        if (it != interest_.end()) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            interest_.erase(it);
        }
        return false;
    }
    interest_[fd] = want;
    return true;
}

void select_t::watch_wake_up() {
    const int fd = wake_fd_of(owner_);
    if (fd == wake_fd_) return;
    const int old = wake_fd_;
    // Changed before the old descriptor is synced: sync_interest() adds EPOLLIN for whatever
    // wake_fd_ names, so the old one would otherwise stay watched.
    wake_fd_ = fd;
    if (old >= 0) sync_interest(old);
    if (fd >= 0) sync_interest(fd);
}

int select_t::add(io_key_t sock, io_registration_t reg) {
    entry_t* e = find(sock);
    // A live duplicate is refused. One that was removed but not yet purged is revived in place
    // below, and keeps its old order and so its old turn in dispatching.
    if (e && !e->removed) return rc::bad_argument;
    if (e) {
        e->removed = false;
        e->mask = reg.mask;
        e->handler = reg.handler;
        --removed_;
    } else {
        e = &entries_.emplace(sock, entry_t{sock, false, reg.mask, reg.handler, next_order_++}).first->second;
    }
    // An entry without a handler, or whose mask waits for nothing, is accepted without asking the
    // kernel. When the kernel refuses, the entry is marked removed for purge() to erase; it has
    // not been counted or raised yet, so nothing else needs undoing.
    if (reg.handler && interest_of(reg.mask) != 0 && !sync_interest(static_cast<int>(sock))) {
        e->removed = true;
        ++removed_;
        purge_pending_ = true;
        return rc::system_failed;
    }
    count(reg.handler ? reg.mask : 0, 1);
    raise_registered();
    return 0;
}

// Marks the entry and leaves erasing to purge(). A second remove of the same socket returns early,
// so the counts and the registration are lowered once.
void select_t::remove(io_key_t sock) {
    if (sock == invalid_io_key) return;
    entry_t* e = find(sock);
    if (!e || e->removed) return;
    count(e->handler ? e->mask : 0, -1);
    // Set before sync_interest(), which would otherwise still find a live entry and keep its
    // events watched.
    e->removed = true;
    ++removed_;
    purge_pending_ = true;
    sync_interest(static_cast<int>(sock));
    lower_registered();
}

// Drops the result; a caller that has to know whether the kernel accepted the new mask uses
// change_mask().
void select_t::modify(io_key_t sock, uint32_t mask) { change_mask(sock, mask); }

int select_t::change_mask(io_key_t sock, uint32_t mask) {
    entry_t* e = find(sock);
    if (!e) return rc::not_found;
    // Such an entry is neither watched nor counted, so storing the mask is enough.
    if (e->removed || !e->handler) {
        e->mask = mask;
        return 0;
    }
    const uint32_t old = e->mask;
    e->mask = mask;
    // On refusal the old mask is restored and synced a second time, because the failed call took
    // the socket out of the set. The counts move after success, so they need no undoing.
    if (!sync_interest(static_cast<int>(sock))) {
        e->mask = old;
        sync_interest(static_cast<int>(sock));
        return rc::system_failed;
    }
    count(old, -1);
    count(mask, 1);
    return 0;
}

// run() calls this between the messages and the wait, when no dispatch of its own is under way.
// The flag can be set with removed_ at 0, when add() has revived the entry in the meantime; the
// walk is then skipped.
void select_t::purge() {
    purge_pending_ = false;
    if (removed_ == 0) return;
    std::erase_if(entries_, [](const auto& kv) { return kv.second.removed; });
    removed_ = 0;
}

// One wait and the dispatch of what it found. Returns how many registered sockets were reported,
// including those whose handler was not reached; 0 covers a timeout, a failed wait and a mere
// wake-up. A handler must not call this on the same object, since ready_ is being walked while
// handlers run.
int select_t::poll_once(uint32_t timeout_ms, bool end_when_stopped) {
    // The owner's wake-up is always in the set, registered or not: a loop
    // that watches no socket still sleeps until its deadline or a wake-up
    // (a message, a registration from another thread, a moved test clock).
    watch_wake_up();
    if (interest_.empty() || !epoll_.valid()) return 0;  // nothing could ever end the wait
    // At least 16 slots and at most max_ready_per_turn: 3 watched descriptors ask for 16. Sockets
    // that do not fit stay ready, and as the set is level-triggered a later wait reports them.
    const size_t room = std::min<size_t>(std::max<size_t>(interest_.size(), 16), max_ready_per_turn);
    if (events_.size() < room) events_.resize(room);
    const int polled = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(room), poll_timeout(timeout_ms));
    if (polled <= 0) return 0;

    ready_.clear();
    bool woken = false;
    for (int i = 0; i < polled; ++i) {
        const int fd = events_[static_cast<size_t>(i)].data.fd;
        const uint32_t rv = events_[static_cast<size_t>(i)].events;
        const entry_t* e = find(static_cast<io_key_t>(fd));
        const bool served = e && !e->removed && e->handler && interest_of(e->mask) != 0;
        // The wake-up is drained here when no registration serves it. If one does, as with
        // notifier_handler_t, its on_read takes the signal, and reading it here first would leave
        // that handler nothing.
        if (!served) {
            if (fd == wake_fd_) woken = true;
            continue;
        }
        const auto it = interest_.find(fd);
        // Copies the order, mask and watched events as they were at the wait, because handlers may
        // change entries_ and interest_ while the list is worked through.
        ready_.push_back(ready_t{e->order, e->sock, rv, it == interest_.end() ? 0 : it->second, e->mask});
    }
    // One read takes the eventfd's whole count, so five notify() calls before it cost one wake-up.
    if (woken) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);  // another reader may have taken it
    }
    if (timeout_ms != 0) catch_up_timers();
    const int ready = static_cast<int>(ready_.size());
    if (ready == 0) return 0;
    // Handlers run in the order of registration, not in the order in which epoll happened to
    // report them.
    std::sort(ready_.begin(), ready_.end(), [](const ready_t& a, const ready_t& b) { return a.order < b.order; });
    for (const ready_t& w : ready_) {
        // A handler that stops the loop also ends this round; the remaining sockets are not
        // served.
        if (end_when_stopped && stopped()) break;
        const uint32_t rv = w.revents;
        const bool watch_read = w.watched & EPOLLIN;
        const bool watch_write = w.watched & EPOLLOUT;
        bool in_read = false, in_write = false, in_except = false;
        if (w.mask & io_connect) {
            // Connecting: success is writable without error; failure is an
            // exception, never writable.
            if (rv & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                if (connect_failed(static_cast<int>(w.sock), rv))
                    in_except = true;
                else
                    in_write = watch_write;
            }
            if (!in_except && (rv & EPOLLIN) && watch_read) in_read = true;
        } else {
            // An error or hang-up shows as readable (the read finds it), or
            // as writable for a socket watched only for writing.
            const bool trouble = rv & (EPOLLERR | EPOLLHUP);
            // Example: a socket watched for both that reports a bare EPOLLHUP gives in_read and
            // not in_write; watched for writing alone, it gives in_write.
            in_read = watch_read && ((rv & EPOLLIN) || trouble);
            in_write = watch_write && ((rv & EPOLLOUT) || (trouble && !watch_read));
        }
        // A socket gets one event per turn, and reading goes before writing. Write readiness is
        // passed on in a turn when nothing is readable; the level-triggered set keeps reporting it
        // until then.
        uint32_t bit = 0;
        if (in_read)
            bit = io_read;
        else if (in_write)
            bit = io_write;
        else if (in_except)
            bit = io_close;
        if (!bit) continue;
        // An earlier handler of this turn may have removed it.
        const entry_t* e = find(w.sock);
        // Uses the present mask and handler, which an earlier handler may have changed since the
        // wait, with the event worked out from the state at the wait.
        if (e && !e->removed) dispatch(e->sock, bit, e->mask, e->handler);
    }
    return ready;
}

// The mask picks the method, while the handler is given the unfiltered event. An event the mask
// does not name goes to on_other: a failed connect reaches on_close only if the entry registered
// io_close.
void select_t::dispatch(io_key_t sock, uint32_t event, uint32_t mask, io_t* handler) {
    if (!handler) return;
    const uint32_t b = event & mask;
    if (b & (io_read | io_accept | io_connect))
        handler->on_read(sock, event, this);
    else if (b & io_write)
        handler->on_write(sock, event, this);
    else if (b & io_close)
        handler->on_close(sock, event, this);
    else
        handler->on_other(sock, event, this);
}

void select_t::run() {
    if (!owner_) return;
    owner_->attach();
    owner_->ensure_timer_queue();
    // Declared before the watch that refers to it, so it is destroyed after the watch has ended.
    clock_wake_t wake(owner_);
    compat::scoped_clock_watch watch(wake);
    while (!stopped()) {
        uint32_t n = 0;
        if (!process_turn(n)) continue;
        // Tested again because a message of this turn may have stopped the loop; without it the
        // thread would sleep out the timeout before leaving.
        if (stopped()) break;
        const uint32_t timeout = idle_wait_ms(n);
        if (purge_pending_) purge();
        poll_once(timeout, true);
    }
}

// ---------------------------------------------------------------- events_t

int events_t::add(io_key_t handle, io_registration_t reg) {
    // The arrays are fixed in size. Duplicates are not looked for: a handle added twice takes two
    // slots, and remove() and modify() act on the first of them.
    if (count_ >= max_handles) return rc::exhausted;
    handles_[count_] = waitable_of(handle);
    entries_[count_] = reg;
    ++count_;
    raise_registered();
    return 0;
}

void events_t::remove(io_key_t handle) {
    if (handle == invalid_io_key) return;
    compat::waitable* h = waitable_of(handle);
    for (uint32_t i = 0; i < count_; ++i) {
        if (handles_[i] != h) continue;
        lower_registered();
        // Closes the gap so that slots 0 to count_ - 1 stay filled and both arrays stay paired, as
        // the wait takes the first count_ handles. Removing B from A, B, C leaves A, C with slot 2
        // cleared.
        for (uint32_t j = i + 1; j < count_; ++j) {
            handles_[j - 1] = handles_[j];
            entries_[j - 1] = entries_[j];
        }
        --count_;
        handles_[count_] = nullptr;
        entries_[count_] = io_registration_t{};
        return;
    }
}

void events_t::modify(io_key_t handle, uint32_t mask) {
    compat::waitable* h = waitable_of(handle);
    for (uint32_t i = 0; i < count_; ++i)
        if (handles_[i] == h) {
            entries_[i].mask = mask;
            return;
        }
}

// A signalled handle does not tell reading from writing, so callers pass the entry's whole mask as
// bits. An entry with both io_read and io_write therefore gets on_read, and a mask with none of
// the tested bits calls nothing.
void events_t::dispatch(uint32_t index, uint32_t bits) {
    if (index >= count_ || index >= max_handles || !entries_[index].handler) return;
    io_t* h = entries_[index].handler;
    const io_key_t key = key_of(handles_[index]);
    if (bits & (io_read | io_close | io_accept | io_connect))
        h->on_read(key, bits, this);
    else if (bits & io_write)
        h->on_write(key, bits, this);
}

// Serves one handle per call and returns its index, or -1 when there was none. The index is the
// position at the time of the wait; the handler may have moved the entries since.
int events_t::wait_once(uint32_t timeout_ms) {
    if (count_ == 0) return -1;
    const uint32_t r = compat::wait_any(std::span<compat::waitable* const>(handles_, count_), timeout_ms);
    if (r == compat::wait_timeout || r == compat::wait_failed || r >= count_) return -1;
    if (timeout_ms != 0) catch_up_timers();
    dispatch(r, entries_[r].mask);
    return static_cast<int>(r);
}

void events_t::run() {
    if (!owner_) return;
    owner_->attach();
    owner_->ensure_timer_queue();
    clock_wake_t wake(owner_);
    compat::scoped_clock_watch watch(wake);
    while (!stopped()) {
        uint32_t n = 0;
        if (!process_turn(n)) continue;
        if (stopped()) break;
        const uint32_t timeout = idle_wait_ms(n);
        // With no handle left nothing could end the wait, so the loop stops itself. The test comes
        // after the messages, since one of them may register the first handle.
        if (count_ == 0) {
            set_stopped();
            break;
        }
        wait_once(timeout);
    }
}

// ------------------------------------------------------------- timer_drv_t

namespace {

// Binds the calling thread to the first processor it may run on.
void bind_to_first_processor() {
    // Asks for the allowed set instead of taking processor 0, which the thread may not be
    // permitted to use: with 2 and 3 allowed it binds to 2. If the set cannot be read, the binding
    // stays as it was.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

}  // namespace

// The thread has no timers of its own and keeps no cached clock (a cache
// refreshed every few milliseconds would wake it as often, and every reader
// can read the clock itself for about as little): it sleeps until a message
// comes.
void timer_drv_t::run() {
    if (!owner_) return;
    owner_->attach();
    bind_to_first_processor();
    while (!stopped()) {
        const uint32_t n = owner_->process_messages();
        if (stopped()) break;
        const uint32_t timeout = idle_wait_ms(n);
        if (count_ == 0) {
            set_stopped();
            break;
        }
        const uint32_t r = compat::wait_any(std::span<compat::waitable* const>(handles_, count_), timeout);
        if (r == compat::wait_timeout) continue;
        // While the owner is stopping, a signalled handle no longer reaches its handler; the loop
        // goes back to processing messages until stopped() is true.
        if (owner_->is_stopping()) continue;
        if (r != compat::wait_failed && r < count_) dispatch(r, entries_[r].mask);
    }
}

// ------------------------------------------------------- notifier_sock_t

namespace {

bool set_nonblocking(int fd) {
    const int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Compares field by field because sockaddr_in also has padding that carries no meaning. Port and
// address are in network byte order on both sides.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

// Returns a non-blocking descriptor that the caller owns, or -1. The listener has to be
// non-blocking already, or accept4 could hold the thread beyond the budget. Both the time and the
// 1000 tries limit the loop, and each connection turned away uses up a try.
int accept_connection_from(int listener, const sockaddr_in& expected, uint32_t budget_ms) {
    const uint32_t start = current_ticks();
    for (int tries = 0; tries < 1000 && current_ticks() - start <= budget_ms; ++tries) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            compat::sleep_ms(0);
            continue;
        }
        // Only the expected socket may become the other end; anybody else
        // who reached the listener is turned away.
        if (!same_endpoint(peer, expected)) {
            ::close(s);
            continue;
        }
        // On Linux an accepted socket does not inherit O_NONBLOCK from its listener. Without it
        // send_token() could block once the buffer is full.
        if (!set_nonblocking(s)) {
            ::close(s);
            return -1;
        }
        return s;
    }
    return -1;
}

// A non-zero start value makes notify() send a token every time, since wait() raises and lowers
// the count evenly and it does not come back to 0. A failed open() shows through is_valid().
notifier_sock_t::notifier_sock_t(uint32_t waiters) : waiters_(waiters) { open(); }

notifier_sock_t::~notifier_sock_t() { close(); }

// Builds a connected TCP pair on the loopback address. Port 0 lets the kernel choose a port,
// getsockname reads it back for the connect, and the reader's own address then tells
// accept_connection_from() which peer to take.
int notifier_sock_t::open() {
    const uint32_t start = current_ticks();
    if (read_fd_.load() >= 0 || write_fd_.load() >= 0) return rc::already_present;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return rc::system_failed;
    int result = 999;
    int reader = -1, writer = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    sockaddr_in own{};
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 5) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool connecting = reader >= 0 && set_nonblocking(reader);
        if (connecting && ::connect(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS && errno != EAGAIN)
            connecting = false;
        socklen_t own_len = sizeof own;
        if (connecting && ::getsockname(reader, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) connecting = false;
        if (connecting && set_nonblocking(listener)) {
            // The whole set-up shares 200 ms: if 30 have gone by, 170 are left for accepting.
            const uint32_t spent = current_ticks() - start;
            writer = accept_connection_from(listener, own, spent < 200 ? 200 - spent : 0);
            if (writer >= 0) result = 0;
        }
    }
    ::close(listener);
    // result is 0 only once writer is a valid descriptor, so on failure the reader is the one left
    // to close.
    if (result != 0) {
        if (reader >= 0) ::close(reader);
        return rc::system_failed;
    }
    read_fd_.store(reader);
    write_fd_.store(writer);
    return 0;
}

// exchange hands each descriptor to one caller, so repeated or simultaneous calls do not close the
// same number twice.
void notifier_sock_t::close() {
    const int r = read_fd_.exchange(-1);
    const int w = write_fd_.exchange(-1);
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
}

// MSG_NOSIGNAL keeps a vanished reader from raising SIGPIPE. The result of send is not looked at,
// so 0 means that there was a descriptor to write to.
int notifier_sock_t::send_token() {
    const int w = write_fd_.load();
    if (w < 0) return rc::not_available;
    const char token = 0;
    ::send(w, &token, 1, MSG_NOSIGNAL);  // a full buffer still leaves the reader readable
    return 0;
}

int notifier_sock_t::receive_token() {
    const int r = read_fd_.load();
    if (r < 0) return rc::not_available;
    char token = 0;
    return ::recv(r, &token, 1, 0) == 1 ? 0 : 999;
}

// The token is left out when the flag is set and nobody waits, because wait() returns at once on
// the flag alone.
int notifier_sock_t::notify() {
    if (!is_valid()) return rc::not_available;
    if (waiters_.load() != 0 || signalled_.load() == 0) send_token();
    return 0;
}

int notifier_sock_t::wait(uint32_t ms, bool keep) {
    if (!is_valid()) {
        compat::sleep_ms(0);
        return rc::not_available;
    }
    // The waiter is counted before signalled_ is read, while pulse(false) sets the flag before it
    // reads the count. Whichever comes first, either the waiter sees the flag or the pulse sees
    // the waiter and sends a token; swapping either pair could lose a wake-up.
    struct waiter_guard {
        std::atomic<uint32_t>& w;
        explicit waiter_guard(std::atomic<uint32_t>& x) : w(x) { w.fetch_add(1); }
        ~waiter_guard() { w.fetch_sub(1); }
    } guard(waiters_);
    if (signalled_.load() == 1) return 0;
    pollfd p{read_fd_.load(), POLLIN | POLLPRI, 0};
    const int r = ::poll(&p, 1, ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF)));
    if (r == 0) return rc::timed_out;
    // An interrupted poll answers 26 and not 999, since notifier_handler_t::on_read takes 999 as a
    // broken notifier and rebuilds it.
    if (r < 0) return errno == EINTR ? 26 : 999;
    if ((p.revents & (POLLERR | POLLNVAL | POLLPRI)) || !(p.revents & POLLIN)) return rc::system_failed;
    if (keep) return 0;
    if (receive_token() != 0) return rc::system_failed;  // an empty read: the other end is gone
    signalled_.store(0);
    return 0;
}

// With now set, a token is sent and one is taken back at once, and the flag ends at 0. Otherwise
// the flag stays set for later waits, and a token is sent when somebody is already waiting.
int notifier_sock_t::pulse(bool now) {
    if (now) {
        if (!is_valid()) return rc::not_available;
        signalled_.store(1);
        send_token();
        receive_token();
        signalled_.store(0);
        return 0;
    }
    signalled_.store(1);
    if (waiters_.load() != 0) {
        if (!is_valid()) return rc::not_available;
        send_token();
    }
    return 0;
}

int notifier_sock_t::reset() {
    if (waiters_.load() == 0) return 0;
    signalled_.store(0);
    if (!is_valid()) return rc::not_available;
    receive_token();
    return 0;
}

// ----------------------------------------------------- notifier_eventfd_t

notifier_eventfd_t::notifier_eventfd_t() { open(); }

notifier_eventfd_t::~notifier_eventfd_t() { close(); }

int notifier_eventfd_t::open() {
    if (fd_.load() >= 0) return rc::already_present;
    // Non-blocking, so that a read in wait() or reset() returns when the count is already 0
    // instead of holding the thread.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return rc::system_failed;
    fd_.store(fd);
    return 0;
}

void notifier_eventfd_t::close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int notifier_eventfd_t::notify() {
    const int fd = fd_.load();
    if (fd < 0) return rc::not_available;
    const uint64_t one = 1;
    // A full count (2^64 - 2) still leaves the reader readable.
    return ::write(fd, &one, sizeof one) == sizeof one || errno == EAGAIN ? 0 : 999;
}

// keep leaves the count in place, so the next wait returns at once too. Losing the count to
// another reader still answers 0, because a signal did arrive.
int notifier_eventfd_t::wait(uint32_t ms, bool keep) {
    const int fd = fd_.load();
    if (fd < 0) return rc::not_available;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_timeout(ms));
    if (r == 0) return rc::timed_out;
    if (r < 0) return errno == EINTR ? 26 : 999;
    if ((p.revents & (POLLERR | POLLNVAL)) || !(p.revents & POLLIN)) return rc::system_failed;
    if (keep) return 0;
    uint64_t count = 0;
    if (::read(fd, &count, sizeof count) == sizeof count) return 0;
    return errno == EAGAIN ? 0 : 999;  // another reader took it first
}

// Without now this is the same as notify(): the signal stays until somebody reads it.
int notifier_eventfd_t::pulse(bool now) {
    if (notify() != 0) return rc::not_available;
    return now ? reset() : 0;
}

int notifier_eventfd_t::reset() {
    const int fd = fd_.load();
    if (fd < 0) return rc::not_available;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);  // nothing pending is fine
    return 0;
}

// ------------------------------------------------------ notifier_event_t

notifier_event_t::notifier_event_t(bool initially_set)
    : event_(std::make_unique<compat::event>(compat::reset_mode::automatic, initially_set)) {}

notifier_event_t::~notifier_event_t() = default;

int notifier_event_t::wait(uint32_t ms, bool) {
    compat::wait_one(*event_, ms);
    return 0;
}

int notifier_event_t::notify() { return event_->set() ? 0 : 999; }
int notifier_event_t::pulse(bool) { return event_->pulse() ? 0 : 999; }
int notifier_event_t::reset() { return event_->reset() ? 0 : 999; }
io_key_t notifier_event_t::handle() { return key_of(event_.get()); }

// ---------------------------------------------------- notifier_handler_t

notifier_handler_t::notifier_handler_t(io_repo_t* repo, notifier_it* notifier) : notifier_(notifier), repo_(repo) {
    // The repository keeps a pointer to this object until the destructor removes it, so the
    // repository and the notifier must both outlive the handler unless on_close has let the
    // notifier go.
    if (repo_ && notifier_ && notifier_->is_valid()) repo_->add(notifier_->handle(), io_registration_t{io_read | io_close, this});
}

notifier_handler_t::~notifier_handler_t() {
    if (repo_ && notifier_ && notifier_->is_valid()) repo_->remove(notifier_->handle());
}

int notifier_handler_t::on_read(io_key_t, uint32_t, io_repo_t*) {
    if (!notifier_) return rc::not_available;
    // Consumes the signal; left in place, it would make a level-triggered wait report the same
    // descriptor again at once.
    if (notifier_->wait(0, false) == 999) {
        // The notifier broke: rebuild it in place; a notifier that does not
        // open again is left out of the sets.
        repo_->remove(notifier_->handle());
        // Closed after the removal, because the registration is found through handle() and
        // reopening may give another descriptor.
        notifier_->close();
        if (notifier_->open() == 0 && notifier_->is_valid())
            repo_->add(notifier_->handle(), io_registration_t{io_read | io_close, this});
    }
    return 0;
}

int notifier_handler_t::on_write(io_key_t, uint32_t, io_repo_t*) { return notifier_ ? notifier_->notify() : 9; }

int notifier_handler_t::on_close(io_key_t key, uint32_t, io_repo_t* repo) {
    if (!notifier_) return rc::not_available;
    (repo ? repo : repo_)->remove(key);
    // Forgotten but not closed, as the handler does not own it. The destructor then skips its own
    // removal, and later events answer not_available.
    notifier_ = nullptr;
    return 0;
}

}  // namespace kpl

namespace kpl {

// ------------------------------------------------------------------ pipe_t

int pipe_t::create() {
    if (valid_) return rc::already_present;
    int fds[2];
    // Both ends are non-blocking, so read1() on an empty pipe and write1() on a full one answer 0
    // instead of blocking. 6 stands for no pipe, here and in those two.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 6;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    valid_ = true;
    return 0;
}

int pipe_t::read1() {
    if (!valid_) return 6;
    char c;
    return ::read(read_fd_, &c, 1) == 1 ? 1 : 0;
}

int pipe_t::write1() {
    if (!valid_) return 6;
    const char c = 0;
    return ::write(write_fd_, &c, 1) == 1 ? 1 : 0;
}

// Resetting the ends and the flag makes a second close() do nothing and lets create() be called
// again.
void pipe_t::close() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
    valid_ = false;
}

// --------------------------------------------------------- notifier_pipe_t

notifier_pipe_t::notifier_pipe_t(uint32_t waiters) : waiters_(waiters) { pipe_.create(); }

// Looks at the pipe and not at signalled_. Each wait without keep takes one byte, so two bytes
// written end two waits, unlike an eventfd, whose count goes in one read.
int notifier_pipe_t::wait(uint32_t ms, bool keep) {
    struct waiter_guard {
        std::atomic<uint32_t>& w;
        explicit waiter_guard(std::atomic<uint32_t>& x) : w(x) { w.fetch_add(1); }
        ~waiter_guard() { w.fetch_sub(1); }
    } guard(waiters_);
    pollfd p{pipe_.read_end(), POLLIN, 0};
    const int r = ::poll(&p, 1, ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF)));
    if (r == 0) return rc::timed_out;
    if (r < 0 || !(p.revents & POLLIN)) return rc::system_failed;
    if (!keep) pipe_.read1();
    return 0;
}

int notifier_pipe_t::notify() {
    if (waiters_.load() != 0 || signalled_.load() == 0) pipe_.write1();
    return 0;
}

// With now set, the flag and a byte stay until reset() takes both back. Otherwise the flag is
// cleared and a byte is written only if somebody is waiting.
int notifier_pipe_t::pulse(bool now) {
    if (now) {
        signalled_.store(1);
        pipe_.write1();
    } else {
        signalled_.store(0);
        if (waiters_.load() != 0) pipe_.write1();
    }
    return 0;
}

int notifier_pipe_t::reset() {
    // exchange lets one of several simultaneous resets take the byte. With the flag at 0 nothing
    // is read, so bytes written by notify() stay for the waiters.
    if (signalled_.exchange(0) == 1) pipe_.read1();
    return 0;
}

// ---------------------------------------------------------- pipe_handler_t

pipe_handler_t::pipe_handler_t(io_repo_t* repo) : repo_(repo) {
    // Both ends are registered with this object. The write end is reported while the pipe has
    // room, and each report writes one byte, which on_read takes out again.
    if (pipe_.create() != 0 || !repo_) return;
    repo_->add(static_cast<io_key_t>(pipe_.read_end()), io_registration_t{io_read, this});
    repo_->add(static_cast<io_key_t>(pipe_.write_end()), io_registration_t{io_write, this});
}

pipe_handler_t::~pipe_handler_t() {
    // The ends leave the repository before they are closed, since a closed descriptor's number can
    // be given to another file at once.
    if (repo_ && pipe_.valid()) {
        repo_->remove(static_cast<io_key_t>(pipe_.read_end()));
        repo_->remove(static_cast<io_key_t>(pipe_.write_end()));
    }
    pipe_.close();
}

// Passes on the pipe's 1, 0 or 6; the dispatch methods of the loops above ignore what handlers
// return.
int pipe_handler_t::on_read(io_key_t, uint32_t, io_repo_t*) { return pipe_.read1(); }
int pipe_handler_t::on_write(io_key_t, uint32_t, io_repo_t*) { return pipe_.write1(); }

// Takes out the end that was reported; the pipe itself stays open until the destructor.
int pipe_handler_t::on_close(io_key_t key, uint32_t, io_repo_t* repo) {
    (repo ? repo : repo_)->remove(key);
    return 0;
}

}  // namespace kpl
