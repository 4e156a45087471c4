// Our packet client against our packet server through the socket stack on
// loopback: cross-thread sockets made from PKG and RLB endpoint texts, the
// connector and acceptor adaptors stacking the packet sockets and reliable
// ends, data both ways, and the close reaching the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/multi_socket.h"
#include "tp/h/pkg_socket.h"
#include "tp/h/rlb_socket.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

size_t count_kind(const ev& e, sink_event_t::kind_t k) {
    size_t n = 0;
    for (const auto& x : e) n += x.kind == k;
    return n;
}

std::vector<std::string> sorted_parts(const std::string& all) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = all.find(';', at)) != std::string::npos; at = end + 1) parts.push_back(all.substr(at, end - at));
    std::sort(parts.begin(), parts.end());
    return parts;
}

std::string joined(const ev& e) {
    std::string all;
    for (const auto& x : e)
        if (x.kind == sink_event_t::data) all += x.bytes;
    return all;
}

// The listener's scheme and the client's: a multi-socket client (MULTI, four
// member connections in mode 4) reaches a plain packet listener, whose
// server sockets take the mode from the connect requests and join the
// members into one group for the owner.
struct schemes_t {
    const char* listen;
    const char* connect;
};

struct pkg_loopback : ::testing::TestWithParam<schemes_t> {
    tp_test::worker_t worker;
    ref_auto_ptr<recording_sink_t> server_sink{new recording_sink_t()};
    ref_auto_ptr<recording_sink_t> client_sink{new recording_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> listener;
    ref_auto_ptr<kpl::async_socket_it> client;

    void TearDown() override {
        worker.run([&] {
            if (client) client->close(0);
            client.reset();
            server_sink->close_sockets();
            client_sink->close_sockets();
            if (listener) listener->close(0);
            listener.reset();
        });
    }
    int send(kpl::async_socket_it* s, const std::string& text) {
        int rc = -1;
        worker.run([&] {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                               static_cast<uint32_t>(text.size()), 1));
            kpl::async_socket_param_t p;
            p.m_send_len = static_cast<uint32_t>(text.size());
            rc = s->send_post(c.get(), nullptr, &p);
        });
        return rc;
    }
};

TEST_P(pkg_loopback, ClientAndServerConnectAndExchangeData) {
    const std::string scheme = GetParam().connect;
    const std::string listen_scheme = GetParam().listen;
    tp_test::ensure_runtime();
    worker.run([&] {
        listener.reset(
            kpl::socket_factory::listen_url((listen_scheme + "://127.0.0.1:0").c_str(), server_sink.get(), 5));
    });
    ASSERT_TRUE(listener);
    kpl::socket_ctx_t* ctx = nullptr;
    worker.run([&] { listener->get_opt(2, &ctx); });
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string port = std::to_string(ctx->m_port);
    worker.run([&] {
        client.reset(kpl::socket_factory::connect_url((scheme + "://127.0.0.1:" + port).c_str(), client_sink.get(),
                                                      5000, nullptr));
    });
    ASSERT_TRUE(client);
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 1; }));
    EXPECT_EQ(client_sink->events()[0].reason, 0);
    ASSERT_TRUE(server_sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 1; }));
    kpl::async_socket_it* accepted = server_sink->accepted[0].get();
    if (scheme.find("MULTI") != std::string::npos) {
        // Both owners see the group, not a member.
        EXPECT_NE(dynamic_cast<kpl::multi_client_t*>(client.get()), nullptr);
        EXPECT_NE(dynamic_cast<kpl::multi_server_t*>(accepted), nullptr);
    }

    std::string sent;
    for (int i = 0; i < 20; ++i) {
        const std::string m = "message " + std::to_string(i) + ";";
        ASSERT_EQ(send(client.get(), m), 0) << i;
        sent += m;
    }
    ASSERT_EQ(send(accepted, "answer"), 0);
    // A multi-socket spreads the messages over its members, so only each
    // member's own order holds: compare the messages as a sorted list.
    const bool spread = scheme.find("MULTI") != std::string::npos;
    auto same = [&](const std::string& got) { return spread ? sorted_parts(got) == sorted_parts(sent) : got == sent; };
    EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return same(joined(e)); })) << joined(server_sink->events());
    EXPECT_TRUE(client_sink->wait_for([&](const ev& e) { return joined(e) == "answer"; }));

    worker.run([&] {
        client->close(0);
        client.reset();
    });
    EXPECT_TRUE(server_sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::close) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Schemes, pkg_loopback,
                         ::testing::Values(schemes_t{"TCP_PKG", "TCP_PKG"}, schemes_t{"UDP_PKG", "UDP_PKG"},
                                           schemes_t{"TCP_RLB", "TCP_RLB"}, schemes_t{"UDP_RLB", "UDP_RLB"},
                                           schemes_t{"TCP_PKG", "TCP_MULTI"}));

