// The listening object of the host's servers: a host text, port and type
// become an endpoint context; the first listen creates the socket through the
// socket factory and every further operation is forwarded to it.
//
// Threads: owned by the thread that created it (a server's worker thread);
// every call is made there. The socket it makes binds on the network thread,
// so context()'s bound port (an atomic) may change under the owner's eyes:
// 0 until the listener is bound.
#pragma once

#include <cstdint>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/result.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

class air_acceptor_t : public ref_count_t<null_lock> {
public:
    // A new acceptor (count 0) for (host, port, type) with address reuse.
    static air_acceptor_t* create(uint16_t port, uint32_t type, const char* host);
    ~air_acceptor_t() override;
    void* query(uint64_t iid) override;
    virtual void release_or_delete() {
        if (ref_count() > 0)
            release();
        else
            on_final_release();
    }

    // 12 while a sink is held, 2 null sink or context, else the socket's.
    virtual int listen(async_socket_sink_it* sink, int backlog);
    // Forgets the sink first (no more callbacks), then closes; 6 without socket.
    virtual int close(int reason);
    virtual int set_opt(int id, void* value);
    // 0 for id 2 without writing anything.
    virtual int get_opt(int id, void* out);

    async_socket_it* socket() const { return m_socket.get(); }
    socket_ctx_t* context() const { return m_ctx.get(); }

private:
    air_acceptor_t() = default;

    ref_auto_ptr<async_socket_it> m_socket;
    ref_auto_ptr<socket_ctx_t> m_ctx;
    sink_ptr_t m_sink;
};

// A server sink base that keeps its server object alive.
class air_acceptor_sink : public async_socket_sink_it, public ref_count_t<null_lock_checker> {
public:
    explicit air_acceptor_sink(ref_count_it* server) : m_server(server) {}
    void* query(uint64_t iid) override {
        if (iid == iid_ref_count) return static_cast<ref_count_it*>(this);
        return nullptr;
    }
    int on_data_indicate(msg_db_t*, async_socket_it*, socket_ctx_t*) override { return rc::wrong_state; }
    void on_send(int, async_socket_it*) override {}
    int set_opt(int, void*) override { return rc::wrong_state; }
    int get_opt(int, void*) override { return rc::wrong_state; }

private:
    ref_auto_ptr<ref_count_it> m_server;
};

}  // namespace kpl
