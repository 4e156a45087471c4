/*
 * Runs one asynchronous socket across two threads. Calls made on the owner thread are queued as
 * messages to the network thread, which drives the inner stack, and its events are queued back to
 * the owner, who calls the sink. The two sides share atomic state: m_status is 1 while connecting,
 * 2 when connected and 3 once closed, and m_type is 1 for connecting and 2 for listening. The
 * inner stack is guarded by m_inner_lock and the sink by m_sink_lock. For an unresolved host the
 * two address families race, and on_connect_ex picks one winner. Undeliverable closes are finished
 * by timers.
 */
#include "tp/h/ssl_ctx.h"
#include "tp/h/async_socket_mt.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/connector.h"
#include "tp/h/dns_provider.h"
#include "tp/h/io_adaptor.h"
#include "tp/h/multi_socket.h"
#include "tp/h/sock_errors.h"

namespace kpl {

namespace {

// Message types of the socket's requests and events. A type only names the
// message in the record of one that stayed queued too long; nothing picks a
// message by its type, so the close request and the connect event share
// 1002, and the error and monitor events 1018, as the socket has always
// numbered them.
enum : uint32_t {
    msg_listen = 1000,
    msg_connect = 1001,
    msg_sock_close = 1002,
    msg_on_connect_ex = 1002,
    msg_on_data = 1003,
    msg_on_send = 1004,
    msg_on_close = 1005,
    msg_set_opt = 1006,
    msg_send = 1007,
    msg_send_cache = 1009,
    msg_on_error = 1018,
    msg_on_monitor = 1018,
    msg_get_opt = 1019,
};

// 3,000,000 ms is 50 minutes: the delay of a close timer unless the owner already knows that a
// close event was missed.
constexpr uint32_t k_close_fallback_ms = 3000000;
// timer_work recognises the two close timers by these ids, as they are separate objects it has no
// pointer to. The DNS, fallback and connect timers are told apart by address instead.
constexpr uint32_t k_timer_missed_close_io = 1;
constexpr uint32_t k_timer_missed_close_owner = 2;
constexpr uint32_t k_timer_connect = 3;

// The socket a message carries (one reference), for every message below.
class sock_msg_base_t : public msg_it {
protected:
    sock_msg_base_t(uint32_t type, async_socket_mt* s, uint8_t flag = 0) : msg_it(type, flag), s_(s) {}
    // A queued message keeps the socket alive until it has been handled or destroyed, so a handler
    // may use the socket even if the sender let go of it.
    ref_auto_ptr<async_socket_mt> s_;
};

// A message that hands one int to `Handler` of the socket on the thread that
// receives it.
template <uint32_t Type, auto Handler>
class sock_int_msg_t final : public sock_msg_base_t {
public:
    sock_int_msg_t(async_socket_mt* s, int value) : sock_msg_base_t(Type, s), value_(value) {}
    // The handler's result is dropped here, so a handler has to report failure on its own, as
    // listen_i does through m_listen_rc.
    void on_message() override { (s_.get()->*Handler)(value_); }

private:
    int value_;
};

// ---- owner thread to network thread

using async_listen_msg_t = sock_int_msg_t<msg_listen, &async_socket_mt::listen_i>;
// close_i on the thread that receives it: the network thread, or the owner
// for the network thread's missed-close timer.
using sock_close_msg_t = sock_int_msg_t<msg_sock_close, &async_socket_mt::close_i>;

// Queued behind a listen request: once handled, so is the listen.
class listen_mark_msg_t final : public sock_msg_base_t {
public:
    explicit listen_mark_msg_t(async_socket_mt* s) : sock_msg_base_t(msg_listen, s) {}
    void on_message() override {}
};

// The message holds the remote and the proxy until the network thread has
// taken its own references.
class async_connect_msg_t final : public sock_msg_base_t {
public:
    async_connect_msg_t(async_socket_mt* s, socket_ctx_t* remote, uint32_t timeout_ms, proxy_ctx_t* proxy)
        : sock_msg_base_t(msg_connect, s), remote_(remote), timeout_ms_(timeout_ms), proxy_(proxy) {}
    void on_message() override { s_->connect_i(remote_.get(), timeout_ms_, proxy_.get()); }

private:
    ref_auto_ptr<socket_ctx_t> remote_;
    uint32_t timeout_ms_;
    ref_auto_ptr<proxy_ctx_t> proxy_;
};

class set_opt_msg_t final : public sock_msg_base_t {
public:
    set_opt_msg_t(async_socket_mt* s, int id, void* value) : sock_msg_base_t(msg_set_opt, s), id_(id), value_(value) {}
    void on_message() override { s_->set_opt_i(id_, value_); }

private:
    int id_;
    // The pointer is carried as it is and read later on the network thread. That is why set_opt
    // first copies short-lived values into members and passes the address of the member.
    void* value_;
};

// Data on its way to the network thread.
class sock_send_post_msg_t final : public sock_msg_base_t {
public:
    sock_send_post_msg_t(async_socket_mt* s, msg_db_t* chain, postpone_it* cb)
        : sock_msg_base_t(msg_send, s, 1), chain_(chain), cb_(cb) {}
    // Frees what was not handed on. on_message empties both members before it calls send_i, which
    // owns them from then on, so nothing is released twice.
    ~sock_send_post_msg_t() override {
        msg_db_t::release(chain_);
        if (cb_) cb_->release();
    }
    void on_message() override { s_->send_i(std::exchange(chain_, nullptr), std::exchange(cb_, nullptr)); }
    msg_db_t* take_chain() { return std::exchange(chain_, nullptr); }

private:
    msg_db_t* chain_;
    postpone_it* cb_;
};

class send_cache_msg_t final : public sock_msg_base_t {
public:
    explicit send_cache_msg_t(async_socket_mt* s) : sock_msg_base_t(msg_send_cache, s) {}
    void on_message() override { s_->send_cache_i(); }
};

// An option of the inner stack read on the network thread for the waiting
// owner: `*rc` is written before the owner's wait ends.
class sock_get_opt_msg_t final : public sock_msg_base_t {
public:
    sock_get_opt_msg_t(async_socket_mt* s, int id, void* out, int* rc)
        : sock_msg_base_t(msg_get_opt, s), id_(id), out_(out), rc_(rc) {}
    void on_message() override { *rc_ = s_->get_opt_i(id_, out_); }

private:
    int id_;
    void* out_;
    int* rc_;
};

// ---- network thread to owner thread

using on_send_msg_t = sock_int_msg_t<msg_on_send, &async_socket_mt::on_send_i>;
using on_close_msg_t = sock_int_msg_t<msg_on_close, &async_socket_mt::on_close_i>;

class on_connect_ex_msg_t final : public sock_msg_base_t {
public:
    on_connect_ex_msg_t(async_socket_mt* s, int reason, thread_wrapper_t* from, socket_ctx_t* remote,
                        socket_ctx_t* local)
        : sock_msg_base_t(msg_on_connect_ex, s), reason_(reason), from_(from), remote_(remote), local_(local) {}
    void on_message() override { s_->on_connect_ex_i(reason_, from_, remote_.get(), local_.get()); }

private:
    int reason_;
    thread_wrapper_t* from_;
    ref_auto_ptr<socket_ctx_t> remote_;
    ref_auto_ptr<socket_ctx_t> local_;
};

// Data on its way to the owner: the chain is the message's until handled.
class on_data_msg_t final : public sock_msg_base_t {
public:
    on_data_msg_t(async_socket_mt* s, msg_db_t* chain, socket_ctx_t* remote)
        : sock_msg_base_t(msg_on_data, s, 1), chain_(chain), remote_(remote) {}
    ~on_data_msg_t() override { msg_db_t::release(chain_); }
    void on_message() override {
        // on_data_indicate_i releases the chain itself, so the message has to let go of it first;
        // a message destroyed unhandled still frees it in the destructor.
        msg_db_t* c = std::exchange(chain_, nullptr);
        s_->on_data_indicate_i(c, remote_.get());
    }

private:
    msg_db_t* chain_;
    ref_auto_ptr<socket_ctx_t> remote_;
};

class on_error_msg_t final : public sock_msg_base_t {
public:
    on_error_msg_t(async_socket_mt* s, int sys_err, int user_err)
        : sock_msg_base_t(msg_on_error, s), sys_err_(sys_err), user_err_(user_err) {}
    void on_message() override { s_->on_error_i(sys_err_, user_err_); }

private:
    int sys_err_;
    int user_err_;
};

// Carries its own copy of the text.
class on_monitor_msg_t final : public sock_msg_base_t {
public:
    on_monitor_msg_t(async_socket_mt* s, std::string text, uint32_t length)
        : sock_msg_base_t(msg_on_monitor, s), text_(std::move(text)), length_(length) {}
    void on_message() override { s_->on_monitor_i(text_.c_str(), length_); }

private:
    std::string text_;
    uint32_t length_;
};

bool is_multi_ctx(const socket_ctx_t* c) { return c && c->is_multi(); }

}  // namespace

async_socket_mt::async_socket_mt(socket_ctx_t* local, thread_wrapper_t* io, thread_wrapper_t* owner,
                                 bool tunnel_ready, async_socket_sink_it* guard)
    : observer_it(2), m_owner_thr(owner), m_io_thr(io), m_owner_ref(owner), m_io_ref(io), m_local_ctx(local),
      m_owner_local(local), m_connect_timer(k_timer_connect, owner), m_tunnel_ready(tunnel_ready), m_guard(guard) {
    tick_t::now(m_start_tick);
    // The two queue writers exist only when both threads are given. Without them m_to_io and
    // m_to_owner stay null, and the methods that need them return an error instead of queuing.
    if (io && owner) {
        m_to_io.reset(thread_wrapper_t::writer_to(owner, io));
        m_to_owner.reset(thread_wrapper_t::writer_to(io, owner));
    }
}

async_socket_mt::~async_socket_mt() {
    // The queue holds this socket as a sink for its writable callback, so it is taken off before
    // the object goes. The timers are cancelled for the same reason: they would call back into a
    // destroyed socket.
    if (m_queue_blocked_sink.load() && m_to_io) m_to_io->remove_sink(this);
    empty_cache();
    mark_detached();
    m_dns_timer.cancel();
    m_connect_timer.cancel();
    m_fallback_timer.reset();
}

void* async_socket_mt::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

async_socket_sink_it* async_socket_mt::sink_snapshot(ref_auto_ptr<ref_count_it>& hold) {
    // Pointer and reference are read under one lock, so they belong to the same sink. The caller
    // may use the pointer for as long as it keeps the hold, even when the owner sets another sink
    // meanwhile.
    auto_lock_t g(&m_sink_lock);
    hold = m_sink.hold();
    return m_sink.get();
}

const void* async_socket_mt::sink_address() {
    auto_lock_t g(&m_sink_lock);
    // No reference is taken, so the address serves for logging and must not be dereferenced.
    return m_sink.get();
}

void async_socket_mt::set_sink(async_socket_sink_it* sink) {
    auto_lock_t g(&m_sink_lock);
    m_sink.assign(sink);
    // m_has_sink lets the network thread see without the lock whether somebody still listens. The
    // release store pairs with its acquire loads.
    m_has_sink.store(sink != nullptr, std::memory_order_release);
}

bool async_socket_mt::is_multi_for_report(socket_ctx_t* remote) const {
    // A connecting socket is judged by its own local context, since the remote may be null in a
    // failure report; an accepted one is judged by the remote context that came with it.
    return m_type.load() == 1 ? is_multi_ctx(m_owner_local.get()) : is_multi_ctx(remote);
}

void async_socket_mt::report_connect(int reason, thread_wrapper_t* thread, socket_ctx_t* remote) {
    if (!owner_sink()) return;
    auto hold = owner_sink().hold();
    if (is_multi_for_report(remote))
        owner_sink()->on_connect_ex(reason, this, thread, remote);
    else
        owner_sink()->on_connect(reason, this, thread ? thread : m_io_thr);
}

// ==================================================================== owner

int async_socket_mt::connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t timeout_ms,
                             proxy_ctx_t* proxy) {
    if (!remote) return rc::bad_argument;
    // With a relay tunnel as local context, the connection goes to the remote while the request
    // for the next hop travels as first data. m_tunnel_ready makes this happen once, so a second
    // connect does not wrap the request again.
    if (!m_tunnel_ready && m_local_ctx->is_relay_tunnel()) {
        socket_ctx_t* dest = remote->next();
        if (!dest) return rc::bad_argument;
        KPL_LOG_INFO("async_socket_mt::connect tunnel as " << dest->to_stream() << ", remote as "
                                                           << remote->to_stream() << log_this(this));
        m_tunnel_ready = true;
        ref_auto_ptr<socket_ctx_t> clone(socket_ctx_t::clone_list(m_local_ctx.get()));
        msg_db_holder_t req(msg_db_t::new_instance(1024, nullptr, 0, 0));
        std::vector<uint32_t> values(16, 0);
        values[0] = m_local_ctx->m_retries;
        tunnel_request_begin(req.get());
        tunnel_request_write(req.get(), dest->m_name, values);
        if (m_local_ctx->m_first_data) {
            // The first data of the old context is duplicated, leaving that context's own chain in
            // place. When the append fails the duplicate is still ours and has to be released.
            msg_db_t* first = msg_db_t::duplicate(m_local_ctx->m_first_data);
            if (msg_db_t::append(req.get(), first) != 0) msg_db_t::release(first);
        }
        clone->set_first_data(req.get());
        // The clone is given the TLS context before the old local context lets go of it; the other
        // way round there would be nothing left to pass on. Afterwards both the network side and
        // the owner side use the clone.
        clone->set_ssl_ctx(m_local_ctx->m_ssl_ctx.get());
        m_local_ctx->m_ssl_ctx.reset();
        m_local_ctx = clone;
        m_owner_local = clone;
    }
    ref_auto_ptr<socket_ctx_t> keep(remote);
    m_missed_onclose.store(false);
    KPL_LOG_INFO("async_socket_mt::connect remote_ctx " << remote->to_stream() << ", sink = "
                                                        << static_cast<const void*>(sink) << ", time_wait = " << timeout_ms
                                                        << ", proxy_ctx = " << static_cast<const void*>(proxy)
                                                        << ", m_type = " << m_type.load() << kv("m_pending_close", 0)
                                                        << log_this(this));
    // A TLS endpoint needs a TLS context with an OpenSSL context.
    if (m_local_ctx->is_ssl() && !ssl_client_ready(m_local_ctx.get())) return rc::not_available;
    const uint32_t st = m_status.load();
    // A connect already under way is not restarted. A result arrives through the sink, or close
    // ends the attempt, before another connect is accepted.
    if (st == 1) return 25;
    if (st == 2) {
        if (m_type.load() != 1) return rc::wrong_state;
        if (!sink) return rc::bad_argument;
        // A new connect would build a second stack while the first one is
        // still registered and connected. Only a datagram socket aimed at a
        // resolved peer keeps its stack (which just takes the new peer);
        // any other socket must be closed before it connects again.
        if (m_local_ctx->is_stream() || (!proxy && !remote->m_resolved)) {
            KPL_LOG_WARNING("async_socket_mt::connect refused, the socket is connected" << log_this(this));
            return rc::wrong_state;
        }
    } else {
        // A type above 1 is a listener, which cannot connect. close sets the type back to 0, so
        // the same object may connect again after it.
        if (m_type.load() > 1) return rc::already_present;
        if (!sink) return rc::bad_argument;
        m_type.store(1);
    }
    set_sink(sink);
    // A time-out of 0 is due at the owner thread's next tick.
    if (!m_connect_timer.is_armed()) m_connect_timer.set(this, timeout_ms, 0xFFFFFFFF, true);
    m_connect_timeout = timeout_ms;
    // Undoes the detaching done by an earlier close, so that this attempt's resolver answer is
    // delivered.
    clear_detached();
    // The status has to be 1 before the address is resolved or the request is queued: connect_2
    // refuses any other status, and on_connect_ex_i ignores a result for a connecting socket that
    // is not in it.
    m_status.store(1);
    m_owner_remote.reset(remote);
    if (proxy || remote->m_resolved) {
        // A direct connect: a racing connect made earlier on this socket is over.
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        m_dns_mode = false;
        m_deferred_ctx.reset();
    }
    if (proxy) {
        {
            std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
            if (m_proxy_ctx.get() != proxy) m_proxy_ctx.reset(proxy);
        }
        if (m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
    } else if (!remote->m_resolved) {
        m_remote_ctx.reset(remote);
        {
            std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
            // The second family resolves into its own copy of the remote, because a lookup writes
            // its result into the context and the two lookups may run side by side.
            m_second_ctx.reset(socket_ctx_t::clone_list(remote));
            m_dns_mode = true;
            m_deferred_ctx.reset();
            m_connected = false;
            m_failed = 0;
            // This value stays until the first failed family puts its own reason here;
            // on_connect_ex falls back on it when it must report a failure without a reason.
            m_first_reason = 999;
        }
        // The caller's context is resolved for the preferred family first; timer_work asks for the
        // other one on the clone.
        remote->m_resolve_family = m_ip_pref;
        remote->m_aux_flag2 = 1;
        dns_provider_t* dns = dns_provider_t::instance();
        const int rc = dns ? dns->async_resolve(remote, this) : 9;
        m_dns_timer.cancel();
        // With a delay of 0 the second lookup starts from timer_work at the next tick, not from
        // within this call.
        m_dns_timer.set(this, 0, 1, true);
        // The answer comes later through on_notify, which continues with connect_2. Every other
        // result goes on to connect_2 right here.
        if (rc == rc::pending) return rc::pending;
        // Answered from the cache (0), or no resolution at all: the attempt
        // learns which from the context.
        if (rc != 0) remote->m_aux_flag3 = 0;
    }
    return connect_2(remote, timeout_ms, proxy);
}

ref_auto_ptr<proxy_ctx_t> async_socket_mt::proxy_snapshot() {
    // The copy is counted, so the caller can use the proxy after the lock is gone, even if a new
    // connect replaces it.
    std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
    return m_proxy_ctx;
}

bool async_socket_mt::connector_in_progress(bool any) {
    std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
    for (auto& c : m_connectors) {
        if (!c) continue;
        // With any set, one busy connector is enough; without it the first existing connector
        // decides alone. For an idle first and a busy second connector the answer is true with any
        // and false without.
        if (c->in_progress()) return true;
        if (!any) return false;
    }
    return false;
}

int async_socket_mt::connect_2(socket_ctx_t* remote, uint32_t timeout_ms, proxy_ctx_t* proxy) {
    // Resolver answers and timers end up here as well, possibly after the owner has closed the
    // socket; this check makes such late calls do nothing.
    if (m_status.load() != 1) return 512;
    if (!m_to_io) return rc::not_available;
    msg_it* m = new async_connect_msg_t(this, remote, timeout_ms, proxy);
    const int rc = m_to_io->push(m, nullptr);
    if (rc != 0) {
        // A message the queue refused still belongs to the sender. Releasing it also drops the
        // references it took on the socket, the remote and the proxy.
        m->release();
        return rc::full;
    }
    return 0;
}

int async_socket_mt::listen(async_socket_sink_it* sink, int backlog) {
    m_missed_onclose.store(false);
    if (m_local_ctx->is_ssl() && !ssl_server_ready()) return rc::not_available;
    // A listener needs a fresh or closed socket: the type is 0 at the start, after close and after
    // a failed listen, and not in between.
    if (m_type.load() != 0) return rc::already_present;
    if (!sink) return rc::bad_argument;
    if (m_status.load() == 2) return rc::already_present;
    m_type.store(2);
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        m_dns_mode = false;
    }
    clear_detached();
    // The flag has to be set before the acceptor is made and the request is queued, since the
    // network thread binds from this context.
    m_local_ctx->m_flags |= ctx_flag_reuse;
    set_sink(sink);
    m_acceptor = make_ref<acceptor_adaptor_t>(this, m_io_thr, m_owner_thr, static_cast<async_socket_sink_it*>(this));
    if (!m_to_io) return rc::not_available;
    // The mark is stored before the push. The network thread may finish the listen at once, and a
    // store after the push could then overwrite its result with the queued mark.
    m_listen_rc.store(k_listen_queued, std::memory_order_release);
    msg_it* m = new async_listen_msg_t(this, backlog);
    if (m_to_io->push(m, nullptr) != 0) {
        m->release();
        // Leaves a final result, so listen_outcome does not wait for a request that was never
        // queued.
        m_listen_rc.store(rc::full, std::memory_order_release);
        return rc::full;
    }
    return 0;
}

