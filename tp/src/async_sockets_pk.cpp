/*
 * Races several candidate sockets and hands one winner to the caller's sink. add() collects
 * candidates in order of preference, start() gives each its own delay timer plus one common
 * deadline, and outcomes return through on_connect(). With m_first_wins set, the first success is
 * delivered; otherwise a less preferred success is parked as ready until the ones still open have
 * finished or the deadline passes. Both deliver() and fail_all() end in stop(), which closes the
 * candidates that remain.
 */
#include "tp/h/async_sockets_pk.h"
#include "common/platform/util/h/result.h"
#include "tp/h/socket_options.h"

#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

async_sockets_pk_t* async_sockets_pk_t::create(int32_t first_wins) {
    auto* p = new async_sockets_pk_t(first_wins);
    p->m_owner_thread = thread_wrapper_t::current();
    return p;
}

async_sockets_pk_t::~async_sockets_pk_t() { stop(); }

void* async_sockets_pk_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_sockets_pk_it*>(this);
    if (iid == iid_ref_count) return static_cast<ref_count_it*>(static_cast<ref_count_t<null_lock>*>(this));
    return nullptr;
}

int async_sockets_pk_t::add(async_socket_it* socket, socket_ctx_t* ctx, uint32_t timeout_ms, proxy_ctx_t* proxy,
                            uint32_t delay_ms) {
    // The timers are created in start(), so a candidate added later would have none and is
    // refused.
    if (m_started) return rc::wrong_state;
    candidate_t c;
    c.socket.reset(socket);
    c.ctx.reset(ctx);
    c.proxy.reset(proxy);
    c.timeout_ms = timeout_ms;
    c.delay_ms = delay_ms;
    m_candidates.push_back(std::move(c));
    return 0;
}

int async_sockets_pk_t::start(async_socket_sink_it* sink, uint32_t total_ms) {
    if (!sink || m_candidates.empty()) return rc::bad_argument;
    if (m_started) return rc::wrong_state;
    m_started = 1;
    m_result_sink.assign(sink);
    m_total_ms = total_ms;
    m_deadline_timer.set(this, total_ms, 0xFFFFFFFF, true);
    for (auto& c : m_candidates) {
        // Delay and time-out together are cut to fit the total. With a total of 5000, a delay of
        // 3000 and a time-out of 4000, the sum of 7000 is too long and the time-out becomes 2000.
        if (c.delay_ms > total_ms) c.delay_ms = total_ms;
        if (c.timeout_ms + c.delay_ms > total_ms) c.timeout_ms = total_ms - c.delay_ms;
        c.timer = std::make_unique<timer_elem_t>();
        c.timer->set(this, c.delay_ms, 1, true);
    }
    return 0;
}

int async_sockets_pk_t::stop() {
    m_deadline_timer.cancel();
    m_started = 0;
    m_result_sink.forget();
    list_t losers;
    // The list is emptied before the sockets are closed, so an on_connect() raised by a close
    // finds no candidates and returns. This also makes a repeated stop() harmless to the list.
    losers.swap(m_candidates);
    for (auto& c : losers) {
        if (c.timer) c.timer->cancel();
        if (c.socket) c.socket->close(0);
    }
    return 0;
}

async_sockets_pk_t::list_t::iterator async_sockets_pk_t::find(async_socket_it* s) {
    for (auto it = m_candidates.begin(); it != m_candidates.end(); ++it)
        if (it->socket.get() == s) return it;
    return m_candidates.end();
}

// The iterator must point at a candidate, not at the end. The object holds itself because the
// owner may release the race from inside the callback.
void async_sockets_pk_t::deliver(list_t::iterator it, thread_wrapper_t* from, bool as_ex) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    ref_auto_ptr<async_socket_it> s = it->socket;
    auto hold = m_result_sink.hold();
    async_socket_sink_it* owner = m_result_sink.get();
    // The winner reports straight to the owner from here on. It must leave the list before stop()
    // runs, or it would be closed along with the losers.
    s->set_sink(owner);
    if (it->timer) it->timer->cancel();
    m_candidates.erase(it);
    if (owner) {
        if (as_ex)
            owner->on_connect_ex(0, s.get(), nullptr, nullptr);
        else
            owner->on_connect(0, s.get(), from);
    }
    stop();
}

void async_sockets_pk_t::fail_all(int code) {
    ref_auto_ptr<ref_count_it> self(static_cast<ref_count_t<null_lock>*>(this));
    auto hold = m_result_sink.hold();
    // There is no winner, so the sink gets a null socket with the code.
    if (m_result_sink) m_result_sink->on_connect(code, nullptr, nullptr);
    stop();
}

void async_sockets_pk_t::timer_work(timer_it* timer) {
    if (m_started != 1 || !m_result_sink) return;
    if (timer == &m_deadline_timer) {
        for (auto& c : m_candidates) {
            uint8_t busy = 0;
            // A proxied candidate that is still connecting postpones the decision, and the
            // deadline timer is left uncancelled.
            if (!c.ready && c.proxy && c.socket && c.socket->get_opt(sock_opt::connector_busy, &busy) == 0 && busy) return;
        }
        m_deadline_timer.cancel();
        for (auto it = m_candidates.begin(); it != m_candidates.end(); ++it)
            if (it->ready) {
                deliver(it, nullptr, true);
                // deliver() has erased the entry and emptied the list, so the loop must not
                // continue.
                return;
            }
        // A code of 500 is reported as 16 at the deadline, while on_connect() passes it on
        // unchanged.
        fail_all(m_fail_code == 500 ? 16 : m_fail_code);
        return;
    }
    for (auto& c : m_candidates)
        if (c.timer.get() == timer) {
            // connect() may call back and erase this candidate, so the socket is kept referenced
            // and the loop ends right after the call.
            ref_auto_ptr<async_socket_it> s = c.socket;
            // Its outcome arrives through on_connect.
            static_cast<void>(s->connect(c.ctx.get(), this, c.timeout_ms, c.proxy.get()));
            return;
        }
}

void async_sockets_pk_t::on_connect(int reason, async_socket_it* socket, thread_wrapper_t* from) {
    if (m_candidates.empty() || !m_result_sink) return;
    // This reason sticks: a later failure with another code does not replace it.
    if (reason == 610) m_fail_code = 610;
    if (reason == 0 && socket) {
        auto it = find(socket);
        if (m_first_wins) {
            deliver(it != m_candidates.end() ? it : m_candidates.begin(), from, false);
            return;
        }
        // Nothing preferred is left ahead of the first entry, so its success needs no waiting.
        if (it == m_candidates.begin()) {
            deliver(it, from, false);
            return;
        }
        if (it != m_candidates.end()) it->ready = true;
    } else {
        auto it = find(socket);
        if (it != m_candidates.end()) {
            if (it->timer) it->timer->cancel();
            m_candidates.erase(it);
        }
        if (m_candidates.empty()) {
            fail_all(m_fail_code);
            return;
        }
    }
    // With A, B and C in order, B succeeds and is parked, then A fails. B is still not delivered
    // while C is open; once C succeeds or fails, the remaining entries are ready and B, now first,
    // wins.
    for (auto& c : m_candidates)
        if (!c.ready) return;
    deliver(m_candidates.begin(), from, false);
}

}  // namespace kpl