// A listener of a PKG or RLB endpoint holds its network thread's container
// of reliable server ends while it listens and lets go of it on close; the
// last hold of an empty container destroys it. A listener of a plain
// endpoint holds nothing.
TEST(listener_container, ListenersOfPacketEndpointsPinTheirThreadsContainer) {
    tp_test::ensure_runtime();
    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    auto uses_now = [net] {
        int64_t uses = -1;  // -1: the thread has no container
        tp_test::run_on(net, [&] {
            if (kpl::svr_socket_container_st* c = kpl::svr_socket_container_st::current()) uses = c->uses();
        });
        return uses;
    };
    struct row_t {
        const char* scheme;
        bool pins;
    } rows[] = {{"UDP_RLB", true}, {"TCP_RLB", true}, {"UDP_PKG", true}, {"TCP_PKG", true}, {"UDP", false}};
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.scheme);
        tp_test::worker_t worker;
        ref_auto_ptr<recording_sink_t> sink{new recording_sink_t()};
        const int64_t before = uses_now();
        ref_auto_ptr<kpl::async_socket_it> listener;
        worker.run([&] {
            listener.reset(
                kpl::socket_factory::listen_url((std::string(row.scheme) + "://127.0.0.1:0").c_str(), sink.get(), 5));
        });
        ASSERT_TRUE(listener);
        const int64_t want = row.pins ? std::max<int64_t>(before, 0) + 1 : before;
        int64_t during = uses_now();
        for (int i = 0; i < 5000 && during != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            during = uses_now();
        }
        EXPECT_EQ(during, want);
        worker.run([&] {
            listener->close(0);
            listener.reset();
        });
        const int64_t after_want = (row.pins && before <= 0) ? -1 : before;
        int64_t after = uses_now();
        for (int i = 0; i < 5000 && after != after_want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            after = uses_now();
        }
        EXPECT_EQ(after, after_want);
    }
}

// What the layers under a reliable end answer for options 22 and 42: the
// descriptor-level socket says chains need no copy (22 = 0) and nothing
// enables metrics (42 = 0), so the server end registers in its network
// thread's own container, not the shared one, and no metric timer runs.
class rlb_lower_options : public pkg_loopback {};

TEST_P(rlb_lower_options, ServerEndUsesItsThreadsContainerAndNoMetricTimer) {
    const std::string scheme = GetParam().connect;
    const std::string listen_scheme = GetParam().listen;
    tp_test::ensure_runtime();
    worker.run([&] {
        listener.reset(
            kpl::socket_factory::listen_url((listen_scheme + "://127.0.0.1:0").c_str(), server_sink.get(), 5));
    });
    ASSERT_TRUE(listener);
    kpl::socket_ctx_t* ctx = nullptr;
    worker.run([&] { listener->get_opt(2, &ctx); });
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.run([&] {
        client.reset(kpl::socket_factory::connect_url((scheme + "://127.0.0.1:" + std::to_string(ctx->m_port)).c_str(),
                                                      client_sink.get(), 5000, nullptr));
    });
    ASSERT_TRUE(client);
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 1; }));
    ASSERT_TRUE(server_sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 1; }));
    kpl::async_socket_it* accepted = server_sink->accepted[0].get();

    uint8_t copy = 0xFF, metrics = 0xFF;
    kpl::thread_wrapper_t* net = kpl::socket_factory::network_thread();
    tp_test::run_on(net, [&] {
        accepted->get_opt(kpl::pkg_opt::server_container, &copy);
        accepted->get_opt(kpl::pkg_opt::metrics_enabled, &metrics);
    });
    EXPECT_EQ(copy, 0);
    EXPECT_EQ(metrics, 0);
    // Channel ids come from 1 .. 32767: the one server end is in the network
    // thread's container and nowhere in the shared one.
    size_t in_thread = 0, in_shared = 0;
    tp_test::run_on(net, [&] {
        kpl::svr_socket_container_t* mine = kpl::svr_container_instance();
        kpl::svr_socket_container_t* shared = kpl::svr_container_shared_instance();
        for (uint32_t id = 1; id <= 32767; ++id) {
            ref_auto_ptr<kpl::async_socket_it> found;
            if (mine->find(id, found)) {
                ++in_thread;
                auto* end = dynamic_cast<kpl::rlb_svr_t*>(found.get());
                EXPECT_NE(end, nullptr);
                if (end) {
                    EXPECT_FALSE(end->metric_timer_armed());
                }
            }
            found.reset();
            if (shared && shared->find(id, found)) ++in_shared;
        }
    });
    EXPECT_EQ(in_thread, 1u);
    EXPECT_EQ(in_shared, 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, rlb_lower_options,
                         ::testing::Values(schemes_t{"TCP_RLB", "TCP_RLB"}, schemes_t{"UDP_RLB", "UDP_RLB"}));

}  // namespace