int async_socket_mt::listen_outcome(listen_outcome_t& out) {
    // The return value tells whether an outcome is known, and out.result holds the listen's own
    // code. A listen that failed therefore returns 0 here with a nonzero result, while wait_ms
    // goes in as the longest wait.
    int32_t r = m_listen_rc.load(std::memory_order_acquire);
    if (r == k_listen_queued) {
        // Only the owner writes to the network thread's request queue.
        if (!m_owner_thr || !m_owner_thr->on_own_thread() || !m_to_io) return rc::wrong_state;
        // The request queue is first in, first out: once this empty message
        // has been handled, so has the listen request queued before it.
        msg_it* m = new listen_mark_msg_t(this);
        const int sent = m_to_io->send(m, 0, out.wait_ms);
        if (sent == rc::full || sent == rc::not_running) {
            m->release();  // never queued: still ours
            return rc::not_available;
        }
        // In these cases the message was queued and belongs to the receiving side, so it is not
        // released here.
        if (sent != 0) return sent == rc::timed_out ? rc::timed_out : rc::not_available;
        r = m_listen_rc.load(std::memory_order_acquire);
        if (r == k_listen_queued) return rc::timed_out;
    }
    if (r == k_listen_none) return rc::wrong_state;
    out.result = r;
    return 0;
}

