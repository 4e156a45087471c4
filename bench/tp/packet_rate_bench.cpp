// Packets per second arriving from 1, 100 and 1000 peers on one UDP port of
// the loopback interface: through the UDP acceptor and a packet server
// socket per peer, with and without a QoS receiver per peer behind it, beside
// a bare recvfrom loop on a plain UDP socket (the ratio anchor).
//
// Each peer is a plain UDP socket of this program that first runs the
// packet handshake (a version-1 connect request built from the wire layout;
// the server must answer with result 0), then sends data PDUs carrying a QoS
// data header and 100 media bytes, in order, peers taken in turn. The sender
// keeps at most 64 packets unreceived, so the kernel never drops one and the
// figure is what the receiving side sustains. The QoS receivers' timers do
// not run (no reports, no loss-control ticks): the figure is the per-packet
// path only. Arg 0: 0 bare recvfrom, 1 packet server, 2 packet server and
// QoS receiver; arg 1: peers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/uuid.h"
#include "tp/h/async_socket.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/pkg_connect_pdu.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_pdu.h"
#include "tp/h/qos_receiver.h"
#include "tp/h/socket_ctx.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t k_batch = 20000;   // packets per iteration
constexpr uint32_t k_window = 64;     // packets sent and not yet counted
constexpr uint32_t k_media_bytes = 100;

class fn_msg : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> f) : msg_it(100), f_(std::move(f)) {}
    void on_message() override { f_(); }

private:
    std::function<void()> f_;
};

void run_on(kpl::thread_wrapper_t* t, std::function<void()> f) {
    auto* m = new fn_msg(std::move(f));
    if (kpl::thread_wrapper_t::push_msg_wait(t, m) != 0) m->release();
}

kpl::thread_wrapper_t* worker() {
    static kpl::thread_wrapper_t* w = [] {
        kpl::util_init();
        // 1000 peers and their server sockets need more descriptors than the
        // usual soft limit of 1024.
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 4096) {
            r.rlim_cur = std::min<rlim_t>(4096, r.rlim_max);
            setrlimit(RLIMIT_NOFILE, &r);
        }
        return kpl::thread_mgr_t::instance()->create(0x1000002, 512, kpl::thread_type_worker, true, "bench.worker",
                                                     -1);
    }();
    return w;
}

class null_qos_sink final : public kpl::qos_receiver_sink_it {
public:
    int on_notify(uint8_t, const kpl::qos_command_block_t*) override { return 0; }
    int send(int, uint8_t, kpl::msg_db_t* m) override {
        kpl::msg_db_t::release(m);
        return 0;
    }
    int spare() override { return 0; }
};

// The owner of the listener and of every accepted packet socket: counts the
// data PDUs and, when asked, hands each to its peer's QoS receiver. Runs on
// the network thread.
class counting_sink : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    explicit counting_sink(bool qos) : qos_(qos) {}
    void* query(uint64_t iid) override {
        return iid == kpl::iid_ref_count ? static_cast<kpl::ref_count_it*>(this) : nullptr;
    }
    void on_connect(int reason, kpl::async_socket_it* s, kpl::thread_wrapper_t*) override {
        if (reason != 0 || !s) return;
        std::lock_guard<std::mutex> g(lock);
        sockets.emplace_back(s);
        if (qos_) receivers.emplace(s, std::make_unique<kpl::qos_receiver_t>(&qos_sink_));
        connected.fetch_add(1, std::memory_order_release);
    }
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it* s, kpl::socket_ctx_t*) override {
        if (qos_) feed(chain, s);
        packets.fetch_add(1, std::memory_order_release);
        return 0;
    }
    void on_send(int, kpl::async_socket_it*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
    void on_error(int, int, kpl::async_socket_it*) override {}

    void close_all() {
        std::lock_guard<std::mutex> g(lock);
        for (auto& s : sockets) s->close(0);
        sockets.clear();
        receivers.clear();
    }

    std::mutex lock;  // the sockets and receivers; the network thread adds, the worker closes
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> sockets;
    std::unordered_map<kpl::async_socket_it*, std::unique_ptr<kpl::qos_receiver_t>> receivers;
    std::atomic<uint32_t> connected{0};
    std::atomic<uint64_t> packets{0};

private:
    void feed(kpl::msg_db_t* chain, kpl::async_socket_it* s) {
        if (!chain || chain->readable() < kpl::qos_data_header_t::size) return;
        kpl::qos_data_header_t h;
        {
            kpl::byte_reader_t r(chain);
            if (h.read(r) != 0) return;
        }
        kpl::qos_receiver_t* rx = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = receivers.find(s);
            if (it != receivers.end()) rx = it->second.get();
        }
        if (!rx) return;
        chain->read_pos += kpl::qos_data_header_t::size;  // the media bytes follow the header
        const uint32_t now = kpl::current_ticks();
        rx->account_packet(now, h, kpl::msg_db_t::length(chain));
        uint8_t drop = 0;
        uint16_t count = 0;
        kpl::msg_db_t* const* list = nullptr;
        rx->on_media_packet(now, h, chain, drop, count, list, 0);
        chain->read_pos -= kpl::qos_data_header_t::size;
    }

    bool qos_;
    null_qos_sink qos_sink_;
};

