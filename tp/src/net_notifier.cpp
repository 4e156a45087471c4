/*
 * Watches the machine's network devices and reports differences between two snapshots to a
 * registered callback. Changes are noticed either by a thread listening on a netlink socket or by
 * a repeating timer, and both paths end in check_device_changes, which takes a new snapshot and
 * compares it with the last one. The netlink thread hands its events to the thread that called
 * start_auto_detect, through a posted message. class_lock guards the single instance, the
 * callback, the timer and both snapshots. Stopping joins the thread first and then marks the
 * notifier detached, so messages still queued do nothing.
 */
#include "tp/h/net_notifier.h"
#include "common/platform/util/h/result.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/net_adaptors.h"

namespace kpl {

namespace {

net_notifier_t* g_notifier = nullptr;

// Carries one notification to the bound thread. It holds a reference, so the notifier outlives the
// queue, and the detached test drops a message that was queued before stop but runs after it. The
// text pointer is kept without copying the characters, so callers must pass text that stays valid,
// such as the string literals used in thread_routine.
class observer_notifier_msg final : public msg_it {
public:
    observer_notifier_msg(net_notifier_t* n, const char* text) : msg_it(0), n_(n), text_(text) {}
    void on_message() override {
        if (!n_->is_detached()) n_->on_notify(text_, nullptr, 0);
    }

private:
    ref_auto_ptr<net_notifier_t> n_;
    const char* text_;
};

void routine(void* self) { static_cast<net_notifier_t*>(self)->thread_routine(); }

constexpr uint32_t k_poll_ms = 5000;

}  // namespace

net_notifier_t* new_notifier() { return new net_notifier_t(); }

std::string net_device_text(const net_device_t& d) {
    return "{" + d.name + "," + d.description + "," + d.ipv4 + "," + d.ipv6 + "," +
           net_adaptors_t::type_name(d.type) + "};";
}

net_notifier_t* net_notifier_t::instance() {
    auto_lock_t g(&class_lock());
    if (!g_notifier) {
        g_notifier = new_notifier();
        g_notifier->add_ref();  // the process's reference
    }
    return g_notifier;
}

bool net_notifier_t::exists() {
    auto_lock_t g(&class_lock());
    return g_notifier != nullptr;
}

// The second pass moves the first snapshot into m_previous, so both lists are filled from the
// start. The first check then compares against the state at construction and does not report every
// existing device as new.
net_notifier_t::net_notifier_t() : observer_it(4) {
    refresh();
    refresh();
}

net_notifier_t::~net_notifier_t() {
    auto_lock_t g(&class_lock());
    if (g_notifier == this) g_notifier = nullptr;
}

void* net_notifier_t::query(uint64_t iid) {
    if (iid == iid_identity) return this;
    // Goes through ref_count_t<null_lock>, the same path thread_routine uses for its own
    // reference. No reference is added here for the caller.
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

void net_notifier_t::refresh() {
    m_previous = std::move(m_current);
    m_current.clear();
    net_adaptors_t* list = net_adaptors_t::enum_netadaptors();
    for (net_adaptors_t* a = list; a; a = a->next) {
        auto d = std::make_unique<net_device_t>();
        d->name = a->name;
        d->description = a->description;
        d->type = a->type;
        d->ipv4 = a->ipv4;
        d->ipv6 = a->ipv6;
        d->up = a->oper_status == 1;
        d->mac = net_adaptors_t::format_mac_plain(a);
        m_current.push_back(std::move(d));
    }
    net_adaptors_t::free_list(list);
}

void net_notifier_t::start_polling(uint32_t interval) {
    m_poll_timer = std::make_unique<timer_elem_t>();
    m_poll_timer->set(this, interval, 0xFFFFFFFF, true);
}

int net_notifier_t::start_auto_detect(int32_t interval, net_change_callback callback, void* user_data) {
    auto_lock_t g(&class_lock());
    if (interval == 0) return rc::bad_argument;
    // The calling thread's wrapper, or none: a start from a thread without one
    // delivers nothing to an earlier caller's thread.
    thread_wrapper_t* self = thread_wrapper_t::current();
    // This happens before the interval is looked at, so even a call that ends with 4 below has
    // already rebound delivery to the calling thread.
    if (m_bound_thread.get() != self) m_bound_thread.reset(self);
    // An interval of -1 asks for netlink events, which need a bound thread to deliver to. Without
    // one the call falls back to polling every 5000 ms.
    if (interval == -1) {
        if (m_bound_thread) {
            if (m_change_thread) return 4;
            m_callback = callback;
            m_user_data = user_data;
            m_stop_flag.store(false);
            clear_detached();
            m_change_thread = std::make_unique<thread_base_t>();
            m_change_thread->start(&routine, this, "tarn.netchange");
            return 0;
        }
        interval = static_cast<int32_t>(k_poll_ms);
    }
    m_poll_timer.reset();
    m_callback = callback;
    m_user_data = user_data;
    start_polling(static_cast<uint32_t>(interval));
    return 0;
}

void net_notifier_t::deliver(const char* text) {
    ref_auto_ptr<thread_wrapper_t> bound;
    {
        auto_lock_t g(&class_lock());
        // Takes a reference under the lock and sends after leaving it, so the wrapper stays alive
        // even if a new start rebinds the notifier meanwhile.
        bound = m_bound_thread;
    }
    if (bound) {
        auto* m = new observer_notifier_msg(this, text);
        // A non-zero result leaves the message with this method, which then has to release it.
        if (thread_wrapper_t::send_msg(bound.get(), m) != 0) m->release();
        return;
    }
    on_notify(text, nullptr, 0);
}

void net_notifier_t::thread_routine() {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        // Any text other than "IP address changed" makes on_notify switch to timer polling, so a
        // failed socket or bind still leaves changes being detected.
        deliver("launch notify failed");
        return;
    }
    char buf[8192];
    while (!m_stop_flag.load()) {
        pollfd p{fd, POLLIN, 0};
        // The 500 ms limit bounds how long stop waits in join before the flag is seen again.
        if (::poll(&p, 1, 500) <= 0) continue;
        bool changed = false;
        // Drains what is queued without reading its content. A burst of messages, as when one link
        // brings several addresses, then costs a single snapshot.
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            changed = true;
        }
        if (changed) {
            KPL_LOG_INFO("net_notifier_t::thread_routine address changed!" << kv("_handle", fd) << log_this(this));
            deliver("IP address changed");
        }
    }
    ::close(fd);
}

