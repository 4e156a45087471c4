// Goodput through the impaired link (two network namespaces joined by the
// test relay, loss in both directions): our reliable packet ends in datagram
// mode (UDP_RLB) and stream mode (TCP_RLB), beside kernel TCP between the
// same namespaces over the same link (the ratio anchor). Two sets: 25 ms each
// way without a rate cap, and 5 or 25 ms each way at 10 Mbit/s (0, 1 and 3 %
// loss); the datagram mode again with the largest buffers a client may ask for.
// Each run moves 4 MB from side 0 to side 1; counters: MB/s, seconds to
// move it, and the 99th percentile of the gaps between arrivals (stall).
// Needs root and a TUN device; skips otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tests/tp/packet/impaired_link_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/tp_init.h"

namespace {

using packet_test::impaired_link_t;
using packet_test::link_script_t;
using clock_type = std::chrono::steady_clock;

// 4,194,304 bytes is not a multiple of the 1000-byte message, so a full reliable run stops after
// 4195 messages with 4,195,000 bytes sent. Tests against this total must therefore use "at least",
// not "equal".
constexpr size_t k_total = 4 * 1024 * 1024;
constexpr size_t k_message = 1000;

// Carries a closure to another thread: the thread that takes the message from its queue calls
// on_message, which runs the closure there.
class fn_msg : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> f) : msg_it(100), f_(std::move(f)) {}
    void on_message() override { f_(); }

private:
    std::function<void()> f_;
};

// Callers pass closures that capture their locals by reference, so this must be the waiting push:
// returning before f had run would leave those references dangling. A failed push releases the
// message here and is not reported; callers see only the values f would have set.
void run_on(kpl::thread_wrapper_t* t, std::function<void()> f) {
    auto* m = new fn_msg(std::move(f));
    if (kpl::thread_wrapper_t::push_msg_wait(t, m) != 0) m->release();
}

// Arrival times of received bytes, and the sockets reported connected.
class arrival_sink : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    // Only the reference-count interface is answered; any other id gives null.
    void* query(uint64_t iid) override {
        return iid == kpl::iid_ref_count ? static_cast<kpl::ref_count_it*>(this) : nullptr;
    }
    void on_connect(int reason, kpl::async_socket_it* s, kpl::thread_wrapper_t*) override {
        std::lock_guard<std::mutex> g(lock);
        // Keeping the socket in the sink holds on to the accepted end for the length of the
        // transfer; move_reliable closes and drops it at the end.
        if (reason == 0 && s) sockets.emplace_back(s);
        // The reason first: a reader that sees the count must see its reason.
        last_reason.store(reason, std::memory_order_release);
        connects.fetch_add(1, std::memory_order_release);
    }
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) override {
        // The time is taken before the lock, so waiting for the lock does not widen a gap. There
        // is one time per call, however many bytes the chain holds.
        const auto now = clock_type::now();
        {
            std::lock_guard<std::mutex> g(lock);
            arrivals.push_back(now);
        }
        // Counted after the arrival is stored, so a reader that sees the full byte count also
        // finds the matching arrival times.
        bytes.fetch_add(kpl::msg_db_t::length(chain), std::memory_order_release);
        return 0;
    }
    void on_send(int reason, kpl::async_socket_it*) override {
        // A count rather than a flag: the sender compares it with a value read earlier and so
        // cannot miss a report that came in between.
        if (reason == 0) ready.fetch_add(1, std::memory_order_release);
    }
    void on_close(int, kpl::async_socket_it*) override {}
    void on_error(int, int, kpl::async_socket_it*) override {}

    // Held while callbacks append to arrivals and sockets. The counters below are atomics, so the
    // waiting loops can poll them without it.
    std::mutex lock;
    std::vector<clock_type::time_point> arrivals;
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> sockets;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> connects{0};
    std::atomic<uint32_t> ready{0};
    // Starts at -1 so that a connect with no report yet is not mistaken for reason 0, which means
    // success.
    std::atomic<int> last_reason{-1};
};

