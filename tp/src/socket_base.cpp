/*
 * Wraps one socket descriptor together with the local and remote contexts that describe its
 * addresses, type and flags. A constructor either adopts an open descriptor or calls open(), then
 * applies stream options and a minimum hop limit; bind(), the option calls and the send and
 * receive calls then work on m_fd. A negative m_fd means closed, and close() brings the object
 * back to that state. When a send or receive system call fails, store_errno() keeps the cause,
 * while the value returned differs by method: 0 from send(), -1 from recv().
 */
#include "tp/h/socket_base.h"
#include "common/platform/util/h/result.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "tp/h/sock_errors.h"

namespace kpl {

namespace {
// Process-wide hook through which close() frees the attached TLS object. The release store and
// acquire load make what was written before set_ssl_free() visible to a thread that reads the new
// pointer.
std::atomic<socket_base_t::ssl_free_fn> g_ssl_free{nullptr};
// Size of the on-stack iovec arrays. The gather calls clamp count to it: given 20 entries, they
// pass the first 16 to the system, and the returned byte count covers only those.
constexpr uint32_t k_max_iov = 16;
}  // namespace

void socket_base_t::set_ssl_free(ssl_free_fn fn) { g_ssl_free.store(fn, std::memory_order_release); }

// The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
// alone would clear other status flags already on the descriptor.
int set_nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return store_errno();
    return 0;
}

// Adopts a descriptor that is already open. With attached set, close() only forgets the number, so
// closing the descriptor stays the job of whoever opened it.
socket_base_t::socket_base_t(int fd, socket_ctx_t* local, socket_ctx_t* remote, bool attached)
    : m_local_ctx(local), m_remote_ctx(remote), m_fd(fd), m_attached(attached) {
    if (local && m_fd >= 0) {
        if (local->is_stream()) apply_stream_defaults(true);
        ensure_ttl();
    }
}

// A constructor cannot return open()'s code, so a caller learns of a failure only from the state
// of the object afterwards.
socket_base_t::socket_base_t(socket_ctx_t* local, socket_ctx_t* remote) {
    const int rc = open(local, remote);
    if ((rc == 0 || rc == rc::already_present) && m_fd >= 0) {
        if (m_local_ctx && m_local_ctx->is_stream()) apply_stream_defaults(false);
        ensure_ttl();
    }
}

socket_base_t::~socket_base_t() {
    if (m_fd >= 0) close();
}

// Needs a non-null m_local_ctx, which both constructors check before calling. The setsockopt
// results are ignored: these options tune the socket, and it works without them.
void socket_base_t::apply_stream_defaults(bool with_buffers) {
    if (with_buffers) {
        const int size = 65536;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // TCP_NODELAY is the inverse of the flag: small writes go out at once unless the context asks
    // for Nagle's algorithm.
    const int nodelay = (m_local_ctx->m_flags & ctx_flag_nagle) ? 0 : 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
}

int socket_base_t::open(socket_ctx_t* local, socket_ctx_t* remote) {
    if (!local) return rc::bad_argument;
    // A socket has one address family, so the local context follows the remote one: a version 1
    // local paired with a version 2 remote becomes version 2.
    if (remote && remote->m_addr_ver != local->m_addr_ver) local->m_addr_ver = remote->m_addr_ver;
    if (m_fd >= 0) return rc::already_present;
    if (m_local_ctx.get() != local) m_local_ctx.reset(local);
    if (m_remote_ctx.get() != remote) m_remote_ctx.reset(remote);
    // The remote context, when there is one, decides both family and socket type; the local one
    // decides only for sockets opened without a peer, such as listeners.
    const socket_ctx_t* shape = remote ? remote : local;
    const int family = shape->m_addr_ver == 1 ? AF_INET : AF_INET6;
    const bool stream = shape->is_stream();
    // SOCK_CLOEXEC is set in the same call, so no other thread can fork and exec between creating
    // the socket and marking it.
    m_fd = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (m_fd < 0) {
        store_errno();
        return rc::system_failed;
    }
    // Address reuse lets a stream listener rebind past TIME_WAIT. Linux never
    // lets a second socket take a port that is bound and in use; datagram
    // sockets do not ask for reuse at all, so that stays true for them too.
    if ((local->m_flags & ctx_flag_reuse) && stream) {
        const int one = 1;
        // On this failure m_fd stays open; a further open() returns already_present until close()
        // has run.
        if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            store_errno();
            return rc::system_failed;
        }
    }
    return 0;
}

