// The real socket stack through the impaired link: our reliable packet
// client and server, each on a network thread of its own inside one of the
// two namespaces, over UDP (datagram mode) and TCP (stream mode) with loss,
// delay and jitter scripted in both directions. With an unlimited send
// limit every byte arrives, in order, once, both ways. Skips where the
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tests/support/skip_or_fail.h"
#include "tests/tp/packet/impaired_link_support.h"
#include "tests/tp/tp_support.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"

using kpl::ref_auto_ptr;
using packet_test::impaired_link_t;
using packet_test::link_script_t;
using tp_test::recording_sink_t;
using tp_test::sink_event_t;
using ev = std::vector<sink_event_t>;

namespace {

// Sends known text both ways between two reliable sockets and compares it with what the recording
// sinks collected. One impaired link and two network threads, each moved into one side's
// namespace, serve all the loss rows of a test, while sockets and sinks are new for every row.
// Socket calls run on a separate worker thread; the test body waits on the sinks' events. Setup is
// ordered: link, side threads, script, listener, its real port, then the client that connects to
// that port.
size_t count_of(const ev& e, sink_event_t::kind_t k, int reason = -1) {
    size_t n = 0;
    for (const auto& x : e) n += x.kind == k && (reason < 0 || x.reason == reason);
    return n;
}

// Joins the data events in recorded order without looking at their socket, so a sink must serve
// one stream only. Comparing joined text makes it irrelevant how the messages were split or merged
// on the way.
std::string joined(const ev& e) {
    std::string all;
    for (const auto& x : e)
        if (x.kind == sink_event_t::data) all += x.bytes;
    return all;
}

// A network thread of the socket stack whose sockets live in one side's
// namespace.
struct side_thread_t {
    kpl::thread_wrapper_t* thread = nullptr;
    // Result of enter(), handed back to leave(). Negative means the namespace was not entered, and
    // the destructor then has nothing to undo.
    int previous = -1;
    impaired_link_t* link = nullptr;

    // enter() runs on the new thread itself, because a Linux network namespace belongs to the
    // calling thread; entering from here would move the caller instead. False when the thread or
    // the switch fails.
    bool start(impaired_link_t& l, int side, const char* name) {
        link = &l;
        kpl::socket_factory::network_thread();  // the process's own stays the first of its type
        thread = kpl::thread_mgr_t::instance()->create(0x1000001, 8192, kpl::thread_type_network, true, name,
                                                         kpl::thread_link_all);
        if (!thread) return false;
        tp_test::run_on(thread, [&] { previous = l.enter(side); });
        return previous >= 0;
    }
    ~side_thread_t() {
        if (thread && previous >= 0) tp_test::run_on(thread, [&] { impaired_link_t::leave(previous); });
    }
};

// The parameter is the URL scheme put in front of every address, so the same body covers both
// modes.
struct stack_over_impaired_link : ::testing::TestWithParam<const char*> {
    tp_test::worker_t worker;

    // Posts one message and retries while the socket answers 11, for at most 200 attempts. Any
    // other code ends the loop and goes to the caller; 11 comes back only when every attempt was
    // refused.
    static int send(tp_test::worker_t& w, recording_sink_t* sink, kpl::async_socket_it* s, const std::string& text) {
        int rc = 11;
        for (int attempt = 0; attempt < 200 && rc == 11; ++attempt) {
            // Counted before the post: an on_send(0) that arrives between the refusal and the wait
            // still raises the count above this value. Counted afterwards, it would be missed and
            // the wait would run to its timeout.
            const size_t ready = count_of(sink->events(), sink_event_t::send, 0);
            w.run([&] {
                kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(text.size()), text.data(),
                                                                   static_cast<uint32_t>(text.size()), 1));
                kpl::async_socket_param_t p;
                p.m_send_len = static_cast<uint32_t>(text.size());
                rc = s->send_post(c.get(), nullptr, &p);
            });
            // 11: nothing taken; on_send(0) tells when the window has room.
            if (rc == 11)
                sink->wait_for([&](const ev& e) { return count_of(e, sink_event_t::send, 0) > ready; }, 1000);
        }
        return rc;
    }
};

