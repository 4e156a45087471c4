// Round trip of the sink's 4-byte data call through the local RPC run time
// (the real sink client to a sink served on the run time's threads in this
// process), with 0 and with 50 idle foreign connections open on the sink's
// endpoint (connected, never sending: their readers must cost the call
// nothing), beside a raw AF_UNIX SOCK_STREAM ping-pong of 4 bytes between two
// threads of this process. The sink's procedures run on their connection's
// reader (on_reader:1, as quick routines do) or on the endpoint's workers
// (on_reader:0, one hand-off more each way). Counters: p50_us / p99_us per
// round trip, and sleeps_per_call: the voluntary context switches of the
// whole process per round trip (each is a thread that went to sleep and
// had to be woken: 2 for the ping-pong, the least any round trip between
// two threads can take). Run it pinned, e.g. `taskset -c 2,3`.
#include "as/vantor/app/rpc_vantor_client.h"
#include "bench/host/bench_runtime.h"
#include "bench/host/bench_sink_server.h"
#include "compat/process/session.h"
#include "compat/rpc/endpoint_path.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Connections to an endpoint that send nothing, closed when it goes.
class idle_connections {
public:
    idle_connections(const std::string& endpoint, int count) {
        std::string path;
        if (compat::rpc::endpoint_socket_path(endpoint, path) != 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            fds_.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
        }
        ok_ = true;
    }
    ~idle_connections() {
        for (int fd : fds_) ::close(fd);
    }
    idle_connections(const idle_connections&) = delete;
    idle_connections& operator=(const idle_connections&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<int> fds_;
    bool ok_ = false;
};

// Voluntary context switches of every thread of this process so far.
int64_t process_sleeps() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// Counts the process's sleeps over a run, per iteration.
class sleep_record {
public:
    explicit sleep_record(benchmark::State& state) : state_(state), before_(process_sleeps()) {}
    ~sleep_record() {
        const double n = static_cast<double>(state_.iterations());
        if (n > 0) state_.counters["sleeps_per_call"] = static_cast<double>(process_sleeps() - before_) / n;
    }
    sleep_record(const sleep_record&) = delete;
    sleep_record& operator=(const sleep_record&) = delete;

private:
    benchmark::State& state_;
    int64_t before_;
};

void BM_rpc_send_data_4(benchmark::State& state) {
    if (host_bench::bench_sink_server::instance().start(state.range(1) != 0) != 0) {
        state.SkipWithError("cannot serve the sink endpoint");
        return;
    }
    idle_connections idle(host_bench::bench_sink_server::instance().name(), static_cast<int>(state.range(0)));
    if (!idle.ok()) {
        state.SkipWithError("cannot open the idle connections");
        return;
    }
    rpc_vantor_client client(compat::current_process_id());
    client.set_client_id(1);
    const uint8_t message[4] = {0x60, 0x00, 0x00, 0x00};
    if (!client.bound() || client.send_data(message, sizeof message) != 0) {
        state.SkipWithError("the sink call failed");
        return;
    }
    bool failed = false;
    {
        host_bench::latency_record latency(state);
        sleep_record sleeps(state);
        for (auto _ : state) {
            latency.start();
            const int32_t r = client.send_data(message, sizeof message);
            latency.stop();
            failed |= r != 0;
        }
    }
    if (failed) state.SkipWithError("a sink call failed");
}

// Moves exactly `n` bytes; false when the peer went or the call failed.
bool write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) fd[0] = fd[1] = -1;
    }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
};

void BM_unix_pingpong_4(benchmark::State& state) {
    socket_pair pair;
    if (pair.fd[0] < 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // The echo thread answers each 4 bytes until its end is shut down.
    std::thread echo([fd = pair.fd[1]] {
        uint8_t buf[4];
        while (read_all(fd, buf, sizeof buf) && write_all(fd, buf, sizeof buf)) {
        }
    });
    uint8_t message[4] = {0x60, 0x00, 0x00, 0x00};
    bool failed = false;
    {
        host_bench::latency_record latency(state);
        sleep_record sleeps(state);
        for (auto _ : state) {
            latency.start();
            failed |= !write_all(pair.fd[0], message, sizeof message) || !read_all(pair.fd[0], message, sizeof message);
            latency.stop();
        }
    }
    ::shutdown(pair.fd[0], SHUT_RDWR);
    echo.join();
    if (failed) state.SkipWithError("the ping-pong broke");
}

}  // namespace

BENCHMARK(BM_rpc_send_data_4)
    ->ArgNames({"idle", "on_reader"})
    ->ArgsProduct({{0, 50}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unix_pingpong_4)->UseRealTime()->Unit(benchmark::kMicrosecond);
