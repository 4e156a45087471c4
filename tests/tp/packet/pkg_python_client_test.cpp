// Our packet server sockets behind real PKG listeners on loopback, driven by
// a Python client written from the wire tables (not from our client):
// handshakes of every version over TCP and UDP with out-of-band bytes and
// data both ways, the camouflage texts, refusals 506/507/508/513, a
// retransmitted datagram request, another identifier on the same flow, and
// the close 509 that sends a client from a new port back to reconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/platform/util/h/msg_db.h"
#include "tests/support/python.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/rlb_socket.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;

namespace {

// Records, and answers "hello" with "reply".
class answering_sink_t : public recording_sink_t {
public:
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it* socket, kpl::socket_ctx_t* remote) override {
        std::string bytes;
        for (const kpl::msg_db_t* n = chain; n; n = n->next)
            bytes.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
        const int r = recording_sink_t::on_data_indicate(chain, socket, remote);
        if (bytes.find("hello") != std::string::npos && socket) {
            kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(5, "reply", 5, 1));
            kpl::async_socket_param_t p;
            p.m_send_len = 5;
            EXPECT_EQ(socket->send_post(c.get(), nullptr, &p), 0) << "the reply was not sent";
        }
        return r;
    }
};

struct pkg_listener : ::testing::Test {
    tp_test::worker_t worker;
    ref_auto_ptr<answering_sink_t> sink{new answering_sink_t()};
    ref_auto_ptr<kpl::async_socket_it> listener;
    uint16_t port = 0;

