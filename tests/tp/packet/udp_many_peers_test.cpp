// Many peers on one UDP packet listener: each peer is a plain UDP socket
// that runs the handshake from the wire layout (version-1 request, datagram
// form) and sends one data PDU naming itself. Every peer must get its own
// server socket, and every PDU must reach the socket of the address it came
// from, also after other peers have gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/uuid.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/pkg_connect_pdu.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// Opens 300 connected UDP sockets against one listener, shakes hands on each in turn, and maps
// every accepted server socket to its peer by the remote port. The peers then send their names in
// batches, and the sink's record shows which server socket received which name. After the server
// sockets of the first half are closed, the second half sends again. A last pass over the whole
// record checks that no socket received a foreign name. The port map must be complete before any
// name is sent, since the arrival check looks sockets up in it.
constexpr size_t k_peers = 300;

// Appends the low `bytes` bytes of v, highest first (network order). put(b, 4242, 4) shifts by 24,
// 16, 8 and 0 and appends 00 00 10 92.
void put(std::string& b, uint64_t v, int bytes) {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}

// Builds 39 fixed bytes (1 type, 2 version, 16 id, five 4-byte fields and the 4-byte digest
// length), then the digest. The digest is computed from the same rand and uid that stand in the
// fields, so changing one without the other makes them disagree.
std::string connect_request(const kpl::uuid_t& uid, uint32_t rand) {
    std::string b(1, '\x01');
    put(b, 1, 2);  // version
    put(b, uid.first, 8);
    put(b, uid.second, 8);
    put(b, 0, 4);  // channel
    put(b, 0, 4);  // mode
    put(b, rand, 4);
    put(b, 4242, 4);
    const auto digest = kpl::connect_request_digest(rand, uid, 0);
    put(b, digest.size(), 4);
    b.append(digest.begin(), digest.end());
    return b;
}

// Owns its descriptor. A copy would close the same number twice, so the peers are built in place
// in a vector of fixed size.
struct peer_t {
    int fd = -1;
    uint16_t port = 0;
    ~peer_t() {
        if (fd >= 0) ::close(fd);
    }
};