int async_socket_mt::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    if (!chain) return rc::bad_argument;
    // Each non-null chain is counted before the checks, so link_counts also includes sends that
    // are refused.
    m_send_count.fetch_add(1);
    if (m_status.load() == 3) {
        KPL_LOG_INFO("async_socket_mt::send_post socket already has been closed" << log_this(this));
        return rc::closed;
    }
    // The network side has closed but could not queue the event. The first send notices it, marks
    // the socket closed and starts an owner timer, whose delay is 0 because the flag is set, so
    // the sink still hears of the close.
    if (m_missed_onclose.load()) {
        KPL_LOG_INFO("async_socket_mt::send_post socket already has been closed but missed close event"
                     << kv("m_status", m_status.load()) << kv("m_missed_onclose", true) << log_this(this));
        m_status.store(3);
        deposit_close_timer(k_timer_missed_close_owner, m_owner_thr);
        return rc::closed;
    }
    // A packet socket sends a chain as one unit, which is limited to 65535 bytes; a longer one is
    // refused whole, not split.
    if ((m_local_ctx->m_type & ctx_pkg) && msg_db_t::length(chain) > 65535) return rc::wrong_state;
    // Data still waits on the network thread, so more is refused until it has drained. A sent
    // length of 0 tells the caller that nothing was taken and the whole chain must be sent again
    // after on_send.
    if (m_cache_len.load(std::memory_order_acquire) != 0) {
        if (param) param->m_send_len = 0;
        return rc::would_block;
    }
    if (!m_to_io) return rc::not_available;
    // The message gets a duplicate, so the caller keeps its own chain whatever happens. The
    // callback, in contrast, belongs to the message from here on, and a refused push releases it
    // along with the message.
    auto* m = new sock_send_post_msg_t(this, msg_db_t::duplicate(chain), callback);
    const int rc = m_to_io->push(m, this);
    if (rc != 0) {
        m->release();
        KPL_LOG_INFO("async_socket_mt::send failed, rv = " << rc << log_this(this));
        // This socket went along with the push as the queue's sink, so a full queue calls
        // on_writable later. The flag records that, and close or the destructor uses it to take
        // the socket off the queue.
        if (rc == rc::full) m_queue_blocked_sink.store(true);
        return rc;
    }
    return 0;
}

int async_socket_mt::send_cache() {
    if (!m_owner_thr || !m_io_thr) return rc::not_available;
    // Only a connected socket may flush, and only from the owner thread, which is the one that
    // writes to the network thread's queue. An empty cache needs no message and gives 0.
    if (m_status.load() != 2) return rc::bad_argument;
    if (!m_owner_thr->on_own_thread()) return 6;
    if (m_cache_len.load() == 0) return 0;
    msg_it* m = new send_cache_msg_t(this);
    const int rc = thread_wrapper_t::send_msg(m_io_thr, m, this);
    if (rc != 0) {
        m->release();
        if (rc == rc::full) m_queue_blocked_sink.store(true);
    }
    return rc;
}

int async_socket_mt::close(int reason) {
    m_owner_role.assert_current();
    KPL_LOG_INFO("async_socket_mt::close " << kv("reason", reason) << kv("m_status", m_status.load())
                                           << kv("m_sink", static_cast<const void*>(owner_sink().get()))
                                           << kv("m_queue_blocked_sink", m_queue_blocked_sink.load())
                                           << kv("m_try_direct", static_cast<const void*>(nullptr)) << log_this(this));
    // The status changes first, so the network thread stops posting data while the rest is taken
    // down. Forgetting the sink means that the owner's own close produces no on_close call.
    m_status.store(3);
    {
        auto_lock_t g(&m_sink_lock);
        m_sink.forget();
        m_has_sink.store(false, std::memory_order_release);
    }
    m_type.store(0);
    m_dns_timer.cancel();
    m_connect_timer.cancel();
    mark_detached();
    if (m_queue_blocked_sink.exchange(false) && m_to_io) m_to_io->remove_sink(this);
    // Small codes are flattened to 0 with two exceptions. For example 504 becomes 0, while 505,
    // 513 and 1200 go through unchanged.
    if (reason < 1000 && reason != 505 && reason != 513) reason = 0;
    if (!m_to_io) return rc::not_available;
    // The message carries a reference, so the socket survives until the network thread has run
    // close_i, even if the owner releases its own right after this call.
    msg_it* m = new sock_close_msg_t(this, reason);
    const int rc = m_to_io->push(m, nullptr);
    if (rc == 0) return 0;
    // The network thread still holds the inner stack, so the close has to be tried again later;
    // timer_work sends the same request when this timer fires.
    deposit_close_timer(k_timer_missed_close_owner, m_owner_thr);
    KPL_LOG_ERROR("async_socket_mt::close failed, rv = " << rc << log_this(this));
    m->release();
    return rc;
}

