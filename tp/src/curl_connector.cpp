/*
 * Connects a socket through a chain of proxies: libcurl does the blocking negotiation on a worker
 * thread, then the connected descriptor moves to the program's own asynchronous I/O. connect posts
 * a walk, easy_perform tries the proxies in order, and the outcome returns as a notification on
 * the bound home thread, where on_notify attaches the socket, retries, asks for credentials or
 * reports failure. The walk holds m_lock throughout, so close signals it through the atomic
 * m_status: 1 while connecting, 2 once settled, 3 when closed. The TLS variant runs a handshake on
 * the attached socket.
 */
#include "tp/h/curl_connector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_io.h"
#include "tp/h/socket_options.h"

namespace kpl {

namespace {

// Used when the socket goes to the repo to wait for its first writeable event; k_direct_mask is
// used when on_write is called straight after registration.
constexpr uint32_t k_connect_mask = io_read | io_write | io_close | io_connect;  // 23
constexpr uint32_t k_direct_mask = io_read | io_write | io_close;               // 7

std::once_flag g_curl_init;

bool is_http(uint32_t type) { return type == proxy_http || type == proxy_http_tls12; }

// The strongest single method among bits 30..0.
uint64_t strongest(uint64_t mask) {
    // Strength is simply bit position, so the highest set bit wins: a mask of 11 (bits 0, 1 and 3)
    // gives 8. Bit 31 and above are ignored, and a mask with nothing in range gives 0, which the
    // callers treat as no method chosen.
    for (int b = 30; b >= 0; --b)
        if (mask & (uint64_t{1} << b)) return uint64_t{1} << b;
    return 0;
}

// Swallows libcurl's verbose trace, which would otherwise go to stderr because easy_perform turns
// CURLOPT_VERBOSE on.
int discard_debug(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

}  // namespace

curl_connector_t::curl_connector_t(proxy_ctx_t* chain)
    : proxy_auth_target_it(0), m_worker(make_ref<connect_curl_wrapper_t>()), m_proxy_ctx(chain) {
    // The global set-up must come before any easy handle and must not be run by two threads at
    // once, hence the once flag shared by all connectors.
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_worker->start();
}

curl_connector_t::~curl_connector_t() {
    // The last reference may go on the worker thread itself (with the
    // notification that carried the walk): its stop then only ends the
    // loop, it never waits for itself.
    m_worker->stop();
    // Only after the stop, since a walk on the worker uses the same handle.
    cleanup_handle();
    if (m_taken_fd >= 0) ::close(m_taken_fd);
}

// Safe to call with no handle. The debug hooks go first and verbose is switched off with them, so
// that closing the connection inside curl_easy_cleanup neither calls back with this connector as
// its data nor prints to stderr. Any descriptor the library still holds for the handle is closed
// here.
void curl_connector_t::cleanup_handle() {
    if (!m_curl) return;
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 0L);
    curl_easy_cleanup(m_curl);
    m_curl = nullptr;
}

// Starts an attempt or resumes one. A started result only means that the walk was queued; the
// outcome comes later through report. on_notify calls this again with the connector's own members
// after an authentication step, so it must cope with arguments it already holds.
int curl_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo,
                              socket_ctx_t* remote, socket_ctx_t* local) {
    KPL_LOG_INFO("curl_connector_t::connect  " << kv("remote_peer", remote ? remote->to_stream() : std::string("NULL"))
                                               << kv("m_proxy_ctx.get()", static_cast<const void*>(m_proxy_ctx.get()))
                                               << kv("m_status", m_status.load()) << log_this(this));
    m_status.store(1);
    // Undoes the mark that close leaves, otherwise the walk loop would end before its first proxy.
    clear_detached();
    // Only the first connect binds the sink and the contexts. On a retry the arguments are the
    // pointers already held here, and resetting a reference to itself is avoided.
    if (!m_sink) {
        open(sink, socket, repo);
        m_local_ctx.reset(local);
        m_remote_ctx.reset(remote);
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_current_proxy) {
            // With no current proxy the walk begins at the head of the chain. If every entry
            // failed earlier, the marks are cleared so that this attempt has something to try;
            // with a current proxy the marks stand and an exhausted chain is refused.
            if (proxy_ctx_t::all_failed(m_proxy_ctx.get())) proxy_ctx_t::reset_failed(m_proxy_ctx.get());
        } else if (proxy_ctx_t::all_failed(proxy_ctx_t::head(m_current_proxy))) {
            KPL_LOG_INFO("curl_connector_t::connect has no active proxy item and abort the proxy connecting"
                         << log_this(this));
            return curl_rc::refused;
        }
    }
    // A walk nobody would run must not look started.
    if (start_walk() != 0) {
        m_status.store(2);
        return curl_rc::refused;
    }
    return curl_rc::started;
}

