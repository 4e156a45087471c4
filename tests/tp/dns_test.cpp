// Name resolution: lookups against getent, the cache on the process clock,
// the resolver thread pool, failures, and the two-family racing connect
// through a resolver seam, including races where both families accept.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/observer.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "common/platform/util/h/thread_manager.h"
#include "compat/clock/clock.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/tp/tp_support.h"
#include "common/platform/util/h/msg_db.h"
#include "tp/h/async_socket.h"
#include "tp/h/connector.h"
#include "tp/h/dns_provider.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using kpl::socket_ctx_t;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// Counts this process's threads by name. getpid() is evaluated here, before the shell starts, so
// the path names this process and not the child; the shell is needed to expand the glob over the
// tasks. Each line is compared whole, and Linux keeps only 15 characters of a thread name, so a
// longer argument would match nothing.
int threads_named(const std::string& name) {
    const std::string out =
        test_support::run_program({"sh", "-c", "cat /proc/" + std::to_string(getpid()) + "/task/*/comm"}).out;
    std::istringstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == name;
    return n;
}

// ---- the resolver seam: race.test has 127.0.0.1 and ::1, fail.test nothing,
// slow.test answers after 100 ms.
addrinfo* make_ai(int family) {
    // Value-initialised, so ai_next is null and a single result is already a complete list. The
    // port inside the address also stays 0, since the resolver is given a host name and no port.
    auto* ai = new addrinfo{};
    ai->ai_family = family;
    if (family == AF_INET) {
        auto* a = new sockaddr_in{};
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ai->ai_addr = reinterpret_cast<sockaddr*>(a);
        ai->ai_addrlen = sizeof *a;
    } else {
        auto* a = new sockaddr_in6{};
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        ai->ai_addr = reinterpret_cast<sockaddr*>(a);
        ai->ai_addrlen = sizeof *a;
    }
    return ai;
}

// gate.test answers only when the test opens the gate.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
// Guarded by g_gate_lock. It stays as last set, so one opening lets through every lookup that
// comes until the gate is shut again.
bool g_gate_open = false;
void set_gate(bool open) {
    std::lock_guard<std::mutex> g(g_gate_lock);
    g_gate_open = open;
    g_gate_cv.notify_all();
}

int fake_resolve(const char* host, const addrinfo* hints, addrinfo** out) {
    const std::string h(host);
    if (h == "gate.test") {
        std::unique_lock<std::mutex> g(g_gate_lock);
        // The wait gives up the mutex while it sleeps, so set_gate can take it. There is no time
        // limit: the calling thread stays here until a test opens the gate.
        g_gate_cv.wait(g, [] { return g_gate_open; });
        // An open gate still yields no address, so a test on this name can end only in a failure
        // or a timeout.
        return EAI_NONAME;
    }
    if (h == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (h != "race.test" && h != "slow.test") return EAI_NONAME;
    const int fam = hints ? hints->ai_family : AF_UNSPEC;
    if (fam == AF_INET || h == "slow.test") {
        *out = make_ai(AF_INET);
    } else if (fam == AF_INET6) {
        *out = make_ai(AF_INET6);
    } else {
        *out = make_ai(AF_INET);
        (*out)->ai_next = make_ai(AF_INET6);
    }
    return 0;
}

// Frees what make_ai built. The address must be deleted as the type it was allocated with, which
// ai_family tells, and the next pointer is read before its node goes. A null list is a no-op.
void fake_free(addrinfo* ai) {
    while (ai) {
        addrinfo* n = ai->ai_next;
        if (ai->ai_family == AF_INET)
            delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        else
            delete reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        delete ai;
        ai = n;
    }
}

// The hook is a plain function pointer and cannot capture anything, so the switch that a test
// flips has to live outside it.
std::atomic<bool> g_refuse_push{false};
// Refuses with 3 while the switch is on, without passing the message anywhere, and otherwise
// behaves as the normal push. The 3 comes back as the result of async_resolve.
int refusing_queue(kpl::thread_wrapper_t* t, kpl::msg_it* m) {
    if (g_refuse_push) return 3;
    return kpl::thread_wrapper_t::push_msg(t, m);
}

// Puts the fake resolver in place for one scope. The two functions are swapped as a pair because
// fake_free deletes memory that fake_resolve took with new, which the system's own free function
// could not release.
struct seam_guard {
    seam_guard() { kpl::dns_provider_t::set_resolver(&fake_resolve, &fake_free); }
    ~seam_guard() { kpl::dns_provider_t::set_resolver(nullptr, nullptr); }
};

// An observer that counts notifications.
class counting_observer : public kpl::observer_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    counting_observer() : observer_it(9) {}
    // The result travels as void*, which loses the type, so the pointer must already be that of
    // the ref_count_it part. The inner cast picks the base that holds the count and the outer one
    // goes up to the interface.
    void* query(uint64_t iid) override {
        return iid == kpl::iid_ref_count ? static_cast<kpl::ref_count_it*>(static_cast<kpl::ref_count_t<kpl::null_lock>*>(this))
                                         : nullptr;
    }
    void on_notify(const char* context, void* payload, uintptr_t) override {
        EXPECT_STREQ(context, "dns_provider");
        // Counted before calls is raised, so a test that has seen calls reach 12 also sees the
        // final value of resolved. A null payload counts as a call but not as a resolved one.
        if (payload && static_cast<socket_ctx_t*>(payload)->m_resolved) ++resolved;
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<int> resolved{0};
};

TEST(Dns, HostsNamesEqualGetent) {
    tp_test::ensure_runtime();
    const test_support::run_result getent = test_support::run_program({"getent", "ahosts", "localhost"});
    ASSERT_EQ(getent.status, 0);
    const std::string& out = getent.out;
    // getent ahosts repeats an address for each socket type; a set folds the repeats and makes the
    // order of the answers irrelevant.
    std::set<std::string> expect;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::string addr = line.substr(0, line.find_first_of(" \t"));
        uint8_t buf[16];
        // An IPv6 address is spelled out in eight groups of four lower-case digits to match
        // get_display_addr, so ::1 becomes 0000:0000:0000:0000:0000:0000:0000:0001. Text that does
        // not parse as IPv6 is kept as getent printed it.
        if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
            char full[64];
            std::snprintf(full, sizeof full, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                          buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6], buf[7], buf[8], buf[9], buf[10],
                          buf[11], buf[12], buf[13], buf[14], buf[15]);
            expect.insert(full);
        } else {
            expect.insert(addr);
        }
    }
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create("tcp://localhost:80"));
    ASSERT_EQ(kpl::dns_provider_t::instance()->sync_resolve(ctx.get()), 0);
    std::set<std::string> got;
    // Further addresses of the same name hang off the first context through next(), and each
    // carries the port of the request.
    for (socket_ctx_t* c = ctx.get(); c; c = c->next()) {
        got.insert(c->get_display_addr());
        EXPECT_EQ(c->m_port, 80);
    }
    EXPECT_EQ(got, expect);
    // The .invalid domain is reserved and has no hosts, so this lookup fails on any properly set
    // up machine.
    ref_auto_ptr<socket_ctx_t> none(socket_ctx_t::create("tcp://no-such-host.invalid:80"));
    EXPECT_EQ(kpl::dns_provider_t::instance()->sync_resolve(none.get()), 504);
}

