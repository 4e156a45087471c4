/*
 * Runs a real vn_airtune_server on its own thread and checks both what peers receive over local
 * connections and what the host sink is told. The fixture starts the server with port 0, waits
 * until it listens, and stops it after the test. Requests come from a Python client script, curl
 * or a plain loopback socket; the script prints text lines that the tests compare whole or by
 * prefix. A second fixture starts the same server with a password, so one helper can check
 * refusals in both settings.
 */
#include "as/vantor/server/servers/vn_airtune_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "compat/clock/clock.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/loopback_client_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/python.h"

namespace {

using receiver_test::recording_host_sink;
using receiver_test::server_thread;

// Splits on "\n" only: a "\r" stays in its line, a final newline adds no extra empty line, and
// empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AirtuneServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 leaves the choice of port to the system, so the number has to be read from
        // listen_port() once the server is up.
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
    }
    // Runs the client script to its end and returns what it printed, one element per line. The
    // first argument is the script's mode and must be present; the port goes in right after it, so
    // {"violation", "huge"} is passed as violation, port, huge.
    std::vector<std::string> client(const std::vector<std::string>& args) {
        std::vector<std::string> a = {args[0], std::to_string(server->listen_port())};
        a.insert(a.end(), args.begin() + 1, args.end());
        const auto run = test_support::run_python_file(
            test_support::source_path("tests/as/vantor/server/receiver/air_socket_client.py"), a);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The lines come back even after a failure, so callers check their number
        // before indexing.
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return lines_of(run.out);
    }

    // An unpaired peer's state-changing requests, each refused with `refusal`
    // ("403 Forbidden", or "401 Unauthorized" while a password is set;
    // `reverse_refusal` may hold a %d for the CSeq of the /reverse tries); the
    // host hears of none of them and GET /info still answers.
    void expect_stranger_refused(const std::string& refusal, const std::string& reverse_refusal) {
        const auto out = client({"stranger"});
        // One entry per refused request, in the order the script sends them: seven RTSP, then
        // eight HTTP. The position also fixes the CSeq, so entry 0 is expected with CSeq=1 and
        // entry 14 with CSeq=15.
        static const char* protocols[] = {"RTSP/1.0", "RTSP/1.0", "RTSP/1.0", "RTSP/1.0", "RTSP/1.0",
                                          "RTSP/1.0", "RTSP/1.0", "HTTP/1.1", "HTTP/1.1", "HTTP/1.1",
                                          "HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.1"};
        const size_t n = std::size(protocols);
        // Fifteen refusals plus four closing lines make 19. The check is fatal because the
        // indexing below relies on it.
        ASSERT_EQ(out.size(), n + 4) << refusal;
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(out[i], std::string(protocols[i]) + " " + refusal + " | CSeq=" + std::to_string(i + 1) +
                                  " | length=0");
        EXPECT_EQ(out[n].substr(0, 25), "RTSP/1.0 200 OK | CSeq=90") << "the stray response was not answered";
        for (int k : {1, 2}) {
            char expected[128];
            // With k = 1 and 2 a %d becomes 91 and 92. A text without %d comes through unchanged,
            // as printf formatting ignores surplus arguments, so callers may pass either form. A
            // literal percent sign would have to be doubled.
            std::snprintf(expected, sizeof expected, reverse_refusal.c_str(), 90 + k);
            EXPECT_EQ(out[n + size_t(k)], std::string("HTTP/1.1 ") + expected);
        }
        EXPECT_EQ(out[n + 3].substr(0, 25), "RTSP/1.0 200 OK | CSeq=99");
        // Only these five codes are ruled out. Code 118, the password prompt, is not among them,
        // so the check also holds for a server with a password.
        for (const auto& e : host.events())
            EXPECT_TRUE(e.code != 105 && e.code != 106 && e.code != 102 && e.code != 115 && e.code != 121)
                << "the host was told of event " << e.code;
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    // Declared last and therefore destroyed first, while the thread it runs on and the host sink
    // that init points to still exist.
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

TEST_F(AirtuneServer, PipelinedRequestsAreAnsweredInOrder) {
    const auto out = client({"pipelined"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].substr(0, 31), "RTSP/1.0 200 OK | CSeq=1 | leng");
    EXPECT_EQ(out[1], "RTSP/1.0 200 OK | CSeq=2 | length=0");
    EXPECT_EQ(out[2], "RTSP/1.0 200 OK | CSeq=3 | length=32");
    EXPECT_EQ(out[3].substr(0, 24), "RTSP/1.0 200 OK | CSeq=4");
    // The fourth reply must equal the first in everything but its CSeq, the length included. Index
    // 23 is the digit right after "RTSP/1.0 200 OK | CSeq=", which works only while the CSeq has a
    // single digit.
    std::string same_as_first = out[0];
    same_as_first.replace(23, 1, "4");
    EXPECT_EQ(out[3], same_as_first);
}

// The single-line discovery request ("GET /info?txtAirPlay&txtRAOP", no
// headers) is answered with both TXT records while discovery answers are on;
// while they are off the connection is closed without a reply.
TEST_F(AirtuneServer, DiscoveryRequestsAreAnsweredOnlyWhileDiscoveryAnswersAreOn) {
    for (const bool on : {true, false}) {
        server->set_advertised(on);
        // Each pass needs a connection of its own, because the pass with answers off expects the
        // receiver to close it.
        receiver_test::loopback_client peer(server->listen_port());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send("GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\n\r\n"));
        if (on) {
            const std::string head = peer.read_until("\r\n\r\n");
            EXPECT_EQ(head.substr(0, 17), "RTSP/1.0 200 OK\r\n") << head;
            const size_t at = head.find("Content-Length: ");
            ASSERT_NE(at, std::string::npos) << head;
            // "Content-Length: " is 16 characters long, and stoul stops at the "\r" after the
            // number. Reading exactly that many bytes avoids waiting for the connection to close.
            const std::string body = peer.read_exactly(std::stoul(head.substr(at + 16)));
            EXPECT_EQ(body.substr(0, 8), "bplist00");
            // A binary property list stores ASCII strings and data as plain bytes, so a substring
            // search finds these items without parsing the list.
            for (const char* item : {"txtAirPlay", "txtRAOP", "tp=UDP", "deviceid=", "model=AppleTV3,2"})
                EXPECT_NE(body.find(item), std::string::npos) << item;
        } else {
            EXPECT_EQ(peer.read_to_end(), "") << "a reply while discovery answers are off";
        }
    }
    server->set_advertised(true);
}

