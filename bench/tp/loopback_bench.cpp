// Loopback TCP receive throughput and CPU per MB: the transport library's
// path (network thread, messages, a sink on a worker thread) beside a
// minimal epoll loop that reads into a vector.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/air_acceptor.h"
#include "tp/h/async_socket.h"

namespace {

// Both benchmarks send 16 MiB per iteration from the benchmark's own thread over one blocking
// loopback connection, then yield until the receiver's atomic byte counter reaches the running
// total. An iteration therefore ends at delivery, not when the kernel has accepted the last send.
// The library's acceptor and accepted socket are created and closed on the worker through run_on,
// while the epoll variant owns its descriptors directly.
constexpr size_t k_chunk = 16 * 1024 * 1024;

// User plus system time of the whole process, so a difference of two readings covers the sender
// and its yield loop as well as the receiving threads.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::vector<char>& data) {
    size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the range, so off advances by what was accepted. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

class counting_sink : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override {
        return iid == kpl::iid_ref_count ? static_cast<kpl::ref_count_it*>(this) : nullptr;
    }
    void on_connect(int reason, kpl::async_socket_it* s, kpl::thread_wrapper_t*) override {
        // Kept so that the teardown can close the accepted connection on the worker.
        if (reason == 0) socket.reset(s);
    }
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) override {
        // This release add pairs with the acquire load in the benchmark's wait loop.
        bytes.fetch_add(kpl::msg_db_t::length(chain), std::memory_order_release);
        return 0;
    }
    void on_send(int, kpl::async_socket_it*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
    void on_error(int, int, kpl::async_socket_it*) override {}
    std::atomic<uint64_t> bytes{0};
    kpl::ref_auto_ptr<kpl::async_socket_it> socket;
};

class fn_msg : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> f) : msg_it(100), f_(std::move(f)) {}
    void on_message() override { f_(); }

private:
    std::function<void()> f_;
};

// Callers pass lambdas that capture their locals by reference and use the results right after the
// call, so f must have run before this returns.
void run_on(kpl::thread_wrapper_t* t, std::function<void()> f) {
    auto* m = new fn_msg(std::move(f));
    if (kpl::thread_wrapper_t::push_msg_wait(t, m) != 0) m->release();
}

void BM_WorkerThreadSink(benchmark::State& state) {
    kpl::util_init();
    kpl::thread_wrapper_t* worker =
        kpl::thread_mgr_t::instance()->create(0x1000002, 512, kpl::thread_type_worker, true, "bench.worker", -1);
    kpl::ref_auto_ptr<counting_sink> sink(new counting_sink());
    kpl::ref_auto_ptr<kpl::air_acceptor_t> acc;
    run_on(worker, [&] {
        acc.reset(kpl::air_acceptor_t::create(0, 1, "127.0.0.1"));
        acc->listen(sink.get(), 5);
    });
    while (acc->context()->m_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int fd = connect_to(acc->context()->m_port);
    std::vector<char> data(k_chunk, 'x');
    // Read after the connection and the buffer are ready, which keeps setup out of the CPU figure.
    const double cpu0 = cpu_seconds();
    uint64_t want = 0;
    for (auto _ : state) {
        send_all(fd, data);
        // The sink's counter is never reset, so want accumulates too: the third iteration waits
        // for 50331648 bytes.
        want += data.size();
        while (sink->bytes.load(std::memory_order_acquire) < want) std::this_thread::yield();
    }
    const double cpu = cpu_seconds() - cpu0;
    state.SetBytesProcessed(static_cast<int64_t>(want));
    // For example, 0.8 CPU seconds over 100 iterations (1600 MiB) gives 0.5 ms per MB.
    state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / (static_cast<double>(want) / (1024.0 * 1024.0));
    close(fd);
    run_on(worker, [&] {
        if (sink->socket) sink->socket->close(0);
        sink->socket.reset();
        acc->close(0);
        acc.reset();
    });
}
BENCHMARK(BM_WorkerThreadSink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinimalEpollVector(benchmark::State& state) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0, so the kernel picks a free port; getsockname writes it back into a for
    // connect_to.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const int c = accept(l, nullptr, nullptr);
        const int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        std::vector<char> sink;
        // With this buffer a 16 MiB chunk takes at least 8197 recv calls.
        char buf[2047];
        while (!stop.load()) {
            epoll_event out{};
            // The 10 ms timeout lets the loop recheck stop while idle. Polling is level-triggered,
            // so bytes left after one recv wake the next wait.
            if (epoll_wait(ep, &out, 1, 10) <= 0) continue;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            sink.insert(sink.end(), buf, buf + n);
            // clear keeps the capacity, so later chunks reuse the memory already grown.
            if (sink.size() > k_chunk) sink.clear();
            got.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
        }
        close(ep);
        close(c);
    });
    const int fd = connect_to(ntohs(a.sin_port));
    std::vector<char> data(k_chunk, 'x');
    const double cpu0 = cpu_seconds();
    uint64_t want = 0;
    for (auto _ : state) {
        send_all(fd, data);
        want += data.size();
        while (got.load(std::memory_order_acquire) < want) std::this_thread::yield();
    }
    const double cpu = cpu_seconds() - cpu0;
    state.SetBytesProcessed(static_cast<int64_t>(want));
    state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / (static_cast<double>(want) / (1024.0 * 1024.0));
    stop = true;
    close(fd);
    // The reader uses l, got and stop by reference, so it must finish before they go away.
    reader.join();
    close(l);
}
BENCHMARK(BM_MinimalEpollVector)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
