/*
 * Owns a connection's socket and sealing pair and moves bodies between chains and plain bytes.
 * attach fills both, read_body copies and opens what came in, and send_packet seals and sends
 * under the send lock. close_socket takes the socket out under that same lock, so a later send
 * finds none and returns wrong_state. Peer addresses are brought into one form so that two
 * connections can be compared byte by byte.
 */
#include "as/vantor/asproxy/proxy/asproxy_connection.h"

#include <netinet/in.h>

#include <cstring>

#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "as/vantor/asproxy/proxy/command_protocol.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

asproxy_connection::asproxy_connection(asproxy_server* server)
    : server_(server), creation_tick_(kpl::get_ticks()) {}

asproxy_connection::~asproxy_connection() { close_socket(); }

// The inner cast picks the counting base before going to its interface. No reference is added
// here.
void* asproxy_connection::query(uint64_t iid) {
    if (iid == kpl::iid_identity || iid == kpl::iid_ref_count)
        return static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
    return nullptr;
}

void asproxy_connection::attach(kpl::async_socket_it* socket, asproxy_channel_kind kind) {
    // The pair is filled before the socket is set, because send_packet takes a missing sealer to
    // mean plain sending.
    if (kind == asproxy_channel_kind::command)
        server_->make_command_ciphers(pair_);
    else
        server_->make_data_ciphers(pair_);
    socket_.reset(socket);
}

bool asproxy_connection::peer_address(sockaddr_storage& out) const {
    if (!socket_) return false;
    kpl::socket_ctx_t* ctx = nullptr;
    if (socket_->get_opt(kpl::sock_opt::remote_ctx, &ctx) != 0 || !ctx) return false;
    // same_peer_host compares the whole storage, so bytes not set below must be zero.
    std::memset(&out, 0, sizeof out);
    const sockaddr* a = ctx->sock_addr();
    if (a->sa_family == AF_INET) {
        std::memcpy(&out, a, sizeof(sockaddr_in));
        // Two connections from one host use different ports, so the port must not take part in the
        // comparison.
        reinterpret_cast<sockaddr_in&>(out).sin_port = 0;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(*a);
        // An IPv4 peer seen through an IPv6 socket is that IPv4 peer.
        if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
            auto& four = reinterpret_cast<sockaddr_in&>(out);
            four.sin_family = AF_INET;
            // The last four of the sixteen address bytes hold the IPv4 address.
            std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, 4);
            return true;
        }
        auto& mine = reinterpret_cast<sockaddr_in6&>(out);
        mine.sin6_family = AF_INET6;
        mine.sin6_addr = six.sin6_addr;
        // The same link-local address on two interfaces can mean two hosts, so the scope is kept;
        // flow information stays zero.
        mine.sin6_scope_id = six.sin6_scope_id;
        return true;
    }
    return false;
}

bool asproxy_connection::same_peer_host(const asproxy_connection& other) const {
    sockaddr_storage a{}, b{};
    // An unknown address matches nothing, not even another unknown one.
    if (!peer_address(a) || !other.peer_address(b)) return false;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool asproxy_connection::read_body(const kpl::msg_db_t* chain, std::vector<uint8_t>& plain) {
    const uint32_t n = kpl::msg_db_t::length(chain);
    // The limit is applied before the buffer is allocated. A sealed chain is measured before
    // opening, so its overhead is added.
    const size_t limit = pair_.sealed() ? asproxy_max_command_body + asproxy_sealed_overhead + 1
                                        : asproxy_max_command_body + 1;
    if (n == 0 || n > limit) return false;
    std::vector<uint8_t> body(n);
    if (kpl::msg_db_t::peek(chain, body.data(), n, 0) != 0) return false;
    if (!pair_.opener) {
        plain = std::move(body);
        return true;
    }
    const uint8_t* out = nullptr;
    size_t length = 0;
    if (!pair_.opener->open(body.data(), body.size(), out, length)) return false;
    // open gives back a pointer and a length; the copy makes plain independent of where those
    // bytes live.
    plain.assign(out, out + length);
    return true;
}

int asproxy_connection::send_packet(const uint8_t* data, size_t length) {
    // Held from sealing to the socket's send, so packets reach the socket in the order they were
    // sealed.
    std::lock_guard<std::mutex> g(send_lock_);
    if (pair_.sealer) {
        const uint8_t* sealed = nullptr;
        size_t sealed_length = 0;
        if (!pair_.sealer->seal(data, length, sealed, sealed_length)) return asproxy_seal_failed;
        data = sealed;
        length = sealed_length;
    }
    if (!socket_) return kpl::rc::wrong_state;
    const uint32_t n = static_cast<uint32_t>(length);
    kpl::msg_db_holder_t chain(kpl::msg_db_t::new_instance(n, nullptr, 0, 0));
    uint32_t written = 0;
    if (!chain.get() || kpl::msg_db_t::write(chain.get(), data, n, &written) != 0 || written != n)
        return kpl::rc::exhausted;
    kpl::async_socket_param_t param;
    param.m_send_len = n;
    const int rc = socket_->send(chain.get(), &param);
    // With kept the socket has taken over the chain, so the holder must let go of it or it would
    // be released twice. On other results the holder releases it.
    if (rc == kpl::rc::kept) {
        chain.detach();
        return kpl::rc::ok;
    }
    return rc;
}

void asproxy_connection::close_socket() {
    kpl::ref_auto_ptr<kpl::async_socket_it> s;
    {
        // Only the move happens under the lock; the socket is closed outside it. A second call
        // finds nothing to close.
        std::lock_guard<std::mutex> g(send_lock_);
        s = std::move(socket_);
    }
    if (!s) return;
    // The sink goes first, so that closing does not call back into this object, which may be in
    // its destructor.
    s->set_sink(nullptr);
    s->close(0);
}