    void listen(const std::string& scheme) {
        tp_test::ensure_runtime();
        worker.run([&] {
            listener.reset(kpl::socket_factory::listen_url((scheme + "://127.0.0.1:0").c_str(), sink.get(), 5));
        });
        ASSERT_TRUE(listener);
        kpl::socket_ctx_t* ctx = nullptr;
        worker.run([&] { listener->get_opt(2, &ctx); });
        ASSERT_NE(ctx, nullptr);
        for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        port = ctx->m_port;
        ASSERT_NE(port, 0);
    }
    std::string client(const std::string& proto, const std::string& scenario, int version = 3) {
        test_support::run_result r = test_support::run_python_file(
            test_support::source_path("tests/tp/packet/pkg_handshake_client.py"),
            {proto, std::to_string(port), scenario, std::to_string(version)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    void TearDown() override {
        worker.run([&] {
            sink->close_sockets();
            if (listener) listener->close(0);
            listener.reset();
        });
    }
};

size_t count_kind(const std::vector<sink_event_t>& e, sink_event_t::kind_t k) {
    size_t n = 0;
    for (const auto& x : e) n += x.kind == k;
    return n;
}

bool has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

TEST_F(pkg_listener, TcpHandshakesOfEveryVersionCarryDataBothWays) {
    listen("TCP_PKG");
    for (int v = 1; v <= 3; ++v) {
        SCOPED_TRACE(v);
        const size_t before = sink->count(sink_event_t::connect);
        const std::string out = client("tcp", "data", v);
        // A version-2 request is answered in the version-1 form.
        const int answered = v == 3 ? 3 : 1;
        EXPECT_TRUE(has(out, "response version=" + std::to_string(answered) + " result=0 echo=4242 channel=0")) << out;
        EXPECT_TRUE(has(out, "uid echoed True")) << out;
        EXPECT_TRUE(has(out, std::string("extensions ") + (v == 3 ? "True" : "False"))) << out;
        EXPECT_TRUE(has(out, "data reply")) << out;
        EXPECT_TRUE(has(out, "done")) << out;
        ASSERT_TRUE(sink->wait_for([&](const std::vector<sink_event_t>& e) {
            return count_kind(e, sink_event_t::connect) == before + 1 && count_kind(e, sink_event_t::close) == before + 1;
        }));
        kpl::async_socket_it* s = sink->accepted.back().get();
        EXPECT_EQ(sink->data_of(s), "OOB!hello");
    }
}

TEST_F(pkg_listener, UdpHandshakesOfEveryVersionCarryDataBothWays) {
    listen("UDP_PKG");
    for (int v = 1; v <= 3; ++v) {
        SCOPED_TRACE(v);
        const std::string out = client("udp", "data", v);
        const int answered = v == 3 ? 3 : 1;
        EXPECT_TRUE(has(out, "response version=" + std::to_string(answered) + " result=0 echo=4242 channel=0")) << out;
        EXPECT_TRUE(has(out, "data reply")) << out;
        EXPECT_TRUE(has(out, "done")) << out;
    }
    ASSERT_TRUE(sink->wait_for([&](const std::vector<sink_event_t>& e) { return count_kind(e, sink_event_t::close) == 3; }));
    for (auto& s : sink->accepted) EXPECT_EQ(sink->data_of(s.get()), "OOB!hello");
}

TEST_F(pkg_listener, CamouflageTextsAreSkippedAndSentOnce) {
    listen("TCP_FHTTP");
    const std::string out = client("tcp", "camouflage");
    EXPECT_TRUE(has(out, "camouflage True")) << out;
    EXPECT_TRUE(has(out, "second type 2")) << out;
    EXPECT_TRUE(has(out, "done")) << out;
}

TEST_F(pkg_listener, RefusalsCarryTheirCodes) {
    listen("TCP_PKG");
    std::string out = client("tcp", "bad_digest");
    EXPECT_TRUE(has(out, "response version=3 result=507 echo=4242 channel=0")) << out;
    EXPECT_TRUE(has(out, "closed after refusal True")) << out;
    out = client("tcp", "long_digest");
    EXPECT_TRUE(has(out, "response version=3 result=507 echo=4242 channel=0")) << out;
    out = client("tcp", "version4");
    EXPECT_TRUE(has(out, "type 7 reason 506")) << out;
    EXPECT_EQ(sink->count(sink_event_t::connect), 0u);  // the owner never heard of them
}

TEST_F(pkg_listener, ReliableListenerRefusesModeAndUnknownChannels) {
    listen("TCP_RLB");
    std::string out = client("tcp", "mode");
    EXPECT_TRUE(has(out, "response version=3 result=508 echo=4242 channel=0")) << out;
    out = client("tcp", "unknown_channel");
    EXPECT_TRUE(has(out, "response version=3 result=513 echo=4242 channel=0")) << out;
    // Several failed checks: the code of the last one (digest 507, then mode
    // 508, then channel 513).
    out = client("tcp", "digest_and_mode");
    EXPECT_TRUE(has(out, "response version=3 result=508 echo=4242 channel=0")) << out;
    out = client("tcp", "digest_and_channel");
    EXPECT_TRUE(has(out, "response version=3 result=513 echo=4242 channel=0")) << out;
    EXPECT_EQ(sink->count(sink_event_t::connect), 0u);
}

TEST_F(pkg_listener, DatagramRepeatsAnotherIdentifierAndANewPort) {
    listen("UDP_RLB");
    const std::string out = client("udp", "udp_repeat");
    EXPECT_TRUE(has(out, "then type 3")) << out;                  // a keep-alive follows the answer
    EXPECT_TRUE(has(out, "repeat answered [2, 3]")) << out;       // answered again, then a keep-alive
    EXPECT_TRUE(has(out, "other ignored True")) << out;
    EXPECT_TRUE(has(out, "new port type 7 reason 509")) << out;
    EXPECT_TRUE(has(out, "unknown channel unanswered True")) << out;
    EXPECT_TRUE(has(out, "done")) << out;
    EXPECT_EQ(sink->count(sink_event_t::connect), 1u);
}

TEST_F(pkg_listener, NegotiatedChecksumPrefixGuardsEveryDatagram) {
    // The request's padding asks for the prefix (first byte, bit 0); the
    // client computes seed and prefix with zlib from the identifier text.
    listen("UDP_PKG");
    const std::string out = client("udp", "checksum");
    EXPECT_TRUE(has(out, "response version=3 result=0 echo=4242 channel=0")) << out;
    EXPECT_TRUE(has(out, "prefix granted True")) << out;
    EXPECT_TRUE(has(out, "keep-alive prefixed True")) << out;
    EXPECT_TRUE(has(out, "reply prefixed True reply")) << out;
    EXPECT_TRUE(has(out, "done")) << out;
    ASSERT_TRUE(sink->wait_for([&](const std::vector<sink_event_t>& e) { return count_kind(e, sink_event_t::close) == 1; }));
    ASSERT_EQ(sink->accepted.size(), 1u);
    // The datagrams with a wrong prefix, a flag bit other than 3, or none
    // were dropped; the one with a filler was read past it.
    EXPECT_EQ(sink->data_of(sink->accepted[0].get()), "hellofillerok-2");
}

}  // namespace