// A server that grants only 64 reliable buffers each way (its listener's
// sizes) against a client asking the default of a version-3 connect: the
// client accepts the smaller grant, and a transfer of many times 64 packets
// arrives complete and in order over both transports.
class rlb_grant : public pkg_loopback {};

TEST_P(rlb_grant, ClientTakesASmallerGrantAndTransfersIntact) {
    const std::string scheme = GetParam().connect;
    tp_test::ensure_runtime();
    ref_auto_ptr<kpl::socket_ctx_t> listen_ctx(
        kpl::socket_ctx_t::create((scheme + "://127.0.0.1:0").c_str(), 0, 0xFFFFFFFFu));
    ASSERT_EQ(listen_ctx->set_rlb_size(64, 64), 0);
    worker.run([&] {
        listener.reset(kpl::socket_factory::create(listen_ctx.get()));
        if (listener && listener->listen(server_sink.get(), 5) != 0) listener.reset();
    });
    ASSERT_TRUE(listener);
    for (int i = 0; i < 5000 && listen_ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(listen_ctx->m_port, 0);
    ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create((scheme + "://0.0.0.0:0").c_str(), 0, 0xFFFFFFFFu));
    ASSERT_EQ(local->set_version(3), 0);
    ASSERT_EQ(local->m_rlb_snd_size, kpl::socket_ctx_t::rlb_size_bound);
    ref_auto_ptr<kpl::socket_ctx_t> remote(
        kpl::socket_ctx_t::create((scheme + "://127.0.0.1:" + std::to_string(listen_ctx->m_port)).c_str(), 0));
    worker.run([&] {
        client.reset(kpl::socket_factory::create(local.get()));
        if (client && client->connect(remote.get(), client_sink.get(), 5000, nullptr) != 0) client.reset();
    });
    ASSERT_TRUE(client);
    ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_kind(e, sink_event_t::connect) == 1; }));
    ASSERT_EQ(client_sink->events()[0].reason, 0);

    std::string sent;
    for (int i = 0; i < 640; ++i) {
        std::string m = "message " + std::to_string(i) + ";";
        m.resize(1000, static_cast<char>('a' + i % 26));
        for (;;) {
            const size_t unblocks = count_kind(client_sink->events(), sink_event_t::send);
            const int rc = send(client.get(), m);
            if (rc == 0 || rc == 19) break;
            // The send buffer is full: wait for the end to report room.
            ASSERT_EQ(rc, 11) << i;
            ASSERT_TRUE(client_sink->wait_for(
                [unblocks](const ev& e) { return count_kind(e, sink_event_t::send) > unblocks; }, 30000))
                << i;
        }
        sent += m;
    }
    EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e).size() >= sent.size(); }, 60000));
    EXPECT_TRUE(joined(server_sink->events()) == sent) << "arrived " << joined(server_sink->events()).size();
}

INSTANTIATE_TEST_SUITE_P(Schemes, rlb_grant,
                         ::testing::Values(schemes_t{"UDP_RLB", "UDP_RLB"}, schemes_t{"TCP_RLB", "TCP_RLB"}));