// The connect response's result, or -1 when none came.
int64_t handshake(peer_t& p, const kpl::uuid_t& uid, uint32_t rand) {
    const std::string req = connect_request(uid, rand);
    if (::send(p.fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
    pollfd pfd{p.fd, POLLIN, 0};
    uint8_t in[2048];
    // Other datagrams are skipped, and each one starts a new wait of up to 5 seconds. A timeout or
    // a poll error ends the loop with -1.
    while (::poll(&pfd, 1, 5000) == 1) {
        const ssize_t n = ::recv(p.fd, in, sizeof in, 0);
        // The result is the big-endian number in bytes 27 to 30, hence at least 31 bytes. Going
        // through uint32_t keeps it from ever being negative and mistaken for -1.
        if (n >= 31 && in[0] == 2)
            return static_cast<int64_t>(static_cast<uint32_t>(in[27]) << 24 | static_cast<uint32_t>(in[28]) << 16 |
                                        static_cast<uint32_t>(in[29]) << 8 | in[30]);
    }
    return -1;
}

std::string data_pdu(const std::string& text) { return "\x05" + text; }

TEST(UdpManyPeers, EveryDatagramReachesTheSocketOfItsAddress) {
    tp_test::ensure_runtime();
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> listener;
    // Declared after the worker, sink and listener it refers to, so it is destroyed before them.
    // That way the sockets are closed on the worker even when an ASSERT leaves the test early.
    struct cleanup_t {
        tp_test::worker_t& worker;
        recording_sink_t& sink;
        ref_auto_ptr<kpl::async_socket_it>& listener;
        ~cleanup_t() {
            worker.run([&] {
                sink.close_sockets();
                if (listener) listener->close(0);
                listener.reset();
            });
        }
    } cleanup{worker, *sink, listener};
    kpl::socket_ctx_t* ctx = nullptr;
    worker.run([&] {
        listener.reset(kpl::socket_factory::listen_url("UDP_PKG://127.0.0.1:0", sink.get(), 5));
        if (listener) listener->get_opt(2, &ctx);
    });
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The context keeps m_port in host order, unlike the sin_port inside m_addr, which is
    // converted with ntohs further down.
    to.sin_port = htons(ctx->m_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::vector<peer_t> peers(k_peers);
    std::mt19937_64 rng(29);
    for (size_t i = 0; i < k_peers; ++i) {
        peer_t& p = peers[i];
        p.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // connect() on a UDP socket sends nothing; it fixes the destination, lets in only
        // datagrams from the listener and gives the socket its local port. Before it,
        // getsockname() would report port 0.
        ASSERT_EQ(::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&me), &len);
        p.port = ntohs(me.sin_port);
        ASSERT_EQ(handshake(p, kpl::uuid_t{rng(), rng()}, static_cast<uint32_t>(rng())), 0) << i;
    }
    ASSERT_TRUE(sink->wait_for([&](const ev& e) {
        size_t n = 0;
        for (const auto& x : e) n += x.kind == sink_event_t::connect && x.reason == 0;
        return n == k_peers;
    }));

    // Which accepted socket belongs to which peer port.
    std::map<uint16_t, kpl::async_socket_it*> by_port;
    // Option 3 gives the remote context of an accepted socket. The map holds plain pointers; the
    // references stay in sink->accepted.
    worker.run([&] {
        for (auto& s : sink->accepted) {
            kpl::socket_ctx_t* remote = nullptr;
            if (s->get_opt(3, &remote) == 0 && remote) by_port[ntohs(remote->m_addr.v4.sin_port)] = s.get();
        }
    });
    // A smaller map would mean that two sockets claim one port or that a socket has no remote
    // address.
    ASSERT_EQ(by_port.size(), k_peers);

    // Every peer sends its name, 25 peers at a time (so the listener's
    // receive buffer never overflows); then the first half leaves and the
    // second half sends again.
    auto send_names = [&](size_t from, const std::string& suffix) {
        // From 0 this makes 12 batches (0-24 up to 275-299), from 150 it makes 6. The next batch
        // starts only when all names of the current one have arrived.
        for (size_t first = from; first < k_peers; first += 25) {
            const size_t end = std::min(k_peers, first + 25);
            for (size_t i = first; i < end; ++i) {
                const std::string pdu = data_pdu("peer " + std::to_string(i) + ";" + suffix);
                if (::send(peers[i].fd, pdu.data(), pdu.size(), 0) != static_cast<ssize_t>(pdu.size())) return false;
            }
            // Rebuilds the text per socket from the whole record on each check. The ';' keeps
            // "peer 1;" from matching "peer 11;", and the suffix keeps a first-round "peer 150;"
            // from passing for "peer 150;again".
            const bool arrived = sink->wait_for([&](const ev& e) {
                std::map<kpl::async_socket_it*, std::string> got;
                for (const auto& x : e)
                    if (x.kind == sink_event_t::data) got[x.socket] += x.bytes;
                for (size_t i = first; i < end; ++i) {
                    const std::string want = "peer " + std::to_string(i) + ";" + suffix;
                    if (got[by_port[peers[i].port]].find(want) == std::string::npos) return false;
                }
                return true;
            });
            if (!arrived) {
                ADD_FAILURE() << "peers " << first << " to " << end - 1 << ": not every name reached its socket";
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(send_names(0, ""));
    // Closes the server side of peers 0 to 149; their own descriptors stay open, so no port is
    // reused.
    worker.run([&] {
        for (size_t i = 0; i < k_peers / 2; ++i) by_port[peers[i].port]->close(0);
    });
    ASSERT_TRUE(send_names(k_peers / 2, "again"));

    // No socket ever saw another peer's name.
    std::map<kpl::async_socket_it*, std::set<std::string>> names;
    for (const auto& x : sink->events())
        if (x.kind == sink_event_t::data) {
            // Cuts each name from "peer " up to the ';'. The suffix comes after it, so both rounds
            // of peer 150 give "peer 150" and the set holds it once.
            for (size_t at = 0; (at = x.bytes.find("peer ", at)) != std::string::npos; ++at)
                names[x.socket].insert(x.bytes.substr(at, x.bytes.find(';', at) - at));
        }
    // Includes the closed sockets: their pointers serve as map keys here and are not dereferenced.
    for (size_t i = 0; i < k_peers; ++i) {
        const auto& seen = names[by_port[peers[i].port]];
        EXPECT_EQ(seen, std::set<std::string>{"peer " + std::to_string(i)}) << i;
    }
}

}  // namespace
