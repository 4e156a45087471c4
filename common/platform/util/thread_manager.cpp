/*
 * Keeps the process-wide list of thread wrappers and starts, links, finds and stops them; the tail
 * of the file brings the library up and down around that manager. The list, the default wrapper
 * and the creation of the manager are guarded by one class lock, which is taken again by nested
 * calls, so it has to be recursive. Wrappers are counted references in the list, while the lookup
 * methods hand out plain pointers without a reference. Stopping works on references copied or
 * moved out of the list, so that no thread is waited for under the lock. util_init() and
 * util_uninit() must be paired, and the last uninit destroys the manager.
 */
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "common/platform/util/h/allocator.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"
#include "compat/kernel/thread.h"

namespace kpl {

namespace {

std::atomic<thread_mgr_t*> g_mgr{nullptr};
// Nothing clears this mark once it is set, so after the first destroy_instance() no further
// manager can be made and instance() returns null.
std::atomic<bool> g_mgr_shut_down{false};

// Removes a wrapper from the registry on the thread that runs it.
struct detach_oper {
    void operator()(thread_mgr_t* mgr, ref_auto_ptr<thread_wrapper_t>& w) const { mgr->detach_now(w.get()); }
};
using detach_msg_t = deferred_msg_op_t<thread_mgr_t*, ref_auto_ptr<thread_wrapper_t>, detach_oper>;

}  // namespace

// ---------------------------------------------------------------- instance

thread_mgr_t* thread_mgr_t::existing() { return g_mgr.load(std::memory_order_acquire); }

// The manager is looked up without the lock first and again under it, so two first callers cannot
// both build one. The thread that gets here first is adopted as the default thread, which makes
// the choice of that thread matter. Callers must expect null after shutdown.
thread_mgr_t* thread_mgr_t::instance() {
    if (auto* m = g_mgr.load(std::memory_order_acquire)) return m;
    auto_lock_t g(&class_lock());
    if (g_mgr_shut_down.load(std::memory_order_acquire)) return nullptr;
    if (auto* m = g_mgr.load(std::memory_order_acquire)) return m;
    auto* m = new thread_mgr_t();
    g_mgr.store(m, std::memory_order_release);
    // The threads are made once the manager is reachable.
    m->default_ = m->create(thread_flag_default | thread_flag_adopt, 8192, thread_type_default, true, "",
                            thread_link_all);
    m->create(thread_flag_lazy_notify | thread_flag_event_wait, 64, thread_type_timer, false, "tarn.timer.do",
              thread_link_all);
    return m;
}

void thread_mgr_t::destroy_instance() {
    thread_mgr_t* m = nullptr;
    {
        auto_lock_t g(&class_lock());
        // The first call takes the manager; later calls find the mark set.
        if (!g_mgr_shut_down.exchange(true, std::memory_order_acq_rel)) m = g_mgr.load(std::memory_order_acquire);
    }
    // Threads are stopped outside the class lock; the manager stays
    // reachable to them until it is gone.
    delete m;
    g_mgr.store(nullptr, std::memory_order_release);
}

thread_mgr_t::thread_mgr_t() {
    char os[256] = {};
    get_os_description(os, sizeof os);
    char when[64] = {};
    const std::time_t secs = static_cast<std::time_t>(get_utc_ms() / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::strftime(when, sizeof when, "%a,%d %b %Y %H:%M:%S GMT", &tm);
    KPL_LOG_INFO("thread_mgr_t ::thread_mgr_t() " << static_cast<const char*>(os) << "," << static_cast<const char*>(when));
}

// Walks a copy of the list, because a wrapper that stops also removes itself from the list. The
// calling thread's own wrapper is held by reference and skipped in the loop.
thread_mgr_t::~thread_mgr_t() {
    ref_auto_ptr<thread_wrapper_t> caller(current_wrapper());
    for (auto& w : registered()) {
        if (w == caller) continue;
        if (w->is_adopted() && !w->on_own_thread()) {
            // Nothing drives another thread's adopted wrapper from here, and
            // its thread may be gone: stop it in place.
            if (w->state() != thread_stopped) w->on_stop(caller.get());
            continue;
        }
        if (w->stop() == 16) w->wait_exit(1000);
    }
    // The caller goes last: the stops above look it up as the current wrapper and take down the
    // channels between it and their target.
    if (caller) caller->stop();
    default_ = nullptr;
    std::vector<ref_auto_ptr<thread_wrapper_t>> gone;
    {
        // The list is emptied by a swap, so the last references, and with them the wrapper
        // destructors, go after the lock is released.
        auto_lock_t g(&class_lock());
        gone.swap(wrappers_);
    }
    gone.clear();
    current_.set(nullptr);
}

// --------------------------------------------------------------- registry

thread_wrapper_t* thread_mgr_t::current_wrapper() {
    // The per-thread slot answers without a lock. If it is empty, the list is searched by thread
    // id, and a thread without a wrapper gets null.
    if (current_.valid())
        if (auto* w = static_cast<thread_wrapper_t*>(current_.get())) return w;
    return find_wrapper(compat::current_thread_id());
}

thread_wrapper_t* thread_mgr_t::find_wrapper(uint32_t id) {
    auto_lock_t g(&class_lock());
    for (auto& w : wrappers_)
        if (w->thread_id() == id) return w.get();
    return nullptr;
}

thread_wrapper_t* thread_mgr_t::find_by_type(uint32_t key) {
    // Keys 0 and 1 stand for the default and the calling thread and never reach the list search.
    // Other keys return the first wrapper registered with that type.
    if (key == 0) return default_;
    if (key == 1) return current_wrapper();
    auto_lock_t g(&class_lock());
    for (auto& w : wrappers_)
        if (w->type() == key) return w.get();
    return nullptr;
}

int thread_mgr_t::set_current(thread_wrapper_t* w) {
    if (!current_.valid()) return rc::wrong_state;
    current_.set(w);
    return 0;
}

int thread_mgr_t::clear_current() { return set_current(nullptr); }

// The copy holds a reference to each wrapper, so callers can stop or detach threads while they
// iterate.
std::vector<ref_auto_ptr<thread_wrapper_t>> thread_mgr_t::registered() {
    auto_lock_t g(&class_lock());
    return wrappers_;
}

bool thread_mgr_t::is_registered(thread_wrapper_t* w) {
    auto_lock_t g(&class_lock());
    return std::any_of(wrappers_.begin(), wrappers_.end(), [&](const auto& x) { return x.get() == w; });
}

// The caller must hold the class lock and have ruled out a duplicate, since nothing is checked
// here.
void thread_mgr_t::register_locked(thread_wrapper_t* w) { wrappers_.push_back(ref_auto_ptr<thread_wrapper_t>(w)); }

// ----------------------------------------------------------------- create

thread_wrapper_t* thread_mgr_t::create(uint32_t flags, uint32_t size, uint32_t type, bool timers,
                                       std::string_view name, int32_t link) {
    // Held through lookup, start and registration, so two callers cannot both find a timer thread
    // missing and make two.
    auto_lock_t g(&class_lock());
    if (type == thread_type_timer) {
        if (thread_wrapper_t* t = find_by_type(thread_type_timer)) return t;
        // A timer thread has to become a thread_event_t, whose engine choice knows the timer type;
        // thread_io_t refuses to run it. Hence event wait is forced on and the two competing flags
        // are removed.
        flags = (flags | thread_flag_event_wait) & ~(thread_flag_adopt | thread_flag_select_loop);
    }
    ref_auto_ptr<thread_wrapper_t> w;
    if (flags & thread_flag_adopt) {
        // A thread has one wrapper at most: adopting it again returns the first one and ignores
        // the new arguments.
        if (thread_wrapper_t* cur = find_wrapper(compat::current_thread_id())) return cur;
        w.reset(new thread_wrapper_t(this, flags, type, timers, name));
        w->ensure_notifier(0);
    } else {
        if (flags & thread_flag_event_wait)
            w.reset(new thread_event_t(this, flags, type, timers, name));
        else if (flags & thread_flag_select_loop)
            w.reset(new thread_io_t(this, flags, type, timers, name));
        else
            return nullptr;
        // The notifier must exist before run(), which hands it to the loop's handler, and before a
        // channel is made, which hands it to the queue this thread reads.
        w->ensure_notifier(1);
        if (w->run() != 0) return nullptr;
    }

    // Size 0 means no channels to ordinary threads; link is ignored and just the timer thread, if
    // there is one, is connected.
    if (size == 0) {
        register_locked(w.get());
        if (type != thread_type_timer)
            if (thread_wrapper_t* t = find_by_type(thread_type_timer)) w->create_channel(t, 32, 32);
    } else if (link == thread_link_all) {
        attach_thread(w.get(), current_wrapper(), size);
    } else {
        register_locked(w.get());
        if (link & 1)
            if (thread_wrapper_t* c = current_wrapper(); c && c != w.get()) w->create_channel(c, size, size);
        // In this branch link is a bit set: bit 0 is the calling thread, bits 1 to 3 are types 4,
        // 5 and 6. A link of 5 has bits 0 and 2 set and so connects the caller and the thread of
        // type 5.
        const uint32_t linked_types[] = {4, 5, 6};
        for (int bit = 1; bit <= 3; ++bit)
            if (link & (1 << bit))
                if (thread_wrapper_t* t = find_by_type(linked_types[bit - 1]); t && t != w.get())
                    w->create_channel(t, size, size);
    }

    // The manager's interval is applied only where it suits the loop. A value of 50 is stored for
    // a select loop but not for an event-wait thread, which needs at least 100.
    if (default_wait_interval_ >= 10 && default_wait_interval_ <= 1000 &&
        (!(w->flags() & thread_flag_event_wait) || default_wait_interval_ >= 100))
        w->store_wait_interval(default_wait_interval_);
    return w.get();
}

void thread_mgr_t::attach_thread(thread_wrapper_t* fresh, thread_wrapper_t* calling, uint32_t size) {
    if (calling && calling != fresh && calling->on_own_thread()) fresh->create_channel(calling, size, size);
    auto_lock_t g(&class_lock());
    // Id 0 is left out of the comparison, because wrappers without a running thread would all
    // match each other.
    for (auto& w : wrappers_)
        if (w.get() == fresh || (fresh->thread_id() != 0 && w->thread_id() == fresh->thread_id())) return;
    register_locked(fresh);
    for (auto& w : wrappers_) {
        if (w.get() == calling || w.get() == fresh) continue;
        // A thread without timers gets no channel to the timer thread in this loop. Channels to
        // the timer thread hold 32 messages each way whatever size was asked for.
        if (fresh->timers_enabled() || w->type() != thread_type_timer)
            fresh->create_channel(w.get(), w->type() == thread_type_timer ? 32 : size,
                                  w->type() == thread_type_timer ? 32 : size);
    }
}

// ------------------------------------------------------------------- stop

int thread_mgr_t::detach_wrapper(thread_wrapper_t* w) {
    if (!w) return rc::bad_argument;
    thread_wrapper_t* d = default_;
    // The removal is handed to the default thread as a message that holds a reference to w. It is
    // done here instead when w is the default thread, when this already is that thread, or when
    // its queue refuses the message.
    if (d && d != w && !d->on_own_thread()) {
        auto* op = new detach_msg_t(this, ref_auto_ptr<thread_wrapper_t>(w));
        if (thread_wrapper_t::push_msg(d, op) == 0) return 0;
        op->release();
    }
    return detach_now(w);
}

int thread_mgr_t::detach_now(thread_wrapper_t* w) {
    // Declared before the lock, so it is destroyed after it: if this was the last reference, the
    // wrapper's destructor runs unlocked.
    ref_auto_ptr<thread_wrapper_t> gone;
    auto_lock_t g(&class_lock());
    auto it = std::find_if(wrappers_.begin(), wrappers_.end(), [&](const auto& x) { return x.get() == w; });
    if (it == wrappers_.end()) return rc::not_found;
    gone = std::move(*it);
    wrappers_.erase(it);
    if (default_ == w) default_ = nullptr;
    return 0;
}

int thread_mgr_t::stop_thread(uint32_t id) {
    ref_auto_ptr<thread_wrapper_t> w;
    {
        auto_lock_t g(&class_lock());
        auto it = std::find_if(wrappers_.begin(), wrappers_.end(), [&](const auto& x) { return x->thread_id() == id; });
        if (it == wrappers_.end()) return rc::not_found;
        // The entry leaves the list before the stop, so a lookup can no longer find the thread,
        // and the moved reference keeps it alive until it has ended.
        w = std::move(*it);
        wrappers_.erase(it);
    }
    int r = w->stop();
    if (r == rc::timed_out) r = w->wait_exit(1000);
    return r == 0 ? 0 : 16;
}

int thread_mgr_t::stop_threads_of_type(uint32_t type) {
    std::vector<ref_auto_ptr<thread_wrapper_t>> victims;
    {
        thread_wrapper_t* me = current_wrapper();
        auto_lock_t g(&class_lock());
        for (auto it = wrappers_.begin(); it != wrappers_.end();) {
            // The calling thread is passed over even if its type matches, since it could not wait
            // for its own end.
            if ((*it)->type() == type && it->get() != me) {
                victims.push_back(std::move(*it));
                it = wrappers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : victims)
        if (w->stop() == 16) w->wait_exit(1000);
    return 0;
}

void thread_mgr_t::set_idle_interval() {
    auto_lock_t g(&class_lock());
    default_wait_interval_ = 500;
    for (auto& w : wrappers_) w->store_wait_interval(500);
}

// ---------------------------------------------------------- library init

namespace {

std::atomic<int> g_use_count{0};
char g_banner[128];

void build_banner() {
    std::snprintf(g_banner, sizeof g_banner, "%s%s%s%s%s", "UTIL", " has been built on:", __DATE__, " at ", __TIME__);
}

}  // namespace

const char* util_banner() {
    build_banner();
    return g_banner;
}

int util_init() {
    build_banner();
    // Only the call that raises the count from 0 goes on to the set-up; the others just add their
    // use.
    if (g_use_count.fetch_add(1, std::memory_order_acq_rel) > 0) return 0;
    if (log_control_t* lc = log_control_t::instance()) lc->register_row(1, "UTIL", 31, nullptr);
    // The multimedia timer period and the socket library's start-up have no
    // counterpart here: poll and the monotonic clock need neither.
    thread_mgr_t::instance();
    kpl_allocator_t::instance();
    ui8_dict_t::decimal();
    ui8_dict_t::binary();
    KPL_LOG_INFO("This " << static_cast<const char*>(g_banner));
    return 0;
}

void util_uninit() {
    build_banner();
    int n = g_use_count.load(std::memory_order_acquire);
    // The exchange loop never takes the count below zero, so a surplus uninit is ignored.
    do {
        if (n <= 0) return;
    } while (!g_use_count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    if (n - 1 > 0) return;
    // Threads go first: while they end they still release allocator caches and write log lines, so
    // the allocator and the log must outlive them.
    thread_mgr_t::destroy_instance();
    kpl_allocator_t::destroy_instance();
    log_control_t::teardown();
    singleton_life_t::instance().run_all();
}

int util_run_default() {
    // Each call runs one turn of the default thread's loop, so the host has to call it repeatedly
    // and from that same thread. The first successful lookup is remembered and later calls skip
    // it.
    static std::atomic<thread_wrapper_t*> remembered{nullptr};
    if (g_use_count.load(std::memory_order_acquire) <= 0) return rc::not_available;
    thread_mgr_t* m = thread_mgr_t::existing();
    if (!m) return rc::not_available;
    thread_wrapper_t* d = remembered.load(std::memory_order_acquire);
    if (!d) {
        thread_wrapper_t* cur = m->current_wrapper();
        if (!cur) return rc::not_available;
        if (cur != m->default_wrapper()) return rc::wrong_state;
        remembered.store(cur, std::memory_order_release);
        d = cur;
    }
    if (!d->on_own_thread()) return rc::wrong_state;
    d->run();
    return 0;
}

}  // namespace kpl
