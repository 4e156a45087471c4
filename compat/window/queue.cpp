/*
 * Gives each thread that needs one a message queue and moves posted, sent and generated messages
 * through it. A queue is made on first use, owned by its thread and retired when the thread ends.
 * Sent items run on the window's owner thread whenever it fetches messages or itself waits for a
 * send, and their results go back through the sender's queue. Queue contents are guarded by the
 * queue's mutex, which is released while window procedures run.
 */
#include "compat/window/queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "compat/clock/clock.h"
#include "compat/window/detail/state.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"

namespace compat::win {

namespace detail {

namespace {

std::mutex& threads_mutex() {
    static std::mutex m;
    return m;
}
// Holds weak pointers, so looking up a thread never keeps its queue alive; the thread's own holder
// does that.
std::unordered_map<uint32_t, std::weak_ptr<thread_queue>>& threads() {
    static std::unordered_map<uint32_t, std::weak_ptr<thread_queue>> t;
    return t;
}

// Items from send_notify_message have no waiter and need no answer. Otherwise `done` is set under
// the waiter's mutex, the one send_and_wait holds while testing it, so the wake-up cannot fall
// between its test and its wait.
void answer(const std::shared_ptr<sent_item>& item, lresult result) {
    if (!item->waiter) return;
    compat::section_guard lk(item->waiter->mutex);
    item->done = true;
    item->result = result;
    item->waiter->cv.notify_all();
}

// Ends a thread's queue: its windows go, pending senders get 0.
void retire(const std::shared_ptr<thread_queue>& q) {
    // First of all, so the clock no longer refers to a queue that is being taken down.
    compat::remove_clock_watcher(q.get());
    {
        std::lock_guard<std::mutex> lk(threads_mutex());
        auto it = threads().find(q->tid);
        // The system can reuse thread ids, so the entry is erased only if it still refers to this
        // queue.
        if (it != threads().end() && it->second.lock() == q) threads().erase(it);
    }
    drop_windows_of_queue(q.get());
    std::deque<std::shared_ptr<sent_item>> pending;
    {
        compat::section_guard lk(q->mutex);
        // Cleared in the same locked section that takes the pending items: a sender either gets in
        // before the swap and is answered below, or sees a dead queue and is refused.
        q->alive = false;
        pending.swap(q->sent);
        q->posted.clear();
        q->timers.clear();
        q->needs_paint.clear();
    }
    // Done after q->mutex is released, because answer() locks the mutex of another queue, the
    // sender's.
    for (auto& item : pending) answer(item, 0);
}

// Its thread_local instance is destroyed at thread exit, and that is what retires the queue.
struct queue_holder {
    std::shared_ptr<thread_queue> q;
    ~queue_holder() {
        if (q) retire(q);
    }
};
thread_local queue_holder tls_queue;

}  // namespace

// The kernel's id, cached so that the system call is made once per thread.
uint32_t this_thread_id() {
    thread_local uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    return tid;
}

// With `create` false, a thread that has no queue yet gets null and stays without one.
std::shared_ptr<thread_queue> current_queue(bool create) {
    if (tls_queue.q || !create) return tls_queue.q;
    auto q = std::make_shared<thread_queue>(this_thread_id());
    compat::add_clock_watcher(q.get());  // taken off in retire, before the queue can go
    {
        std::lock_guard<std::mutex> lk(threads_mutex());
        threads()[q->tid] = q;
    }
    tls_queue.q = q;
    return q;
}

// Null if the thread has no queue or the queue is already being destroyed. The shared pointer
// returned keeps it valid for the caller even if the thread ends.
std::shared_ptr<thread_queue> queue_of_thread(uint32_t tid) {
    std::lock_guard<std::mutex> lk(threads_mutex());
    auto it = threads().find(tid);
    return it == threads().end() ? nullptr : it->second.lock();
}

// False means the queue has ended and the item will not run, so the caller must not wait for it.
bool enqueue_sent(thread_queue& q, std::shared_ptr<sent_item> item) {
    compat::section_guard lk(q.mutex);
    if (!q.alive) return false;
    q.sent.push_back(std::move(item));
    q.cv.notify_all();
    return true;
}

// Must be called without the queue's mutex: the work may post or send to this same queue, and
// answer() locks the sender's.
void process_sent(const std::shared_ptr<sent_item>& item) {
    lresult result = 0;
    if (item->work) {
        result = item->work();
    } else {
        result = call_window_proc(item->target, item->message, item->wp, item->lp);
    }
    answer(item, result);
}

lresult send_and_wait(thread_queue& q, std::shared_ptr<sent_item> item) {
    auto me = current_queue(true);
    // Set before the item is queued, since the owner may run and answer it right after.
    item->waiter = me;
    if (!enqueue_sent(q, item)) return 0;
    compat::section_guard lk(me->mutex);
    while (!item->done) {
        // While waiting, this thread still serves messages sent to it. Otherwise two threads
        // sending to each other would both wait for good.
        if (!me->sent.empty()) {
            auto other = std::move(me->sent.front());
            me->sent.pop_front();
            // Released while the procedure runs. On `continue` both `done` and the queue are
            // looked at afresh, as either may have changed meanwhile.
            me->mutex.unlock();
            process_sent(other);
            me->mutex.lock();
            continue;
        }
        me->cv.wait(me->mutex);
    }
    return item->result;
}

// On the owner thread the work runs at once, whatever `wait` says. From another thread with `wait`
// false, true means queued, not finished, and `result` is not written.
bool run_on_owner(hwnd window, std::function<lresult()> work, bool wait, lresult* result) {
    std::shared_ptr<thread_queue> q = queue_of_window(window);
    if (!q) return false;
    if (q->tid == this_thread_id()) {
        lresult res = work();
        if (result) *result = res;
        return true;
    }
    auto item = std::make_shared<sent_item>();
    item->target = window;
    item->work = std::move(work);
    if (!wait) return enqueue_sent(*q, std::move(item));
    lresult res = send_and_wait(*q, item);
    if (result) *result = res;
    // Tells an answer of 0 from a queue that had already ended: in the second case the item was
    // never accepted and `done` is still false.
    return item->done;
}

}  // namespace detail

using namespace detail;

namespace {

thread_local uint32_t tls_last_error = 0;

// Handles a filter window matches: itself and its descendants.
bool filter_handles(hwnd filter, std::vector<hwnd>& out) {
    out.clear();
    // No filter gives an empty set, which the callers do not consult when `filter` is null.
    if (!filter) return true;
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    if (!r.find(filter)) return false;
    // An explicit stack walks the tree, so nesting depth does not use up the call stack.
    std::vector<hwnd> todo{filter};
    while (!todo.empty()) {
        hwnd h = todo.back();
        todo.pop_back();
        out.push_back(h);
        if (window_data* w = r.find(h)) todo.insert(todo.end(), w->children.begin(), w->children.end());
    }
    return true;
}

// The window and the range must both match. A range of 0 to 0 means no range at all, not just
// message 0.
bool matches(const std::vector<hwnd>& set, hwnd filter, const msg& m, uint32_t first, uint32_t last) {
    if (filter && std::find(set.begin(), set.end(), m.window) == set.end()) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

bool in_range(uint32_t message, uint32_t first, uint32_t last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

// The record of the message the calling thread retrieved last
// (GetMessageTime, GetMessagePos, GetMessageExtraInfo).
thread_local msg tls_current;

point pointer_now() {
    auto& r = reg();
    compat::section_guard lk(registry_mutex());
    return r.cursor_pos;
}

bool push_posted(thread_queue& q, hwnd window, uint32_t message, wparam wp, lparam lp,
                 std::uintptr_t extra_info = 0) {
    msg m;
    m.window = window;
    m.message = message;
    m.wp = wp;
    m.lp = lp;
    m.time = compat::tick_count();
    // Read before q.mutex is taken, so the registry mutex is not locked inside it.
    m.pt = pointer_now();
    m.extra_info = extra_info;
    compat::section_guard lk(q.mutex);
    if (!q.alive) {
        set_last_error(ERROR_INVALID_THREAD_ID);
        return false;
    }
    // A full queue refuses the new message and keeps the older ones.
    if (q.posted.size() >= posted_limit) {
        set_last_error(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    q.posted.push_back(m);
    q.cv.notify_all();
    return true;
}

enum class fetched { message, nothing };

fetched fetch_one(msg& out, hwnd filter, uint32_t first, uint32_t last, bool remove, bool wait);

// Retrieves a message and keeps its record as the thread's current one.
// Generated messages (WM_QUIT, WM_PAINT, WM_TIMER) carry the pointer's
// position at retrieval.
fetched fetch(msg& out, hwnd filter, uint32_t first, uint32_t last, bool remove, bool wait) {
    const fetched f = fetch_one(out, filter, first, last, remove, wait);
    if (f == fetched::message) {
        if (out.message == WM_QUIT || out.message == WM_PAINT || out.message == WM_TIMER) out.pt = pointer_now();
        tls_current = out;
    }
    return f;
}

// Looks in a fixed order: sent items, posted messages, quit, paint, then timers. After each sent
// item or wait it starts again from the top, so something urgent that arrived meanwhile goes first
// and a wake-up without cause does no harm.
fetched fetch_one(msg& out, hwnd filter, uint32_t first, uint32_t last, bool remove, bool wait) {
    auto q = current_queue(true);
    std::vector<hwnd> set;
    filter_handles(filter, set);
    compat::section_guard lk(q->mutex);
    for (;;) {
        // Sent items run here whatever the filter is, even for a peek, and are not returned to the
        // caller.
        if (!q->sent.empty()) {
            auto item = std::move(q->sent.front());
            q->sent.pop_front();
            q->mutex.unlock();
            process_sent(item);
            q->mutex.lock();
            continue;
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
            if (!matches(set, filter, *it, first, last)) continue;
            out = *it;
            // Erasing invalidates the iterator; that is fine here because the message is already
            // copied and the loop ends.
            if (remove) q->posted.erase(it);
            return fetched::message;
        }
        // Checked after the posted messages, so matching ones posted before or after the quit
        // request still come first. The window filter and the range do not hold it back.
        if (q->quit) {
            out = msg{};
            out.message = WM_QUIT;
            out.wp = static_cast<wparam>(q->quit_code);
            out.time = compat::tick_count();
            if (remove) q->quit = false;
            return fetched::message;
        }
        if (in_range(WM_PAINT, first, last)) {
            for (hwnd h : q->needs_paint) {
                // Skipped windows stay listed and are found by a later call whose filter includes
                // them.
                if (filter && std::find(set.begin(), set.end(), h) == set.end()) continue;
                out = msg{};
                out.window = h;
                out.message = WM_PAINT;
                out.time = compat::tick_count();
                return fetched::message;  // stays until the window is validated
            }
        }
        uint64_t now = compat::monotonic_ms();
        uint64_t next_due = UINT64_MAX;
        if (in_range(WM_TIMER, first, last)) {
            timer_entry* best = nullptr;
            for (auto& t : q->timers) {
                if (filter && std::find(set.begin(), set.end(), t.window) == set.end()) continue;
                // Of several due timers the one waiting longest wins: at 120, a timer due at 90
                // goes before one due at 100.
                if (t.due_ms <= now && (!best || t.due_ms < best->due_ms)) best = &t;
                // Only timers that pass the filter shorten the wait; the others could not end it
                // with a message.
                next_due = std::min(next_due, t.due_ms);
            }
            if (best) {
                out = msg{};
                out.window = best->window;
                out.message = WM_TIMER;
                out.wp = best->id;
                out.lp = reinterpret_cast<lparam>(best->proc);
                out.time = static_cast<uint32_t>(now);
                // Counted from now, not from the missed due time, so late ticks merge into one:
                // due at 100 with a period of 50 but fetched at 180, it is next due at 230. A peek
                // without removal leaves it due.
                if (remove) best->due_ms = now + best->elapse_ms;
                return fetched::message;
            }
        }
        if (!wait) return fetched::nothing;
        // Until the next timer is due or the queue changes (a test clock
        // that moves wakes the wait too: the queue watches the clock).
        if (next_due == UINT64_MAX) {
            q->cv.wait(q->mutex);
        } else {
            // Every timer counted in next_due is later than `now` here, since a due one would have
            // returned above, so the difference cannot wrap.
            q->cv.wait_for(q->mutex, std::chrono::milliseconds(next_due - now));
        }
    }
}

}  // namespace

uint32_t last_error() { return tls_last_error; }
void set_last_error(uint32_t code) { tls_last_error = code; }

uint32_t current_thread_id() { return this_thread_id(); }

void ensure_queue() { current_queue(true); }

bool post_message(hwnd window, uint32_t message, wparam wp, lparam lp) {
    // Without a window the message goes to the calling thread's own queue, which is created if
    // needed.
    if (!window) return push_posted(*current_queue(true), nullptr, message, wp, lp);
    std::shared_ptr<thread_queue> q = queue_of_window(window);
    if (!q) return false;
    return push_posted(*q, window, message, wp, lp);
}

namespace detail {
bool post_message_ex(hwnd window, uint32_t message, wparam wp, lparam lp, std::uintptr_t extra_info) {
    std::shared_ptr<thread_queue> q = window ? queue_of_window(window) : current_queue(true);
    if (!q) return false;
    return push_posted(*q, window, message, wp, lp, extra_info);
}
}  // namespace detail

uint32_t get_message_time() { return tls_current.time; }

// Both coordinates are packed into one value, as in the lparam of mouse messages.
uint32_t get_message_pos() {
    return static_cast<uint32_t>(make_lparam(tls_current.pt.x, tls_current.pt.y));
}

std::uintptr_t get_message_extra_info() { return tls_current.extra_info; }

// Changes the calling thread's record only, and lasts until the next message retrieved replaces
// it.
std::uintptr_t set_message_extra_info(std::uintptr_t value) { return std::exchange(tls_current.extra_info, value); }

bool post_thread_message(uint32_t thread_id, uint32_t message, wparam wp, lparam lp) {
    auto q = queue_of_thread(thread_id);
    if (!q) {
        set_last_error(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return push_posted(*q, nullptr, message, wp, lp);
}

// Sets a flag instead of posting, so it is not subject to the queue limit. A second call before
// the quit is fetched replaces the exit code.
void post_quit_message(int exit_code) {
    auto q = current_queue(true);
    compat::section_guard lk(q->mutex);
    q->quit = true;
    q->quit_code = exit_code;
    q->cv.notify_all();
}

lresult send_message(hwnd window, uint32_t message, wparam wp, lparam lp) {
    std::shared_ptr<thread_queue> q = queue_of_window(window);
    if (!q) return 0;
    // A direct call: it overtakes whatever is posted or sent to this thread, and waiting on its
    // own queue would get nowhere.
    if (q->tid == this_thread_id()) return call_window_proc(window, message, wp, lp);
    auto item = std::make_shared<sent_item>();
    item->target = window;
    item->message = message;
    item->wp = wp;
    item->lp = lp;
    return send_and_wait(*q, std::move(item));
}

bool send_notify_message(hwnd window, uint32_t message, wparam wp, lparam lp) {
    std::shared_ptr<thread_queue> q = queue_of_window(window);
    if (!q) return false;
    // On the same thread this acts like send_message and returns after the procedure has run; only
    // for another thread does it return without waiting.
    if (q->tid == this_thread_id()) {
        call_window_proc(window, message, wp, lp);
        return true;
    }
    auto item = std::make_shared<sent_item>();
    item->target = window;
    item->message = message;
    item->wp = wp;
    item->lp = lp;
    if (!enqueue_sent(*q, std::move(item))) {
        set_last_error(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return true;
}

int get_message(msg& out, hwnd filter, uint32_t first, uint32_t last) {
    // Checked up front because the fetch below blocks, and a filter that matches no window would
    // leave posted messages unseen.
    if (filter && !is_window(filter)) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    fetch(out, filter, first, last, true, true);
    // 0 ends the usual message loop. It goes by the message itself, so a WM_QUIT that was posted
    // by hand ends it too.
    return out.message == WM_QUIT ? 0 : 1;
}

bool peek_message(msg& out, hwnd filter, uint32_t first, uint32_t last, uint32_t flags) {
    return fetch(out, filter, first, last, (flags & PM_REMOVE) != 0, false) == fetched::message;
}

// Worked out from the queue's contents at the moment of the call, so asking does not reset
// anything.
uint32_t get_queue_status(uint32_t flags) {
    auto q = current_queue(true);
    uint64_t now = compat::monotonic_ms();
    compat::section_guard lk(q->mutex);
    uint32_t status = 0;
    if (!q->posted.empty() || q->quit) status |= QS_POSTMESSAGE;
    if (!q->sent.empty()) status |= QS_SENDMESSAGE;
    if (!q->needs_paint.empty()) status |= QS_PAINT;
    for (const auto& t : q->timers)
        if (t.due_ms <= now) status |= QS_TIMER;
    return status & flags;
}

// Returns without removing or running anything; the caller still has to fetch. Work that is
// already there makes it return at once.
void wait_message() {
    auto q = current_queue(true);
    compat::section_guard lk(q->mutex);
    if (!q->sent.empty() || !q->posted.empty() || q->quit || !q->needs_paint.empty()) return;
    uint64_t next_due = UINT64_MAX;
    for (const auto& t : q->timers) next_due = std::min(next_due, t.due_ms);
    const uint64_t now = compat::monotonic_ms();
    // Besides returning for a due timer, this keeps the unsigned subtraction below from wrapping.
    if (next_due <= now) return;
    if (next_due == UINT64_MAX) {
        q->cv.wait(q->mutex);
    } else {
        q->cv.wait_for(q->mutex, std::chrono::milliseconds(next_due - now));
    }
}

lresult dispatch_message(const msg& m) {
    // A nonzero lparam carries the timer's callback, put there by fetch_one. It is called in place
    // of the window procedure, so such a timer works without a window too.
    if (m.message == WM_TIMER && m.lp != 0) {
        auto proc = reinterpret_cast<timerproc>(m.lp);
        proc(m.window, WM_TIMER, m.wp, compat::tick_count());
        return 0;
    }
    if (!m.window) return 0;
    return call_window_proc(m.window, m.message, m.wp, m.lp);
}

bool translate_message(const msg&) { return false; }

}  // namespace compat::win
