// The HTTP-library connector: a TCP connection made by libcurl through the
// proxies of a proxy chain (HTTP CONNECT, SOCKS4, SOCKS5 or direct), after
// which the connected socket is taken over and becomes an ordinary socket
// of the transport library; libcurl plays no further part.
//
// Threads: the connector lives on the network thread (connect, close,
// select-loop events, timers and the "CURL_ONCONNECT" / "AUTH_SET"
// notifications, delivered on the thread that made it); the walk over the
// proxies runs the blocking library calls on the connector's worker thread
// (connect_curl_wrapper_t, made in the constructor and stopped in the
// destructor), where the "CURL_CONNECT" notification that carries it holds
// a reference to the connector until it ends; the application's provider
// is asked on its own thread ("AUTH_GET"). The connector's lock guards what
// the walk and the notifications share; the sink and the socket above are
// called outside it. A close during a walk does not wait for the library:
// the connector is closed 60 s later (or at once for reason 509, once the
// walk has let go of the lock).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/platform/util/h/observer.h"
#include "tp/h/connector.h"
#include "tp/h/curl_worker.h"
#include "tp/h/proxy.h"
#include "tp/h/ssl_socket.h"

namespace kpl {

// Results and reasons of the connector.
namespace curl_rc {
inline constexpr int all_failed = 500;
inline constexpr int closed_early = 502;
inline constexpr int init_failed = 803;
inline constexpr int started = 804;
inline constexpr int cancelled = 805;
inline constexpr int refused = 806;
inline constexpr int wants_credentials = 999;
}  // namespace curl_rc

// Reasons of close(): the packet link broke, the owner goes now (closes at
// once, after a running walk); the delayed close, when its timer fires.
inline constexpr int curl_close_now = reason_pkg_broken;   // 509
inline constexpr int curl_close_delayed = reason_timeout;  // 16
// How long a close during a walk leaves the library before the connector goes.
inline constexpr uint32_t curl_close_delay_ms = 60000;
// The timer id of the delayed close (the connect timer of the base has 0).
inline constexpr uint32_t curl_close_timer_id = 0x43434c53;

// Options of get_opt beside the observer's threads (observer_get_source,
// observer_get_home).
inline constexpr int curl_opt_easy_handle = 102;  // CURL*
inline constexpr int curl_opt_proxy_type = 103;   // uint32_t: the current proxy's type, 999 without one

class curl_connector_t : public tcp_connector_t, public proxy_auth_target_it {
public:
    explicit curl_connector_t(proxy_ctx_t* chain);
    ~curl_connector_t() override;
    void* query(uint64_t iid) override { return tcp_connector_t::query(iid); }

    // 804 while the walk runs; 806 when no proxy of the chain is usable or
    // the worker cannot take the walk.
    int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo, socket_ctx_t* remote,
                socket_ctx_t* local) override;
    // During a walk (status 1) and for any reason but 509: the delayed close
    // (status 3, a 60 s timer that holds a reference, then close(16)), 0.
    // Otherwise the base's close under the connector's lock.
    int close(int reason) override;
    bool in_progress() override { return m_blocked_auth.load(); }

    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    void timer_work(timer_it* timer) override;

    // observer_it / proxy_auth_target_it
    void on_notify(const char* tag, void* payload, uintptr_t extra) override;
    // 100 credentials of the current proxy (12 without one); 101 return code.
    int set_opt(int option, const void* value) override;
    // 102 the easy handle; 103 the current proxy's type; 1 and 2 the
    // observer's registration and own thread (5 when none); 2 otherwise or
    // for a null out.
    int get_opt(int option, void* out) override;

    uint32_t status() const { return m_status.load(); }
    // The delayed close is armed and has not fired yet.
    bool close_pending() const { return m_close_pending.load(); }
    connect_curl_wrapper_t* worker() const { return m_worker.get(); }
    int proxy_return_code() const { return m_proxy_return_code.load(); }
    uint64_t authen_type() const { return m_authen_type; }

protected:
    // What a notification leads to, done once the connector's lock is free.
    struct next_step {
        int report = -1;
        bool attach = false;
        bool reconnect = false;
        bool ask_credentials = false;
        bool wait_for_credentials = false;
        bool walk = false;
    };
    // Hands the walk to the worker: 0, or the worker's refusal.
    int start_walk();
    void easy_perform();
    // The base's connect timer fired (the TLS variant's delayed report).
    virtual void connect_timer_fired();
    next_step walk_result();
    int attach_curl_fd();
    void cleanup_handle();

    std::recursive_mutex m_lock;
    CURL* m_curl = nullptr;
    ref_auto_ptr<connect_curl_wrapper_t> m_worker;
    ref_auto_ptr<proxy_ctx_t> m_proxy_ctx;
    proxy_ctx_t* m_current_proxy = nullptr;
    std::atomic<bool> m_blocked_auth{false};
    uint64_t m_authen_type = CURLAUTH_ANY;
    bool m_retry_cached_auth = false;
    std::atomic<int> m_proxy_return_code{0};
    std::atomic<uint32_t> m_status{0};
    curl_socket_t m_taken_fd = -1;
    std::atomic<bool> m_close_pending{false};
};

// The same connector for TLS endpoints: once the proxy walk has handed the
// socket over, a TLS client handshake runs over it (the same contexts,
// record and checks as the TLS connector) and the established TLS session
// is reported instead of a plain socket. A failed handshake is reported
// with the verification error, else 502.
class curl_ssl_connector_t final : public curl_connector_t {
public:
    explicit curl_ssl_connector_t(proxy_ctx_t* chain) : curl_connector_t(chain) {}
    int close(int reason) override;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    // 0 handed over, 607 in progress, 9 no context, 999 failed.
    int ssl_connect();

protected:
    void connect_timer_fired() override;

private:
    tls_client_handshake_t m_handshake;
};

}  // namespace kpl
