#include "as/vantor/server/servers/vn_airtune_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "as/vantor/app/vn_server_init.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/python.h"

namespace {

using receiver_test::recording_host_sink;
using receiver_test::server_thread;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class AirtuneServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        for (int i = 0; i < 10000 && server->listen_port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(server->listen_port(), 0);
    }
    void TearDown() override {
        server->stop();
        thread.run([] {});  // the stop has run
        server = nullptr;
        thread.run([] {});
    }
    std::vector<std::string> client(const std::vector<std::string>& args) {
        std::vector<std::string> a = {args[0], std::to_string(server->listen_port())};
        a.insert(a.end(), args.begin() + 1, args.end());
        const auto run = test_support::run_python_file(
            test_support::source_path("tests/as/vantor/server/receiver/air_socket_client.py"), a);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return lines_of(run.out);
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

TEST_F(AirtuneServer, PipelinedRequestsAreAnsweredInOrder) {
    const auto out = client({"pipelined"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].substr(0, 31), "RTSP/1.0 200 OK | CSeq=1 | leng");
    EXPECT_EQ(out[1], "RTSP/1.0 200 OK | CSeq=2 | length=0");
    EXPECT_EQ(out[2], "RTSP/1.0 200 OK | CSeq=3 | length=32");
    EXPECT_EQ(out[3].substr(0, 24), "RTSP/1.0 200 OK | CSeq=4");
    std::string same_as_first = out[0];
    same_as_first.replace(23, 1, "4");
    EXPECT_EQ(out[3], same_as_first);
}

TEST_F(AirtuneServer, SplitHeadersAndBodiesAreJoined) {
    const auto out = client({"split"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "RTSP/1.0 200 OK | CSeq=7 | length=32");
    EXPECT_EQ(out[1].substr(0, 24), "RTSP/1.0 200 OK | CSeq=8");
}

TEST_F(AirtuneServer, FramingViolationsAnswer400AndClose) {
    for (const char* kind : {"minus-one", "minus-two", "text", "duplicate", "huge", "over-cap", "header-flood"}) {
        const auto out = client({"violation", kind});
        ASSERT_EQ(out.size(), 2u) << kind;
        EXPECT_EQ(out[0], "HTTP/1.1 400 Bad Request | closed") << kind;
        EXPECT_EQ(out[1].substr(0, 24), "RTSP/1.0 200 OK | CSeq=9") << kind;
    }
    // Every closed connection has left the registry.
    for (int i = 0; i < 1000 && server->has_connections(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(server->has_connections());
    EXPECT_EQ(vn_server_protocol::instance().connection_count(), 0u);
}

}  // namespace

namespace {

class AirtuneServerWithPassword : public AirtuneServer {
protected:
    void SetUp() override {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start("4321", "Meeting Room", &init));
        for (int i = 0; i < 10000 && server->listen_port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(server->listen_port(), 0);
    }
    test_support::run_result curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-s", "-i", "--max-time", "10"});
        return test_support::run_program(args);
    }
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
    const auto none = curl({"-X", "PUT", url("http", "/setProperty?forwardEndTime")});
    EXPECT_EQ(none.out.substr(0, 27), "HTTP/1.1 401 Unauthorized\r\n") << none.out;
}

}  // namespace