void async_socket_mt::deposit_close_timer(uint32_t id, thread_wrapper_t* on) {
    // An owner timer fires at once when a close event is known to be missed, since the sink is
    // waiting for it. In the other cases it waits for the full fallback time.
    deposit_close_timer(id, on, id == k_timer_missed_close_owner && m_missed_onclose.load() ? 0 : k_close_fallback_ms);
}

void async_socket_mt::deposit_close_timer(uint32_t id, thread_wrapper_t* on, uint32_t ms) {
    timer_deposit_ref_sink_t* t = timer_deposit_ref_sink_t::create(id, on);
    if (!t) return;
    // An armed timer is not tracked here any further; one that could not be armed would not fire,
    // so it is disposed of at once.
    if (t->set(this, ms, 1, true) != 0) t->dispose();
}

void async_socket_mt::test_seam_missed_close_report(uint32_t delay_ms) {
    // Puts the socket into the state on_close leaves behind when its event could not be queued,
    // with a chosen delay in place of the 50 minutes.
    m_missed_onclose.store(true);
    deposit_close_timer(k_timer_missed_close_io, m_io_thr, delay_ms);
}

int async_socket_mt::set_opt(int id, void* value) {
    if (!value) return rc::bad_argument;
    switch (id) {
    case sock_opt::inner_socket: {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        auto* s = static_cast<async_socket_it*>(value);
        // Installing the same stack again changes nothing. During a race the stack first goes to
        // offer_racing_stack, which may park it with its attempt or refuse it; the code below runs
        // only when it says to install.
        if (m_inner.get() == s) return 0;
        if (m_dns_mode) {
            bool install = false;
            const int rc = offer_racing_stack(s, install);
            if (!install) return rc;
        }
        m_inner.reset(s);
        return 0;
    }
    case sock_opt::limit:
        m_limit = *static_cast<int32_t*>(value);
        return 0;
    case sock_opt::any_thread:
        m_any_thread = true;
        return 0;
    case sock_opt::blob: {
        auto* b = static_cast<socket_blob_in_t*>(value);
        if (b->length == 0 || !b->bytes) return rc::bad_argument;
        std::lock_guard<thread_mutex_recursive> g(m_blob_lock);
        // The bytes are copied, so the caller's buffer is free again after the call. An empty blob
        // is refused, which lets m_has_blob stand for real content.
        m_blob.assign(b->bytes, b->bytes + b->length);
        m_has_blob = true;
        return 0;
    }
    case sock_opt::ip_preference: {
        const int32_t v = *static_cast<int32_t*>(value);
        // The value names the family tried first, in the same numbering as m_addr_ver. Other
        // values are ignored, yet the call still returns 0.
        if (v == 1 || v == 2) m_ip_pref = v;
        return 0;
    }
    case sock_opt::forward_id:
        // This case and the three below copy the value into a member, because the network thread
        // reads it after the caller's variable may be gone. The caller must supply the full size,
        // 16 bytes here.
        std::memcpy(m_fwd_id, value, 16);
        value = m_fwd_id;
        break;
    case sock_opt::keepalive:
        m_opt_int = *static_cast<int32_t*>(value);
        value = &m_opt_int;
        break;
    case sock_opt::dump_pair:
        std::memcpy(m_opt_pair, value, sizeof m_opt_pair);
        value = m_opt_pair;
        break;
    case sock_opt::qos_marking:
        m_opt_mark = *static_cast<int32_t*>(value);
        value = &m_opt_mark;
        break;
    default:
        break;
    }
    return async_opt_set(id, value);
}

int async_socket_mt::async_opt_set(int id, void* value) {
    if (id == sock_opt::inner_socket || id == sock_opt::limit) return set_opt(id, value);
    // On the network thread the inner stack takes the option at once.
    if (m_io_thr && m_io_thr->on_own_thread()) return set_opt_i(id, value);
    // The request queue has the owner as its only writer, so a third thread is turned away instead
    // of pushing to it.
    if (!m_owner_thr || !m_owner_thr->on_own_thread()) return rc::wrong_state;
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        if (!m_inner) return rc::not_available;
    }
    // The value is read later on the network thread: pass a copy of the
    // pointer-sized value for the options that carry their value in the
    // pointer, the socket's own copies for 21, 27 and 44.
    msg_it* m = new set_opt_msg_t(this, id, value);
    const int rc = m_to_io ? m_to_io->push(m, nullptr) : rc::not_available;
    if (rc != 0) {
        m->release();
        return rc;
    }
    // Pending means queued and no more: the inner stack's answer to the option is not reported
    // back to the caller.
    return rc::pending;
}

int async_socket_mt::set_opt_i(int id, void* value) {
    std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
    return m_inner ? m_inner->set_opt(id, value) : rc::not_available;
}

int async_socket_mt::get_opt_i(int id, void* out) {
    std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
    return m_inner ? m_inner->get_opt(id, out) : 9;
}

int async_socket_mt::get_opt(int id, void* out) {
    if (!out) return rc::bad_argument;
    // The network thread may replace its contexts when a race is decided, so the owner is given
    // its own pair, which changes on the owner thread. The pointers are handed out without a
    // reference.
    const bool owner = m_owner_thr && m_owner_thr->on_own_thread();
    switch (id) {
    case sock_opt::local_ctx:
        *static_cast<socket_ctx_t**>(out) = owner ? m_owner_local.get() : m_local_ctx.get();
        return 0;
    case sock_opt::remote_ctx:
        *static_cast<socket_ctx_t**>(out) = owner ? m_owner_remote.get() : m_remote_ctx.get();
        return 0;
    case sock_opt::owner_thread:
        *static_cast<thread_wrapper_t**>(out) = m_owner_thr;
        return 0;
    case sock_opt::network_thread:
        *static_cast<thread_wrapper_t**>(out) = m_io_thr;
        return 0;
    case sock_opt::limit_value:
        *static_cast<int32_t*>(out) = m_limit;
        return 0;
    case sock_opt::connection_id:
        std::memcpy(out, &m_uid, 16);
        return 0;
    case sock_opt::connector_busy:
        *static_cast<uint8_t*>(out) = connector_in_progress(false) ? 1 : 0;
        return 0;
    case sock_opt::proxy_kind:
        // 0: a proxy node carries its type, state and authentication type,
        // and which of them a kind-1 (HTTP, TLS 1.2) proxy reports here is
        // not settled; nothing in the host reads this option.
        *static_cast<int32_t*>(out) = 0;
        return 0;
    case sock_opt::copy_chains:
        *static_cast<uint8_t*>(out) = m_copy_on_send ? 1 : 0;
        return 0;
    case sock_opt::blob_copy: {
        std::lock_guard<thread_mutex_recursive> g(m_blob_lock);
        if (!m_has_blob) return rc::not_available;
        auto* b = static_cast<socket_blob_t*>(out);
        b->length = static_cast<uint16_t>(m_blob.size());
        // The caller receives its own copy and owns it through the unique pointer, so a later
        // change of the blob does not affect it.
        b->bytes = std::make_unique_for_overwrite<uint8_t[]>(m_blob.size());
        std::memcpy(b->bytes.get(), m_blob.data(), m_blob.size());
        return 0;
    }
    case sock_opt::link_counts: {
        auto* r = static_cast<link_stat_report_t*>(out);
        // These are counts of chains, not bytes: one per send_post call with data, refused or not,
        // and one per chain handed to the sink.
        r->total_sent = m_send_count.load();
        r->total_received = m_recv_count;
        return 0;
    }
    case sock_opt::dump_pair_value:
        std::memcpy(out, m_opt_pair, sizeof m_opt_pair);
        return 0;
    case sock_opt::listen_outcome:
        return listen_outcome(*static_cast<listen_outcome_t*>(out));
    default:
        break;
    }
    // Everything else is the inner stack's, which lives on the network
    // thread: answered there, the owner waiting for the answer.
    if (m_io_thr && m_io_thr->on_own_thread()) return get_opt_i(id, out);
    int rc = 9;
    msg_it* m = new sock_get_opt_msg_t(this, id, out, &rc);
    if (thread_wrapper_t::post_msg(m_io_thr, m) != 0) {
        m->release();
        return rc::not_available;
    }
    return rc;
}

void async_socket_mt::on_writable(int status) {
    m_owner_role.assert_current();
    KPL_LOG_INFO("async_socket_mt::on_message_push"
                 << kv("status", status) << kv("m_queue_blocked_sink", m_queue_blocked_sink.load()) << log_this(this));
    // The flag is cleared before the sink is told. The sink may send at once and fill the queue
    // again, which sets the flag; clearing it afterwards would lose that.
    m_queue_blocked_sink.store(false);
    if (m_status.load() == 2 && owner_sink()) on_send_i(0);
}

// ---- owner-thread deliveries