// Fewer than two arrivals have no gap and give 0. Otherwise the gaps are sorted upwards and one is
// picked by index: with 200 gaps, 200 * 99 / 100 = 198, the second largest.
double p99_gap_ms(std::vector<clock_type::time_point> t) {
    if (t.size() < 2) return 0;
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i) gaps.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    return gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
}

// Created on the first call and shared by every later run; util_init runs once, ahead of the
// thread manager's use here. Listening, connecting, sending and closing are all posted to this
// thread.
kpl::thread_wrapper_t* worker() {
    static kpl::thread_wrapper_t* w = [] {
        kpl::util_init();
        return kpl::thread_mgr_t::instance()->create(0x1000002, 512, kpl::thread_type_worker, true, "bench.worker",
                                                     -1);
    }();
    return w;
}

// A network thread of the socket stack inside one side's namespace.
struct side_thread {
    kpl::thread_wrapper_t* thread = nullptr;
    // What link.enter returned, needed again by leave. It stays -1 if the thread was not created,
    // and move_reliable gives up on a negative value.
    int previous = -1;
    side_thread(impaired_link_t& link, int side, const char* name) {
        kpl::socket_factory::network_thread();
        thread = kpl::thread_mgr_t::instance()->create(0x1000001, 8192, kpl::thread_type_network, true, name,
                                                       kpl::thread_link_all);
        // Entered on the new thread itself, because Linux keeps the network namespace per thread
        // and a socket belongs to the namespace of the thread that creates it.
        if (thread) run_on(thread, [&] { previous = link.enter(side); });
    }
    ~side_thread() {
        // Leaving must also run on that thread, and only if entering worked.
        if (thread && previous >= 0) run_on(thread, [&] { impaired_link_t::leave(previous); });
    }
};

struct result_t {
    // Set only when the whole transfer arrived; goodput ignores the other fields without it.
    bool ok = false;
    double seconds = 0, stall_ms = 0;
};

