// Mirroring intake through the network loop, with a thousand idle peer
// connections held by the same loop and with none. A client sends encrypted
// mirroring packets over loopback TCP to a raw media listener; the receiver's
// connection hands them to the intake (FairPlay stand-in, AES-128-CTR,
// access units), and the pipeline's push answers one byte on the same socket.
// Each iteration is one packet's round trip; the run reports its p50, p99,
// p99.9 and the longest.
// The idle peers connect to a control listener of the same server thread,
// under caps raised to hold every one of them, and never send a byte.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/fairplay/fp_standin.h"
#include "as/vantor/server/intake/air_mirror_intake.h"
#include "as/vantor/contract/liveplay.h"
#include "as/vantor/server/servers/air_listener.h"
#include "as/vantor/server/servers/vn_server_thread.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace {

constexpr size_t packet_bytes = 16 * 1024;

class fn_msg final : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> fn) : msg_it(100), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    std::function<void()> fn_;
};

kpl::thread_wrapper_t* server_thread() {
    static kpl::thread_wrapper_t* t = [] {
        kpl::util_init();
        return kpl::thread_mgr_t::instance()->create(0x1000002, 8192, kpl::thread_type_worker, true, "bench.server",
                                                     kpl::thread_link_all);
    }();
    return t;
}

void run_on_server(const std::function<void()>& fn) {
    auto* m = new fn_msg(fn);
    if (kpl::thread_wrapper_t::push_msg_wait(server_thread(), m) != 0) m->release();
}

// Answers one byte on the connection for every access unit pushed.
class acking_pipeline : public liveplay_it {
public:
    int32_t open(const liveplay_open_params&) override { return 0; }
    int32_t push(const liveplay_packet&) override {
        if (connection) connection->send("a");
        return 0;
    }
    int32_t control(int32_t, int64_t) override { return 0; }
    int32_t get_property(int32_t, double*) override { return 0; }
    int32_t set_option(int32_t, const void*) override { return 0; }
    int32_t close() override { return 0; }
    air_connection* connection = nullptr;
};

// The receiver's side: raw mirroring connections feed the intake; idle
// control connections are only held. Server thread only.
class intake_owner final : public air_connection_owner {
public:
    intake_owner(const uint8_t* key, const uint8_t* iv) : fp_(fp_standin_component()), context_(fp_) {
        intake_.init();
        schedule_.init(key, 16);
        std::memcpy(iv_, iv, sizeof iv_);
    }
    void on_connection_open(air_connection* c) override { held_.emplace_back(c); }
    void on_request(air_connection*, air_request&&) override {}
    void on_raw_data(air_connection* c, const uint8_t* data, size_t length) override {
        pipeline_.connection = c;
        intake_.on_data(data, length, fp_, context_.get(), &schedule_, iv_, &pipeline_);
    }
    void on_connection_closed(air_connection*, int) override {}
    void close_all() {
        for (auto& c : held_) c->close(0);
        held_.clear();
    }

private:
    const fp_component& fp_;
    fp_context_ptr context_;
    aes_schedule schedule_;
    uint8_t iv_[16] = {};
    air_mirror_intake intake_;
    acking_pipeline pipeline_;
    std::vector<kpl::ref_auto_ptr<air_connection>> held_;
};

int connect_from(const char* source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int connect_when_listening(const char* source, uint16_t port) {
    for (int i = 0; i < 2000; ++i) {
        const int fd = connect_from(source, port);
        if (fd >= 0) return fd;
        usleep(1000);
    }
    return -1;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void MirrorIntakeBesideIdlePeers(benchmark::State& state) {
    const int idle_peers = int(state.range(0));
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    uint8_t key[16], iv[16];
    crypto_random_bytes(key, 16);
    crypto_random_bytes(iv, 16);
    const uint16_t media_port = vn_free_tcp_port(), control_port = vn_free_tcp_port();
    std::unique_ptr<intake_owner> owner;
    air_listener media, control;
    auto admission = std::make_shared<air_admission>(air_connection_limits{10'000, 60'000, 4096, 4096});
    run_on_server([&] {
        owner = std::make_unique<intake_owner>(key, iv);
        media.listen(media_port, air_listener::protocol::tcp, "127.0.0.1", "", owner.get(), air_connection::kind::raw);
        control.listen(control_port, air_listener::protocol::tcp, "127.0.0.1", "", owner.get(),
                       air_connection::kind::control, {}, admission);
    });
    std::vector<int> idle;
    const int first = connect_when_listening("127.0.1.0", control_port);
    if (first >= 0) idle.push_back(first);
    for (int i = 1; i < idle_peers; ++i) {
        const std::string from = "127.0.1." + std::to_string(i % 200);
        const int fd = connect_from(from.c_str(), control_port);
        if (fd >= 0) idle.push_back(fd);
    }
    if (idle_peers == 0 && first >= 0) {
        ::close(first);
        idle.clear();
    }
    size_t held = 0;
    for (int i = 0; i < 5000 && held != idle.size(); ++i) {
        run_on_server([&] { held = admission->total(); });
        if (held != idle.size()) usleep(1000);
    }
    const int stream = connect_when_listening("127.0.0.1", media_port);
    const int one = 1;
    setsockopt(stream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    aes_ctr enc;
    enc.init(key, 16, iv);
    std::vector<uint8_t> packet(128 + packet_bytes), payload(packet_bytes);
    std::vector<double> trips;
    bool broken = stream < 0 || held != idle.size();
    for (auto _ : state) {
        if (broken) break;
        // One access unit of one NAL unit, encrypted as a sender does.
        std::memset(packet.data(), 0, 128);
        const uint32_t n = uint32_t(packet_bytes), unit = n - 4;
        std::memcpy(packet.data(), &n, 4);
        payload[0] = uint8_t(unit >> 24), payload[1] = uint8_t(unit >> 16), payload[2] = uint8_t(unit >> 8),
        payload[3] = uint8_t(unit);
        std::memset(payload.data() + 4, 0x41, packet_bytes - 4);
        enc.process(payload.data(), payload.data(), packet_bytes);
        std::memcpy(packet.data() + 128, payload.data(), packet_bytes);
        const auto t0 = std::chrono::steady_clock::now();
        char ack;
        if (!send_all(stream, packet.data(), packet.size()) || ::recv(stream, &ack, 1, MSG_WAITALL) != 1) {
            broken = true;
            break;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (broken) state.SkipWithError("the stream or the idle peers could not be set up");
    std::sort(trips.begin(), trips.end());
    auto pct = [&](double p) { return trips.empty() ? 0.0 : trips[std::min(trips.size() - 1, size_t(p * trips.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["p999_us"] = pct(0.999);
    state.counters["max_us"] = trips.empty() ? 0.0 : trips.back();
    state.counters["idle_held"] = double(held);
    state.SetBytesProcessed(int64_t(trips.size() * packet.size()));

    if (stream >= 0) ::close(stream);
    for (int fd : idle) ::close(fd);
    run_on_server([&] {
        media.close();
        control.close();
        owner->close_all();
        owner.reset();
    });
}

}  // namespace

// Both cases in one run, on the same cores (the process is pinned by the
// caller, e.g. taskset -c 2,3).
BENCHMARK(MirrorIntakeBesideIdlePeers)->Arg(0)->Arg(1000)->Iterations(20000)->Repetitions(6)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