// A second call finds m_fd at -1 and returns not_available, so the destructor and an explicit
// close() do not close the same number twice.
int socket_base_t::close() {
    if (m_fd < 0) return rc::not_available;
    // The TLS object goes first, while the descriptor it may still refer to is open. This also
    // happens for attached sockets.
    if (m_ssl) {
        if (ssl_free_fn f = g_ssl_free.load(std::memory_order_acquire)) f(m_ssl);
        m_ssl = nullptr;
    }
    if (m_attached) {
        m_fd = -1;
        return 0;
    }
    // The local variable rc does not hide the namespace: a name before :: is looked up without
    // regard to variables.
    const int rc = ::close(m_fd);
    // Cleared even when ::close() failed, because Linux has released the number by then and a
    // retry could close a descriptor opened since by another thread.
    m_fd = -1;
    if (rc != 0) {
        store_errno();
        return rc::system_failed;
    }
    return 0;
}

int socket_base_t::set_remote_ctx(socket_ctx_t* ctx) {
    if (!ctx) return rc::system_failed;
    if (m_remote_ctx.get() != ctx) m_remote_ctx.reset(ctx);
    return 0;
}

// Changes the peer in two steps, system first and context second, so a failed connect leaves
// m_remote_ctx as it was. On an unconnected socket only the context changes, and send_to_v() picks
// up the new address with its next message.
int socket_base_t::reconnect(socket_ctx_t* ctx) {
    if (!ctx) return rc::system_failed;
    if (m_connected && m_fd >= 0) {
        // The descriptor's peer is kept by the system: without a new connect
        // every datagram would still go to the old address. Connecting a
        // datagram socket again replaces its peer and keeps the local port.
        const socklen_t len = ctx->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(m_fd, ctx->sock_addr(), len) != 0) {
            const int err = store_errno();
            KPL_LOG_ERROR("socket_base_t::reconnect failed" << kv("remote_ctx->to_stream()", ctx->to_stream())
                                                            << kv("(uint32_t)m_fd", m_fd)
                                                            << kv("get_last_errno()", err) << log_this(this));
            return 500;
        }
    }
    return set_remote_ctx(ctx);
}

// Holds one TLS object at a time; close() clears the slot for the next.
int socket_base_t::attach_ssl(void* ssl) {
    if (m_ssl) return rc::wrong_state;
    m_ssl = ssl;
    return 0;
}

// Needs an open descriptor and a local context whose address is already resolved.
int socket_base_t::bind() {
    if (m_fd < 0 || !m_local_ctx || !m_local_ctx->m_resolved) return rc::not_available;
    socket_ctx_t* l = m_local_ctx.get();
    const socklen_t len = l->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(m_fd, l->sock_addr(), len) != 0) {
        store_errno();
        return rc::system_failed;
    }
    // Port 0 lets the system choose, so the real address is read back: if it chose 40000, m_addr
    // and then m_port hold 40000. If getsockname() fails, the bind still counts as done and m_port
    // stays 0.
    if (l->m_port == 0) {
        socket_ctx_t::addr_t a{};
        socklen_t alen = sizeof a;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0) {
            // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
            std::memcpy(l->m_addr.raw, a.raw, l->m_addr_ver == 1 ? 16 : 28);
            l->port_from_addr();
        }
    }
    return 0;
}

int socket_base_t::current_tos() const {
    int v = 0;
    socklen_t len = sizeof v;
    const bool v6 = m_local_ctx && m_local_ctx->m_addr_ver == 2;
    if (::getsockopt(m_fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &v, &len) != 0) return -1;
    return v;
}