void async_socket_mt::on_connect_ex_i(int reason, thread_wrapper_t* from, socket_ctx_t* remote, socket_ctx_t* local) {
    m_owner_role.assert_current();
    KPL_LOG_INFO("async_socket_mt::on_connect_ex_i" << kv("reason", reason) << log_this(this));
    if (!owner_sink() || m_status.load() == 2) return;
    // A result that arrives after a time-out, a failure or a close finds another status and is
    // ignored. A listener has no status 1 to wait for, so its reports pass.
    if (m_type.load() == 1 && m_status.load() != 1) return;
    m_connect_timer.cancel();
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (local) m_owner_local.reset(local);
    if (remote) m_owner_remote.reset(remote);
    if (reason != 0) {
        // The status is closed before the sink is called, so a send made from the callback is
        // refused and a new connect is possible.
        m_status.store(3);
        report_connect(reason, from, remote);
        return;
    }
    m_status.store(2);
    // When a guard was given and is no longer bound, the connection is closed instead of reported.
    // The sink then does not hear of the connect.
    const bool guard_ok = !m_guard || m_guard->is_bound();
    if (m_type.load() == 1) {
        if (guard_ok)
            report_connect(0, m_io_thr, remote);
        else
            close(0);
        return;
    }
    // An accepted connection that belongs to a multi socket names its group in a header. The group
    // is looked up with the current sink and then takes that sink's place, so later events of this
    // connection go to the group.
    if (is_multi_ctx(remote)) {
        multi_header_t h;
        if (!remote->m_multi_header || multi_header_t::read(remote->m_multi_header, h) != 0) {
            close(reason_bad_multi_header);
            return;
        }
        multi_server_t* group = multi_socket_container::attach(h, owner_sink().get());
        if (!group) {
            close(reason_bad_multi_header);
            return;
        }
        set_sink(static_cast<async_socket_sink_it*>(group));
        if (guard_ok)
            group->on_connect_ex(0, this, from, remote);
        else
            close(0);
        return;
    }
    if (guard_ok) {
        auto hold = owner_sink().hold();
        owner_sink()->on_connect(0, this, m_io_thr);
    } else {
        close(0);
    }
}

void async_socket_mt::on_data_indicate_i(msg_db_t* chain, socket_ctx_t* remote) {
    m_owner_role.assert_current();
    const uint32_t st = m_status.load();
    if ((st == 1 || st == 2) && owner_sink()) {
        ++m_recv_count;
        auto hold = owner_sink().hold();
        owner_sink()->on_data_indicate(chain, this, remote);
        // The chain is released as soon as the sink returns, so a sink that needs the data longer
        // has to take its own reference or copy.
        msg_db_t::release(chain);
        return;
    }
    // Only the first dropped chain is logged; data that keeps arriving after a close would
    // otherwise flood the log. The others are just counted.
    if (m_dropped.fetch_add(1) == 0)
        KPL_LOG_INFO("async_socket_mt::on_data_indicate_i, socket already has been closed, drop the data"
                     << kv("m_status", st) << ", m_sink = " << static_cast<const void*>(owner_sink().get())
                     << log_this(this));
    msg_db_t::release(chain);
}

void async_socket_mt::on_send_i(int reason) {
    m_owner_role.assert_current();
    const uint32_t st = m_status.load();
    if (st == 0 || st == 3 || !owner_sink()) return;
    // A broken-package report also gets through while the socket is still connecting; the other
    // reasons are for a connected socket.
    if (reason != reason_pkg_broken && st != 2) return;
    auto hold = owner_sink().hold();
    owner_sink()->on_send(reason, this);
}

void async_socket_mt::on_error_i(int sys_err, int user_err) {
    m_owner_role.assert_current();
    const uint32_t st = m_status.load();
    if ((st == 1 || st == 2) && owner_sink()) {
        auto hold = owner_sink().hold();
        owner_sink()->on_error(sys_err, user_err, this);
    }
}

void async_socket_mt::on_monitor_i(const char* text, uint32_t length) {
    m_owner_role.assert_current();
    const uint32_t st = m_status.load();
    if ((st == 1 || st == 2) && owner_sink()) {
        auto hold = owner_sink().hold();
        owner_sink()->on_monitor(text, length);
    }
}

void async_socket_mt::on_close_i(int reason) {
    m_owner_role.assert_current();
    m_connect_timer.cancel();
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    const uint32_t st = m_status.load();
    // What the sink hears depends on what it has seen. A connected socket reports on_close and is
    // then closed here, while one still connecting reports a failed connect, because the sink was
    // never told that it was open.
    if (st == 2) {
        if (owner_sink()) {
            auto hold = owner_sink().hold();
            owner_sink()->on_close(reason, this);
        }
        close(0);
    } else if (st == 1 && owner_sink()) {
        m_status.store(3);
        auto hold = owner_sink().hold();
        if (is_multi_for_report(nullptr))
            owner_sink()->on_connect_ex(reason, this, m_owner_thr, nullptr);
        else
            owner_sink()->on_connect(reason, this, m_owner_thr);
    }
}

void async_socket_mt::on_notify(const char*, void* payload, uintptr_t) {
    auto* ctx = static_cast<socket_ctx_t*>(payload);
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        // The race is already decided, one way or the other, so a late answer of the resolver has
        // nothing left to start.
        if (m_connected || m_failed >= 2) return;
    }
    if (ctx) {
        // The time-out can be 0 because an attempt in the race uses m_connect_timeout, kept from
        // the original connect.
        connect_2(ctx, 0, proxy_snapshot().get());
        return;
    }
    on_connect_ex_i(reason_resolve_failed, m_owner_thr, nullptr, nullptr);
    mark_detached();
}

// ================================================================== network

int async_socket_mt::post_to_owner(msg_it* m) {
    const int rc = m_to_owner ? m_to_owner->push(m, nullptr) : 9;
    if (rc == 0) return 0;
    // When the queue is full, the network thread keeps the message for the owner and the error is
    // still returned. A nonzero result therefore does not mean that the message is lost; only if
    // parking fails as well is it released.
    if (m_io_thr && m_io_thr->set_pending_channel(m, m_owner_thr) == 0) return rc;
    m->release();
    return rc;
}

void async_socket_mt::mark_failed(socket_ctx_t* ctx) {
    // The flag on the context makes a family count once, however many paths report its failure.
    // m_failed thus runs from 0 to 2, and 2 means that both families have lost.
    if (ctx && ctx->m_aux_flag1 == 0) {
        ctx->m_aux_flag1 = 1;
        ++m_failed;
    }
}

void async_socket_mt::restart_fallback(uint32_t ms) {
    if (m_connected || m_failed >= 2 || !m_fallback_timer) return;
    // A new timer replaces the armed one, so the earlier deadline is gone; with 0 ms the waiting
    // family starts at the next tick.
    m_fallback_timer = std::make_unique<timer_elem_ref_sink_t>(0, m_io_thr);
    m_fallback_timer->set(this, ms, 1, true);
}

void async_socket_mt::stop_attempt(attempt_t& at) {
    if (at.a) at.a->close(reason_attempt_abandoned);
    if (at.b) at.b->close(reason_attempt_abandoned);
    if (at.stack) {
        // The stack is moved out before it is closed, so a call that comes back here during the
        // close finds the attempt without one and does not close it twice.
        ref_auto_ptr<async_socket_it> stack = std::move(at.stack);
        stack->close(reason_attempt_abandoned);
    }
}

int async_socket_mt::offer_racing_stack(async_socket_it* stack, bool& install) {
    // There are three outcomes. A stack of an undecided attempt is parked with it and 0 is
    // returned without installing; a stack for the winner's peer sets install; any other is closed
    // and refused.
    install = false;
    socket_ctx_t* r = nullptr;
    stack->get_opt(sock_opt::remote_ctx, &r);
    if (m_connected) {
        // Re-wrapping the connected stack keeps the winner's peer; anything
        // else comes from an attempt that lost.
        install = r && r == m_remote_ctx.get();
    } else {
        // Undecided: the stack waits with its attempt, which installs it
        // only if it wins.
        for (auto& at : m_attempts)
            if (at.ctx.get() == r) {
                if (at.stack.get() != stack) at.stack.reset(stack);
                return 0;
            }
    }
    if (install) return 0;
    KPL_LOG_WARNING("async_socket_mt::set_opt refused the stack of an attempt that did not win"
                    << kv("socket", static_cast<const void*>(stack)) << kv("remote_ctx", static_cast<const void*>(r))
                    << log_this(this));
    stack->close(reason_attempt_abandoned);
    return rc::wrong_state;
}

