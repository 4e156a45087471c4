/*
 * Keeps the proxies of a connection as a doubly linked chain and passes credentials between an
 * application callback and the connections that need them. A connection asks through
 * require_proxy_auth(), which calls the registered provider; the answer comes in through
 * set_proxy_auth(), which stores it on the target before notifying. The adaptor is a single
 * process-wide object guarded by g_adaptor_lock, while its provider and worker list are guarded by
 * the object's own lock. Once torn down, it is not created again until clear_mark() is called.
 */
#include "tp/h/proxy.h"

#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace kpl {

// ------------------------------------------------------------ proxy_ctx_t

proxy_ctx_t::proxy_ctx_t(uint32_t type, const char* host, uint16_t port, const char* authentication,
                         proxy_ctx_t* chain)
    : m_host(host ? host : ""), m_port(port), m_type(type), m_auth(authentication ? authentication : "") {
    if (!m_auth.empty())
        KPL_LOG_INFO("proxy_ctx_t::proxy_ctx_t() with authentication *********" << log_this(this));
    else
        KPL_LOG_INFO("proxy_ctx_t::proxy_ctx_t() without authentication" << log_this(this));
    if (chain) append(chain, this);
}

proxy_ctx_t::~proxy_ctx_t() {
    // Close the chain over this node: the one before now owns the one after.
    ref_auto_ptr<proxy_ctx_t> next = std::move(m_next);
    // The back link has to move too, or the next node would keep pointing at this destroyed one.
    if (next) next->m_prev = m_prev;
    if (m_prev) m_prev->m_next = next;
}

// Joins two whole chains: everything linked with node, from its head on, goes behind the last
// element of chain. Either argument may be any element of its chain. A null chain counts as
// success and changes nothing.
int proxy_ctx_t::append(proxy_ctx_t* chain, proxy_ctx_t* node) {
    if (!node) return rc::bad_argument;
    if (!chain) return 0;
    // All pairs are compared before any link changes, because joining a chain to itself would
    // close a ring and the loops over next() would not end.
    for (proxy_ctx_t* a = head(chain); a; a = a->next())
        for (proxy_ctx_t* b = head(node); b; b = b->next())
            if (a == b) return rc::already_present;
    proxy_ctx_t* tail = chain;
    while (tail->next()) tail = tail->next();
    proxy_ctx_t* first = head(node);
    tail->m_next.reset(first);
    first->m_prev = tail;
    return 0;
}

proxy_ctx_t* proxy_ctx_t::head(proxy_ctx_t* node) {
    if (!node) return nullptr;
    while (node->m_prev) node = node->m_prev;
    return node;
}

uint32_t proxy_ctx_t::count(proxy_ctx_t* node) {
    uint32_t n = 0;
    for (proxy_ctx_t* p = head(node); p; p = p->next()) ++n;
    return n;
}

// Looks from node onward, not from the head, so earlier elements do not count. A null node gives
// true.
bool proxy_ctx_t::all_failed(proxy_ctx_t* node) {
    for (proxy_ctx_t* p = node; p; p = p->next())
        if (!p->failed()) return false;
    return true;
}

// Starts at the head whichever element is passed, and leaves nodes in other states alone.
void proxy_ctx_t::reset_failed(proxy_ctx_t* node) {
    for (proxy_ctx_t* p = head(node); p; p = p->next())
        if (p->failed()) p->set_state(proxy_state_untried);
}

std::string proxy_ctx_t::get_proxy() const { return m_host + ":" + std::to_string(m_port); }

// Builds "user:password". A null password leaves out the colon, an empty one keeps it, so "ann"
// with "" gives "ann:". Text beyond 1023 characters is cut without an error.
void proxy_ctx_t::set_authentication(const char* user, const char* password) {
    KPL_LOG_INFO("proxy_ctx_t::set_authentication " << kv("user", "****") << kv("password", "****") << log_this(this));
    std::string t = user ? user : "";
    if (password) {
        t += ":";
        t += password;
    }
    if (t.size() > 1023) t.resize(1023);
    set_authentication_text(t);
}

// Returns a copy made under the lock, so the caller's text stays valid while another thread sets
// new credentials.
std::string proxy_ctx_t::authentication() const {
    std::lock_guard<std::mutex> g(m_auth_lock);
    return m_auth;
}