// One peer: a UDP socket connected to the server.
struct peer_t {
    int fd = -1;
    uint16_t seq = 0;
    ~peer_t() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A version-1 connect request in the datagram form (type byte, body).
std::vector<uint8_t> connect_request(const kpl::uuid_t& uid, uint32_t rand) {
    std::vector<uint8_t> b{1};
    put16(b, 1);
    put64(b, uid.first);
    put64(b, uid.second);
    put32(b, 0);  // channel
    put32(b, 0);  // mode
    put32(b, rand);
    put32(b, 4242);  // time stamp
    const std::vector<uint8_t> digest = kpl::connect_request_digest(rand, uid, 0);
    put32(b, static_cast<uint32_t>(digest.size()));
    b.insert(b.end(), digest.begin(), digest.end());
    return b;
}

// Opens `count` peers connected to the port; with `handshake`, each runs the
// packet handshake first. Empty when a peer could not.
std::vector<std::unique_ptr<peer_t>> open_peers(uint16_t port, uint32_t count, bool handshake) {
    std::vector<std::unique_ptr<peer_t>> peers;
    const sockaddr_in to = loopback(port);
    std::mt19937_64 rng(port);
    for (uint32_t i = 0; i < count; ++i) {
        auto p = std::make_unique<peer_t>();
        p->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (p->fd < 0 || ::connect(p->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return {};
        peers.push_back(std::move(p));
    }
    if (!handshake) return peers;
    // Requests out in groups of 50, answers read before the next group.
    for (size_t first = 0; first < peers.size(); first += 50) {
        const size_t end = std::min(peers.size(), first + 50);
        for (size_t i = first; i < end; ++i) {
            const kpl::uuid_t uid{rng(), rng()};
            const auto req = connect_request(uid, static_cast<uint32_t>(rng()));
            if (::send(peers[i]->fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return {};
        }
        for (size_t i = first; i < end; ++i) {
            pollfd pfd{peers[i]->fd, POLLIN, 0};
            uint8_t in[2048];
            bool answered = false;
            while (!answered && ::poll(&pfd, 1, 5000) == 1) {
                const ssize_t n = ::recv(peers[i]->fd, in, sizeof in, 0);
                if (n >= 31 && in[0] == 2) {
                    // type, version, identifier, channel, echo, then the result
                    const uint32_t result = static_cast<uint32_t>(in[27]) << 24 | static_cast<uint32_t>(in[28]) << 16 |
                                            static_cast<uint32_t>(in[29]) << 8 | in[30];
                    if (result != 0) {
                        std::fprintf(stderr, "peer %zu refused with %u\n", i, result);
                        return {};
                    }
                    answered = true;
                }
            }
            if (!answered) {
                std::fprintf(stderr, "peer %zu got no connect response\n", i);
                return {};
            }
        }
    }
    return peers;
}

// A data PDU (datagram form) with a QoS data header and the media bytes.
void fill_data_pdu(std::vector<uint8_t>& b, uint16_t seq) {
    b[0] = 5;
    b[1] = 3 << 2;  // media 3
    b[2] = 0;       // round-trip code
    b[3] = static_cast<uint8_t>(seq >> 8);
    b[4] = static_cast<uint8_t>(seq);
    const uint32_t ts = kpl::current_ticks();
    b[5] = static_cast<uint8_t>(ts >> 24);
    b[6] = static_cast<uint8_t>(ts >> 16);
    b[7] = static_cast<uint8_t>(ts >> 8);
    b[8] = static_cast<uint8_t>(ts);
    b[9] = kpl::qos_flag::loss_controlled;
}

// Sends `total` packets over the peers in turn, never more than the window
// ahead of `received`; false when the receiving side stalled for 10 s.
bool send_batch(std::vector<std::unique_ptr<peer_t>>& peers, uint32_t total, const std::atomic<uint64_t>& received) {
    std::vector<uint8_t> pdu(1 + kpl::qos_data_header_t::size + k_media_bytes, 0x5A);
    const uint64_t base = received.load(std::memory_order_acquire);
    size_t next = 0;
    for (uint32_t sent = 0; sent < total; ++sent) {
        auto wait_start = clock_type::now();
        while (sent - (received.load(std::memory_order_acquire) - base) >= k_window) {
            if (clock_type::now() - wait_start > std::chrono::seconds(10)) return false;
            std::this_thread::yield();
        }
        peer_t& p = *peers[next];
        next = next + 1 == peers.size() ? 0 : next + 1;
        fill_data_pdu(pdu, p.seq++);
        if (::send(p.fd, pdu.data(), pdu.size(), 0) != static_cast<ssize_t>(pdu.size())) return false;
    }
    const auto wait_start = clock_type::now();
    while (received.load(std::memory_order_acquire) - base < total) {
        if (clock_type::now() - wait_start > std::chrono::seconds(10)) return false;
        std::this_thread::yield();
    }
    return true;
}

// The anchor: one thread reading a plain UDP socket with recvfrom.
void bare_recvfrom(benchmark::State& state, uint32_t peer_count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("no UDP socket");
        if (fd >= 0) ::close(fd);
        return;
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buf[2048];
        while (!stop.load(std::memory_order_acquire)) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n > 0) received.fetch_add(1, std::memory_order_release);
        }
    });
    auto peers = open_peers(ntohs(a.sin_port), peer_count, false);
    bool ok = !peers.empty();
    for (auto _ : state) {
        if (!ok || !send_batch(peers, k_batch, received)) {
            ok = false;
            break;
        }
    }
    stop.store(true, std::memory_order_release);
    ::shutdown(fd, SHUT_RDWR);
    const char wake = 0;
    if (!peers.empty()) (void)::send(peers[0]->fd, &wake, 1, 0);
    reader.join();
    ::close(fd);
    if (!ok) state.SkipWithError("the bare loop did not receive every packet");
}

void through_packet_server(benchmark::State& state, uint32_t peer_count, bool qos) {
    kpl::ref_auto_ptr<counting_sink> sink(new counting_sink(qos));
    kpl::ref_auto_ptr<kpl::async_socket_it> listener;
    kpl::socket_ctx_t* ctx = nullptr;
    run_on(worker(), [&] {
        listener.reset(kpl::socket_factory::listen_url("UDP_PKG://127.0.0.1:0", sink.get(), 5));
        if (listener) listener->get_opt(2, &ctx);
    });
    if (!ctx) {
        state.SkipWithError("no packet listener");
        return;
    }
    for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto peers = open_peers(ctx->m_port, peer_count, true);
    bool ok = !peers.empty();
    for (int i = 0; ok && i < 5000 && sink->connected.load() < peer_count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ok && sink->connected.load() < peer_count) {
        std::fprintf(stderr, "%u of %u peers reported connected\n", sink->connected.load(), peer_count);
        ok = false;
    }
    for (auto _ : state) {
        if (!ok || !send_batch(peers, k_batch, sink->packets)) {
            ok = false;
            break;
        }
    }
    run_on(worker(), [&] {
        sink->close_all();
        if (listener) listener->close(0);
        listener.reset();
    });
    if (!ok) state.SkipWithError("the packet server did not receive every packet");
}

void BM_PacketsPerSecond(benchmark::State& state) {
    worker();
    const int kind = static_cast<int>(state.range(0));
    const auto peers = static_cast<uint32_t>(state.range(1));
    if (kind == 0) bare_recvfrom(state, peers);
    else through_packet_server(state, peers, kind == 2);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * k_batch);
}
BENCHMARK(BM_PacketsPerSecond)
    ->ArgNames({"path", "peers"})
    ->ArgsProduct({{0, 1, 2}, {1, 100, 1000}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