TEST(Dns, AsyncLookupsKeepAtMostEightIdleThreads) {
    tp_test::worker_t worker;
    seam_guard seam;
    kpl::dns_provider_t* dns = kpl::dns_provider_t::instance();
    dns->clear_cache();
    ref_auto_ptr<counting_observer> obs(new counting_observer());
    // Declared outside the lambda so that the test's references to the contexts outlast the
    // lookups, which go on after worker.run has returned.
    std::vector<ref_auto_ptr<socket_ctx_t>> ctxs;
    worker.run([&] {
        for (int i = 0; i < 12; ++i) {
            ctxs.emplace_back(socket_ctx_t::create("tcp://slow.test:1"));
            // 17 means the request was queued and the answer will come through the observer. Each
            // lookup sleeps 100 ms, so the twelve overlap and need more threads than the pool
            // keeps.
            EXPECT_EQ(dns->async_resolve(ctxs.back().get(), obs.get()), 17);
        }
    });
    // Gives up after 5000 steps of 2 ms, about ten seconds, so a lost notification shows up as a
    // failed count and not as a hang.
    for (int i = 0; i < 5000 && obs->calls < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(obs->calls.load(), 12);
    EXPECT_EQ(obs->resolved.load(), 12);
    worker.run([] {});
    // A notification can be counted before the thread that sent it has gone back to the pool or
    // ended, so the counts below need a moment of real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Eight wait in the pool, beside the current thread that takes the next
    // request; the other four were stopped.
    EXPECT_EQ(dns->spare_count(), 8u);
    EXPECT_GE(threads_named("tarn.dns"), 8);
    EXPECT_LE(threads_named("tarn.dns"), 9);
}

TEST(Dns, UnqueuedRequestIsRefusedAndStopDoesNotDeadlock) {
    tp_test::worker_t worker;
    seam_guard seam;
    kpl::dns_provider_t* dns = kpl::dns_provider_t::instance();
    ref_auto_ptr<counting_observer> obs(new counting_observer());
    // Neither value is an expected result, so a lambda that did not run cannot pass the checks.
    int first = -1, second = -1;
    kpl::dns_provider_t::set_queue_hook(&refusing_queue);
    worker.run([&] {
        // A resolver queue that is full refuses the request.
        ref_auto_ptr<socket_ctx_t> c(socket_ctx_t::create("tcp://race.test:1"));
        // Raised for one call only. The second request goes through the same hook with the switch
        // off, which shows that a refusal leaves the provider usable.
        g_refuse_push = true;
        first = dns->async_resolve(c.get(), obs.get());
        g_refuse_push = false;
        ref_auto_ptr<socket_ctx_t> d(socket_ctx_t::create("tcp://race.test:1"));
        second = dns->async_resolve(d.get(), obs.get());
    });
    kpl::dns_provider_t::set_queue_hook(nullptr);
    // The refused request is answered at once and never notified; the next
    // one is queued.
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 17);
    for (int i = 0; i < 2000 && obs->calls < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    worker.run([] {});
    // Two requests but one notification: the refused one reported its failure through the return
    // value alone.
    EXPECT_EQ(obs->calls.load(), 1);
    dns->stop();
    EXPECT_EQ(dns->cache_size(), 0u);
    // After teardown instance() gives null until reset_mark is called. The reset matters beyond
    // this test, because the others use instance() without checking it.
    kpl::dns_provider_t::teardown();
    EXPECT_EQ(kpl::dns_provider_t::instance(), nullptr);
    kpl::dns_provider_t::reset_mark();
    EXPECT_NE(kpl::dns_provider_t::instance(), nullptr);
}

// The test clock runs 31 s ahead of the system clock and is then removed;
// the tick follows the system clock again for the tests after it.
TEST(Dns, CacheLivesThirtySecondsOnTheProcessClock) {
    tp_test::ensure_runtime();
    seam_guard seam;
    kpl::dns_provider_t* dns = kpl::dns_provider_t::instance();
    dns->clear_cache();
    // Starts one second ahead of the real time so that ticks do not run backwards when the manual
    // clock takes over.
    compat::manual_clock clock(compat::monotonic_ms() + 1000);
    compat::scoped_clock_source use(clock);
    // Waits up to about two seconds until current_ticks() shows what get_ticks() gave on entry.
    // The manual clock stands still meanwhile, so the target does not move. It is called after
    // each change of the clock, before the cache is used.
    auto settle = [] {
        const uint32_t want = kpl::get_ticks();
        for (int i = 0; i < 2000 && kpl::current_ticks() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    settle();
    ref_auto_ptr<socket_ctx_t> first(socket_ctx_t::create("tcp://race.test:1"));
    // Family 1 is IPv4, as the address check further down shows. A lookup for a single family is
    // needed here, since only such a context can match the cache later.
    first->m_resolve_family = 1;
    ASSERT_EQ(dns->sync_resolve(first.get()), 0);
    // The entry is now 29 s old, one second inside its life of 30 s.
    clock.advance_ms(29000);
    settle();
    ref_auto_ptr<socket_ctx_t> again(socket_ctx_t::create("tcp://race.test:1"));
    again->m_resolve_family = 1;
    dns->timer_work(nullptr);  // the sweep every lookup starts with
    EXPECT_EQ(dns->find_cached(again.get()), 0);
    EXPECT_TRUE(again->m_resolved);
    EXPECT_EQ(again->get_display_addr(), "127.0.0.1");
    // m_resolve_family is left at its default here, which is what makes this lookup miss although
    // the name is cached.
    ref_auto_ptr<socket_ctx_t> either(socket_ctx_t::create("tcp://race.test:1"));
    EXPECT_EQ(dns->find_cached(either.get()), 5);  // family 3 never matches the cache
    // 29000 + 2000 ms makes the entry 31 s old, so the sweep drops it and the same kind of lookup
    // that succeeded above now gives 5.
    clock.advance_ms(2000);
    settle();
    dns->timer_work(nullptr);
    ref_auto_ptr<socket_ctx_t> late(socket_ctx_t::create("tcp://race.test:1"));
    late->m_resolve_family = 1;
    EXPECT_EQ(dns->find_cached(late.get()), 5);
    // A null context is turned down with 2 before anything is queued.
    EXPECT_EQ(dns->async_resolve(nullptr, nullptr), 2);
}

// ------------------------------------------------------------------ racing

// Lets `ms` pass on the test clock in steps, each one seen by the network
// thread (its timers run) and then by the worker (what the network thread
// sent it arrives).
void pass_ms(compat::manual_clock& clock, tp_test::worker_t& worker, uint32_t ms) {
    // Steps are at most 250 ms: 1200 ms passes as four steps of 250 and one of 200. The clock
    // moves first, then the network thread gets a turn, then the worker; the other way round, the
    // worker would miss what that step's timers sent. The network thread must not be held while
    // this runs, as each step waits for it.
    for (uint32_t done = 0; done < ms;) {
        const uint32_t step = std::min<uint32_t>(250, ms - done);
        clock.advance_ms(step);
        done += step;
        tp_test::run_on(kpl::socket_factory::network_thread(), [] {});
        worker.run([] {});
    }
}

// Waits until pred holds over the sink's events while the test clock moves
// in 10 ms steps (the lookups and attempts start from timers of the owner
// thread). Each step also gives the peers and the lookups real time.
bool advance_until(compat::manual_clock& clock, tp_test::worker_t& worker, recording_sink_t& sink,
                   const std::function<bool(const ev&)>& pred, uint32_t max_ms = 5000) {
    // Both ends count, so a max_ms of 100 gives eleven steps and moves the clock by 110 ms.
    for (uint32_t t = 0; t <= max_ms; t += 10) {
        if (sink.wait_for(pred, 2)) return true;
        pass_ms(clock, worker, 10);
    }
    // A last wait with the clock at rest, for events that are already on their way and need only
    // real time.
    return sink.wait_for(pred, 1000);
}

// The racing connects run on a test clock: the second family's 1000 ms head
// start passes at once.
struct racing : ::testing::Test {
    // The order of the members matters: they are destroyed from the bottom up, so the socket, the
    // sink and the worker are gone before the clock they run on is taken away.
    compat::manual_clock clock{kpl::get_ticks64() + 1000};
    compat::scoped_clock_source use_clock{clock};
    tp_test::worker_t worker;
    seam_guard seam;
    ref_auto_ptr<recording_sink_t> sink{new recording_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> s;

    // The provider is shared by all tests, and an entry for race.test left by an earlier one would
    // change how the connect starts.
    void SetUp() override { kpl::dns_provider_t::instance()->clear_cache(); }
    // Creates the socket and connects it on the worker, where the later calls on it are made too.
    // Both 0 and 17 are good returns; the real outcome arrives at the sink as a connect event.
    void connect(const std::string& host, const std::string& port, uint32_t timeout_ms = 10000) {
        worker.run([&] {
            ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::create("tcp://0.0.0.0:0"));
            ref_auto_ptr<socket_ctx_t> remote(socket_ctx_t::create(("tcp://" + host + ":" + port).c_str()));
            s.reset(kpl::socket_factory::create(local.get()));
            const int rc = s->connect(remote.get(), sink.get(), timeout_ms, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 17) << rc;
        });
    }
    // Counts successful and failed connects alike, since both arrive as a connect event and differ
    // only in the reason. A count of 1 therefore means exactly one report.
    int connects() {
        int n = 0;
        for (auto& e : sink->events()) n += e.kind == sink_event_t::connect;
        return n;
    }
    // Reads the peer's address version through option 3: 1 for IPv4, 2 for IPv6, 0 if there is no
    // peer context. The field is read inside the lambda, on the worker, so the borrowed pointer is
    // not used after that turn.
    int peer_version() {
        int v = 0;
        worker.run([&] {
            kpl::socket_ctx_t* r = nullptr;
            s->get_opt(3, &r);
            v = r ? r->m_addr_ver : 0;
        });
        return v;
    }
    // Also runs when an ASSERT has ended the test early, so s may be null or already closed. The
    // references are dropped on the worker, which must still be alive.
    void TearDown() override {
        worker.run([&] {
            if (s) s->close(0);
            s.reset();
            sink->drop_sockets();
        });
    }
};

// Looks at the kind only. A failed connect ends the wait as well, and the tests check the reason
// afterwards.
bool has_connect(const ev& e) {
    for (auto& x : e)
        if (x.kind == sink_event_t::connect) return true;
    return false;
}

// Listens on loopback of one family. The same port number of the other
// family is held without listening, so that family's attempt is refused even
// when another program on the machine listens on that number.
const char* k_listener = R"(
import socket, sys
fam = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
other = socket.AF_INET if fam == socket.AF_INET6 else socket.AF_INET6
host = {socket.AF_INET6: "::1", socket.AF_INET: "127.0.0.1"}
def make(f):
    s = socket.socket(f, socket.SOCK_STREAM)
    if f == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    return s
while True:
    l = make(fam)
    l.bind((host[fam], 0))
    port = l.getsockname()[1]
    held = make(other)
    try:
        held.bind((host[other], port))
        break
    except OSError:
        l.close()
        held.close()
l.listen(4)
print(port)
c, _ = l.accept()
c.recv(10)
)";

TEST_F(racing, FirstFamilyConnects) {
    test_support::child_process server = test_support::start_python(k_listener, {"4"});
    std::string port;
    // The script prints the port after listen(), so once the line is read the connect cannot come
    // too early.
    server.read_line(port);
    connect("race.test", port);
    ASSERT_TRUE(advance_until(clock, worker, *sink, has_connect));
    pass_ms(clock, worker, 1200);  // the second family's head start runs out: no second attempt
    EXPECT_EQ(connects(), 1);
    EXPECT_EQ(sink->events().back().reason, 0);
    EXPECT_EQ(peer_version(), 1);
    // The script sits in recv until its peer closes, so the close has to come before the wait or
    // the two would block each other.
    worker.run([&] { s->close(0); });
    server.wait();  // the listener ends when the close reaches it
}

TEST_F(racing, SecondFamilyWinsWhenTheFirstFails) {
    // The script listens on ::1 only and holds the IPv4 port without listening, so the first
    // attempt is refused and the second family has to carry the connection.
    test_support::child_process server = test_support::start_python(k_listener, {"6"});
    std::string port;
    server.read_line(port);
    connect("race.test", port);
    ASSERT_TRUE(advance_until(clock, worker, *sink, has_connect));
    pass_ms(clock, worker, 300);
    EXPECT_EQ(connects(), 1);
    EXPECT_EQ(sink->events().back().reason, 0);
    EXPECT_EQ(peer_version(), 2);
    worker.run([&] { s->close(0); });
    server.wait();  // the listener ends when the close reaches it
}

TEST_F(racing, BothFamiliesFailOnce) {
    test_support::child_process probe = test_support::start_python(R"(
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
)");
    std::string port;
    probe.read_line(port);
    // The probe bound the port without ever listening. Once it has ended, nothing of this test
    // answers there on either family.
    probe.wait();
    connect("race.test", port);
    ASSERT_TRUE(advance_until(clock, worker, *sink, has_connect));
    // Runs past the 1000 ms head start, so that a second failure report would have time to arrive
    // and be counted.
    pass_ms(clock, worker, 1500);
    EXPECT_EQ(connects(), 1);
    EXPECT_NE(sink->events().back().reason, 0);
}

TEST_F(racing, UnknownNameReports504) {
    connect("fail.test", "1");
    ASSERT_TRUE(advance_until(clock, worker, *sink, has_connect));
    pass_ms(clock, worker, 300);
    EXPECT_EQ(connects(), 1);
    EXPECT_EQ(sink->events().back().reason, 504);
}

TEST_F(racing, ATimeOutOf0IsDueAtTheNextTick) {
    // The name stays unresolved until the gate opens, so only the connect
    // timer can end the attempt: with 0 it fires at once, reason 16.
    set_gate(false);
    // The gate must be shut before this call, as an earlier test may have left it open and the
    // name would then fail by itself.
    connect("gate.test", "1", 0);
    const bool reported = advance_until(clock, worker, *sink, has_connect, 100);
    // Opened before the ASSERT, which leaves the test on failure: otherwise a resolver thread
    // would stay blocked in fake_resolve.
    set_gate(true);
    ASSERT_TRUE(reported);
    EXPECT_EQ(connects(), 1);
    EXPECT_EQ(sink->events().back().reason, 16);
}

// ------------------------------------------- both families accepting

// Listens on 127.0.0.1 and ::1 with one port number and records every
// accepted connection: its family, the bytes it received, whether the peer
// closed it.
class dual_server_t {
public:
    struct conn_t {
        int family;
        std::string data;
        bool closed;
    };
    using conns_t = std::vector<conn_t>;

    // The thread must be joined before the descriptors are closed, because loop() uses them
    // without the lock. The join is short, as poll wakes at least every 20 ms to look at stop_. If
    // start() failed there is no thread to join.
    ~dual_server_t() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        for (int fd : {l4_, l6_}) if (fd >= 0) ::close(fd);
        for (int fd : fds_) if (fd >= 0) ::close(fd);
    }
    // False when ::1 cannot be bound on this machine.
    bool start() {
        // The kernel picks a free IPv4 port and the same number is then tried on ::1. If that
        // number is taken there, both are given up and a new one is picked, up to 50 times;
        // another error ends the search at once.
        for (int tries = 0; tries < 50; ++tries) {
            l4_ = listener(AF_INET, 0);
            if (l4_ < 0) return false;
            sockaddr_in a{};
            socklen_t len = sizeof a;
            getsockname(l4_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
            l6_ = listener(AF_INET6, port_);
            if (l6_ >= 0) break;
            ::close(l4_);
            l4_ = -1;
            if (errno != EADDRINUSE) return false;
        }
        if (l6_ < 0) return false;
        // Started last, when both listeners and the port are set, so the thread can read them
        // without the lock.
        th_ = std::thread([this] { loop(); });
        return true;
    }
    uint16_t port() const { return port_; }
    // Returns a copy, so the caller's predicate runs without the lock and does not hold up the
    // server thread.
    conns_t conns() {
        std::lock_guard<std::mutex> g(m_);
        return conns_;
    }
    // Polls every 5 ms and checks once more at the end: with ms at 10 that is two polls and a last
    // look.
    bool wait_until(const std::function<bool(const conns_t&)>& pred, int ms = 10000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (pred(conns())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred(conns());
    }

private:
    static int listener(int family, uint16_t port) {
        // Non-blocking, because loop() accepts until nothing is left; on a blocking socket that
        // last accept would stall the thread.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            const int one = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0 || ::listen(fd, 256) != 0) {
            // close may overwrite errno, and start() decides by it whether to try another port.
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    void loop() {
        while (!stop_) {
            // Rebuilt on every pass because connections come and go. Slots 0 and 1 are the
            // listeners; slot k from 2 on belongs to connection idx[k - 2]. With fds_ = {-1, 9,
            // 10}, idx is {1, 2} and slot 2 is fds_[1].
            std::vector<pollfd> p{{l4_, POLLIN, 0}, {l6_, POLLIN, 0}};
            std::vector<size_t> idx;
            for (size_t i = 0; i < fds_.size(); ++i)
                if (fds_[i] >= 0) {
                    p.push_back({fds_[i], POLLIN, 0});
                    idx.push_back(i);
                }
            if (::poll(p.data(), p.size(), 20) <= 0) continue;
            for (int l = 0; l < 2; ++l) {
                if (!(p[l].revents & POLLIN)) continue;
                // Takes every waiting connection in one go. They are polled from the next pass on,
                // since p was built before they existed.
                for (int fd; (fd = ::accept4(p[l].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    std::lock_guard<std::mutex> g(m_);
                    fds_.push_back(fd);
                    conns_.push_back({l == 0 ? AF_INET : AF_INET6, {}, false});
                }
            }
            for (size_t k = 2; k < p.size(); ++k) {
                // Any flag will do, not just POLLIN: poll also reports hang-ups and errors, and
                // the recv below tells which case it is.
                if (!p[k].revents) continue;
                const size_t i = idx[k - 2];
                char buf[256];
                const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                std::lock_guard<std::mutex> g(m_);
                if (n > 0) {
                    // Appended, as TCP may deliver one message in several pieces.
                    conns_[i].data.append(buf, static_cast<size_t>(n));
                } else {  // end of stream or reset
                    conns_[i].closed = true;
                    ::close(fds_[i]);
                    // The slot is kept and only marked, so indexes stay equal in fds_ and conns_.
                    // Entries are not removed, which lets a test remember a size and treat
                    // everything after it as new.
                    fds_[i] = -1;
                }
            }
        }
    }

    int l4_ = -1, l6_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex m_;
    conns_t conns_;
    std::vector<int> fds_;  // parallel to conns_; -1 once closed
};

// Holds a base-runtime thread inside one message until released.
class thread_hold_t {
public:
    // Returns once the thread is inside the message, or after 10 s at the latest. If the push is
    // refused, the message is released here and nothing is held; the destructor still works,
    // because the state exists either way.
    explicit thread_hold_t(kpl::thread_wrapper_t* t) : state_(std::make_shared<state_t>()) {
        auto* m = new hold_msg_t(state_);
        if (kpl::thread_wrapper_t::push_msg(t, m) != 0) {
            m->release();
            return;
        }
        std::unique_lock<std::mutex> g(state_->m);
        state_->cv.wait_for(g, std::chrono::seconds(10), [&] { return state_->holding; });
    }
    ~thread_hold_t() { release(); }
    // May be called more than once; the destructor calls it again without effect.
    void release() {
        std::lock_guard<std::mutex> g(state_->m);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    // Shared by the holder and the message, because the held thread may still be leaving its wait
    // when the holder is already destroyed.
    struct state_t {
        std::mutex m;
        std::condition_variable cv;
        bool holding = false, released = false;
    };
    class hold_msg_t final : public kpl::msg_it {
    public:
        explicit hold_msg_t(std::shared_ptr<state_t> s) : msg_it(100), s_(std::move(s)) {}
        void on_message() override {
            std::unique_lock<std::mutex> g(s_->m);
            s_->holding = true;
            s_->cv.notify_all();
            // Bounded, so a test that gets stuck does not block the thread for ever.
            s_->cv.wait_for(g, std::chrono::seconds(20), [&] { return s_->released; });
        }

    private:
        std::shared_ptr<state_t> s_;
    };
    std::shared_ptr<state_t> state_;
};

// Puts both families of race.test in the resolver cache, so that a connect
// learns each family's address without a resolver thread.
void cache_both_families(const std::string& port) {
    kpl::dns_provider_t* dns = kpl::dns_provider_t::instance();
    dns->clear_cache();
    // One lookup per family, as the cache is matched by a single family and one lookup for both
    // would not be found again.
    for (int fam : {1, 2}) {
        ref_auto_ptr<socket_ctx_t> c(socket_ctx_t::create(("tcp://race.test:" + port).c_str()));
        c->m_resolve_family = fam;
        ASSERT_EQ(dns->sync_resolve(c.get()), 0);
    }
}

void send_text(kpl::async_socket_it* s, const std::string& text) {
    kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                       static_cast<uint32_t>(text.size()), 1));
    kpl::async_socket_param_t p{};
    EXPECT_EQ(s->send_post(c.get(), nullptr, &p), 0);
}

// Both families accept on the same port. The network thread is held while
// both families' connect requests reach it and the second family's head
// start runs out, so both attempts start in one turn and both connect.
// Exactly one wins and carries the data; the other is closed.
TEST(RacingBothFamilies, ExactlyOneAttemptWinsAndTheOtherIsClosed) {
    compat::manual_clock clock(kpl::get_ticks64() + 1000);
    compat::scoped_clock_source use_clock(clock);
    tp_test::worker_t worker;
    seam_guard seam;
    dual_server_t server;
    if (!server.start()) VANTOR_SKIP_OR_FAIL() << "::1 cannot be bound on this machine";
    const std::string port = std::to_string(server.port());
    constexpr int rounds = 10;
    constexpr int per_round = 20;
    size_t losers = 0;
    for (int r = 0; r < rounds; ++r) {
        cache_both_families(port);
        // Connections from this index on belong to this round.
        const size_t before = server.conns().size();
        ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
        std::vector<ref_auto_ptr<kpl::async_socket_it>> socks;
        kpl::thread_wrapper_t* io = nullptr;
        worker.run([&] {
            ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::create("tcp://0.0.0.0:0"));
            for (int i = 0; i < per_round; ++i) socks.emplace_back(kpl::socket_factory::create(local.get()));
            // Option 6 gives the thread that is to be held; it is the network thread the sockets
            // work with.
            socks[0]->get_opt(6, &io);
        });
        ASSERT_NE(io, nullptr);
        {
            // The hold lasts until the end of this block, so the thread wakes only after the head
            // start has run out.
            thread_hold_t hold(io);
            worker.run([&] {
                for (auto& s : socks) {
                    ref_auto_ptr<socket_ctx_t> remote(socket_ctx_t::create(("tcp://race.test:" + port).c_str()));
                    const int rc = s->connect(remote.get(), sink.get(), 10000, nullptr);
                    EXPECT_TRUE(rc == 0 || rc == 17) << rc;
                }
            });
            // The second family's resolution starts on the owner's next
            // turns; its attempt may start at once after 1000 ms.
            for (int i = 0; i < 5; ++i) {
                // Moves the clock by hand, not with pass_ms, which would wait for the thread that
                // is being held.
                clock.advance_ms(10);
                worker.run([] {});
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // More than the 1000 ms head start in one jump, while the network thread can do
            // nothing. When it is let go, it finds both attempts due.
            clock.advance_ms(1050);
        }
        ASSERT_TRUE(advance_until(clock, worker, *sink, [&](const ev& e) {
            int n = 0;
            for (auto& x : e) n += x.kind == sink_event_t::connect;
            return n >= per_round;
        }));
        for (auto& s : socks) {
            EXPECT_EQ(sink->count(sink_event_t::connect, s.get()), 1u);
            EXPECT_EQ(sink->count(sink_event_t::close, s.get()), 0u);
        }
        for (auto& e : sink->events()) {
            if (e.kind == sink_event_t::connect) {
                EXPECT_EQ(e.reason, 0);
            }
        }
        worker.run([&] {
            // Each text is unique, such as r3s7; for socket 7 in round 3, so the server side can
            // tell which sockets got through.
            for (int i = 0; i < per_round; ++i) send_text(socks[i].get(), "r" + std::to_string(r) + "s" + std::to_string(i) + ";");
        });
        // Every socket's data arrives on one open connection; every other
        // connection of the round (a losing attempt) is closed with nothing.
        auto settled = [&](const dual_server_t::conns_t& c) {
            std::set<std::string> got;
            for (size_t k = before; k < c.size(); ++k) {
                // Open but silent means either a loser that has not been closed yet or a winner
                // whose data is still under way, so the round is not settled.
                if (c[k].data.empty() && !c[k].closed) return false;
                if (!c[k].data.empty()) got.insert(c[k].data);
            }
            return got.size() == static_cast<size_t>(per_round);
        };
        // (The test clock moves on meanwhile: the losers close from timers.)
        auto server_sees = [&](const std::function<bool(const dual_server_t::conns_t&)>& pred) {
            // Alternates a short real wait with 10 ms of test time, because neither alone would
            // bring both the traffic and the timers forward.
            for (int i = 0; i < 1000; ++i) {
                if (server.wait_until(pred, 10)) return true;
                pass_ms(clock, worker, 10);
            }
            return false;
        };
        EXPECT_TRUE(server_sees(settled));
        const auto c = server.conns();
        size_t with_data = 0;
        for (size_t k = before; k < c.size(); ++k) {
            if (!c[k].data.empty()) {
                ++with_data;
                EXPECT_FALSE(c[k].closed);
            } else {
                EXPECT_TRUE(c[k].closed);
                ++losers;
            }
        }
        EXPECT_EQ(with_data, static_cast<size_t>(per_round));
        worker.run([&] {
            for (auto& s : socks) s->close(0);
            socks.clear();
            sink->drop_sockets();
        });
        // Waiting until every connection of the round is closed keeps late closes out of the next
        // round.
        EXPECT_TRUE(server_sees([&](const dual_server_t::conns_t& cs) {
            for (size_t k = before; k < cs.size(); ++k)
                if (!cs[k].closed) return false;
            return true;
        }));
        // The later rounds would mostly repeat the same failure and its waits.
        if (HasFailure()) break;
    }
    // The race really ran: losing attempts reached the server.
    EXPECT_GT(losers, 0u);
    std::printf("losing attempts that connected: %zu of %d races\n", losers, rounds * per_round);
}

// An attempt that connects after another one has won (its connector was
// never stopped) offers its stack through option 0 and reports it: the
// stack is closed, the winner stays the inner socket and keeps working.
TEST(RacingBothFamilies, StackOfAnAttemptThatLostIsClosedNotInstalled) {
    tp_test::worker_t worker;
    seam_guard seam;
    dual_server_t server;
    if (!server.start()) VANTOR_SKIP_OR_FAIL() << "::1 cannot be bound on this machine";
    const std::string port = std::to_string(server.port());
    cache_both_families(port);
    ref_auto_ptr<recording_sink_t> sink(new recording_sink_t());
    ref_auto_ptr<kpl::async_socket_it> s;
    kpl::thread_wrapper_t* io = nullptr;
    worker.run([&] {
        ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::create("tcp://0.0.0.0:0"));
        ref_auto_ptr<socket_ctx_t> remote(socket_ctx_t::create(("tcp://race.test:" + port).c_str()));
        s.reset(kpl::socket_factory::create(local.get()));
        s->get_opt(6, &io);
        const int rc = s->connect(remote.get(), sink.get(), 10000, nullptr);
        EXPECT_TRUE(rc == 0 || rc == 17) << rc;
    });
    ASSERT_TRUE(sink->wait_for(has_connect));
    // Exactly one connection, which fixes the winner at index 0 and the stray attempt at index 1
    // for the checks below.
    ASSERT_TRUE(server.wait_until([](const dual_server_t::conns_t& c) { return c.size() == 1; }));
    ref_auto_ptr<kpl::async_connector_t> stray;
    // The connector is started on the network thread, whose io engine it is given, and is released
    // there as well further down.
    tp_test::run_on(io, [&] {
        ref_auto_ptr<socket_ctx_t> local(socket_ctx_t::create("tcp://0.0.0.0:0"));
        // A literal IPv6 address, so the stray connection can be told from the IPv4 winner by its
        // family.
        ref_auto_ptr<socket_ctx_t> remote(socket_ctx_t::create(("tcp://[::1]:" + port).c_str()));
        stray = kpl::make_ref<kpl::tcp_connector_t>();
        // The connector reports to the socket itself, just as one of the socket's own attempts
        // would, and so takes the path of a late loser.
        auto* as_sink = dynamic_cast<kpl::async_socket_sink_it*>(s.get());
        ASSERT_NE(as_sink, nullptr);
        EXPECT_EQ(stray->connect(as_sink, s.get(), io->io_engine(), remote.get(), local.get()), 0);
    });
    // The stray attempt's connection is made and closed again.
    EXPECT_TRUE(server.wait_until([](const dual_server_t::conns_t& c) {
        return c.size() == 2 && c[1].family == AF_INET6 && c[1].closed;
    }));
    // Sent after the stray connection has been closed. That the text arrives on connection 0 shows
    // that the winner was not replaced.
    worker.run([&] { send_text(s.get(), "after"); });
    EXPECT_TRUE(server.wait_until([](const dual_server_t::conns_t& c) { return !c.empty() && c[0].data == "after"; }));
    auto c = server.conns();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].family, AF_INET);
    EXPECT_FALSE(c[0].closed);
    EXPECT_TRUE(c[1].data.empty());
    // The late attempt stays hidden from the user's sink, which has seen only the winner's
    // connect.
    EXPECT_EQ(sink->count(sink_event_t::connect), 1u);
    tp_test::run_on(io, [&] { stray.reset(); });
    worker.run([&] {
        s->close(0);
        s.reset();
        sink->drop_sockets();
    });
    EXPECT_TRUE(server.wait_until([](const dual_server_t::conns_t& cs) { return cs.size() == 2 && cs[0].closed; }));
}

}  // namespace