void proxy_ctx_t::set_authentication_text(const std::string& text) {
    std::lock_guard<std::mutex> g(m_auth_lock);
    m_auth = text;
}

// ------------------------------------------------------------ proxy_adaptor_t

namespace {
std::mutex g_adaptor_lock;
proxy_adaptor_t* g_adaptor = nullptr;
bool g_adaptor_torn_down = false;
}  // namespace

// Creates the adaptor on first use. After teardown() it returns null, which callers have to
// handle, so a late call cannot bring the object back.
proxy_adaptor_t* proxy_adaptor_t::instance() {
    std::lock_guard<std::mutex> g(g_adaptor_lock);
    if (!g_adaptor && !g_adaptor_torn_down) g_adaptor = new proxy_adaptor_t();
    return g_adaptor;
}

proxy_adaptor_t* proxy_adaptor_t::existing() {
    std::lock_guard<std::mutex> g(g_adaptor_lock);
    return g_adaptor;
}

// Deletes while holding g_adaptor_lock, which is not recursive: the adaptor's destructor must not
// reach instance() or existing(). Pointers handed out earlier dangle afterwards.
void proxy_adaptor_t::teardown() {
    std::lock_guard<std::mutex> g(g_adaptor_lock);
    delete g_adaptor;
    g_adaptor = nullptr;
    g_adaptor_torn_down = true;
}

void proxy_adaptor_t::clear_mark() {
    std::lock_guard<std::mutex> g(g_adaptor_lock);
    g_adaptor_torn_down = false;
}

// Registers the callback together with the wrapper of the calling thread. The callback is stored
// even if that thread has no wrapper; wrong_state then reports the missing thread.
int proxy_adaptor_t::set_proxy_auth_provider(proxy_auth_provider_f fn, void* args) {
    thread_mgr_t* mgr = thread_mgr_t::instance();
    thread_wrapper_t* t = mgr ? mgr->current_wrapper() : nullptr;
    std::lock_guard<thread_mutex_recursive> g(object_lock());
    m_provider = fn;
    m_provider_args = args;
    // Without a provider nobody is asked on any thread.
    m_provider_thread.reset(fn ? t : nullptr);
    return t ? 0 : rc::wrong_state;
}

thread_wrapper_t* proxy_adaptor_t::provider_thread() {
    std::lock_guard<thread_mutex_recursive> g(object_lock());
    return m_provider_thread.get();
}

// Splits the known credentials at the first colon for the provider: "ann:x:y" gives user "ann" and
// password "x:y". A missing colon and an empty password both arrive as a null password.
int proxy_adaptor_t::require_proxy_auth(const char* proxy, uint32_t port, const char* credentials, uint32_t flags,
                                        observer_it* args) {
    proxy_auth_provider_f fn;
    void* fn_args;
    {
        // Callback and argument are copied together so that they match, and the call below runs
        // without the lock, so a slow provider does not hold up other threads.
        std::lock_guard<thread_mutex_recursive> g(object_lock());
        fn = m_provider;
        fn_args = m_provider_args;
    }
    KPL_LOG_INFO("proxy_adaptor_t::require_proxy_auth" << kv("proxy", proxy ? proxy : "") << kv("wport", port)
                                                       << kv("flags", flags)
                                                       << kv("args", static_cast<const void*>(args))
                                                       << kv("m_proxy_auth_provider_args", static_cast<const void*>(fn_args))
                                                       << kv("m_proxy_auth_provider_f", reinterpret_cast<const void*>(fn))
                                                       << log_this(this));
    if (!fn) return rc::not_available;
    std::string user, password;
    bool has_password = false;
    if (credentials) {
        const std::string c(credentials);
        const auto colon = c.find(':');
        if (colon == std::string::npos) {
            user = c;
        } else {
            user = c.substr(0, colon);
            password = c.substr(colon + 1);
            has_password = !password.empty();
        }
    }
    // The user and password pointers last only for this call; a provider that answers later must
    // copy the text.
    return fn(proxy, static_cast<uint16_t>(port), user.c_str(), has_password ? password.c_str() : nullptr, args, flags,
              fn_args);
}