TEST_F(AirtuneServer, SplitHeadersAndBodiesAreJoined) {
    const auto out = client({"split"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "RTSP/1.0 200 OK | CSeq=7 | length=32");
    EXPECT_EQ(out[1].substr(0, 24), "RTSP/1.0 200 OK | CSeq=8");
}

TEST_F(AirtuneServer, FramingViolationsAnswer400AndClose) {
    // Each kind gets a fresh client run. The first line reports the refused connection as closed;
    // the second shows that the server still answers a proper request afterwards.
    for (const char* kind : {"minus-one", "minus-two", "text", "duplicate", "huge", "over-cap", "header-flood",
                             "lf-over-cap", "lf-duplicate", "lf-header-flood"}) {
        const auto out = client({"violation", kind});
        ASSERT_EQ(out.size(), 2u) << kind;
        EXPECT_EQ(out[0], "HTTP/1.1 400 Bad Request | closed") << kind;
        EXPECT_EQ(out[1].substr(0, 24), "RTSP/1.0 200 OK | CSeq=9") << kind;
    }
    // Every closed connection has left the registry.
    for (int i = 0; i < 1000 && server->has_connections(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above gives up after 1000 sleeps of 2 ms, so a connection that lingers fails here
    // instead of hanging the test.
    EXPECT_FALSE(server->has_connections());
    EXPECT_EQ(vn_server_protocol::instance().connection_count(), 0u);
}

}  // namespace

namespace {

// Replaces the base SetUp without calling it, so the server is started once, with the password
// "4321". TearDown is inherited.
class AirtuneServerWithPassword : public AirtuneServer {
protected:
    void SetUp() override {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start("4321", "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    }
    // With -i the response headers are part of the output, so tests can look for status lines in
    // it; --max-time keeps an unanswered request from blocking the run.
    test_support::run_result curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-s", "-i", "--max-time", "10"});
        return test_support::run_program(args);
    }
    // Asks for the port on every call, so a URL built after a restart names the port then in use.
    std::string url(const std::string& scheme, const std::string& path) {
        return scheme + "://127.0.0.1:" + std::to_string(server->listen_port()) + path;
    }
};

TEST_F(AirtuneServer, CurlRtspOptions) {
    const auto r = test_support::run_program(
        {"curl", "-s", "-i", "--max-time", "10", "rtsp://127.0.0.1:" + std::to_string(server->listen_port()) + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 17), "RTSP/1.0 200 OK\r\n");
    EXPECT_NE(r.out.find("\r\nCSeq: 1\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
                         "GET_PARAMETER, SET_PARAMETER, POST, GET\r\n"),
              std::string::npos)
        << r.out;
}

TEST_F(AirtuneServerWithPassword, CurlDigest) {
    // curl answers the challenge with its own Digest computation.
    const auto ok = curl({"--digest", "-u", "AirPlay:4321", "-X", "PUT", url("http", "/setProperty?forwardEndTime")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("WWW-Authenticate: Digest realm=\"airplay\", nonce=\""), std::string::npos);
    EXPECT_NE(ok.out.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << ok.out;
    ASSERT_TRUE(host.wait_for(118)) << "the host is asked to show the password";

    const auto wrong = curl({"--digest", "-u", "AirPlay:1111", "-X", "PUT", url("http", "/setProperty?forwardEndTime")});
    EXPECT_EQ(wrong.out.find("204 No Content"), std::string::npos) << wrong.out;
    // Without credentials curl does not try again, so the output begins with the refusal itself.
    const auto none = curl({"-X", "PUT", url("http", "/setProperty?forwardEndTime")});
    EXPECT_EQ(none.out.substr(0, 27), "HTTP/1.1 401 Unauthorized\r\n") << none.out;
}

// A start without a password keeps the one an earlier start set: requests
// still need it until the host replaces it.
TEST_F(AirtuneServerWithPassword, ARestartWithoutAPasswordKeepsTheEarlierOne) {
    server->stop();
    // The port reads 0 once the server has stopped listening. Starting before that could let
    // wait_until_listening() take the old port for the new one.
    for (int i = 0; i < 1000 && server->listen_port() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(server->listen_port(), 0);
    ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
    ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    const auto none = curl({"-X", "PUT", url("http", "/setProperty?forwardEndTime")});
    EXPECT_EQ(none.out.substr(0, 27), "HTTP/1.1 401 Unauthorized\r\n") << none.out;
    const auto ok = curl({"--digest", "-u", "AirPlay:4321", "-X", "PUT", url("http", "/setProperty?forwardEndTime")});
    EXPECT_NE(ok.out.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << ok.out;
}

}  // namespace


namespace {

TEST_F(AirtuneServer, AnUnpairedPeerChangesNothing) {
    expect_stranger_refused("403 Forbidden", "403 Forbidden | CSeq=- | length=0");
}

TEST_F(AirtuneServerWithPassword, AnUnauthenticatedPeerChangesNothing) {
    // The challenge comes first; the stray response and the event channel
    // are refused as for a peer without a password.
    expect_stranger_refused("401 Unauthorized", "401 Unauthorized | CSeq=%d | length=0");
}

TEST_F(AirtuneServer, FairPlayWithoutPairingOpensNoMediaPorts) {
    // Started as a child instead of through client(), which returns only when the script has
    // ended: this peer has to stay connected while the ports are counted. Running the path as
    // '__main__' makes the script behave as if called from the command line.
    auto peer = test_support::start_python(
        "import runpy; runpy.run_path(" "'" +
            test_support::source_path("tests/as/vantor/server/receiver/air_socket_client.py") +
            "', run_name='__main__')",
        {"fairplay-hold", std::to_string(server->listen_port())});
    std::vector<std::string> lines;
    // Ends at "ready" or when no further line can be read, so a script that fails early shows up
    // in the line count below.
    for (std::string line; peer.read_line(line, 10000);) {
        if (line == "ready") break;
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "RTSP/1.0 200 OK | CSeq=2 | length=32") << "the FairPlay set-up itself is answered";
    // Starts at a value that cannot pass, so the expectation holds only if the server thread
    // really wrote the count.
    size_t port_sets = 99;
    thread.run([&] { port_sets = server->open_port_sets(); });
    EXPECT_EQ(port_sets, 0u);
    // Releases the holding script, and only after the count, so that the connection was still open
    // when the ports were looked at.
    peer.write_input("\n");
}

}  // namespace

namespace {

TEST_F(AirtuneServerWithPassword, PinGuessersWaitAndRaiseOnePrompt) {
    // A clock that stands still: the first wait cannot run out mid-test.
    compat::manual_clock clock(compat::monotonic_ms());
    // Declared after the clock and so destroyed before it.
    compat::scoped_clock_source installed(clock);
    const auto out = client({"pin-guess"});
    // Each entry is a prefix: one ending in "length=" accepts any body size. Five 470 answers
    // (CSeq 5 to 9) come before the two 503 answers, and GET /info at CSeq 12 is still served
    // after those.
    const std::vector<std::string> expected = {
        "RTSP/1.0 200 OK | CSeq=1 | length=0",
        "RTSP/1.0 200 OK | CSeq=2 | length=0",
        "RTSP/1.0 200 OK | CSeq=3 | length=0",
        "RTSP/1.0 200 OK | CSeq=4 | length=",  // the salt and B
        "RTSP/1.0 470 Connection Authorization Required | CSeq=5 | length=0",
        "RTSP/1.0 470 Connection Authorization Required | CSeq=6 | length=0",  // A = 0
        "RTSP/1.0 470 Connection Authorization Required | CSeq=7 | length=0",
        "RTSP/1.0 470 Connection Authorization Required | CSeq=8 | length=0",
        "RTSP/1.0 470 Connection Authorization Required | CSeq=9 | length=0",
        "RTSP/1.0 503 Service Unavailable | CSeq=10 | length=0",
        "RTSP/1.0 503 Service Unavailable | CSeq=11 | length=0",
        "RTSP/1.0 200 OK | CSeq=12 | length=",  // GET /info
        "RTSP/1.0 200 OK | CSeq=13 | length=0",
        "RTSP/1.0 200 OK | CSeq=14 | length=",
        "RTSP/1.0 470 Connection Authorization Required | CSeq=15 | length=0",
        "RTSP/1.0 200 OK | CSeq=16 | length=",
    };
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i].substr(0, expected[i].size()), expected[i]) << i;
    size_t prompts = 0;
    for (const auto& e : host.events()) prompts += e.code == 118 ? 1 : 0;
    EXPECT_EQ(prompts, 1u) << "one prompt while the first stands";
}

}  // namespace

namespace {

// A second receiver asked for a port that is taken listens on the next free
// one, and answers there.
TEST_F(AirtuneServer, TakenPortMovesToTheNextOne) {
    const uint16_t taken = server->listen_port();
    recording_host_sink other_host;
    vn_server_init other_init{};
    other_init.server_sink = &other_host;
    other_init.flags = 1;
    kpl::ref_auto_ptr<vn_airtune_server> other(new vn_airtune_server(thread.get(), taken));
    ASSERT_TRUE(other->start(nullptr, "Second Room", &other_init));
    // Waits up to about 10 s for a port that is neither 0 nor the taken one, since either may be
    // seen before the server has moved.
    for (int i = 0; i < 5000 && (other->listen_port() == 0 || other->listen_port() == taken); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint16_t moved = other->listen_port();
    // Only a higher number is required, not taken + 1, because that port may be in use as well. A
    // wait that ran out with port 0 fails here too.
    EXPECT_GT(moved, taken);
    receiver_test::loopback_client c(moved);
    ASSERT_TRUE(c.connected());
    c.send("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    const std::string reply = c.read_until("\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 17), "RTSP/1.0 200 OK\r\n") << reply;
    c.close();
    // Stop, then release, each followed by an empty run that lets the shared server thread get
    // through its pending work. This has to finish before other_host and other_init go out of
    // scope, as the second server was given pointers to them.
    other->stop();
    thread.run([] {});
    other = nullptr;
    thread.run([] {});
}

}  // namespace
