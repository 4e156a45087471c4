// Proxy chains and the proxy credentials meeting point.
//
// proxy_ctx_t is one proxy of an ordered chain to try (HTTP, SOCKS4, SOCKS5
// or "direct"), with the credentials to present and how the last attempt
// through it ended. A node holds a counted reference to the node after it
// and a plain pointer to the one before, so the head keeps the chain alive
// and a node that goes away unlinks itself.
//
// proxy_adaptor_t is where the HTTP-library connectors meet the
// application: the application registers one credentials provider; a
// connector whose proxy wants credentials has the provider asked on the
// provider's thread ("AUTH_GET"); the application answers with
// set_proxy_auth, which hands the credentials to the waiting connector and
// wakes it on its own thread ("AUTH_SET"). Credentials never reach the log.
// The adaptor also keeps the worker threads of the live HTTP-library
// connectors, so that the library's shutdown can stop them all.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/ref_count.h"

namespace kpl {

class thread_wrapper_t;

// Proxy kinds.
enum : uint32_t {
    proxy_http = 0,
    proxy_http_tls12 = 1,
    proxy_socks4 = 2,
    proxy_socks5 = 3,
    proxy_direct = 999,
};

// Proxy states.
enum : uint32_t {
    proxy_state_failed = 0,
    proxy_state_connected = 1,
    proxy_state_untried = 2,
};

// Observer options between the adaptor and a connector.
inline constexpr int proxy_opt_credentials = 100;  // set: C text
inline constexpr int proxy_opt_return_code = 101;  // set: int32

// Longest credentials text the adaptor hands on (characters).
inline constexpr size_t proxy_max_credentials = 511;

class proxy_ctx_t : public ref_count_t<null_lock> {
public:
    proxy_ctx_t(uint32_t type, const char* host, uint16_t port, const char* authentication, proxy_ctx_t* chain);
    ~proxy_ctx_t() override;

    // Links node behind the tail of chain: 0, 2 no node, 10 the two share a node.
    static int append(proxy_ctx_t* chain, proxy_ctx_t* node);
    static proxy_ctx_t* head(proxy_ctx_t* node);
    static uint32_t count(proxy_ctx_t* node);
    // Every node from this one to the tail has failed (true for none).
    static bool all_failed(proxy_ctx_t* node);
    // Failed nodes of the whole chain become untried again.
    static void reset_failed(proxy_ctx_t* node);

    const std::string& get_proxy_host() const { return m_host; }
    uint16_t get_proxy_port() const { return m_port; }
    uint32_t get_type() const { return m_type; }
    void set_type(uint32_t t) { m_type = t; }
    // "host:port".
    std::string get_proxy() const;
    // user ":" password, or the user alone without a password.
    void set_authentication(const char* user, const char* password);
    std::string authentication() const;
    void set_authentication_text(const std::string& text);
    uint32_t state() const { return m_state; }
    void set_state(uint32_t s) { m_state = s; }
    bool failed() const { return m_state == proxy_state_failed; }
    bool connected() const { return m_state == proxy_state_connected; }
    uint64_t auth_type() const { return m_auth_type; }
    void set_auth_type(uint64_t t) { m_auth_type = t; }
    proxy_ctx_t* next() const { return m_next.get(); }
    proxy_ctx_t* previous() const { return m_prev; }

private:
    ref_auto_ptr<proxy_ctx_t> m_next;
    proxy_ctx_t* m_prev = nullptr;
    std::string m_host;
    uint16_t m_port;
    uint32_t m_type;
    mutable std::mutex m_auth_lock;  // the credentials are set from the application's thread
    std::string m_auth;
    uint32_t m_state = proxy_state_untried;
    uint64_t m_auth_type = 0;
};

// What the adaptor needs of a waiting connector: an observer that takes
// options (proxy_opt_credentials, proxy_opt_return_code) and answers them
// (observer_get_source, observer_get_home and the connector's own).
class proxy_auth_target_it : public observer_it {
public:
    using observer_it::observer_it;
    virtual int set_opt(int option, const void* value) = 0;
    virtual int get_opt(int option, void* out) = 0;
};

// The application's credentials provider: (proxy host, port, user,
// password or null, the asking connector, flags = its authentication
// method, provider argument) → a result nobody looks at.
using proxy_auth_provider_f = int (*)(const char* proxy, uint16_t port, const char* user, const char* password,
                                      observer_it* args, uint32_t flags, void* provider_args);

class proxy_adaptor_t : public observer_holder_t {
public:
    // The process-wide adaptor, created on first use; null after teardown.
    static proxy_adaptor_t* instance();
    // The adaptor when it exists; never creates it.
    static proxy_adaptor_t* existing();
    static void teardown();
    static void clear_mark();

    // 0, or 12 when the calling thread is no base-runtime thread.
    int set_proxy_auth_provider(proxy_auth_provider_f fn, void* args);
    // Calls the provider with the credentials text split at its first ":";
    // 9 without a provider.
    int require_proxy_auth(const char* proxy, uint32_t port, const char* credentials, uint32_t flags,
                           observer_it* args);
    // Hands credentials to the waiting connector `args` and wakes it: 0;
    // 2 no connector, or credentials longer than 511 characters; 12 the
    // connector cannot name its thread; 999 it cannot be registered.
    int set_proxy_auth(const char* proxy, uint16_t port, const char* user, const char* password, observer_it* args);
    thread_wrapper_t* provider_thread();

    // The worker threads of the live connectors (any thread). add keeps one
    // entry per thread; remove drops the first entry of the thread. stop
    // stops every listed thread in turn, outside the adaptor's lock (a
    // connector that goes meanwhile comes back here through remove), and
    // empties the list; it waits for a thread busy in the HTTP library until
    // the library call has returned (10 s at most).
    void add_connect_wrapper_thr(thread_wrapper_t* thread);
    void remove_connect_wrapper_thr(thread_wrapper_t* thread);
    void stop_connect_wrapper_thr();
    size_t connect_wrapper_count();

private:
    proxy_auth_provider_f m_provider = nullptr;
    void* m_provider_args = nullptr;
    ref_auto_ptr<thread_wrapper_t> m_provider_thread;
    std::vector<ref_auto_ptr<thread_wrapper_t>> m_connect_wrapper_threads;
};

int set_proxy_auth_provider(proxy_auth_provider_f fn, void* args);
int set_proxy_auth(const char* proxy, uint16_t port, const char* user, const char* password, observer_it* args);

}  // namespace kpl
