// Plain connectors: the outgoing connect of one asynchronous socket. On
// success the connected socket is handed to a descriptor-level I/O object
// and reported with on_connect_ex(0, I/O object, thread, remote); failures
// are reported as 500 (connect failed, one timer tick after an immediate
// failure) or 502 (closed while connecting).
#pragma once

#include <cstdint>

#include "common/platform/util/h/io_repository.h"
#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_base.h"
#include "tp/h/tp_util.h"

namespace kpl {

class async_connector_t : public io_t, public timer_sink_it, public ref_count_t<null_lock> {
public:
    void* query(uint64_t iid) override;
    virtual int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo, socket_ctx_t* remote,
                        socket_ctx_t* local);
    // Unregisters and closes the socket, cancels the timer; 526 also closes
    // and drops the attached socket.
    virtual int close(int reason);
    // Connects again with the sink, repository and contexts of the last
    // connect, filling `socket`. 9 when there was no connect before.
    int connect_again(async_socket_it* socket);
    // Whether an attempt (an authentication) is still running.
    virtual bool in_progress() { return false; }
    // The further reference a winning parallel attempt makes this connector drop.
    void release_attached() { m_attached.reset(); }
    void timer_work(timer_it* timer) override;

protected:
    async_connector_t();
    ~async_connector_t() override;
    void open(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo);
    void drop_os_socket();
    void report(int reason, async_socket_it* io);

    sink_ptr_t m_sink;
    ref_auto_ptr<async_socket_it> m_socket;
    io_repo_t* m_repo = nullptr;
    ref_auto_ptr<socket_base_t> m_os_socket;
    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    tick_t m_tcp_handshake_tick;
    timer_elem_t m_timer;
    ref_auto_ptr<async_socket_it> m_attached;
};

class tcp_connector_t : public async_connector_t {
public:
    tcp_connector_t() = default;
    int on_read(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_write(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    int on_close(io_key_t key, uint32_t bits, io_repo_t* repo) override;
    void timer_work(timer_it* timer) override;

private:
    int fail(int reason, int err);
};

class udp_connector_t final : public async_connector_t {
public:
    udp_connector_t() = default;
    int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* repo, socket_ctx_t* remote,
                socket_ctx_t* local) override;
    void timer_work(timer_it* timer) override;
    // The completion, on the thread that called connect.
    void on_message();
};

// Marks a new socket with the local context's DSCP (ORed with the socket's
// current value unless the context asks for the exact one).
void mark_new_socket(socket_base_t* s, socket_ctx_t* local, bool connected);

}  // namespace kpl
