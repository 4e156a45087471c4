// The owner of one operating-system socket together with its local and
// remote endpoint contexts: creation with the library's standard options,
// bind, the send and receive wrappers with the library's error convention
// (the translated error goes to get_last_errno(); 10035 means would block),
// an attached TLS session, and DSCP marking through IP_TOS / IPV6_TCLASS.
#pragma once

#include <cstdint>

#include "common/platform/util/h/ref_count.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

struct gather_entry_t;

// The largest datagram the library reads; longer ones are cut by the system
// and detected (recv_from reports them as truncated).
inline constexpr uint32_t max_datagram = 2047;

class socket_base_t : public ref_count_t<null_lock> {
public:
    using ssl_free_fn = void (*)(void* ssl);

    // Wraps an existing descriptor (accepted or shared).
    socket_base_t(int fd, socket_ctx_t* local, socket_ctx_t* remote, bool attached);
    // Opens a new socket for the contexts.
    socket_base_t(socket_ctx_t* local, socket_ctx_t* remote);
    ~socket_base_t() override;

    // 0, 2 no local context, 10 already open, 999 the system refused.
    int open(socket_ctx_t* local, socket_ctx_t* remote);
    // 0, 9 not open, 999 close failed. An attached socket is only forgotten.
    int close();
    void detach() { m_fd = -1; }
    bool is_open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int set_remote_ctx(socket_ctx_t* ctx);
    // Takes a new remote; a connected descriptor is connected again to it,
    // so that the system sends there and accepts datagrams only from there.
    // 0; 999 for null; 500 when the descriptor could not follow (the old
    // remote is kept then, the error is in get_last_errno()).
    int reconnect(socket_ctx_t* ctx);
    // 12 when a session is attached already.
    int attach_ssl(void* ssl);
    void* ssl() const { return m_ssl; }
    void set_aux_flag() { m_aux_flag = true; }
    bool aux_flag() const { return m_aux_flag; }
    void set_connected(bool c) { m_connected = c; }
    bool connected() const { return m_connected; }
    socket_ctx_t* local_ctx() const { return m_local_ctx.get(); }
    socket_ctx_t* remote_ctx() const { return m_remote_ctx.get(); }

    // 9 not open / no resolved local context, 999 bind failed; a port of 0
    // is replaced by the bound one in the local context.
    int bind();
    // setsockopt; IP_TOS at IPPROTO_IP and IPV6_TCLASS at IPPROTO_IPV6 are
    // marking requests (the value is the local context's DSCP).
    int set_opt(int level, int option, const void* value, uint32_t length, bool is_connected = false);
    int get_opt(int level, int option, void* value, uint32_t* length) const;
    // 9 not open, 15 failed, else 0: unicast hop limit at least 64.
    int ensure_ttl();
    // Marks outgoing traffic with the local context's DSCP (0: clears any
    // marking): 0, 2 not open, 999 refused.
    int mark(bool is_connected);
    // The TOS / traffic-class byte the socket carries now (-1 on failure).
    int current_tos() const;
    // TCP keep-alive: idle time in seconds, probes every quarter of it.
    int set_keepalive(uint32_t seconds);

    // recv: 999 for a null buffer; else recv's result (-1 with the error in
    // get_last_errno()).
    int recv(void* buf, uint32_t size);
    // Scatter read into up to 16 buffers: the bytes read; 0 when nothing
    // is there yet (would block, get_last_errno() tells); -1 on failure
    // (also for null buffers or a socket that is not open).
    int recv_v(const gather_entry_t* entries, uint32_t count);
    // recvfrom of at most 2047 bytes; 6 when not open. truncated is set when
    // the datagram was longer (its tail is lost).
    int recv_from(void* buf, sockaddr* from, socklen_t* from_len, bool* truncated);
    // Bytes sent, 0 when nothing could be sent (see get_last_errno()).
    int send(const void* data, uint32_t len);
    int send_v(const gather_entry_t* entries, uint32_t count);
    // One datagram to the remote context's address: bytes, or -1.
    int send_to_v(const gather_entry_t* entries, uint32_t count);

    static void set_ssl_free(ssl_free_fn fn);

private:
    void apply_stream_defaults(bool with_buffers);

    ref_auto_ptr<socket_ctx_t> m_local_ctx;
    ref_auto_ptr<socket_ctx_t> m_remote_ctx;
    int m_fd = -1;
    bool m_attached = false;
    bool m_connected = false;
    bool m_aux_flag = false;
    int m_marked = 0;
    void* m_ssl = nullptr;
};

// FIONBIO 1: 0, or the translated error.
int set_nonblocking(int fd);

}  // namespace kpl