int async_socket_mt::start_attempt(socket_ctx_t* ctx, bool restart) {
    if (!m_local_ctx) return rc::system_failed;
    // One attempt per family: a family already under way or failed is not
    // started again (its resolution and the fallback timer may both ask).
    if (ctx->m_aux_flag1) return 0;
    for (auto& at : m_attempts)
        if (at.ctx.get() == ctx) return 0;
    // The context is being started now, so the fallback timer must not find it waiting and start
    // it again.
    if (m_deferred_ctx.get() == ctx) m_deferred_ctx.reset();
    KPL_LOG_INFO("connect to remote ip version: " << ctx->m_addr_ver << log_this(this));
    // The attempt gets its own copy of the local context, as the address version differs between
    // the families. The copy hangs on the remote context, and on_connect_ex makes the winner's
    // copy the socket's local context.
    ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::clone_list(m_local_ctx.get()));
    local->m_addr_ver = ctx->m_addr_ver;
    ctx->set_aux_ref(local.get());
    connector_adaptor_t ad(this, m_io_thr, m_owner_thr);
    ref_auto_ptr<async_connector_t> a, b;
    const uint32_t rc = ad.connect(ctx, this, m_connect_timeout, proxy_snapshot().get(), a, b);
    // A code that is a multiple of 804, such as 804 or 1608, means that the proxy still waits for
    // authentication, so the attempt goes on. Other nonzero codes end it.
    if (rc != 0 && rc % 804 != 0) {
        KPL_LOG_ERROR("async_socket_mt::connect_i failed," << kv("rv", rc) << kv("get_last_errno()", get_last_errno())
                                                           << kv("remote_ctx->to_stream()", ctx->to_stream())
                                                           << log_this(this));
        if (a) a->close(reason_attempt_abandoned);
        if (b) b->close(reason_attempt_abandoned);
        ctx->m_aux_ref.reset();
        mark_failed(ctx);
        // The first family to fail lets the other start at once instead of waiting out its delay.
        // The second failure ends the race and is reported.
        if (m_failed == 1 && !m_connected && restart) restart_fallback(0);
        if (m_failed == 2) on_connect_ex(static_cast<int>(rc), nullptr, m_io_thr, ctx);
        return static_cast<int>(rc);
    }
    m_attempts.push_back({ref_auto_ptr<socket_ctx_t>(ctx), a, b, {}});
    return 0;
}

int async_socket_mt::connect_i(socket_ctx_t* remote, uint32_t timeout_ms, proxy_ctx_t* proxy) {
    KPL_LOG_INFO("async_socket_mt::connect_i remote_ctx = " << static_cast<const void*>(remote) << ", timewait = "
                                                            << timeout_ms << ", proxy_ctx = "
                                                            << static_cast<const void*>(proxy) << ", m_type = "
                                                            << m_type.load() << log_this(this));
    std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
    // A direct connect, to a proxy or a resolved address, has no race: the contexts are replaced
    // and a single connect runs.
    if (!m_dns_mode) {
        if (m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
        if (m_proxy_ctx.get() != proxy) m_proxy_ctx.reset(proxy);
        if (!m_inner || m_local_ctx->is_stream()) {
            connector_adaptor_t ad(this, m_io_thr, m_owner_thr);
            const uint32_t rc = ad.connect(remote, this, timeout_ms, proxy, m_connectors[0], m_connectors[1]);
            if (rc != 0 && rc % 804 == 0) {
                KPL_LOG_INFO("async_socket_mt::connect_i proxy need pending on authentication" << log_this(this));
            } else if (rc != 0) {
                // The error is read before the log line is built, as any call made for logging may
                // overwrite it.
                const int err = get_last_errno();
                KPL_LOG_ERROR("async_socket_mt::connect_i failed," << kv("rv", rc) << kv("get_last_errno()", err)
                                                                   << kv("remote_ctx->to_stream()", remote->to_stream())
                                                                   << log_this(this));
                on_error(err, static_cast<int>(rc), this);
                on_connect_ex(static_cast<int>(rc), nullptr, m_io_thr, remote);
            }
            return static_cast<int>(rc);
        }
        // A datagram socket with a stack keeps it and just takes the new peer. The connect is
        // complete at that point, so the result is reported right away.
        const int rc = m_inner->set_opt(sock_opt::peer_ctx, remote);
        on_connect_ex(rc, m_inner.get(), m_io_thr, remote);
        return rc;
    }
    if (!remote) return rc::bad_argument;
    // The race is over, either won or lost by both, so an answer that comes now starts nothing.
    if (m_connected || m_failed >= 2) return 512;
    if (!m_fallback_timer) m_fallback_timer = std::make_unique<timer_elem_ref_sink_t>(0, m_io_thr);
    // A failed lookup counts as a failed family. The first one brings the other family forward,
    // and the second is reported as a resolve failure.
    if (remote->m_aux_flag3 == 0 || !remote->m_resolved) {
        KPL_LOG_INFO("async_socket_mt::connect_i, DNS resolve failed, ip version: " << remote->m_resolve_family
                                                                                    << log_this(this));
        mark_failed(remote);
        if (m_failed == 1) restart_fallback(0);
        if (m_failed == 2) on_connect_ex(reason_resolve_failed, nullptr, m_io_thr, remote);
        return rc::system_failed;
    }
    // The family that is not preferred waits until one second after the second lookup was asked
    // for. If its address arrives after 300 ms, the timer is set to the remaining 700 ms. Once the
    // preferred family has failed, or the second has passed, it starts immediately.
    if (remote->m_addr_ver != m_ip_pref && m_failed == 0) {
        const uint32_t el = m_start_tick.elapsed();
        if (el < 1000) {
            m_deferred_ctx.reset(remote);
            m_fallback_timer = std::make_unique<timer_elem_ref_sink_t>(0, m_io_thr);
            m_fallback_timer->set(this, 1000 - el, 1, true);
            return 0;
        }
    }
    return start_attempt(remote, true);
}

int async_socket_mt::listen_i(int backlog) {
    ref_auto_ptr<acceptor_adaptor_t> ad;
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        // The acceptor is copied with a reference so that listen runs without the lock, while
        // close_inner_stack may take the member away.
        ad = m_acceptor;
    }
    const uint32_t rc = ad ? ad->listen(backlog) : 9;
    // The result is published before any event is posted. The type and status then go back to 0,
    // so a failed listener can listen or connect again.
    m_listen_rc.store(static_cast<int32_t>(rc), std::memory_order_release);
    if (rc != 0) {
        m_type.store(0);
        m_status.store(0);
        on_connect_ex(reason_listen_failed, nullptr, m_io_thr, nullptr);
        return static_cast<int>(rc);
    }
    if (m_local_ctx && (m_local_ctx->m_type & ctx_rlb) != 0) return m_rlb_container.pin();
    return 0;
}

void async_socket_mt::empty_cache() {
    for (auto& e : m_send_cache) {
        if (e.callback) e.callback->release();
        msg_db_t::release(e.chain);
    }
    m_send_cache.clear();
    // m_cache_len mirrors the size of the cache for the owner thread, which must not touch the
    // vector. It has to be updated after each change, or send_post would refuse data for a cache
    // that is empty.
    m_cache_len.store(0, std::memory_order_release);
}

int async_socket_mt::send_i(msg_db_t* chain, postpone_it* callback) {
    ref_auto_ptr<async_socket_it> inner;
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        // The stack is held by a counted copy, so the send runs without the lock and the stack
        // survives a close in between.
        inner = m_inner;
    }
    if (!inner) {
        if (callback) callback->release();
        msg_db_t::release(chain);
        return reason_io_closed;
    }
    if (m_copy_on_send) {
        // The inner stack asked for copies through copy_chains, so it gets a chain whose bytes are
        // not shared with the caller's duplicate.
        msg_db_t* c = msg_db_t::clone(chain);
        msg_db_t::release(chain);
        chain = c;
    }
    // Older data is still waiting, so this chain goes behind it; sending it now would change the
    // order of the bytes. It keeps its callback, as the layer below has not seen it yet.
    if (!m_send_cache.empty()) {
        m_send_cache.push_back({callback, chain});
        m_cache_len.store(static_cast<uint32_t>(m_send_cache.size()), std::memory_order_release);
        return rc::full;
    }
    // The length goes in as the size of the chain and comes back as the part that was taken, which
    // the would-block case relies on.
    m_send_param.m_send_len = msg_db_t::length(chain);
    const int rc = inner->send_post(chain, callback, &m_send_param);
    // The descriptor layer has invoked and released the callback: the data
    // that stays behind carries none.
    switch (rc) {
    case rc::ok:
        msg_db_t::release(chain);
        break;
    case rc::would_block:
        // The part already sent is cut off and the rest is cached. Of 1000 bytes with 400 taken,
        // 600 remain. In the pending case below nothing is cut, and the whole chain is offered
        // again.
        msg_db_t::skip(chain, m_send_param.m_send_len);
        m_send_cache.push_back({nullptr, chain});
        break;
    case rc::pending:
        m_send_cache.push_back({nullptr, chain});
        break;
    case rc::kept:
        // The layer below has kept the chain and owns it now, so it is neither cached nor released
        // here.
        break;
    default:
        msg_db_t::release(chain);
        break;
    }
    m_cache_len.store(static_cast<uint32_t>(m_send_cache.size()), std::memory_order_release);
    return rc;
}

