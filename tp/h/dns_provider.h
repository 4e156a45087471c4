// Name resolution: synchronously with getaddrinfo on the calling thread, or
// on a pool of "tarn.dns" threads with the result posted back to the
// caller's thread as an observer notification ("dns_provider", context).
// Resolutions are cached for 30 s (on the process clock), keyed by host and
// address version; at most 8 idle resolver threads are kept.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <list>
#include <utility>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"

namespace kpl {

class socket_ctx_t;

class thread_wrapper_t;
class msg_it;

class dns_provider_t : public timer_sink_it, public safe_obj<dns_provider_t, thread_mutex_recursive> {
public:
    // getaddrinfo's shape; tests install their own resolver.
    using resolver_fn = int (*)(const char* host, const addrinfo* hints, addrinfo** out);
    using free_fn = void (*)(addrinfo* res);

    static constexpr uint32_t max_spare = 8;

    // The process-wide provider, created on first use; null after teardown.
    static dns_provider_t* instance();
    static bool exists();
    static void teardown();
    static void reset_mark();

    dns_provider_t();
    ~dns_provider_t() override;

    // 0 answered from the cache, 17 queued (the observer follows on this
    // thread), 2 null context, 9 not a base-runtime thread, 3 the request
    // could not be queued (nothing follows).
    int async_resolve(socket_ctx_t* ctx, observer_it* observer);
    // 0 resolved and cached, 2 null, 504 failed.
    int sync_resolve(socket_ctx_t* ctx);
    // 0 found (addresses copied), 5 not cached, 2 null.
    int find_cached(socket_ctx_t* ctx);
    void set_cache_time(uint32_t ms) { m_cache_ms = ms; }
    void clear_cache();
    void stop();
    // Runs on a resolver thread.
    int async_resolve_i(socket_ctx_t* ctx, thread_wrapper_t* caller, observer_it* observer);
    // A resolver thread whose result was delivered goes back to the pool.
    void return_thread(uint32_t os_thread_id);

    void timer_work(timer_it*) override;

    size_t cache_size();
    size_t spare_count();
    // Installs a resolver in place of getaddrinfo/freeaddrinfo (null: back
    // to the system's).
    static void set_resolver(resolver_fn resolve, free_fn release);
    // Tests: replaces the queuing of requests to resolver threads (null: the
    // thread's own queue).
    using queue_fn = int (*)(thread_wrapper_t* thread, msg_it* request);
    static void set_queue_hook(queue_fn fn);

private:
    thread_wrapper_t* new_thread(uint32_t channel_size);

    std::list<ref_auto_ptr<thread_wrapper_t>> m_spare;
    ref_auto_ptr<thread_wrapper_t> m_current;
    std::list<std::pair<uint32_t, ref_auto_ptr<socket_ctx_t>>> m_cache;
    uint32_t m_cache_ms = 30000;
    bool m_stopped = false;
};

}  // namespace kpl