// Queues the CURL_CONNECT notification that makes on_notify run easy_perform on the worker.
// Returns 0 when queued; otherwise the connector is left with no observer entry from this call.
int curl_connector_t::start_walk() {
    // The walk blocks in the library: it runs on the worker thread, and the
    // notification that carries it keeps the connector alive until it ends.
    ref_auto_ptr<thread_wrapper_t> worker = m_worker->thread();
    int r = worker ? m_worker->add_observer(this, "CURL_CONNECT", worker.get()) : rc::not_available;
    if (r == 0) {
        r = m_worker->notify(true, false);
        // The entry holds a reference to the connector, and with no notification coming nothing
        // else here would release it.
        if (r != 0) m_worker->remove_observer(this);
    }
    if (r != 0)
        KPL_LOG_ERROR("curl_connector_t::connect the worker cannot take the walk" << kv("r", r) << log_this(this));
    return r;
}

// Tries proxies from m_current_proxy onwards until one connects, one gives a final answer, or the
// chain runs out. The result is left in m_proxy_return_code: -1 for failure, 0 for a SOCKS or
// direct success, otherwise the status of the HTTP CONNECT. On success m_curl stays open, because
// attach_curl_fd takes the socket from it.
void curl_connector_t::easy_perform() {
    std::unique_lock<std::recursive_mutex> g(m_lock);
    KPL_LOG_INFO("curl_connector_t::easy_perform " << kv("m_status", m_status.load()) << log_this(this));
    // Closed before the walk began: nothing is tried and no result is posted.
    if (m_status.load() == 3) return;
    // The walk runs on the worker thread; its stop (the connector going, or
    // the library's shutdown) ends the walk at the next proxy.
    thread_wrapper_t* worker = thread_wrapper_t::current();
    auto worker_running = [worker] { return !worker || worker->state() == thread_running; };
    // A retry after authentication finds m_current_proxy still set and resumes at that proxy
    // instead of at the head.
    if (!m_current_proxy) m_current_proxy = m_proxy_ctx.get();
    const std::string host = m_remote_ctx ? m_remote_ctx->get_display_addr() : std::string();
    const long port = m_remote_ctx ? static_cast<long>(m_remote_ctx->m_port.load()) : 0;
    bool reported = false;
    // These conditions are tested only between proxies; a curl_easy_perform already under way runs
    // to its own end or timeout.
    while (m_current_proxy && !is_detached() && m_status.load() != 3 && worker_running()) {
        proxy_ctx_t* p = m_current_proxy;
        if (p->failed()) {
            m_current_proxy = p->next();
            continue;
        }
        // One handle per proxy, so that no proxy type, credentials or connection carries over from
        // the previous try.
        cleanup_handle();
        m_curl = curl_easy_init();
        if (!m_curl) {
            m_proxy_return_code.store(-1);
            KPL_LOG_ERROR("curl_connector_t::easy_perform cURL init failed" << log_this(this));
            reported = true;
            break;
        }
        const uint32_t type = p->get_type();
        curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, discard_debug);
        curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(m_curl, CURLOPT_URL, host.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PORT, port);
        const std::string proxy_text = p->get_proxy();
        const std::string credentials = p->authentication();
        if (type != proxy_direct) {
            curl_easy_setopt(m_curl, CURLOPT_PROXY, proxy_text.c_str());
            KPL_LOG_INFO("curl_connector_t::easy_perform" << kv("m_current_proxy->get_proxy_host()", p->get_proxy_host())
                                                          << kv("m_current_proxy->get_proxy_port()", p->get_proxy_port())
                                                          << log_this(this));
            // Stored credentials are sent only once a method is known or allowed; with
            // m_authen_type at 0 they are withheld. With none stored, ":" gives an empty user and
            // password, which lets methods such as NTLM use the login of the current user where
            // libcurl supports it.
            if (!credentials.empty() && m_authen_type != 0)
                curl_easy_setopt(m_curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
            else if (credentials.empty())
                curl_easy_setopt(m_curl, CURLOPT_PROXYUSERPWD, ":");
        }
        if (is_http(type)) {
            curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            if (m_authen_type != 0) curl_easy_setopt(m_curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(m_authen_type));
            curl_easy_setopt(m_curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            // Forces a CONNECT even for a plain URL. Without it libcurl would treat the proxy as a
            // forwarding one, and there would be neither a raw tunnel to take over nor a CONNECT
            // status to read.
            curl_easy_setopt(m_curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
            if (type == proxy_http_tls12) curl_easy_setopt(m_curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        } else if (type == proxy_socks4) {
            curl_easy_setopt(m_curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS4));
        } else if (type == proxy_socks5) {
            curl_easy_setopt(m_curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
        } else {
            KPL_LOG_INFO("curl_connector_t::easy_perform try next directly = "
                         << kv("m_current_proxy->get_type()", type)
                         << kv("m_current_proxy->get_proxy_host()", p->get_proxy_host()) << log_this(this));
            curl_easy_setopt(m_curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
            curl_easy_setopt(m_curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        }
        // Keeps libcurl from using signals for its timeouts, which is unsuitable off the main
        // thread of a threaded program.
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        // The limit is per proxy, not per walk: three silent proxies can keep the worker busy, and
        // m_lock held, for about 30 seconds.
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(m_curl, CURLOPT_USERAGENT, "Mozilla/5.0");
        // Stops after the connection and the proxy negotiation, with no request sent, and leaves
        // the socket open for CURLINFO_ACTIVESOCKET.
        curl_easy_setopt(m_curl, CURLOPT_CONNECT_ONLY, 1L);
        const CURLcode res = curl_easy_perform(m_curl);
        long code = -1;
        // The code stays -1 for other proxy types and is 0 when an HTTP proxy gave no CONNECT
        // answer, so neither value matches the status checks below.
        if (is_http(type) && curl_easy_getinfo(m_curl, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) code = -1;
        // Tested before res, because libcurl may return an error for a refused CONNECT; the result
        // code alone would make this look like a dead proxy and move on. The proxy is not marked
        // failed and stays current, so the next walk returns to it.
        if (is_http(type) && (code == 401 || code == 403 || code == 407)) {
            // The proxy wants credentials: its strongest offered method.
            if (m_authen_type == CURLAUTH_ANY) {
                // Only while any method is still allowed. After the first answer a single method
                // is fixed and later rounds keep it. For example, an offer of Basic and NTLM is 1
                // | 8 = 9, which the call to strongest below reduces to 8.
                long avail = 0;
                if (curl_easy_getinfo(m_curl, CURLINFO_PROXYAUTH_AVAIL, &avail) == CURLE_OK)
                    m_authen_type = static_cast<uint64_t>(avail);
                KPL_LOG_INFO("curl_connector_t::easy_perform m_authen_type = " << m_authen_type
                                                                               << kv("m_retry_cached_auth",
                                                                                     m_retry_cached_auth));
            }
            m_authen_type = strongest(m_authen_type);
            m_proxy_return_code.store(static_cast<int>(code));
            KPL_LOG_ERROR("curl_connector_t::easy_perform need authentication"
                          << kv("m_status", m_status.load()) << kv("m_authen_type", m_authen_type)
                          << kv("host", p->get_proxy_host()) << kv("port", p->get_proxy_port()));
            reported = true;
            break;
        }
        if (res == CURLE_OK) {
            p->set_state(proxy_state_connected);
            if (is_http(type))
                m_proxy_return_code.store(static_cast<int>(code));
            else if (type == proxy_socks4 || type == proxy_socks5 || type == proxy_direct)
                m_proxy_return_code.store(0);
            else {
                KPL_LOG_ERROR("curl_connector_t::easy_perform has no support such type proxy" << log_this(this));
                m_proxy_return_code.store(-1);
            }
            reported = true;
            break;
        }
        // The proxy is alive and has answered, so the rest of the chain is not tried: a 502 is
        // stored as it is and walk_result turns it into a refusal. A code of 0 falls through to
        // the next proxy.
        if (is_http(type) && code >= 200) {
            // A refusal of the CONNECT itself (405 and the like) ends the attempt.
            m_proxy_return_code.store(static_cast<int>(code));
            reported = true;
            break;
        }
        KPL_LOG_ERROR("curl_connector_t::easy_perform failed and try next one " << kv("res", static_cast<int>(res))
                                                                                 << kv("msg", curl_easy_strerror(res))
                                                                                 << kv("proxy", proxy_text)
                                                                                 << kv("type", type));
        p->set_state(proxy_state_failed);
        // The one automatic retry is counted per proxy, so the next one starts with its own.
        m_retry_cached_auth = false;
        m_current_proxy = p->next();
    }
    // Reached with nothing reported when the chain ran out or when the walk was told to stop; both
    // leave -1.
    if (!reported) {
        m_proxy_return_code.store(-1);
        KPL_LOG_ERROR("curl_connector_t::easy_perform try all proxy and failed" << log_this(this));
    }
    // Released before posting, so that the home thread can take the lock in on_notify without
    // waiting for this function to finish.
    g.unlock();
    thread_wrapper_t* home = nullptr;
    if (get_bound(observer_get_home, &home) == 0 && home && m_worker->add_observer(this, "CURL_ONCONNECT", home) == 0 &&
        m_worker->notify(true, false) != 0) {
        // The connector's thread has gone: the entry would keep the
        // connector (which keeps the worker) for ever.
        KPL_LOG_ERROR("curl_connector_t::easy_perform the connector's thread has gone" << log_this(this));
        m_worker->remove_observer(this);
    }
}

// Receives every stage of an attempt, told apart by tag. CURL_CONNECT runs on the worker,
// CURL_ONCONNECT on the home thread and AUTH_GET on the adaptor's provider thread. Nothing happens
// without a sink or after a close.
void curl_connector_t::on_notify(const char* tag, void*, uintptr_t extra) {
    KPL_LOG_INFO("curl_connector_t::on_notify(" << m_proxy_return_code.load() << ")" << kv("tag", tag ? tag : "")
                                                << kv("extra", extra) << kv("m_status", m_status.load())
                                                << log_this(this));
    if (!tag || !m_sink) return;
    if (m_status.load() == 3) {
        KPL_LOG_INFO("curl_connector_t::on_notify the connector already has been cancelled" << log_this(this));
        return;
    }
    // The notification's own reference may not outlast the callbacks below, which can make the
    // owner let go of the connector.
    ref_auto_ptr<curl_connector_t> self(this);
    // Decided under the lock, done after it: the sink and the socket above
    // take their own locks, and they call into this connector holding them.
    next_step step;
    std::string host, credentials;
    uint16_t port = 0;
    uint32_t flags = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        const std::string t(tag);
        if (t == "CURL_CONNECT") {
            step.walk = true;
        } else if (t == "AUTH_GET") {
            if (!m_current_proxy) return;
            step.ask_credentials = true;
            host = m_current_proxy->get_proxy_host();
            port = m_current_proxy->get_proxy_port();
            credentials = m_current_proxy->authentication();
            flags = static_cast<uint32_t>(m_authen_type);
        } else if (t == "AUTH_SET") {
            if (!m_current_proxy) return;
            m_blocked_auth.store(false);
            // The answer is read from the proxy itself, where set_opt stores it. Empty credentials
            // count as the user giving up and end the attempt as cancelled; anything else starts a
            // new walk at the same proxy.
            if (m_current_proxy->authentication().empty()) {
                KPL_LOG_INFO("curl_connector_t::on_notify has been cancelled" << log_this(this));
                m_status.store(2);
                step.report = curl_rc::cancelled;
            } else {
                step.reconnect = true;
            }
        } else if (t == "CURL_ONCONNECT") {
            step = walk_result();
        } else {
            m_blocked_auth.store(false);
            m_status.store(2);
            KPL_LOG_ERROR("curl_connector_t::on_notify error to find tags to support " << kv("tag", t)
                                                                                       << log_this(this));
            step.report = curl_rc::refused;
        }
    }
    if (step.walk) {
        easy_perform();
        return;
    }
    if (step.ask_credentials) {
        if (proxy_adaptor_t* a = proxy_adaptor_t::instance())
            a->require_proxy_auth(host.c_str(), port, credentials.c_str(), flags, this);
        return;
    }
    if (step.wait_for_credentials) {
        proxy_adaptor_t* a = proxy_adaptor_t::instance();
        if (a && a->provider_thread()) {
            // Set before the notification goes out, so that timer_work already ignores the connect
            // timer while the user is being asked.
            m_blocked_auth.store(true);
            if (a->add_observer(this, "AUTH_GET", a->provider_thread()) == 0) a->notify(true, false);
        }
        return;
    }
    if (step.attach) {
        if (attach_curl_fd() != 0) report(curl_rc::all_failed, nullptr);
        return;
    }
    if (step.reconnect) {
        if (connect(m_sink.get(), m_socket.get(), m_repo, m_remote_ctx.get(), m_local_ctx.get()) == curl_rc::refused)
            report(curl_rc::refused, nullptr);
        return;
    }
    if (step.report >= 0) report(step.report, nullptr);
}

// Turns the code left by the walk into the next action. on_notify calls it with m_lock held, so it
// only changes state and leaves all calls to the sink or the socket to its caller. The status
// stays 1 while authentication goes on and becomes 2 on a final outcome.
curl_connector_t::next_step curl_connector_t::walk_result() {
    next_step step;
    const int code = m_proxy_return_code.load();
    if (code == -1) {
        KPL_LOG_ERROR("curl_connector_t::on_notify failed to try proxy" << kv("m_status", m_status.load())
                                                                        << log_this(this));
        // Forgetting the proxy makes a later connect start at the head of the chain, where it may
        // clear the failed marks.
        m_current_proxy = nullptr;
        m_blocked_auth.store(false);
        m_status.store(2);
        step.report = curl_rc::refused;
        return step;
    }
    if (!m_current_proxy) return step;
    const uint32_t type = m_current_proxy->get_type();
    // For SOCKS and direct connections the code is no HTTP status; anything but -1 is a success.
    if (!is_http(type)) {
        if (type == proxy_direct)
            KPL_LOG_INFO("curl_connector_t::on_notify direct connect successful " << log_this(this));
        else
            KPL_LOG_INFO("curl_connector_t::on_notify socks proxy successful " << log_this(this));
        m_blocked_auth.store(false);
        m_status.store(2);
        step.attach = true;
        return step;
    }
    if (code == 200) {
        KPL_LOG_INFO("curl_connector_t::on_notify HTTP proxy successful(" << code << ")" << log_this(this));
        m_blocked_auth.store(false);
        m_status.store(2);
        step.attach = true;
        return step;
    }
    if (code == 401 || code == 403 || code == 407) {
        m_current_proxy->set_auth_type(m_authen_type);
        const bool cached = !m_current_proxy->authentication().empty();
        // One silent retry before the user is asked: with stored credentials, or for NTLM even
        // without them. A first 407 with method 8 therefore reconnects, and a second 407 finds
        // m_retry_cached_auth set and asks. With Basic and nothing stored the user is asked at
        // once.
        if (m_authen_type != 0 && !m_retry_cached_auth &&
            (cached || (m_authen_type & (CURLAUTH_NTLM | CURLAUTH_NTLM_WB)))) {
            m_retry_cached_auth = true;
            KPL_LOG_INFO("curl_connector_t::on_notify retry the cached authentication "
                         << kv("m_proxy_return_code", code) << kv("proxy", m_current_proxy->get_proxy())
                         << ", auth_type = " << m_authen_type << log_this(this));
            step.reconnect = true;
            return step;
        }
        step.wait_for_credentials = true;
        return step;
    }
    KPL_LOG_ERROR("curl_connector_t::on_notify failed(" << code << ")" << kv("proxy", m_current_proxy->get_proxy())
                                                        << kv("type", type) << kv("m_status", m_status.load())
                                                        << log_this(this));
    m_blocked_auth.store(false);
    m_status.store(2);
    step.report = curl_rc::refused;
    return step;
}

// Moves the connection from libcurl to the repo. Returns 0 once the socket is registered or handed
// on; on failure the handle is gone too, and the caller reports it.
int curl_connector_t::attach_curl_fd() {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (!m_curl || curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
        KPL_LOG_ERROR("curl_connector_t::attach_curl_fd get last socket failed," << log_this(this));
        cleanup_handle();
        return curl_rc::all_failed;
    }
    // Our own descriptor for the connection: the library closes its own
    // when the handle goes, so each is closed exactly once.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    cleanup_handle();
    if (own < 0) return curl_rc::all_failed;
    KPL_LOG_INFO("curl_connector_t::attach_curl_fd() fd = " << own << log_this(this));
    drop_os_socket();
    m_os_socket = make_ref<socket_base_t>(own, m_local_ctx.get(), m_remote_ctx.get(), false);
    set_nonblocking(own);
    mark_new_socket(m_os_socket.get(), m_local_ctx.get(), true);
    const uint32_t type = m_current_proxy ? m_current_proxy->get_type() : 0;
    if (type == proxy_direct || type == 4) {
        KPL_LOG_INFO("curl_connector_t::attach_curl_fd as on_write directly" << log_this(this));
        m_repo->add(static_cast<io_key_t>(own), {k_direct_mask, static_cast<tcp_connector_t*>(this)});
        // The connection is already up, so the writeable event is not waited for and success can
        // be reported from within this call.
        on_write(static_cast<io_key_t>(own), io_write, m_repo);
    } else {
        KPL_LOG_INFO("curl_connector_t::attach_curl_fd as before to check writeable status" << log_this(this));
        m_repo->add(static_cast<io_key_t>(own), {k_connect_mask, static_cast<tcp_connector_t*>(this)});
    }
    return 0;
}

// A writeable socket means that the connection is ready: a TCP I/O object takes over the socket
// and the sink is told. Clearing m_os_socket makes a further write event return at once, so
// success is reported once per attached socket.
int curl_connector_t::on_write(io_key_t key, uint32_t, io_repo_t*) {
    KPL_LOG_INFO("curl_connector_t::on_write fd = " << static_cast<int64_t>(key) << log_this(this));
    if (!m_os_socket) return 0;
    // The connector's registration must go before the new I/O object takes over the same
    // descriptor.
    m_repo->remove(key);
    auto io = make_ref<socket_io_tcp_t>(m_os_socket.get(), m_sink.get(), m_repo, m_local_ctx.get(),
                                        m_remote_ctx.get());
    // Done before the report, so that the owner can use its socket from inside the callback.
    if (m_socket) m_socket->set_opt(sock_opt::inner_socket, static_cast<async_socket_it*>(io.get()));
    if (m_local_ctx && !m_local_ctx->take_local_address(m_os_socket->fd()))
        KPL_LOG_ERROR("curl_connector_t::on_read failed to retrive local address, errno = " << store_errno()
                                                                                           << log_this(this));
    m_os_socket->set_connected(true);
    m_os_socket.reset();
    report(0, io.get());
    return 0;
}

// The plain connector has nothing to read while connecting; it only logs.
int curl_connector_t::on_read(io_key_t key, uint32_t, io_repo_t*) {
    KPL_LOG_INFO("curl_connector_t::on_read " << kv("(uint32_t)fd", static_cast<uint32_t>(key)) << log_this(this));
    return 0;
}

int curl_connector_t::on_close(io_key_t key, uint32_t bits, io_repo_t*) {
    KPL_LOG_ERROR("curl_connector_t::on_close handle = " << static_cast<int64_t>(key) << ", mask = " << bits
                                                         << ", errno = " << socket_pending_error(static_cast<int>(key))
                                                         << log_this(this));
    drop_os_socket();
    report(curl_rc::closed_early, nullptr);
    return 0;
}

// Serves both the connect timer and the delayed close, told apart by the timer id.
void curl_connector_t::timer_work(timer_it* timer) {
    KPL_LOG_INFO("curl_connector_t::timer_work who_is = " << static_cast<const void*>(timer)
                                                          << kv("m_blocked_auth", m_blocked_auth.load())
                                                          << log_this(this));
    const bool delayed_close = timer && timer->timer_id() == curl_close_timer_id;
    // The one-shot timer has fired: the wheel lets it go, and with it its
    // reference, once this returns.
    if (delayed_close) m_close_pending.store(false);
    // Time spent waiting for the user's credentials does not count as a connect timeout.
    if (m_blocked_auth.load()) return;
    if (delayed_close) {
        // A connect since the close (the owner connects again through the
        // same connector) is not the closed attempt: it stays.
        if (m_status.load() == 3) close(curl_close_delayed);
        return;
    }
    connect_timer_fired();
}

// The outcome of a connect timeout, kept apart so that the TLS connector can report its handshake
// error instead.
void curl_connector_t::connect_timer_fired() { report(curl_rc::closed_early, nullptr); }

// The type behind out depends on the option: CURL**, uint32_t* or thread_wrapper_t**. The first
// two take m_lock and so can block while a walk is inside libcurl. The returned handle stays owned
// by the connector and is valid only until cleanup_handle.
int curl_connector_t::get_opt(int option, void* out) {
    if (!out) return rc::bad_argument;
    switch (option) {
        case curl_opt_easy_handle: {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            *static_cast<CURL**>(out) = m_curl;
            return 0;
        }
        case curl_opt_proxy_type: {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            *static_cast<uint32_t*>(out) = m_current_proxy ? m_current_proxy->get_type() : proxy_direct;
            return 0;
        }
        case observer_get_source:
        case observer_get_home:
            return get_bound(static_cast<uint32_t>(option), static_cast<thread_wrapper_t**>(out));
        default:
            return rc::bad_argument;
    }
}

// Credentials are a null-terminated string stored on the current proxy, where the AUTH_SET step
// and the next walk read them. A return code is an int32_t, stored without the lock, that
// walk_result reads if no walk overwrites it first.
int curl_connector_t::set_opt(int option, const void* value) {
    if (!value) return rc::bad_argument;
    if (option == proxy_opt_credentials) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_current_proxy) {
            KPL_LOG_INFO("curl_connector_t::set_opt has no current proxy need to authenticate" << log_this(this));
            return rc::wrong_state;
        }
        m_current_proxy->set_authentication_text(static_cast<const char*>(value));
        return 0;
    }
    if (option == proxy_opt_return_code) {
        m_proxy_return_code.store(*static_cast<const int32_t*>(value));
        KPL_LOG_INFO("curl_connector_t::set_opt proxy_return codes"
                     << kv("m_proxy_return_code", m_proxy_return_code.load()) << log_this(this));
        return 0;
    }
    return rc::bad_argument;
}

// Closes at once when no attempt is in progress or when told to; otherwise the base close is put
// off to a timer and 0 is returned before it has run. The status is also 1 during a wait for
// credentials, so that case is delayed as well.
int curl_connector_t::close(int reason) {
    // No notification reaches a closed connector, and a wait for
    // credentials ends here: the adaptor drops its entry (so the delayed
    // close below is not held up by it).
    mark_detached();
    m_blocked_auth.store(false);
    if (proxy_adaptor_t* a = proxy_adaptor_t::existing()) a->remove_observer(this);
    m_worker->remove_observer(this);
    if (m_status.load() != 1 || reason == curl_close_now) {
        // Waits for a walk in the library to let go of the lock.
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_status.store(3);
        return tcp_connector_t::close(reason);
    }
    // A walk may be running in the library: do not wait for it here. The
    // timer holds a reference, so the connector outlives the walk; the
    // walk sees status 3 and the cancelled observer and ends at its next
    // proxy.
    KPL_LOG_INFO("curl_connector_t::close proxy request not finished, delay 60s to destory it" << log_this(this));
    m_status.store(3);
    timer_deposit_ref_sink_t* t = timer_deposit_ref_sink_t::create(curl_close_timer_id);
    // Set before the timer is armed, and taken back below if arming fails.
    m_close_pending.store(true);
    if (!t || t->set(static_cast<tcp_connector_t*>(this), curl_close_delay_ms, 1, true) != 0) {
        // No timer on this thread: close now rather than never.
        m_close_pending.store(false);
        if (t) t->dispose();
        // May block until the current proxy attempt ends; the status of 3 set above keeps the walk
        // from starting another.
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return tcp_connector_t::close(reason);
    }
    return 0;
}

// ------------------------------------------------------------ TLS variant

int curl_ssl_connector_t::on_write(io_key_t key, uint32_t, io_repo_t*) {
    if (!m_os_socket) return 0;
    // The local address is read once, before the handshake starts, and is left alone only when it
    // has a port and option bit 0 is set. Port 0, or port 5000 without the bit, is replaced by the
    // socket's real address.
    if (!m_handshake.started() && m_local_ctx && !(m_local_ctx->m_port != 0 && (m_local_ctx->get_opt_flag() & 1))) {
        if (m_local_ctx->m_port == 0)
            KPL_LOG_INFO("curl_ssl_connector_t::on_write fd = " << static_cast<int64_t>(key) << ", TCP handshake used = "
                                                               << m_tcp_handshake_tick.elapsed() << log_this(this));
        if (!m_local_ctx->take_local_address(m_os_socket->fd()))
            KPL_LOG_ERROR("curl_ssl_connector_t::on_read failed to retrive local address, errno = "
                          << store_errno() << log_this(this));
    }
    return ssl_connect();
}

int curl_ssl_connector_t::on_read(io_key_t key, uint32_t bits, io_repo_t* repo) {
    if (!m_os_socket) return curl_connector_t::on_read(key, bits, repo);
    // A reset or a socket error during the handshake shows as readable: it
    // ends the connect as a closed socket, as it did while the socket was
    // watched as still connecting.
    if (socket_pending_error(static_cast<int>(key)) != 0) {
        m_handshake.reset();
        return curl_connector_t::on_close(key, bits, repo);
    }
    return ssl_connect();
}

// Advances the handshake by one step, called for each readable or writeable event. On 0 the socket
// has passed to the session; on system_failed it is dropped; with any other result it stays here
// for the next event.
int curl_ssl_connector_t::ssl_connect() {
    if (!m_os_socket) return rc::not_available;
    // The handshake is given the sink and may call it, so the sink is kept alive until this
    // returns.
    ref_auto_ptr<ref_count_it> hold = m_sink.hold();
    // The takeover registered the socket for writing too; the handshake
    // narrows that to reading while it waits for the server.
    const int r = m_handshake.step("curl_ssl_connector_t", m_os_socket.get(), m_repo, m_local_ctx.get(),
                                   m_remote_ctx.get(), m_sink.get(), m_socket.get(), tls_handshake_mask);
    if (r == 0) {
        m_os_socket->set_connected(true);
        m_os_socket.reset();  // the session owns it now
    } else if (r == rc::system_failed) {
        drop_os_socket();
        // A one-shot timer with no delay reports the failure from timer_work instead of from
        // inside the I/O event. The handshake is not reset here, because connect_timer_fired still
        // reads the error from its record.
        m_timer.set(static_cast<tcp_connector_t*>(this), 0, 1, true);
    }
    return r;
}

void curl_ssl_connector_t::connect_timer_fired() {
    KPL_LOG_INFO("curl_ssl_connector_t::timer_work who_is = " << static_cast<const void*>(&m_timer) << log_this(this));
    // An error recorded by the handshake is more precise than a plain early close, which is used
    // only when the record holds 0.
    const uint32_t error = m_handshake.record().error;
    report(error ? static_cast<int>(error) : curl_rc::closed_early, nullptr);
}

int curl_ssl_connector_t::close(int reason) {
    // Ends the handshake even when the base close is delayed, so no further step runs on its old
    // state.
    m_handshake.reset();
    return curl_connector_t::close(reason);
}

}  // namespace kpl
