/*
 * Resolves host names on threads of its own, so that callers never wait in getaddrinfo, and keeps
 * the answers for a limited time. async_resolve answers from the cache if it can; otherwise it
 * posts a request to the current resolver thread, which runs async_resolve_i and sync_resolve and
 * posts the outcome back to the calling thread. That second message notifies the observer and then
 * hands the resolver thread back to the pool. The provider's own lock guards the cache, the
 * current thread, the spare list and the stopped flag, and is not held while a name is being
 * looked up.
 */
#include "tp/h/dns_provider.h"
#include "common/platform/util/h/result.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/kernel/thread.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/tp_util.h"

namespace kpl {

namespace {

std::atomic<dns_provider_t::resolver_fn> g_resolve{nullptr};
std::atomic<dns_provider_t::free_fn> g_free{nullptr};
std::atomic<dns_provider_t::queue_fn> g_queue{nullptr};

int do_resolve(const char* host, const addrinfo* hints, addrinfo** out) {
    if (auto f = g_resolve.load(std::memory_order_acquire)) return f(host, hints, out);
    return ::getaddrinfo(host, nullptr, hints, out);
}

// The list must go back to whoever allocated it. With a replacement resolver set, only its own
// release function may free the list, and with none given the list is left alone; freeaddrinfo is
// just for lists from the system's getaddrinfo.
void do_free(addrinfo* res) {
    if (!res) return;
    if (g_resolve.load(std::memory_order_acquire)) {
        if (auto f = g_free.load(std::memory_order_acquire)) f(res);
        return;
    }
    ::freeaddrinfo(res);
}

constexpr uint32_t k_dns_flags = 0x1000002;

// Carries one request to a resolver thread. The references on the context and on the observer's
// count keep both alive while the message waits in the queue and during the lookup.
class dns_resolve_msg final : public msg_it {
public:
    dns_resolve_msg(dns_provider_t* p, socket_ctx_t* ctx, thread_wrapper_t* caller, observer_it* obs)
        : msg_it(1010), p_(p), ctx_(ctx), caller_(caller), obs_(obs), obs_ref_(query_ref_count(obs)) {}
    void on_message() override { p_->async_resolve_i(ctx_.get(), caller_, obs_); }

private:
    dns_provider_t* p_;
    ref_auto_ptr<socket_ctx_t> ctx_;
    thread_wrapper_t* caller_;
    observer_it* obs_;
    ref_auto_ptr<ref_count_it> obs_ref_;
};

// Brings the outcome back to the thread that asked. It also carries the id of the resolver thread,
// which is returned to the pool even if the observer was detached in the meantime.
class dns_observer_msg final : public msg_it {
public:
    dns_observer_msg(socket_ctx_t* ctx, observer_it* obs, uint32_t tid)
        : msg_it(1011), ctx_(ctx), obs_(obs), obs_ref_(query_ref_count(obs)), tid_(tid) {}
    void on_message() override {
        if (obs_->is_detached()) {
            KPL_LOG_INFO("dns_observer_msg::on_message " << kv("m_observer.get()", static_cast<const void*>(obs_))
                                                         << "has been canceled" << log_this(this));
        } else {
            // The last argument is 0 for success and failure alike, so the observer has to judge
            // by the context: after a failed lookup it is null, unless m_aux_flag2 was set, in
            // which case the context comes with m_aux_flag3 cleared.
            obs_->on_notify("dns_provider", ctx_.get(), 0);
        }
        if (dns_provider_t* p = dns_provider_t::instance()) p->return_thread(tid_);
    }

private:
    ref_auto_ptr<socket_ctx_t> ctx_;
    observer_it* obs_;
    ref_auto_ptr<ref_count_it> obs_ref_;
    uint32_t tid_;
};

class dns_clear_msg_t final : public msg_it {
public:
    dns_clear_msg_t() : msg_it(1012) {}
    void on_message() override {
        if (dns_provider_t* p = dns_provider_t::instance()) p->clear_cache();
    }
};

}  // namespace

void dns_provider_t::set_queue_hook(queue_fn fn) { g_queue.store(fn, std::memory_order_release); }

void dns_provider_t::set_resolver(resolver_fn resolve, free_fn release) {
    // The release function is stored first: a thread that already sees the new resolver through
    // its acquire load then also sees the function that frees its lists.
    g_free.store(release, std::memory_order_release);
    g_resolve.store(resolve, std::memory_order_release);
}

dns_provider_t* dns_provider_t::instance() { return lazy_singleton_t<dns_provider_t>::instance(); }
bool dns_provider_t::exists() { return lazy_singleton_t<dns_provider_t>::exists(); }
void dns_provider_t::teardown() { lazy_singleton_t<dns_provider_t>::teardown(); }
void dns_provider_t::reset_mark() { lazy_singleton_t<dns_provider_t>::allow_again(); }

thread_wrapper_t* dns_provider_t::new_thread(uint32_t channel_size) {
    thread_mgr_t* mgr = thread_mgr_t::instance();
    if (!mgr) return nullptr;
    return mgr->create(k_dns_flags, channel_size, thread_type_dns, true, "tarn.dns", 0);
}

dns_provider_t::dns_provider_t() { m_current.reset(new_thread(0)); }

dns_provider_t::~dns_provider_t() {
    thread_mgr_t* mgr = thread_mgr_t::existing();
    // Idle threads are stopped by id; the stop by type then reaches the current thread and those
    // still busy with a lookup, which are not in the spare list.
    for (auto& t : m_spare)
        if (mgr) mgr->stop_thread(t->thread_id());
    if (mgr) mgr->stop_threads_of_type(thread_type_dns);
}

size_t dns_provider_t::cache_size() {
    auto_lock_t g(this);
    return m_cache.size();
}

size_t dns_provider_t::spare_count() {
    auto_lock_t g(this);
    return m_spare.size();
}

// Drops resolved entries once their age reaches m_cache_ms: with a limit of 1000, an entry aged
// 1000 ms goes and one aged 999 ms stays. async_resolve calls it directly with null, so a stale
// answer is removed before the cache is searched.
void dns_provider_t::timer_work(timer_it*) {
    auto_lock_t g(this);
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        tick_t stamp{it->first};
        const uint32_t age = tick_t::elapsed(stamp);
        if (it->second->m_resolved && age >= m_cache_ms) {
            KPL_LOG_INFO("dns_provider_t::timer_work release dns item " << kv("it->second->m_host", it->second->m_host)
                                                                       << ":" << it->second->get_display_addr()
                                                                       << ", cached:" << age << "ms" << log_this(this));
            it = m_cache.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns 0 when ctx has its addresses, either because it is itself a cached entry or because a
// matching one was applied to it. The family asked for is compared with that of the entry's first
// address, so a request with m_resolve_family 1 matches an entry headed by an IPv4 address. Takes
// the lock itself; the callers here do not hold it.
int dns_provider_t::find_cached(socket_ctx_t* ctx) {
    if (!ctx) return rc::bad_argument;
    auto_lock_t g(this);
    for (auto& e : m_cache) {
        socket_ctx_t* c = e.second.get();
        if (!c->m_resolved) continue;
        if (c == ctx) return 0;
        if (c->m_host == ctx->m_host && c->m_addr_ver == ctx->m_resolve_family) {
            socket_ctx_t::apply_resolved(ctx, c);
            return 0;
        }
    }
    return rc::not_found;
}

void dns_provider_t::clear_cache() {
    auto_lock_t g(this);
    m_cache.clear();
}

// Returns 0 when the cache answered, and then no notification follows; rc::pending means the
// observer will hear through a message. Any other value is an error after which nothing is posted.
// The calling thread must have a thread_wrapper_t, because the answer goes into that thread's
// queue.
int dns_provider_t::async_resolve(socket_ctx_t* ctx, observer_it* observer) {
    KPL_LOG_INFO("dns_provider_t::async_resolve " << kv("ctx", ctx ? ctx->to_stream() : std::string("NULL"))
                                                  << kv("observer", static_cast<const void*>(observer)) << log_this(this));
    if (!ctx) return rc::bad_argument;
    timer_work(nullptr);
    if (find_cached(ctx) == 0) return 0;
    thread_wrapper_t* caller = thread_wrapper_t::current();
    if (!caller) return rc::not_available;
    auto_lock_t g(this);
    if (m_stopped) return rc::not_available;
    // Threads stopped from outside are dropped, never asked.
    if (m_current && !m_current->is_running()) m_current.reset();
    // Spares that stopped in the meantime are discarded on the way to the first one still running.
    // The reference is copied into m_current before the pop, so the thread stays held.
    while (!m_current && !m_spare.empty()) {
        if (m_spare.front()->is_running()) m_current = m_spare.front();
        m_spare.pop_front();
    }
    if (!m_current) m_current.reset(new_thread(512));
    if (!m_current) return rc::not_available;
    auto* m = new dns_resolve_msg(this, ctx, caller, observer);
    queue_fn hook = g_queue.load(std::memory_order_acquire);
    const int rc = hook ? hook(m_current.get(), m) : thread_wrapper_t::push_msg(m_current.get(), m);
    if (rc != 0) {
        // Not queued: nothing will answer, so the caller must know now. The
        // thread that refused is given up; the next request takes another.
        m->release();
        m_current.reset();
        KPL_LOG_ERROR("dns_provider_t::async_resolve failed to queue the request" << kv("rv", rc) << log_this(this));
        return rc::full;
    }
    // Each request uses up the current thread, so a slow lookup delays no other host. With an
    // empty pool, request A goes to thread T1 and T2 is made at once; request B then goes to T2
    // while T1 still waits. If spares exist, m_current stays empty and the next request takes one
    // from the list.
    if (!m_spare.empty())
        m_current.reset();
    else
        m_current.reset(new_thread(512));
    return rc::pending;
}

int dns_provider_t::async_resolve_i(socket_ctx_t* ctx, thread_wrapper_t* caller, observer_it* observer) {
    KPL_LOG_INFO("dns_provider_t::async_resolve_i" << kv("ctx", static_cast<const void*>(ctx))
                                                   << kv("listener", static_cast<const void*>(caller))
                                                   << kv("observer", static_cast<const void*>(observer)) << log_this(this));
    if (!ctx) return rc::bad_argument;
    const uint32_t tid = compat::current_thread_id();
    // The cache is asked again, since another thread may have finished the same host while this
    // request was queued.
    int rv = find_cached(ctx);
    if (rv != 0) rv = sync_resolve(ctx);
    if (rv != 0) {
        if (caller && observer) {
            socket_ctx_t* send = nullptr;
            if (ctx->m_aux_flag2) {
                ctx->m_aux_flag3 = 0;
                send = ctx;
            }
            auto* m = new dns_observer_msg(send, observer, tid);
            if (thread_wrapper_t::push_msg(caller, m) != 0) m->release();
        }
        KPL_LOG_ERROR("dns_provider_t::async_resolve_i" << kv("ctx->m_host", ctx->m_host) << kv("rv", rv)
                                                        << kv("get_last_errno()", static_cast<uint32_t>(get_last_errno()))
                                                        << log_this(this));
        return 504;
    }
    if (caller && observer) {
        auto* m = new dns_observer_msg(ctx, observer, tid);
        if (thread_wrapper_t::push_msg(caller, m) != 0) m->release();
    }
    return 0;
}

// Resolves on the calling thread. The first usable address is written into ctx itself and further
// distinct ones are chained behind it; a copy of the chain goes into the cache. Without a usable
// address the result is 504 and nothing is cached.
int dns_provider_t::sync_resolve(socket_ctx_t* ctx) {
    if (!ctx) return rc::bad_argument;
    if (find_cached(ctx) == 0) return 0;
    addrinfo hints{};
    hints.ai_family = ctx->m_resolve_family == 1 ? AF_INET : ctx->m_resolve_family == 2 ? AF_INET6 : AF_UNSPEC;
    tick_t start;
    tick_t::now(start);
    addrinfo* res = nullptr;
    const int e = do_resolve(ctx->m_host.c_str(), &hints, &res);
    if (e != 0) {
        KPL_LOG_ERROR("dns_provider_t::sync_resolve failed, errno = " << static_cast<uint32_t>(store_errno())
                                                                      << kv("rv", e) << log_this(this));
        return 504;
    }
    if (!res) return 504;
    bool first = true;
    for (addrinfo* r = res; r; r = r->ai_next) {
        if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
        // 28 bytes is the size of sockaddr_in6, the larger of the two address forms accepted here;
        // sockaddr_in takes 16.
        if (r->ai_addrlen > 28) continue;
        ref_auto_ptr<socket_ctx_t> fresh;
        socket_ctx_t* t = ctx;
        if (!first) {
            fresh.reset(socket_ctx_t::create(ctx->m_name.c_str(), ctx->m_flags, ctx->m_retries, ctx->m_first_data));
            if (!fresh) break;  // out of memory: keep the addresses taken so far
            fresh->m_type = ctx->m_type;
            fresh->m_port = ctx->m_port.load();
            fresh->m_host = ctx->m_host;
            t = fresh.get();
        }
        t->m_family = r->ai_family == AF_INET ? ctx_family_ipv4 : ctx_family_ipv6;
        t->m_addr_ver = r->ai_family == AF_INET ? 1 : 2;
        t->m_addr_len = r->ai_family == AF_INET ? 16 : 28;
        t->m_canon_name = r->ai_canonname ? r->ai_canonname : ctx->m_host;
        t->m_resolved = true;
        std::memset(t->m_addr.raw, 0, sizeof t->m_addr.raw);
        std::memcpy(t->m_addr.raw, r->ai_addr, r->ai_addrlen);
        // The lookup names no service, so the port in the answer means nothing and the context's
        // own port is written in network byte order.
        if (r->ai_family == AF_INET)
            t->m_addr.v4.sin_port = htons(ctx->m_port);
        else
            t->m_addr.v6.sin6_port = htons(ctx->m_port);
        if (first) {
            first = false;
            continue;
        }
        // One context per distinct address, each right behind the head.
        const std::string addr = t->get_display_addr();
        bool dup = false;
        // The hints leave the socket type open, so getaddrinfo may list one address several times,
        // for instance for stream, datagram and raw. The first fills ctx, and the other two are
        // found here and dropped along with their fresh context.
        for (socket_ctx_t* c = ctx; c; c = c->next())
            if (c->m_addr_ver == t->m_addr_ver && c->get_display_addr() == addr) {
                if (c->m_host != t->m_host)
                    KPL_LOG_WARNING("socket_ctx_t::is_avaialbe different host with same address"
                                    << kv("ctx", t->to_stream()) << kv("_cursor_ctx", c->to_stream()) << log_this(ctx));
                KPL_LOG_WARNING("dns_provider_t::sync_resolve duplicate item" << kv("ctx", ctx->to_stream())
                                                                             << kv("cursor_ctx", t->to_stream())
                                                                             << log_this(this));
                dup = true;
                break;
            }
        if (!dup) socket_ctx_t::add_ctx(ctx, t);
    }
    do_free(res);
    // Still true when every record was skipped for its family or length, so ctx received no
    // address.
    if (first) return 504;
    KPL_LOG_INFO("dns_provider_t::sync_resolve used = " << start.elapsed() << ctx->to_stream() << log_this(this));
    // The cache gets a chain of its own, built node by node, so it does not share nodes with the
    // caller's chain. A clone that cannot be linked has no owner and is deleted on the spot.
    ref_auto_ptr<socket_ctx_t> copy(socket_ctx_t::clone(ctx));
    for (socket_ctx_t* c = ctx->next(); c; c = c->next()) {
        socket_ctx_t* k = socket_ctx_t::clone(c);
        if (socket_ctx_t::add_ctx(copy.get(), k) != 0) delete k;
    }
    // Locked only now, after the slow part. Two threads may both add the same host; find_cached
    // searches from the front and takes the older entry until it expires.
    auto_lock_t g(this);
    m_cache.emplace_back(current_ticks(), copy);
    return 0;
}

// Parks a resolver thread whose answer has been delivered. A thread already listed as spare or
// current is left as it is, so it never stands in the pool twice.
void dns_provider_t::return_thread(uint32_t os_thread_id) {
    thread_mgr_t* mgr = thread_mgr_t::existing();
    if (!mgr) return;
    thread_wrapper_t* w = mgr->find_wrapper(os_thread_id);
    if (!w) return;
    bool stop = false;
    {
        auto_lock_t g(this);
        for (auto& t : m_spare)
            if (t.get() == w) return;
        if (m_current.get() == w) return;
        // At most 8 idle resolver threads wait in the pool (the current
        // thread, which takes the next request, is not one of them).
        if (!m_stopped && m_spare.size() < max_spare)
            m_spare.emplace_back(w);
        else
            stop = true;
    }
    // Done after the lock is released, because a resolver thread may itself need that lock in
    // find_cached or at the end of sync_resolve.
    if (stop) mgr->stop_thread(os_thread_id);
}

void dns_provider_t::stop() {
    std::list<ref_auto_ptr<thread_wrapper_t>> spare;
    {
        auto_lock_t g(this);
        // Set under the lock before anything is stopped: from then on async_resolve refuses
        // requests and return_thread stops threads instead of parking them.
        m_stopped = true;
        // The cache is cleared here; no round trip through a resolver thread
        // that would need this very lock.
        m_cache.clear();
        m_current.reset();
        spare.swap(m_spare);
    }
    thread_mgr_t* mgr = thread_mgr_t::existing();
    if (!mgr) return;
    for (auto& t : spare) mgr->stop_thread(t->thread_id());
    mgr->stop_threads_of_type(thread_type_dns);
}

// Returns a context for this machine's own name, resolved on the calling thread, or null on
// failure. The caller owns the result.
socket_ctx_t* socket_ctx_t::local_host() {
    char name[1024] = {};
    // One byte less than the buffer is offered, so the zero at its end survives even if a long
    // name is cut without a terminator.
    if (::gethostname(name, sizeof name - 1) != 0) return nullptr;
    socket_ctx_t* c = create(name, 0, ctx_tcp, 0, 0);
    dns_provider_t* dns = dns_provider_t::instance();
    if (!dns || dns->sync_resolve(c) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

}  // namespace kpl