// Writes the context's DSCP value into the traffic-class byte. With a value of 0 and nothing
// marked before, it makes no system call; after an earlier mark, a 0 is still written so that the
// old marking goes away.
int socket_base_t::mark(bool is_connected) {
    if (m_fd < 0) return rc::bad_argument;
    const int32_t dscp = m_local_ctx ? m_local_ctx->m_qos_value : 0;
    if (dscp == 0 && m_marked == 0) return 0;
    const int cur = current_tos();
    // DSCP fills the upper six bits of the byte and ECN the lower two: 46 becomes 46 << 2 = 184,
    // and a current ECN value of 2 then gives 186. The cur > 0 test below keeps a failed read of
    // -1 from setting both ECN bits.
    int tos = (dscp & 0x3F) << 2;
    if (m_local_ctx && m_local_ctx->m_qos_replace == 0 && cur > 0) tos |= cur & 0x03;  // keep the ECN bits
    const bool v6 = m_local_ctx && m_local_ctx->m_addr_ver == 2;
    int rc = ::setsockopt(m_fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &tos, sizeof tos);
    // An IPv6 socket may carry IPv4-mapped traffic; mark that too.
    if (v6) ::setsockopt(m_fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (rc != 0) {
        const int err = store_errno();
        KPL_LOG_ERROR("socket_base_t::set_opt QOSSetFlow failed to" << kv("is_connected", is_connected)
                                                                    << (m_remote_ctx ? m_remote_ctx->to_stream() : "")
                                                                    << kv("(uint32_t)m_fd", m_fd)
                                                                    << kv("get_last_errno()", err) << log_this(this));
        return rc::system_failed;
    }
    m_marked = tos;
    KPL_LOG_INFO("socket_base_t::set_opt QOSSetFlow successful to" << kv("is_connected", is_connected)
                                                                   << (m_remote_ctx ? m_remote_ctx->to_stream() : "")
                                                                   << kv("(uint32_t)m_fd", m_fd)
                                                                   << kv("_qos_value", dscp) << log_this(this));
    return 0;
}

// A request for either traffic-class option goes to mark(), which ignores value and length and
// takes the marking from the local context.
int socket_base_t::set_opt(int level, int option, const void* value, uint32_t length, bool is_connected) {
    if ((level == IPPROTO_IP && option == IP_TOS) || (level == IPPROTO_IPV6 && option == IPV6_TCLASS))
        return mark(is_connected);
    if (m_fd < 0) return rc::system_failed;
    if (::setsockopt(m_fd, level, option, value, length) != 0) {
        store_errno();
        return rc::system_failed;
    }
    return 0;
}

// length is both input and output: the room at value on entry, the bytes written on success. On
// failure it is unchanged.
int socket_base_t::get_opt(int level, int option, void* value, uint32_t* length) const {
    if (!length) return rc::bad_argument;
    socklen_t len = *length;
    if (::getsockopt(m_fd, level, option, value, &len) != 0) {
        store_errno();
        return rc::system_failed;
    }
    *length = len;
    return 0;
}

int socket_base_t::ensure_ttl() {
    if (m_fd < 0) return rc::not_available;
    const bool v6 = m_local_ctx && m_local_ctx->m_addr_ver == 2;
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int opt = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
    int ttl = 0;
    socklen_t len = sizeof ttl;
    if (::getsockopt(m_fd, level, opt, &ttl, &len) != 0) return rc::nothing_pending;
    // Only raises the limit: 32 becomes 64, while 128 is kept.
    if (ttl < 64) {
        ttl = 64;
        if (::setsockopt(m_fd, level, opt, &ttl, sizeof ttl) != 0) return rc::nothing_pending;
    }
    return 0;
}

int socket_base_t::set_keepalive(uint32_t seconds) {
    if (m_fd < 0) return rc::nothing_pending;
    const int on = 1;
    // The system refuses 0 for both times, so each is at least 1. The probe interval is a quarter
    // of the idle time: 60 gives 15, and 3 gives 1.
    const int idle = seconds > 0 ? static_cast<int>(seconds) : 1;
    const int intvl = idle / 4 > 0 ? idle / 4 : 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    return 0;
}

int socket_base_t::recv(void* buf, uint32_t size) {
    if (!buf) return rc::system_failed;
    const ssize_t n = ::recv(m_fd, buf, size, 0);
    if (n < 0) store_errno();
    return static_cast<int>(n);
}

// A return of 0 has two meanings that the last error tells apart: wsa_ewouldblock when there was
// nothing to read yet, 0 when the read succeeded with no bytes, as at the end of a stream.
int socket_base_t::recv_v(const gather_entry_t* entries, uint32_t count) {
    if (m_fd < 0 || (!entries && count > 0)) {
        set_last_errno(wsa_einval);
        return -1;
    }
    iovec iov[k_max_iov];
    const uint32_t n = count < k_max_iov ? count : k_max_iov;
    for (uint32_t i = 0; i < n; ++i) iov[i] = {entries[i].buf, entries[i].len};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t r = ::recvmsg(m_fd, &m, 0);
    if (r < 0) {
        // Would block: nothing read yet, the library's would-block number.
        if (!is_would_block(store_errno())) return -1;
        set_last_errno(wsa_ewouldblock);
        return 0;
    }
    set_last_errno(0);
    return static_cast<int>(r);
}

// There is no size argument, so buf must have room for max_datagram bytes.
int socket_base_t::recv_from(void* buf, sockaddr* from, socklen_t* from_len, bool* truncated) {
    if (m_fd < 0) return 6;
    // MSG_TRUNC makes recvfrom report the datagram's real length.
    const ssize_t n = ::recvfrom(m_fd, buf, max_datagram, MSG_TRUNC, from, from_len);
    if (n < 0) {
        store_errno();
        return -1;
    }
    // n can exceed what was stored in buf, so the returned count is capped at max_datagram and the
    // excess shows only through truncated, which may be null.
    if (truncated) *truncated = n > static_cast<ssize_t>(max_datagram);
    return static_cast<int>(n > static_cast<ssize_t>(max_datagram) ? max_datagram : n);
}

// Failure returns 0, not -1, with the cause in the last error. MSG_NOSIGNAL turns a write to a
// closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
int socket_base_t::send(const void* data, uint32_t len) {
    const ssize_t n = ::send(m_fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
        store_errno();
        return 0;
    }
    return static_cast<int>(n);
}

int socket_base_t::send_v(const gather_entry_t* entries, uint32_t count) {
    if (m_fd < 0) return rc::not_available;
    iovec iov[k_max_iov];
    const uint32_t n = count < k_max_iov ? count : k_max_iov;
    for (uint32_t i = 0; i < n; ++i) iov[i] = {entries[i].buf, entries[i].len};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t r = ::sendmsg(m_fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
        store_errno();
        return 0;
    }
    // Clearing the last error lets a caller tell a successful send of 0 bytes from a failure,
    // which also returns 0.
    set_last_errno(0);
    return static_cast<int>(r);
}

int socket_base_t::send_to_v(const gather_entry_t* entries, uint32_t count) {
    if (m_fd < 0) return -1;
    iovec iov[k_max_iov];
    const uint32_t n = count < k_max_iov ? count : k_max_iov;
    for (uint32_t i = 0; i < n; ++i) iov[i] = {entries[i].buf, entries[i].len};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    // A connected socket already has its peer in the system, so the address is given only for
    // unconnected ones.
    if (m_remote_ctx && !m_connected) {
        m.msg_name = m_remote_ctx->sock_addr();
        m.msg_namelen = m_remote_ctx->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    const ssize_t r = ::sendmsg(m_fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
        store_errno();
        return -1;
    }
    return static_cast<int>(r);
}

}  // namespace kpl