// rlb_size: the reliable buffers the client proposes in its connect
// request (0: the context's default). version: the connect request's
// version (0: the context's default, 2 for these schemes, whose request
// carries no buffer sizes, so both ends keep 64; 3 asks the context's
// sizes, 512 unless rlb_size says otherwise).
result_t move_reliable(impaired_link_t& link, const std::string& scheme, uint16_t rlb_size, uint16_t version = 0) {
    result_t res;
    // Declared first so that they are destroyed last: the threads stay in their namespaces until
    // the sockets and sinks below are gone.
    side_thread client_side(link, 0, "goodput.client"), server_side(link, 1, "goodput.server");
    if (client_side.previous < 0 || server_side.previous < 0) return res;
    kpl::ref_auto_ptr<arrival_sink> server_sink(new arrival_sink()), client_sink(new arrival_sink());
    kpl::ref_auto_ptr<kpl::async_socket_it> listener, client;
    kpl::socket_ctx_t* ctx = nullptr;
    run_on(worker(), [&] {
        // Port 0 leaves the choice of port to the system; the chosen one is read back through the
        // listener's context.
        listener.reset(kpl::socket_factory::listen_url((scheme + "://198.18.0.2:0").c_str(), server_sink.get(), 5,
                                                       server_side.thread));
        if (listener) listener->get_opt(2, &ctx);
    });
    if (!ctx) return res;
    // The port may be filled in after listen_url returns, so it is polled, for 5000 sleeps of 1 ms
    // at most.
    for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kpl::ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create((scheme + "://0.0.0.0:0").c_str(), 0,
                                                                         0xFFFFFFFFu));
    if (rlb_size != 0 && local->set_rlb_size(rlb_size, rlb_size) != 0) return res;
    if (version != 0 && local->set_version(version) != 0) return res;
    kpl::ref_auto_ptr<kpl::socket_ctx_t> remote(
        kpl::socket_ctx_t::create((scheme + "://198.18.0.2:" + std::to_string(ctx->m_port)).c_str(), 0));
    run_on(worker(), [&] {
        client.reset(kpl::socket_factory::create(local.get(), client_side.thread));
        // The outcome is taken from client_sink's on_connect, not from the return value.
        if (client) (void)client->connect(remote.get(), client_sink.get(), 10000, nullptr);
    });
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (client_sink->connects.load() == 0 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (client_sink->last_reason.load() != 0)
        std::fprintf(stderr, "%s: connect reason %d (reports %u)\n", scheme.c_str(), client_sink->last_reason.load(),
                     client_sink->connects.load());
    if (client_sink->last_reason.load() == 0) {
        const std::string body(k_message, 'g');
        // Started once the connection is up, so connecting is not part of the measured time.
        const auto start = clock_type::now();
        size_t sent = 0;
        while (sent < k_total && clock_type::now() < start + std::chrono::seconds(120)) {
            // Read before the send. If it is 7, the send is refused and on_send raises it to 8
            // before the wait below begins, the wait ends at once instead of sleeping through the
            // report.
            const uint32_t ready = client_sink->ready.load(std::memory_order_acquire);
            int rc = 0;
            run_on(worker(), [&] {
                kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(body.size()), body.data(),
                                                                   static_cast<uint32_t>(body.size()), 1));
                kpl::async_socket_param_t p;
                p.m_send_len = static_cast<uint32_t>(body.size());
                rc = client->send_post(c.get(), nullptr, &p);
            });
            // Both results count the message as taken. Result 11 means wait and offer the same
            // message again; anything else ends the sending.
            if (rc == 0 || rc == 19) {
                sent += body.size();
                continue;
            }
            if (rc != 11) break;
            // After 2 s without a report the send is tried again anyway, so the outer 120 s limit
            // is still checked.
            const auto wait_until = clock_type::now() + std::chrono::seconds(2);
            while (client_sink->ready.load(std::memory_order_acquire) == ready && clock_type::now() < wait_until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Accepted is not yet arrived: the time runs until the server sink has counted every byte.
        // The 180 s are measured from the start of sending.
        while (server_sink->bytes.load() < sent && clock_type::now() < start + std::chrono::seconds(180))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (sent < k_total || server_sink->bytes.load() < sent)
            std::fprintf(stderr, "%s: sent %zu, arrived %llu\n", scheme.c_str(), sent,
                         static_cast<unsigned long long>(server_sink->bytes.load()));
        if (sent >= k_total && server_sink->bytes.load() >= sent) {
            res.ok = true;
            res.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
            // The network thread may still be appending, so the list is copied under the lock.
            std::lock_guard<std::mutex> g(server_sink->lock);
            res.stall_ms = p99_gap_ms(server_sink->arrivals);
        }
    }
    // Runs after a failed connect too. The sockets are closed and released on the worker, and
    // run_on waits for that before the sinks go out of scope.
    run_on(worker(), [&] {
        if (client) client->close(0);
        client.reset();
        for (auto& s : server_sink->sockets) s->close(0);
        server_sink->sockets.clear();
        if (listener) listener->close(0);
        listener.reset();
    });
    return res;
}

result_t move_kernel_tcp(impaired_link_t& link) {
    result_t res;
    int lfd = -1, cfd = -1;
    {
        // A socket stays in the namespace it was created in, so the calling thread can leave at
        // once and still bind, listen and connect there later.
        const int prev = link.enter(1);
        if (prev < 0) return res;
        lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        impaired_link_t::leave(prev);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40300);
    inet_pton(AF_INET, impaired_link_t::address[1], &a.sin_addr);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) {
        ::close(lfd);
        return res;
    }
    {
        const int prev = link.enter(0);
        cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        impaired_link_t::leave(prev);
    }
    // Only the reader writes this, and it is read after join, so it needs no lock.
    std::vector<clock_type::time_point> arrivals;
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        const int s = ::accept(lfd, nullptr, nullptr);
        if (s < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(s, buf, sizeof buf)) > 0) {
            arrivals.push_back(clock_type::now());
            // fetch_add returns the count before the addition, so n is added again to get the new
            // total.
            if (got.fetch_add(static_cast<size_t>(n)) + static_cast<size_t>(n) >= k_total) break;
        }
        ::close(s);
    });
    // Started before connect, so the handshake is part of this time.
    const auto start = clock_type::now();
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string body(k_message, 'k');
        for (size_t sent = 0; sent < k_total;) {
            const ssize_t w = ::write(cfd, body.data(), body.size());
            if (w <= 0) break;
            // A short write counts only what was taken; the next one starts the body afresh, which
            // is harmless as all its bytes are alike.
            sent += static_cast<size_t>(w);
        }
    }
    reader.join();
    res.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    res.ok = got.load() >= k_total;
    res.stall_ms = p99_gap_ms(arrivals);
    ::close(cfd);
    ::close(lfd);
    return res;
}