// Delivers credentials to args, which must be a proxy_auth_target_it; null or another type is
// refused. With a null user the text is empty and the password is ignored.
int proxy_adaptor_t::set_proxy_auth(const char*, uint16_t, const char* user, const char* password,
                                    observer_it* args) {
    auto* target = dynamic_cast<proxy_auth_target_it*>(args);
    if (!target) return rc::bad_argument;
    std::string text;
    if (user) {
        text = user;
        if (password) {
            text += ":";
            text += password;
        }
    }
    // Longer credentials are refused, never cut.
    if (text.size() > proxy_max_credentials) return rc::bad_argument;
    // Stored before the notification, so the target has the new text when it is told. It stays set
    // even if a later step here fails.
    target->set_opt(proxy_opt_credentials, text.c_str());
    thread_wrapper_t* home = nullptr;
    if (target->get_bound(observer_get_home, &home) != 0 || !home) return rc::wrong_state;
    if (add_observer(target, "AUTH_SET", home) != 0) return rc::system_failed;
    notify(true, false);
    return 0;
}

// ------------------------------------------------- connector worker threads

void proxy_adaptor_t::add_connect_wrapper_thr(thread_wrapper_t* thread) {
    if (!thread) return;
    std::lock_guard<thread_mutex_recursive> g(object_lock());
    // Each thread is listed once, so one removal is enough to drop the list's hold on it.
    for (auto& t : m_connect_wrapper_threads)
        if (t.get() == thread) {
            KPL_LOG_WARNING("proxy_adaptor_t::add_connect_wrapper_thr already available"
                            << kv("thr", static_cast<const void*>(thread)) << log_this(this));
            return;
        }
    KPL_LOG_INFO("proxy_adaptor_t::add_connect_wrapper_thr" << kv("thr", static_cast<const void*>(thread))
                                                            << log_this(this));
    m_connect_wrapper_threads.emplace_back(thread);
}

void proxy_adaptor_t::remove_connect_wrapper_thr(thread_wrapper_t* thread) {
    KPL_LOG_INFO("proxy_adaptor_t::remove_connect_wrapper_thr" << kv("thr", static_cast<const void*>(thread))
                                                               << log_this(this));
    ref_auto_ptr<thread_wrapper_t> gone;  // released after the lock
    {
        std::lock_guard<thread_mutex_recursive> g(object_lock());
        for (auto it = m_connect_wrapper_threads.begin(); it != m_connect_wrapper_threads.end(); ++it)
            if (it->get() == thread) {
                gone = std::move(*it);
                m_connect_wrapper_threads.erase(it);
                return;
            }
    }
    KPL_LOG_WARNING("proxy_adaptor_t::remove_connect_wrapper_thr  has been not found"
                    << kv("thr", static_cast<const void*>(thread)) << log_this(this));
}

void proxy_adaptor_t::stop_connect_wrapper_thr() {
    KPL_LOG_INFO("proxy_adaptor_t::stop_connect_wrapper_thr" << log_this(this));
    std::vector<ref_auto_ptr<thread_wrapper_t>> copy;
    {
        std::lock_guard<thread_mutex_recursive> g(object_lock());
        copy = m_connect_wrapper_threads;
    }
    // Outside the lock: a worker that goes while its thread stops removes
    // itself from the list on the way.
    for (auto& t : copy) t->stop();
    std::vector<ref_auto_ptr<thread_wrapper_t>> rest;
    {
        std::lock_guard<thread_mutex_recursive> g(object_lock());
        // Swapped out under the lock, so the remaining references are released after it, when rest
        // goes out of scope.
        rest.swap(m_connect_wrapper_threads);
    }
}

size_t proxy_adaptor_t::connect_wrapper_count() {
    std::lock_guard<thread_mutex_recursive> g(object_lock());
    return m_connect_wrapper_threads.size();
}

int set_proxy_auth_provider(proxy_auth_provider_f fn, void* args) {
    proxy_adaptor_t* a = proxy_adaptor_t::instance();
    return a ? a->set_proxy_auth_provider(fn, args) : rc::not_available;
}

int set_proxy_auth(const char* proxy, uint16_t port, const char* user, const char* password, observer_it* args) {
    proxy_adaptor_t* a = proxy_adaptor_t::instance();
    return a ? a->set_proxy_auth(proxy, port, user, password, args) : rc::not_available;
}

}  // namespace kpl