int async_socket_mt::send_cache_i() {
    ref_auto_ptr<async_socket_it> inner;
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        inner = m_inner;
    }
    if (!inner) return 6;
    int result = 0;
    while (!m_send_cache.empty()) {
        // Entries leave from the front, in the order in which they were queued, and the loop stops
        // at the first one that the layer below cannot take. The owner's on_send waits for the
        // result 0.
        cache_entry_t& e = m_send_cache.front();
        m_send_param.m_send_len = msg_db_t::length(e.chain);
        const int rc = inner->send_post(e.chain, e.callback, &m_send_param);
        e.callback = nullptr;  // invoked and released by the layer below
        if (rc == 0) {
            msg_db_t::release(e.chain);
            m_send_cache.erase(m_send_cache.begin());
            continue;
        }
        if (rc == rc::would_block) {
            msg_db_t::skip(e.chain, m_send_param.m_send_len);
            result = 11;
            break;
        }
        if (rc == rc::pending) {
            result = 11;
            break;
        }
        // With code 19 the layer below owns the chain, so it must not be released. After other
        // errors the entry is dropped and the next one is tried.
        if (rc != 19) msg_db_t::release(e.chain);
        m_send_cache.erase(m_send_cache.begin());
    }
    m_cache_len.store(static_cast<uint32_t>(m_send_cache.size()), std::memory_order_release);
    if (result == 0 && !m_send_cache.empty()) result = 11;
    return result;
}

void async_socket_mt::close_inner_stack(int reason) {
    std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
    if (m_inner) {
        // Each part is moved out of its member before it is closed. A close may call back into
        // this socket, and the nested call then finds nothing left to close.
        ref_auto_ptr<async_socket_it> inner = std::move(m_inner);
        inner->close(reason);
    }
    for (auto& c : m_connectors)
        if (c) {
            c->close(reason);
            c.reset();
        }
    if (m_acceptor) {
        ref_auto_ptr<acceptor_adaptor_t> a = std::move(m_acceptor);
        a->close(reason);
    }
    m_fallback_timer.reset();
    m_deferred_ctx.reset();
    for (auto& at : m_attempts) {
        // The local copies hung on the contexts are released with the attempts, as no winner will
        // take them over.
        at.ctx->m_aux_ref.reset();
        stop_attempt(at);
    }
    m_attempts.clear();
}

int async_socket_mt::close_i(int reason) {
    empty_cache();
    close_inner_stack(reason);
    m_rlb_container.unpin();
    // The last reference normally goes on the owner thread.
    const int rc = defer_socket_release(this, m_owner_thr, m_to_owner.get(), false);
    // The reference could not be passed to the owner's queue and is still held, so the socket
    // stays alive; the timer asks the owner to run the close later.
    if (rc == rc::full) {
        deposit_close_timer(k_timer_missed_close_io, m_io_thr);
        KPL_LOG_ERROR("async_socket_mt::close_i failed to rollback reference" << log_this(this));
        return rc::full;
    }
    return 0;
}

void async_socket_mt::on_connect_exx(int reason, async_socket_it* socket, thread_wrapper_t* from,
                                     socket_ctx_t* remote, const uuid_t& id) {
    std::string text;
    KPL_LOG_INFO("async_socket_mt::on_connect_exx"
                 << kv("reason", reason) << kv("socket", static_cast<const void*>(socket))
                 << kv("from_thr", static_cast<const void*>(from)) << kv("m_sink", sink_address())
                 << kv("m_status", m_status.load()) << kv("remote_ctx", static_cast<const void*>(remote))
                 << kv("id", uuid_t::to_string(id, text)) << log_this(this));
    // The id is stored before the event is posted, so the owner can already read it through
    // connection_id in its connect callback.
    m_uid = id;
    on_connect_ex(reason, socket, from, remote);
}

