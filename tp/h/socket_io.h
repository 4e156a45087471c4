// Descriptor-level socket I/O: one object per open descriptor, on the
// network thread. It registers the descriptor with the network thread's I/O
// repository, reads what arrives into byte chains (nodes of at most 2047
// bytes) and hands them up, writes chains with gathered sends, and turns
// read failures and closes into sink callbacks.
#pragma once

#include <cstdint>

#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_base.h"

namespace kpl {

class udp_acceptor_t;

class socket_io_t : public io_t,
                    public async_socket_it,
                    public async_socket_sink_it,
                    public ref_count_t<null_lock_checker> {
public:
    void* query(uint64_t iid) override;

    // async_socket_it
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return rc::unsupported; }
    int listen(async_socket_sink_it*, int) override { return rc::unsupported; }
    int close(int reason) override;
    int set_opt(int id, void* value) override;
    int get_opt(int id, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink.assign(sink); }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // async_socket_sink_it (a UDP acceptor delivers its peers' datagrams here)
    void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* remote) override;
    void on_send(int, async_socket_it*) override {}
    void on_close(int, async_socket_it*) override {}

    // io_t
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;

    socket_base_t* socket() const { return m_socket.get(); }
    int fd() const { return m_socket ? m_socket->fd() : -1; }

protected:
    socket_io_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                socket_ctx_t* remote, bool hold, bool datagram);
    ~socket_io_t() override;
    int close_descriptor();
    void request_marking();

    io_repo_t* m_repo;
    ref_auto_ptr<socket_base_t> m_socket;
    sink_ptr_t m_sink;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    bool m_hold_fd;
    bool m_datagram;
    link_stat_t m_stats;
    uint32_t m_sent = 0;
    uint32_t m_received = 0;
};

class socket_io_tcp_t final : public socket_io_t {
public:
    socket_io_tcp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                    socket_ctx_t* remote, bool hold = false);
    // Closes a descriptor still open (removing its registration first), so
    // that the repository never calls an object that is gone.
    ~socket_io_tcp_t() override;
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
};

class socket_io_udp_t final : public socket_io_t {
public:
    socket_io_udp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* repo, socket_ctx_t* local,
                    socket_ctx_t* remote, bool hold = false, udp_acceptor_t* peer_table = nullptr);
    ~socket_io_udp_t() override;
    int send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) override;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int close(int reason) override;
    int get_opt(int id, void* out) override;

    uint32_t would_block_count() const { return m_would_block; }
    uint32_t truncated_count() const { return m_truncated; }

private:
    ref_auto_ptr<udp_acceptor_t> m_peer_table;
    uint32_t m_would_block = 0;
    uint32_t m_in_progress = 0;
    uint32_t m_truncated = 0;
    int32_t m_last_tos = 0;
};

}  // namespace kpl
