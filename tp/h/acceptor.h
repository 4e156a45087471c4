// Acceptors: the listening socket of a server endpoint, registered with the
// network thread's select loop; each new peer becomes a descriptor-level I/O
// object reported to the sink (the acceptor adaptor). The UDP acceptor
// serves every peer on one bound socket and tells peers apart by address and
// port.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_base.h"

namespace kpl {

class socket_io_udp_t;

class async_acceptor_t : public io_t, public async_socket_it, public timer_sink_it, public ref_count_t<null_lock> {
public:
    void* query(uint64_t iid) override;
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return rc::unsupported; }
    int send_post(msg_db_t*, postpone_it*, async_socket_param_t*) override { return rc::unsupported; }
    int set_opt(int, void*) override { return rc::unsupported; }
    int get_opt(int, void*) override { return rc::unsupported; }
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }
    void timer_work(timer_it*) override {}

    socket_base_t* socket() const { return m_socket.get(); }
    socket_ctx_t* context() const { return m_ctx.get(); }

protected:
    async_acceptor_t(socket_ctx_t* ctx, io_repo_t* repo, async_socket_sink_it* sink, thread_wrapper_t* io);
    ~async_acceptor_t() override;
    // Creates, binds and registers the listening socket; 0 or the error.
    int open_listener(uint32_t mask);
    void apply_marking();

    io_repo_t* m_repo;
    thread_wrapper_t* m_io;
    ref_auto_ptr<socket_ctx_t> m_ctx;
    ref_auto_ptr<socket_base_t> m_socket;
    sink_ptr_t m_sink;
};

class tcp_acceptor_t : public async_acceptor_t {
public:
    tcp_acceptor_t(socket_ctx_t* ctx, io_repo_t* repo, async_socket_sink_it* sink, thread_wrapper_t* io)
        : async_acceptor_t(ctx, repo, sink, io) {}
    ~tcp_acceptor_t() override;
    int listen(async_socket_sink_it* sink, int backlog) override;
    int close(int) override { return 0; }
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    void timer_work(timer_it* timer) override;

    // Accept errors that paused a listener, this one / all of the process.
    uint32_t backoff_count() const { return m_backoffs; }
    static uint32_t total_backoffs();

protected:
    // Turns an accepted socket into its I/O object and reports it.
    virtual void hand_over(socket_base_t* sock, socket_ctx_t* local, socket_ctx_t* peer);

private:
    timer_elem_t m_backoff_timer;
    uint32_t m_backoff_ms = 0;
    uint32_t m_backoffs = 0;
};

class udp_acceptor_t final : public async_acceptor_t {
public:
    udp_acceptor_t(socket_ctx_t* ctx, io_repo_t* repo, async_socket_sink_it* sink, thread_wrapper_t* io)
        : async_acceptor_t(ctx, repo, sink, io) {}
    ~udp_acceptor_t() override;
    int listen(async_socket_sink_it* sink, int backlog) override;
    // Stops admitting new peers; known peers keep being served.
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t, uint32_t, io_repo_t*) override { return rc::unsupported; }

    // 0 removed, 5 not found, 2 null.
    int remove_peer(socket_ctx_t* peer);
    uint32_t peer_count() const { return static_cast<uint32_t>(m_v4.size() + m_v6.size()); }
    uint32_t dropped() const { return m_dropped; }
    uint32_t truncated() const { return m_truncated; }

private:
    // Peers by source address, found once per datagram (hashed: a server
    // with a thousand peers must not walk them all for every packet). The
    // sockets are not counted: a peer removes itself when it closes.
    static uint64_t key4(uint32_t addr, uint16_t port) { return static_cast<uint64_t>(addr) << 16 | port; }
    static std::string key6(const void* addr, uint16_t port);
    std::unordered_map<uint64_t, socket_io_udp_t*> m_v4;
    std::unordered_map<std::string, socket_io_udp_t*> m_v6;
    bool m_closed = false;
    uint32_t m_dropped = 0;
    uint32_t m_truncated = 0;
    int32_t m_opt_value = 0;
};

}  // namespace kpl
