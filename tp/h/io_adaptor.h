// Socket stack assembly: the adaptors through which an asynchronous socket
// builds the stack its endpoint type asks for. The connector adaptor picks
// and starts a connector; the acceptor adaptor owns the acceptor and wraps
// every accepted connection in a new asynchronous socket for the owner.
//
// A packet socket (PKG) sits on top of the connector, of a CONNECT tunnel
// (HTTPT) or of a dual tunnel (HTTPDT), and reconnects through what it sits
// on. TLS endpoints get the TLS connector or acceptor. A multi-socket
// endpoint (MULTI) is a packet endpoint whose client socket runs in mode 4.
#pragma once

#include <cstdint>

#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"

namespace kpl {

class async_connector_t;
class async_acceptor_t;
class io_repo_t;
class pkg_cli_t;

class io_adaptor_t {
public:
    io_adaptor_t(async_socket_it* socket, thread_wrapper_t* io, thread_wrapper_t* owner);
    virtual ~io_adaptor_t();

protected:
    ref_auto_ptr<async_socket_it> m_socket;
    thread_wrapper_t* m_io;
    thread_wrapper_t* m_owner;
};

class connector_adaptor_t : public io_adaptor_t {
public:
    using io_adaptor_t::io_adaptor_t;
    // 0 started, 2 no context, 9 no connector for this type; else the
    // connector's result. The connectors are counted references for the caller.
    uint32_t connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t timeout_ms, proxy_ctx_t* proxy,
                     ref_auto_ptr<async_connector_t>& first, ref_auto_ptr<async_connector_t>& second);

private:
    // HTTPT: one CONNECT tunnel socket over the first connector; under a
    // packet client `pkg` when given.
    uint32_t connect_single_tunnel(socket_ctx_t* remote, socket_ctx_t* local, async_socket_sink_it* sink,
                                   io_repo_t* repo, const ref_auto_ptr<async_connector_t>& first, pkg_cli_t* pkg);
    // HTTPDT: a POST leg over the second connector and a GET leg over the
    // first, joined by a dual tunnel socket; the sum of both results, 999
    // without a second connector.
    uint32_t connect_dual(socket_ctx_t* remote, socket_ctx_t* local, async_socket_sink_it* sink, io_repo_t* repo,
                          const ref_auto_ptr<async_connector_t>& first,
                          const ref_auto_ptr<async_connector_t>& second, pkg_cli_t* pkg);
};

class acceptor_adaptor_t : public io_adaptor_t, public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    acceptor_adaptor_t(async_socket_it* socket, thread_wrapper_t* io, thread_wrapper_t* owner,
                       async_socket_sink_it* parent);
    ~acceptor_adaptor_t() override;
    void* query(uint64_t iid) override;

    // Network thread only (12 otherwise); 2 without a local context.
    uint32_t listen(int backlog);
    virtual void set_sink(async_socket_sink_it* sink) { m_parent.assign(sink); }
    virtual int close(int reason);

    void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int reason, async_socket_it* io, thread_wrapper_t* thread, socket_ctx_t* peer) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) override;
    void on_send(int, async_socket_it*) override {}
    void on_close(int, async_socket_it*) override {}

    async_acceptor_t* acceptor() const { return m_acceptor.get(); }

private:
    sink_ptr_t m_parent;
    ref_auto_ptr<async_acceptor_t> m_acceptor;
};

}  // namespace kpl
