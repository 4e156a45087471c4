// TLS over the network thread's select loop: the client connector, the
// sessions (an async_socket_it over one OpenSSL connection) and the TLS
// acceptor whose connections start as server sessions.
//
// Threads: everything here runs on the network thread that owns the I/O
// repository (descriptor events, timer turns and the socket operations);
// sink calls are made there directly.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <list>
#include <string>

#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/acceptor.h"
#include "tp/h/async_socket.h"
#include "tp/h/connector.h"
#include "tp/h/socket_base.h"
#include "tp/h/ssl_ctx.h"
#include "tp/h/tls_verify.h"
#include "tp/h/tp_util.h"

namespace kpl {

// Result and reason codes of TLS connections.
namespace ssl_reason {
inline constexpr int connect_failed = 606;
inline constexpr int in_progress = 607;
inline constexpr int not_established = 609;
inline constexpr int cert_rejected = 610;
inline constexpr int read_failed = 611;
inline constexpr int write_failed = 612;
inline constexpr int peer_closed = 613;
}  // namespace ssl_reason

// The server-name exception: a client that connects to `host` (compared
// lower-cased over its full length) sends `sent` as server name. Empty
// (the default): no exception.
void set_ssl_server_name_exception(const std::string& host, const std::string& sent);
// A peer certificate text holding both texts is not kept in the endpoint
// context. Empty (the default): every text is kept.
void set_ssl_cert_text_exception(const std::string& pattern, const std::string& organisation);
// The server name a client sends for a host.
std::string ssl_server_name_for(const std::string& host);

// Bytes a session asks of each SSL_read (2047 unless set; at most 65536).
void set_ssl_read_block(uint32_t bytes);
uint32_t ssl_read_block();

class ssl_io_t : public io_t,
                 public async_socket_it,
                 public async_socket_sink_it,
                 public ref_count_t<null_lock> {
public:
    void* query(uint64_t iid) override;

    // async_socket_it
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int) override { return 999; }
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // Own sink part
    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* thread) override {
        on_connect_ex(reason, socket, thread, nullptr);
    }
    int on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) override;
    void on_send(int, async_socket_it*) override {}
    void on_close(int reason, async_socket_it* socket) override;

    // io_t
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;

    bool established() const { return m_established; }
    SSL* ssl() const { return m_ssl; }

protected:
    ssl_io_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
             socket_ctx_t* remote, ssl_ctx_t* ctx);
    ~ssl_io_t() override;
    // Unregisters and closes the connection; the session reports nothing.
    int close_connection();
    void fail_and_close(int sys_err, int tls_err, int reason);

    SSL* m_ssl = nullptr;
    ref_auto_ptr<socket_base_t> m_socket;
    int m_fd = -1;
    sink_ptr_t m_sink;
    io_repo_t* m_repo;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    bool m_established = false;
    ssl_ctx_t* m_ssl_ctx;
    bool m_keep_fd = false;
};

// The session a connector hands over: established from the start.
class ssl_cli_t final : public ssl_io_t {
public:
    ssl_cli_t(SSL* ssl, socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
              socket_ctx_t* remote, ssl_ctx_t* ctx);
    void on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* remote) override;
};

class ssl_acceptor_t;

// An accepted connection; runs the server handshake itself and reports to
// its sink only once the handshake and the peer check passed. A handshake
// that fails, or that is not done within the handshake time, closes it.
class ssl_svr_t final : public ssl_io_t, public timer_sink_it {
public:
    static constexpr uint32_t handshake_ms = 300000;

    ssl_svr_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
              socket_ctx_t* remote, ssl_acceptor_t* acceptor);
    void* query(uint64_t iid) override { return ssl_io_t::query(iid); }
    int close(int reason) override;
    // The handshake step.
    void on_connect_ex(int reason, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* remote) override;
    void timer_work(timer_it* timer) override;
    // The acceptor is going: forget it.
    void detach_acceptor() { m_acceptor = nullptr; }

private:
    void finish_pending();

    timer_elem_t m_handshake_timer;
    ssl_acceptor_t* m_acceptor;
};

// The TCP acceptor whose connections start as TLS server sessions. It holds
// the sessions still handshaking and closes them when it goes.
class ssl_acceptor_t final : public tcp_acceptor_t {
public:
    ssl_acceptor_t(socket_ctx_t* ctx, io_repo_t* repo, async_socket_sink_it* sink, thread_wrapper_t* io)
        : tcp_acceptor_t(ctx, repo, sink, io) {}
    ~ssl_acceptor_t() override;
    int close(int reason) override;
    size_t pending_count() const { return m_pending.size(); }
    void remove_pending(ssl_svr_t* s);

protected:
    void hand_over(socket_base_t* sock, socket_ctx_t* local, socket_ctx_t* peer) override;

private:
    std::list<ref_auto_ptr<ssl_svr_t>> m_pending;
};

// The registration of a socket while a TLS client handshake waits for the
// server: reading only. A connected socket is always writable, so watching
// it for writing (or as still connecting) would wake the network loop on
// every turn until the server answers; the handshake adds writing only
// while OpenSSL must write.
inline constexpr uint32_t tls_handshake_mask = io_read | io_close;

// One TLS client handshake over a connected socket, shared by the TLS
// connector and the HTTP-library TLS connector. Each step runs SSL_connect
// once; on success the socket goes to a new client session that is
// reported to the sink (and attached to `upper`), on failure the sink has
// had on_error and the caller reports the connect failure.
class tls_client_handshake_t {
public:
    tls_client_handshake_t() = default;
    ~tls_client_handshake_t();
    tls_client_handshake_t(const tls_client_handshake_t&) = delete;
    tls_client_handshake_t& operator=(const tls_client_handshake_t&) = delete;

    // 0 handed over, 607 in progress, 9 no context or socket, 999 failed.
    // extra_mask: the registration while OpenSSL waits to read, widened by
    // io_write while it must write (0: leave the registration alone).
    int step(const char* who, socket_base_t* sock, io_repo_t* repo, socket_ctx_t* local, socket_ctx_t* remote,
             async_socket_sink_it* sink, async_socket_it* upper, uint32_t extra_mask);
    void reset();
    bool started() const { return m_ssl != nullptr; }
    const ssl_ex_data_t& record() const { return m_record; }

private:
    SSL* m_ssl = nullptr;
    tick_t m_tick;
    ssl_ex_data_t m_record;
};

// The client side: a TCP connect followed by the TLS client handshake.
class ssl_connector_t final : public tcp_connector_t {
public:
    ssl_connector_t();
    ~ssl_connector_t() override;
    int close(int reason) override;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    void timer_work(timer_it* timer) override;

    // One handshake step: 0 handed over, 607 in progress, 9 no context or
    // socket, 999 failed (reported on the next timer turn).
    int ssl_connect();
    const ssl_ex_data_t& record() const { return m_handshake.record(); }

private:
    // The socket closed or failed during the connect: reports 502.
    int handshake_closed(io_key_t key, uint32_t bits, int err);

    bool m_tcp_up = false;
    tls_client_handshake_t m_handshake;
};

}  // namespace kpl
