// The control server as outside clients meet it: curl reads its HTTP
// answers (RTSP ones: airtune_server_test), a raw socket gets a status for every request (LF-only lines
// included) on one connection that stays open, and the host hears the end
// of URL playback whether the sender stops it or leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/servers/vn_airplay_server.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/loopback_client_support.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/temp_files.h"

namespace {

using receiver_test::loopback_client;
using receiver_test::oracle_words;
using receiver_test::plist_fields;
using receiver_test::recording_host_sink;
using receiver_test::server_thread;
using test_support::from_hex;
using test_support::to_hex;

// Drives two servers over real loopback sockets, the control server and the video server, with a
// fixture for each that opens a recording pipeline in the shared protocol object. Raw-socket tests
// send a request and take its answer off the stream with read_one, which relies on Content-Length
// to find where the next answer begins. Tests that play a video must first go through pair on the
// same connection. Host events are gathered on the server thread, so playback_events runs an empty
// task there before it reads them. This pointer is set by the factory and does not own the
// pipeline.
recording_pipeline* g_pipeline = nullptr;

// One answer read off a stream: its status line and body.
struct read_answer {
    // The head keeps its closing blank line. The status stays empty when the stream ended before a
    // whole head arrived, so a caller comparing it sees a failure.
    std::string status, head, body;
};

// Takes exactly one answer off the stream and leaves the bytes after it for the next call, which
// is what lets pipelined answers be read in turn.
read_answer read_one(loopback_client& c) {
    read_answer a;
    a.head = c.read_until("\r\n\r\n");
    // A head without its blank line means the stream ended or the read gave up early; there is no
    // length to trust, so no body is read.
    if (a.head.size() < 4 || a.head.compare(a.head.size() - 4, 4, "\r\n\r\n") != 0) return a;
    a.status = a.head.substr(0, a.head.find("\r\n"));
    size_t length = 0;
    // The leading CR LF makes the name match at the start of a line only. The searched text is 18
    // characters long, so the number begins 18 past the match, and strtoul stops at the CR after
    // it. Without the header the length stays 0 and the body is empty.
    if (const size_t at = a.head.find("\r\nContent-Length: "); at != std::string::npos)
        length = size_t(std::strtoul(a.head.c_str() + at + 18, nullptr, 10));
    a.body = c.read_exactly(length);
    return a;
}

// Pairs `c` over HTTP as a sender does (pair-setup, both pair-verify
// steps, the peer's side computed by the oracle).
void pair(loopback_client& c) {
    // The steps build on each other: the second verify message is computed from the bodies of the
    // setup answer and the first verify answer, so each answer must be read before the next
    // request is made. A failed ASSERT returns from this helper only, and the test goes on with an
    // unpaired connection.
    c.send("POST /pair-setup HTTP/1.1\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'k'));
    const auto setup = read_one(c);
    ASSERT_EQ(setup.status, "HTTP/1.1 200 OK");
    // A fresh key and seed for each call, kept as hex because they are passed to the oracle script
    // as arguments. Both oracle runs must get the same pair.
    const std::string eph = to_hex(receiver_test::random_bytes(32)), seed = to_hex(receiver_test::random_bytes(32));
    const auto step1 = from_hex(oracle_words("air_sender_oracle.py", {"verify1", eph, seed}).at(0));
    c.send("POST /pair-verify HTTP/1.1\r\nContent-Length: 68\r\n\r\n" + std::string(step1.begin(), step1.end()));
    const auto answer = read_one(c);
    ASSERT_EQ(answer.status, "HTTP/1.1 200 OK");
    // The oracle answers with "ok" and then the second message in hex. The first word is checked
    // before the second is used, so a rejected server answer stops here.
    const auto peer = oracle_words("air_sender_oracle.py",
                                   {"verify2", eph, seed, to_hex(setup.body.data(), setup.body.size()),
                                    to_hex(answer.body.data(), answer.body.size())});
    ASSERT_EQ(peer.at(0), "ok");
    const auto step2 = from_hex(peer.at(1));
    c.send("POST /pair-verify HTTP/1.1\r\nX-Apple-Session-ID: 1A2B\r\nContent-Length: 68\r\n\r\n" +
           std::string(step2.begin(), step2.end()));
    ASSERT_EQ(read_one(c).status, "HTTP/1.1 200 OK");
}

class AirtuneAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before open_player so that the player opened for this test is the recording
        // one, and the pointer is saved before ownership moves on.
        vn_server_protocol::set_player_factory([] {
            auto p = std::make_unique<recording_pipeline>();
            g_pipeline = p.get();
            return std::unique_ptr<liveplay_it>(std::move(p));
        });
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        // The port was given as 0, so the test waits until the server really listens; url() and
        // the raw clients then ask it for the chosen port.
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    }
    void TearDown() override {
        // Stopping the server before closing the player keeps late connection events from reaching
        // objects that are already gone.
        receiver_test::stop_server(thread, server);
        vn_server_protocol::instance().close_all(true);
        vn_server_protocol::set_player_factory(nullptr);
        g_pipeline = nullptr;
    }
    std::string url(const std::string& scheme, const std::string& path) {
        return scheme + "://127.0.0.1:" + std::to_string(server->listen_port()) + path;
    }
    // The common options go in front of the caller's. The time limit turns a server that never
    // finishes its answer into a failed run instead of a hanging test, and stderr is captured for
    // the failure messages.
    test_support::run_result curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
        test_support::run_options o;
        o.capture_err = true;
        return test_support::run_program(args, o);
    }
    // The host events of URL playback: start (102) and end (110).
    std::vector<uint32_t> playback_events() {
        // An empty task run on the server thread first, so events already queued there are in the
        // list.
        thread.run([] {});
        std::vector<uint32_t> codes;
        for (const auto& e : host.events())
            if (e.code == 102 || e.code == 110) codes.push_back(e.code);
        return codes;
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

TEST_F(AirtuneAnswers, CurlReadsHttpAndRtspAnswers) {
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    // The headers and the body go to separate files because the body is a binary plist and is
    // parsed on its own.
    const std::string head = dir.path() + "/head", body = dir.path() + "/body";
    const auto info = curl({"-D", head, "-o", body, url("http", "/info")});
    ASSERT_EQ(info.status, 0) << "curl could not read the answer: " << info.err;
    const std::string header_text = test_support::read_text_file(head);
    EXPECT_EQ(header_text.substr(0, 17), "HTTP/1.1 200 OK\r\n") << header_text;
    EXPECT_NE(header_text.find("Content-Type: application/x-apple-binary-plist\r\n"), std::string::npos);
    auto f = plist_fields(test_support::read_text_file(body));
    EXPECT_EQ(f["name"], "string:Meeting Room");
    EXPECT_EQ(f["displays[0].edid"].size(), 5u + 512u);

    // Here the body is thrown away and curl prints just the status code, so its output can be
    // compared whole. The cases cover an unknown path, an unknown method, an accepted request and
    // one refused to a sender that has not paired.
    const struct {
        std::vector<std::string> args;
        const char* code;
    } cases[] = {
        {{"-o", "/dev/null", "-w", "%{http_code}", url("http", "/nowhere")}, "404"},
        {{"-o", "/dev/null", "-w", "%{http_code}", "-X", "BREW", url("http", "/pot")}, "501"},
        {{"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url("http", "/feedback")}, "200"},
        {{"-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H", "X-Apple-AssetAction: dissolve",
          url("http", "/photo")}, "403"},
    };
    for (const auto& c : cases) {
        const auto r = curl(c.args);
        // curl exits with 0 on a 404 or 501 too, so this checks that the answer was well formed,
        // while the code is checked separately below.
        EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, c.code) << c.args.back();
    }
}

TEST_F(AirtuneAnswers, EveryRequestOnOneConnectionIsAnswered) {
    loopback_client c(server->listen_port());
    ASSERT_TRUE(c.connected());
    // The answer names the protocol of its request, and RTSP/1.0 when the request line names none,
    // as the 400 case shows. ANNOUNCE is refused although pair-setup succeeded just before it:
    // that step alone does not open the session. A plain request follows each error to show that
    // the connection is still usable.
    const struct {
        std::string request;
        const char* status;
    } steps[] = {
        {"GET /nowhere HTTP/1.1\r\nCSeq: 1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"DESCRIBE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 501 Not Implemented"},
        {"GET /info\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 400 Bad Request"},
        {"OPTIONS * RTSP/1.0\nCSeq: 4\n\n", "RTSP/1.0 200 OK"},
        {"GET /info HTTP/1.1\nCSeq: 5\n\n", "HTTP/1.1 200 OK"},
        {"POST /pair-setup RTSP/1.0\nCSeq: 6\nContent-Length: 32\n\n" + std::string(32, 'k'), "RTSP/1.0 200 OK"},
        {"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 25\r\n\r\na=rtpmap:96 L16/44100/2\r\n",
         "RTSP/1.0 403 Forbidden"},
        {"GET /info RTSP/1.0\r\nCSeq: 8\r\n\r\n", "RTSP/1.0 200 OK"},
    };
    // Sent one after the other and all at once: the answers come in order.
    for (const auto& s : steps) {
        // In this first pass an answer is read before the next request is sent, so a wrong status
        // points at one request.
        ASSERT_TRUE(c.send(s.request));
        const auto a = read_one(c);
        EXPECT_EQ(a.status, s.status) << s.request;
    }
    // The same requests again as one block. A body length misjudged by the server would shift the
    // later answers and show up as a wrong status.
    std::string all;
    for (const auto& s : steps) all += s.request;
    ASSERT_TRUE(c.send(all));
    for (const auto& s : steps) {
        const auto a = read_one(c);
        EXPECT_EQ(a.status, s.status) << "pipelined: " << s.request;
        const size_t cseq = s.request.find("CSeq: ");
        // Seven characters are "CSeq: " and one digit, for example "CSeq: 4". This proves that the
        // answer belongs to this request, not just that the status fits. A number of two digits
        // would be compared by its first digit alone.
        EXPECT_NE(a.head.find(s.request.substr(cseq, 7)), std::string::npos) << a.head;
    }
}

TEST_F(AirtuneAnswers, TheHostHearsUrlPlaybackEndByStopOrLeaving) {
    const std::string play = "Content-Location: http://127.0.0.1:8/movie.mp4\nStart-Position: 0\n";
    // The length is computed from the body, so the address can be changed without touching the
    // header.
    const std::string play_request =
        "POST /play HTTP/1.1\r\nContent-Length: " + std::to_string(play.size()) + "\r\n\r\n" + play;
    {
        loopback_client c(server->listen_port());
        ASSERT_TRUE(c.connected());
        // Pairing belongs to the connection, so it has to be done on the socket that later sends
        // /play.
        pair(c);
        c.send(play_request);
        ASSERT_EQ(read_one(c).status, "HTTP/1.1 200 OK");
        ASSERT_TRUE(host.wait_for(102));
        c.send("POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(read_one(c).status, "HTTP/1.1 200 OK");
        ASSERT_TRUE(host.wait_for(110)) << "/stop ends the played picture";
        EXPECT_EQ(playback_events(), (std::vector<uint32_t>{102, 110}));
        // Played again, and the sender leaves without /stop.
        c.send(play_request);
        ASSERT_EQ(read_one(c).status, "HTTP/1.1 200 OK");
        // Waiting for code 102 would be satisfied by the first playback, so the number of events
        // is polled instead until the third has arrived.
        for (int i = 0; i < 5000 && playback_events().size() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(playback_events(), (std::vector<uint32_t>{102, 110, 102}));
        c.close();
    }
    // The close is noticed by the server some time later. The loop gives it about ten seconds, and
    // the comparison after it reports the failure if the fourth event never comes.
    for (int i = 0; i < 5000 && playback_events().size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(playback_events(), (std::vector<uint32_t>{102, 110, 102, 110})) << "the sender's leaving ends it too";
}

class VideoServerAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        // The same recording setup as for the control server, since both play through the one
        // shared protocol object.
        vn_server_protocol::set_player_factory([] {
            auto p = std::make_unique<recording_pipeline>();
            g_pipeline = p.get();
            return std::unique_ptr<liveplay_it>(std::move(p));
        });
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));
        server.reset(new vn_airplay_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        // Runs a task through the server thread before the port is read, so the server has had its
        // turn there.
        thread.run([] {});
        ASSERT_NE(server->listen_port(), 0);
    }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
        vn_server_protocol::instance().close_all(true);
        vn_server_protocol::set_player_factory(nullptr);
        g_pipeline = nullptr;
    }
    // Keeps starts (102) and ends (110) in the order the host heard them and drops other codes,
    // such as the 117 that this server also sends at a start.
    std::vector<uint32_t> playback_events() {
        thread.run([] {});
        std::vector<uint32_t> codes;
        for (const auto& e : host.events())
            if (e.code == 102 || e.code == 110) codes.push_back(e.code);
        return codes;
    }
    // Returns quietly when the time is up, so callers must compare the events afterwards.
    void wait_for_events(size_t n) {
        for (int i = 0; i < 5000 && playback_events().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airplay_server> server;
};

TEST_F(VideoServerAnswers, APlaybackAfterTheSenderLeftIsNewsAgain) {
    const std::string play = "Content-Location: http://127.0.0.1:8/movie.mp4\nStart-Position: 0\n";
    const std::string play_request =
        "POST /play HTTP/1.1\r\nContent-Length: " + std::to_string(play.size()) + "\r\n\r\n" + play;
    // Round 1 waits for one event and then two, round 2 for three and then four. Waiting for the
    // end before the next round connects keeps the order fixed, so a second 102 can only come from
    // the new sender.
    for (size_t round = 1; round <= 2; ++round) {
        loopback_client c(server->listen_port());
        ASSERT_TRUE(c.connected());
        pair(c);
        c.send(play_request);
        ASSERT_EQ(read_one(c).status, "HTTP/1.1 200 OK");
        wait_for_events(2 * round - 1);
        // The sender leaves without /stop, so the 110 awaited next comes from the closed
        // connection.
        c.close();
        wait_for_events(2 * round);
    }
    EXPECT_EQ(playback_events(), (std::vector<uint32_t>{102, 110, 102, 110}));
}

}  // namespace
