/*
 * Puts a socket made by socket_factory behind a small acceptor that remembers its sink and
 * otherwise forwards calls to that socket, which exists from listen on.
 */
#include "tp/h/air_acceptor.h"
#include "common/platform/util/h/result.h"

namespace kpl {

air_acceptor_t* air_acceptor_t::create(uint16_t port, uint32_t type, const char* host) {
    auto* a = new air_acceptor_t();
    a->m_ctx.reset(socket_ctx_t::create(host, port, type, ctx_flag_reuse, 0xFFFFFFFF));
    return a;
}

air_acceptor_t::~air_acceptor_t() {
    // close has already cleared the sink, so a closed acceptor does not close its socket a second
    // time here.
    if (m_sink && m_socket) m_socket->close(0);
}

void* air_acceptor_t::query(uint64_t iid) {
    if (iid == iid_ref_count || iid == iid_identity) return static_cast<ref_count_it*>(this);
    return nullptr;
}

int air_acceptor_t::listen(async_socket_sink_it* sink, int backlog) {
    // A sink that is set means listen has run; close forgets it and so permits another listen.
    if (m_sink) return rc::wrong_state;
    if (!sink || !m_ctx) return rc::bad_argument;
    m_sink.assign(sink);
    m_socket.reset(socket_factory::create(m_ctx.get(), nullptr));
    if (!m_socket) return rc::bad_argument;
    return m_socket->listen(sink, backlog);
}

int air_acceptor_t::close(int reason) {
    m_sink.forget();
    if (!m_socket) return 6;
    return m_socket->close(reason);
}

int air_acceptor_t::set_opt(int id, void* value) { return m_socket ? m_socket->set_opt(id, value) : 6; }

int air_acceptor_t::get_opt(int id, void* out) {
    if (id == 2) return 0;
    return m_socket ? m_socket->get_opt(id, out) : 6;
}

}  // namespace kpl