void async_socket_mt::on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* from,
                                    socket_ctx_t* remote) {
    KPL_LOG_INFO("async_socket_mt::on_connect_ex"
                 << kv("reason", reason) << kv("socket", static_cast<const void*>(socket))
                 << kv("from_thr", static_cast<const void*>(from)) << kv("m_sink", sink_address())
                 << kv("m_status", m_status.load()) << kv("remote_ctx", static_cast<const void*>(remote))
                 << log_this(this));
    // Closing connectors and stacks below may drop the references they hold on this socket, so it
    // is held until the end of the method.
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    ref_auto_ptr<async_socket_it> winner_stack;
    std::unique_lock<thread_mutex_recursive> g(m_inner_lock);
    if (m_dns_mode) {
        if (m_connected) {
            // A late report of an attempt that lost: its stack never becomes
            // the inner socket. The reporter holds it, so it is released on
            // this thread once closed (unregistered).
            if (socket && socket != m_inner.get()) socket->close(reason_attempt_abandoned);
            return;
        }
        // Without a remote context the report cannot be matched to an attempt, so its stack is
        // closed and the race goes on.
        if (!remote) {
            if (socket) socket->close(reason);
            return;
        }
        KPL_LOG_INFO("async_socket_mt::on_connect_ex, ip version: " << remote->m_addr_ver << log_this(this));
        bool report = false;
        if (reason != 0 && !m_connected) {
            for (auto it = m_attempts.begin(); it != m_attempts.end(); ++it)
                if (it->ctx.get() == remote) {
                    stop_attempt(*it);
                    m_attempts.erase(it);
                    break;
                }
            if (socket) socket->close(reason);
            mark_failed(remote);
            // With this reason the attempt hands back a changed local context, which replaces the
            // socket's own even though the attempt failed.
            if (reason == reason_local_replaced && remote->m_aux_ref && remote->m_aux_ref != m_local_ctx)
                m_local_ctx = remote->m_aux_ref;
            remote->m_aux_ref.reset();
            // The first failure is kept from the owner: the other family is started at once and
            // the reason is remembered in case that one fails too.
            if (m_failed == 1) {
                restart_fallback(0);
                m_first_reason = reason;
                return;
            }
            report = true;
        } else if (reason == 0) {
            // Exactly one attempt wins; every other one is stopped here, before
            // its connector can offer a stack of its own.
            bool found = false;
            for (auto& at : m_attempts) {
                if (!found && at.ctx.get() == remote) {
                    found = true;
                    m_connectors[0] = at.a;
                    m_connectors[1] = at.b;
                    if (m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
                    if (remote->m_aux_ref) m_local_ctx = remote->m_aux_ref;
                    remote->m_aux_ref.reset();
                    // The winner's connectors move to m_connectors, and the remote and local
                    // contexts become the socket's own. From here on the socket looks as it does
                    // after a direct connect.
                    if (at.a) at.a->release_attached();
                    // The winner's stack becomes the inner socket below.
                    if (!socket) winner_stack = at.stack;
                    at.stack.reset();
                } else {
                    at.ctx->m_aux_ref.reset();
                    stop_attempt(at);
                }
            }
            if (found) m_connected = true;
            if (!socket) socket = winner_stack.get();
            // A success from a context that is not among the attempts is treated as a failure,
            // since no connector of this socket stands behind it.
            report = !found;
        }
        if (report || m_failed >= 2) {
            KPL_LOG_INFO("async_socket_mt::on_connect_ex, connect failed in PK finally" << log_this(this));
            // The replaced-local reason takes precedence, whichever family reported it, because
            // the owner has to learn that its local context changed. A reason of 0 would read as
            // success here, so the first failure's reason is used in its place.
            if (reason == reason_local_replaced || m_first_reason == reason_local_replaced) reason = reason_local_replaced;
            if (reason == 0) reason = m_first_reason;
        }
        m_attempts.clear();
        m_fallback_timer.reset();
        m_deferred_ctx.reset();
    }
    ref_auto_ptr<socket_ctx_t> local_copy;
    if (reason != 0) {
        if (socket) socket->close(reason);
        // The attempt is over: its connectors (and a failed listener's
        // acceptor) hold this socket, so they go now.
        g.unlock();
        close_inner_stack(reason);
        g.lock();
    } else {
        // An accepted socket learns its contexts from the stack, since no connect call has set
        // them.
        if (m_type.load() != 1 && socket) {
            socket_ctx_t* l = nullptr;
            if (socket->get_opt(sock_opt::local_ctx, &l) == 0 && l) m_local_ctx.reset(l);
            if (remote && m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
            uint8_t copy = 0;
            socket->get_opt(sock_opt::copy_chains, &copy);
            m_copy_on_send = copy != 0;
        }
        if (socket && m_inner.get() != socket) m_inner.reset(socket);
    }
    // The owner gets the local context inside the message and stores it as m_owner_local on its
    // own thread, so it need not read the member that changes here.
    local_copy = m_local_ctx;
    g.unlock();
    // After the owner's close nobody waits for the result, and the close request already on its
    // way takes the stack down.
    if (!m_has_sink.load(std::memory_order_acquire)) {
        KPL_LOG_INFO("async_socket_mt::on_connect_ex the socket already has been closed by upper layer" << log_this(this));
        return;
    }
    msg_it* m = new on_connect_ex_msg_t(this, reason, m_io_thr, remote, local_copy.get());
    if (post_to_owner(m) != 0)
        KPL_LOG_INFO("async_socket_mt::on_connect_ex post message to " << static_cast<const void*>(m_to_owner.get())
                                                                      << " failed" << log_this(this));
}

int async_socket_mt::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* remote) {
    if (m_has_sink.load(std::memory_order_acquire) && m_status.load() != 3) {
        // The message owns the chain from here on; if the socket is closed the chain is released
        // below, so the caller gives it up in both cases.
        return post_to_owner(new on_data_msg_t(this, chain, remote));
    }
    m_dropped.fetch_add(1);
    msg_db_t::release(chain);
    return rc::system_failed;
}

void async_socket_mt::on_send(int reason, async_socket_it*) {
    if (!m_has_sink.load(std::memory_order_acquire)) {
        KPL_LOG_INFO("async_socket_mt::on_send " << kv("m_sink.get()", sink_address()) << " already has been left"
                                                 << log_this(this));
        return;
    }
    if (reason != reason_pkg_broken) {
        // The cache is flushed first, and while data remains the owner is not told to send more. A
        // restored package is reported regardless, and a broken one skips the flush altogether.
        const int rc = send_cache_i();
        if (rc != 0 && reason != reason_pkg_restored) return;
    }
    post_to_owner(new on_send_msg_t(this, reason));
}

void async_socket_mt::on_error(int sys_err, int user_err, async_socket_it*) {
    if (!m_has_sink.load(std::memory_order_acquire)) {
        KPL_LOG_INFO("async_socket_mt::on_error " << kv("m_sink.get()", sink_address()) << " already has been left"
                                                  << log_this(this));
        return;
    }
    post_to_owner(new on_error_msg_t(this, sys_err, user_err));
}

int async_socket_mt::on_monitor(const char* text, uint32_t length) {
    if (!m_has_sink.load(std::memory_order_acquire)) {
        KPL_LOG_INFO("async_socket_mt::on_monitor " << kv("m_sink.get()", sink_address()) << " already has been left"
                                                    << log_this(this));
        return 512;
    }
    // The text belongs to the caller and the message is handled later on another thread, so it is
    // copied; null becomes an empty string.
    std::string copy(text ? text : "", text ? std::strlen(text) : 0);
    return post_to_owner(new on_monitor_msg_t(this, std::move(copy), length));
}

void async_socket_mt::on_close(int reason, async_socket_it* socket) {
    std::string id;
    KPL_LOG_INFO("async_socket_mt::on_close reason = "
                 << reason << ", socket = " << static_cast<const void*>(socket) << kv("m_sink", sink_address())
                 << kv("m_status", m_status.load()) << kv("m_uid", uuid_t::to_string(m_uid, id)) << log_this(this));
    {
        std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
        // While the race is open, a closed stack means that one family has lost, not that the
        // socket is closed. The first loss goes to on_connect_ex, which starts the other family;
        // the second falls through to the full close below.
        if (m_dns_mode && !m_connected && m_failed < 2) {
            socket_ctx_t* r = nullptr;
            // A stack that cannot name its remote context cannot be assigned to a family, so its
            // close is ignored during the race.
            if (!socket || socket->get_opt(sock_opt::remote_ctx, &r) != 0 || !r) return;
            mark_failed(r);
            if (m_failed == 1) {
                on_connect_ex(reason_family_failed, nullptr, m_io_thr, r);
                return;
            }
        }
    }
    // The owner will send nothing more: off the request queue's writable
    // callbacks (the queue takes its lock for that).
    if (m_queue_blocked_sink.exchange(false) && m_to_io) m_to_io->remove_sink(this);
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    close_inner_stack(reason);
    msg_it* m = new on_close_msg_t(this, reason);
    const int rc = m_to_owner ? m_to_owner->push(m, nullptr) : 9;
    if (rc == 0) return;
    // The flag is set before the message is parked, so the next send_post already notices the
    // close. If parking fails too, a timer on the network thread brings the close to the owner
    // later.
    m_missed_onclose.store(true);
    if (!m_io_thr || m_io_thr->set_pending_channel(m, m_owner_thr) != 0) {
        deposit_close_timer(k_timer_missed_close_io, m_io_thr);
        m->release();
    }
}

// ================================================================== timers

void async_socket_mt::timer_work(timer_it* timer) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    if (timer == &m_dns_timer) {
        // The connect was closed or finished before the timer ran, so the second family is not
        // looked up any more.
        if (m_status.load() != 1) return;
        ref_auto_ptr<socket_ctx_t> second;
        {
            std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
            second = m_second_ctx;
        }
        if (!second) return;
        // The other family is asked for: preference 1 gives 2, and 2 gives 1.
        second->m_resolve_family = m_ip_pref == 1 ? 2 : 1;
        second->m_aux_flag2 = 1;
        {
            // connect_i on the network thread reads the stamp under this lock.
            std::lock_guard<thread_mutex_recursive> g(m_inner_lock);
            // The one-second wait in connect_i is measured from here, not from the call to
            // connect.
            tick_t::now(m_start_tick);
        }
        dns_provider_t* dns = dns_provider_t::instance();
        const int rc = dns ? dns->async_resolve(second.get(), this) : 9;
        // An answer from the cache or a failed request brings no later notification, so it is
        // passed on from here. connect_i reads a cleared m_aux_flag3 as a failed lookup.
        if (rc != rc::pending) {
            if (rc != 0) second->m_aux_flag3 = 0;
            connect_2(second.get(), 0, proxy_snapshot().get());
        }
        return;
    }
    std::unique_lock<thread_mutex_recursive> g(m_inner_lock);
    if (m_fallback_timer && timer == m_fallback_timer.get()) {
        if (m_connected || m_failed >= 2) return;
        // Only a family whose resolution has reached this thread is started;
        // one still resolving starts when its result arrives (its context is
        // the resolver's until then).
        ref_auto_ptr<socket_ctx_t> next = std::move(m_deferred_ctx);
        // The second argument keeps a failure here from restarting the timer that is just running.
        if (next) start_attempt(next.get(), false);
        return;
    }
    g.unlock();
    const uint32_t id = timer->timer_id();
    if (timer == &m_connect_timer) {  // the owner's timer
        m_owner_role.assert_current();
        if (m_status.load() != 1) return;
        // While either connector is still at work the time-out is held back: the timer is not
        // cancelled and nothing is reported.
        if (owner_sink() && connector_in_progress(true)) return;
        m_connect_timer.cancel();
        if (owner_sink()) {
            auto hold = owner_sink().hold();
            if (is_multi_ctx(m_owner_local.get()))
                owner_sink()->on_connect_ex(reason_timeout, this, m_io_thr, nullptr);
            else
                owner_sink()->on_connect(reason_timeout, this, m_io_thr);
        }
        // The close comes after the report, because it forgets the sink.
        close(reason_timeout);
        return;
    }
    if (id == k_timer_missed_close_owner || id == k_timer_missed_close_io) {
        bool deliver = id == k_timer_missed_close_io;
        if (id == k_timer_missed_close_owner) {
            msg_it* m = new sock_close_msg_t(this, reason_timeout);
            // The owner's timer repeats the close request that did not fit into the queue. If it
            // fails again, the sink is told directly, provided that a close event was missed.
            if (!m_to_io || m_to_io->push(m, nullptr) != 0) {
                m->release();
                ref_auto_ptr<ref_count_it> hold;
                async_socket_sink_it* sink = sink_snapshot(hold);
                if (sink && m_missed_onclose.exchange(false)) sink->on_close(reason_close_undelivered, this);
                return;
            }
            // The exchange clears the flag as it reads it, so a missed close is reported by one
            // path and not by two.
            deliver = m_missed_onclose.exchange(false);
        } else {
            msg_it* m = new sock_close_msg_t(this, reason_timeout);
            // On the network thread the close request goes to the owner instead, where close_i
            // releases the stack. If that fails, nothing is delivered and the status stays as it
            // was.
            if (thread_wrapper_t::send_msg(m_owner_thr, m) != 0) {
                m->release();
                return;
            }
        }
        if (deliver) deliver_undelivered_close();
        m_status.store(3);
    }
}

// On the owner's or (its close undeliverable) the network thread's timer: the
// sink is read under its lock, as the owner may replace it meanwhile.
void async_socket_mt::deliver_undelivered_close() {
    ref_auto_ptr<ref_count_it> hold;
    // A socket that its owner has closed has no sink left, so nothing is reported to it.
    if (async_socket_sink_it* sink = sink_snapshot(hold)) sink->on_close(reason_close_undelivered, this);
}

}  // namespace kpl