// Arg 0: 0 UDP_RLB, 1 TCP_RLB, 2 kernel TCP; arg 1: loss in per mille;
// arg 2: delay each way in ms; arg 3: rate cap in kbit/s (0 none).
void goodput(benchmark::State& state, uint16_t rlb_size, uint16_t version = 0) {
    worker();
    const int kind = static_cast<int>(state.range(0));
    // Per mille to a fraction: 10 becomes 0.01.
    const double loss = static_cast<double>(state.range(1)) / 1000.0;
    result_t last;
    for (auto _ : state) {
        // A new link for each run. The number depends only on the loss, 17 + 50 = 67 at 5 %, so
        // all three transports get the same one.
        impaired_link_t link(static_cast<uint32_t>(17 + state.range(1)));
        if (!link.ok()) {
            state.SkipWithError(("no impaired link: " + link.why()).c_str());
            return;
        }
        link_script_t script;
        script.loss = loss;
        script.delay_ms = static_cast<uint32_t>(state.range(2));
        script.rate_kbps = static_cast<uint32_t>(state.range(3));
        link.set_script(0, script);
        // Both directions get the same script, so acknowledgements are lost and delayed like data,
        // and 25 ms each way makes a 50 ms round trip.
        link.set_script(1, script);
        last = kind == 2 ? move_kernel_tcp(link)
                         : move_reliable(link, kind == 0 ? "UDP_RLB" : "TCP_RLB", rlb_size, version);
        if (!last.ok) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        // Reports the transfer's own time, leaving out link setup and teardown; it works together
        // with UseManualTime below.
        state.SetIterationTime(last.seconds);
    }
    // MB here is 10^6 bytes: 4.194304 MB in 2 s gives about 2.1.
    state.counters["MB_per_s"] = static_cast<double>(k_total) / 1e6 / last.seconds;
    state.counters["seconds"] = last.seconds;
    state.counters["p99_stall_ms"] = last.stall_ms;
}
// Zero keeps the context's default sizes and version; kernel TCP uses neither.
void BM_GoodputThroughImpairedLink(benchmark::State& state) { goodput(state, 0); }
// The same with the largest reliable buffers a connect request can ask for
// (512 packets): the send window then follows bandwidth × round trip.
void BM_GoodputWithLargestBuffers(benchmark::State& state) { goodput(state, 512); }
// A version-3 connect with the context's default sizes (512 each; the
// server grants up to its own listener's, also 512 by default).
void BM_GoodputVersion3Defaults(benchmark::State& state) { goodput(state, 0, 3); }

// The lists follow the argument order kind, loss, delay, rate: 3 * 4 * 1 * 1 = 12 runs.
BENCHMARK(BM_GoodputThroughImpairedLink)
    ->ArgsProduct({{0, 1, 2}, {0, 10, 50, 100}, {25}, {0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// 10000 kbit/s is 1.25 MB/s, so the 4.19 MB need at least about 3.4 s here, whatever the
// transport.
BENCHMARK(BM_GoodputThroughImpairedLink)
    ->ArgsProduct({{0, 1, 2}, {0, 10, 30}, {5, 25}, {10000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Only kind 0, the datagram mode, with the same losses, delays and cap as the set above, so the
// rows compare directly.
BENCHMARK(BM_GoodputWithLargestBuffers)
    ->ArgsProduct({{0}, {0, 10, 30}, {5, 25}, {10000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoodputVersion3Defaults)
    ->ArgsProduct({{0}, {0, 10, 30}, {5, 25}, {10000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