void net_notifier_t::on_notify(const char* context, void*, uintptr_t) {
    if (context && std::string(context) == "IP address changed") {
        check_device_changes(nullptr, nullptr);
        return;
    }
    auto_lock_t g(&class_lock());
    m_poll_timer.reset();
    start_polling(k_poll_ms);
}

void net_notifier_t::timer_work(timer_it*) { check_device_changes(nullptr, nullptr); }

// A null callback or user_data is replaced by the registered one. The callback runs with
// class_lock held, and its lists point into the snapshots, so it must copy whatever it wants to
// keep beyond later refreshes.
int net_notifier_t::check_device_changes(net_change_callback callback, void* user_data) {
    auto_lock_t g(&class_lock());
    if (!callback) callback = m_callback;
    if (!user_data) user_data = m_user_data;
    refresh();
    net_device_list up_list, down_list;
    uint32_t change_bits = 0;
    for (auto& c : m_current) {
        const net_device_t* p = nullptr;
        for (auto& q : m_previous)
            if (q->name == c->name) p = q.get();
        if (!p || p->up != c->up) {
            (c->up ? up_list : down_list).push_back(c.get());
            // Bit 4 stands for the up list and bit 2 for the down list. One device coming up while
            // another disappears gives 6. A new device that is not up also counts as down.
            change_bits |= c->up ? 4 : 2;
        } else if (c->up && p->up && (c->ipv4 != p->ipv4 || c->ipv6 != p->ipv6)) {
            up_list.push_back(c.get());
            change_bits |= 4;
        }
    }
    for (auto& p : m_previous) {
        bool found = false;
        for (auto& c : m_current) found = found || c->name == p->name;
        if (!found) {
            down_list.push_back(p.get());
            change_bits |= 2;
        }
    }
    if (!down_list.empty())
        KPL_LOG_INFO("net_notifier_t::check_device_changes some devce down" << kv("_down_list.size()", down_list.size())
                                                                            << log_this(this));
    if (!up_list.empty())
        KPL_LOG_INFO("net_notifier_t::check_device_changes some device up" << kv("_up_list.size()", up_list.size())
                                                                           << log_this(this));
    if (callback && (!up_list.empty() || !down_list.empty())) callback(up_list, down_list, user_data, change_bits);
    return 0;
}

void net_notifier_t::stop() {
    std::unique_ptr<thread_base_t> t;
    {
        auto_lock_t g(&class_lock());
        m_poll_timer.reset();
        m_stop_flag.store(true);
        t = std::move(m_change_thread);
    }
    // The join happens outside the lock because the thread takes class_lock in deliver and would
    // otherwise never finish.
    if (t) t->join();
    mark_detached();
}

int kpl_net_notify_start(net_change_callback callback, void* user_data, int32_t interval) {
    return net_notifier_t::instance()->start_auto_detect(interval, callback, user_data);
}

void kpl_net_notify_stop() {
    net_notifier_t* n = nullptr;
    {
        auto_lock_t g(&net_notifier_t::class_lock());
        n = g_notifier;
    }
    if (!n) return;
    n->stop();
    // Drops the reference that instance() added for the process. When it is the last one, the
    // destructor clears g_notifier and a later start builds a new notifier.
    n->release();
}

}  // namespace kpl