TEST_P(stack_over_impaired_link, ReliableEndsDeliverEveryByteInOrderBothWays) {
    const std::string scheme = GetParam();
    tp_test::ensure_runtime();
    struct row_t {
        const char* name;
        link_script_t script;
    };
    // The second label fits a base of 30 with 0 to 40 added: 30 to 70, which is 50 ± 20.
    const row_t rows[] = {
        {"1 % loss", {0.01}},
        {"5 % loss, 50 ± 20 ms", {0.05, 30, 40}},
        {"10 % loss", {0.10}},
    };
    // Declared before the side threads, so it is destroyed after them and still exists when their
    // destructors leave the namespaces.
    impaired_link_t link(11);
    if (!link.ok()) VANTOR_SKIP_OR_FAIL() << "no impaired link here: " << link.why();
    side_thread_t client_side, server_side;
    ASSERT_TRUE(client_side.start(link, 0, "impaired.client"));
    ASSERT_TRUE(server_side.start(link, 1, "impaired.server"));

    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        link.set_script(0, row.script);
        link.set_script(1, row.script);
        ref_auto_ptr<recording_sink_t> server_sink{new recording_sink_t()};
        ref_auto_ptr<recording_sink_t> client_sink{new recording_sink_t()};
        ref_auto_ptr<kpl::async_socket_it> listener, client;
        const std::string server_url = scheme + "://" + impaired_link_t::address[1] + ":0";
        worker.run([&] {
            listener.reset(kpl::socket_factory::listen_url(server_url.c_str(), server_sink.get(), 5,
                                                           server_side.thread));
        });
        ASSERT_TRUE(listener);
        kpl::socket_ctx_t* ctx = nullptr;
        worker.run([&] { listener->get_opt(2, &ctx); });
        ASSERT_NE(ctx, nullptr);
        // Port 0 in the URL lets the system choose, and the listener's context shows the real port
        // only once the bind is done. Polls about 5 seconds at 1 ms steps; the client's URL needs
        // this number.
        for (int i = 0; i < 5000 && ctx->m_port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(ctx->m_port, 0);
        // The client never gives a packet up (send limit unlimited).
        ref_auto_ptr<kpl::socket_ctx_t> local(kpl::socket_ctx_t::create((scheme + "://0.0.0.0:0").c_str(), 0,
                                                                        0xFFFFFFFFu));
        ref_auto_ptr<kpl::socket_ctx_t> remote(kpl::socket_ctx_t::create(
            (scheme + "://" + impaired_link_t::address[1] + ":" + std::to_string(ctx->m_port)).c_str(), 0));
        worker.run([&] {
            client.reset(kpl::socket_factory::create(local.get(), client_side.thread));
            // A failing ASSERT here leaves just the lambda; the test itself then stops at the wait
            // for the connect event.
            ASSERT_TRUE(client);
            ASSERT_EQ(client->connect(remote.get(), client_sink.get(), 10000, nullptr), 0);
        });
        ASSERT_TRUE(client_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::connect) == 1; }, 30000));
        ASSERT_EQ(client_sink->events()[0].reason, 0);
        ASSERT_TRUE(server_sink->wait_for([](const ev& e) { return count_of(e, sink_event_t::connect) == 1; }, 30000));
        // A plain pointer: the sink's accepted list holds the reference, so it must not be used
        // after close_sockets() below.
        kpl::async_socket_it* accepted = server_sink->accepted[0].get();

        std::string up, down;
        for (int i = 0; i < 300; ++i) {
            std::string m = "up-" + std::to_string(i) + ":";
            // Pads to 900 bytes with a letter that changes per message: number 27 is "up-27:"
            // followed by 'b'. With the number in front, a lost, repeated or swapped message
            // changes the joined text. 300 messages make 270,000 bytes.
            m.resize(900, static_cast<char>('a' + i % 26));
            const int rc = send(worker, client_sink.get(), client.get(), m);
            // Both 0 and 19 count as taken, so the text joins the expected stream; a resend after
            // 19 would duplicate it.
            ASSERT_TRUE(rc == 0 || rc == 19) << i << " " << rc;
            up += m;
            if (i % 10 == 0) {
                const std::string d = "down-" + std::to_string(i) + ";";
                const int rd = send(worker, server_sink.get(), accepted, d);
                ASSERT_TRUE(rd == 0 || rd == 19) << i << " " << rd;
                down += d;
            }
        }
        // Waits for at least the expected size, not the exact one, so surplus bytes end the wait
        // too and are caught by the full comparison that follows.
        EXPECT_TRUE(server_sink->wait_for([&](const ev& e) { return joined(e).size() >= up.size(); }, 120000))
            << joined(server_sink->events()).size() << " of " << up.size();
        EXPECT_TRUE(joined(server_sink->events()) == up);
        EXPECT_TRUE(client_sink->wait_for([&](const ev& e) { return joined(e) == down; }, 60000))
            << joined(client_sink->events());
        EXPECT_EQ(count_of(client_sink->events(), sink_event_t::close), 0u);

        // Closing happens on the worker, where the sockets were made, and before the next row
        // replaces the script and the sinks.
        worker.run([&] {
            client->close(0);
            client.reset();
            server_sink->close_sockets();
            client_sink->close_sockets();
            listener->close(0);
            listener.reset();
        });
    }
    // The relay did drop packets along the way (a short stream at 1 % may
    // lose none by itself).
    EXPECT_GT(link.counts(0).dropped + link.counts(1).dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, stack_over_impaired_link, ::testing::Values("UDP_RLB", "TCP_RLB"));

}  // namespace
