// The log a user switches on, seen from outside: with VANTOR_LOG naming a
// file, requests the control server refuses on loopback leave their lines in
// the state folder's log, and the receiver's password never appears there.
#include "as/vantor/server/servers/vn_airtune_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/platform/util/h/log_output.h"
#include "tests/as/vantor/server/receiver/loopback_client_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/temp_files.h"

namespace {

using receiver_test::loopback_client;

constexpr const char* password = "Qv7-secret-pw";

class LogOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setenv("XDG_STATE_HOME", folder.path().c_str(), 1), 0);
        ASSERT_EQ(setenv("VANTOR_LOG", "file:debug", 1), 0);
        ASSERT_EQ(kpl::start_log_output_from_setting(), 0);
        server = receiver_test::start_quiet_airtune(thread, host, password);
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
        kpl::stop_log_output();
        unsetenv("VANTOR_LOG");
    }
    // Sends `request` and reads the answer's status line.
    std::string ask(const std::string& request) {
        loopback_client c(server->listen_port());
        EXPECT_TRUE(c.connected());
        c.send(request);
        const std::string answer = c.read_until("\r\n");
        return answer.substr(0, answer.find("\r\n"));
    }

    test_support::temp_dir folder;
    receiver_test::server_thread thread;
    receiver_test::recording_host_sink host;
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

TEST_F(LogOutput, RefusedRequestsAreLoggedAndThePasswordIsNot) {
    EXPECT_EQ(ask("PUT /setProperty?forwardEndTime HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
              "HTTP/1.1 401 Unauthorized");
    // A Digest answer that does not hold (its fields name the password, as a
    // careless sender might): a proof refused.
    EXPECT_EQ(ask(std::string("PUT /setProperty?forwardEndTime HTTP/1.1\r\nContent-Length: 0\r\n"
                              "Authorization: Digest username=\"AirPlay\", realm=\"airplay\", nonce=\"") +
                  password + "\", uri=\"/setProperty?forwardEndTime\", response=\"" + password + "\"\r\n\r\n"),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(ask("POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\nFPLY"), "HTTP/1.1 400 Bad Request");
    receiver_test::stop_server(thread, server);
    kpl::stop_log_output();

    const std::string path = kpl::log_output_file_path();
    EXPECT_EQ(path, folder.path() + "/vantor/vantor.log");
    const std::string log = test_support::read_text_file(path);
    for (const char* line : {"air_connection: request PUT /setProperty", "air_connection: refused 401 Unauthorized",
                             "vn_airtune_server: password proof refused", "air_connection: refused, malformed request",
                             "air_connection: refused 400 Bad Request"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("\tAirPlay\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tPairing\t"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find("forwardEndTime"), std::string::npos) << "queries stay out of the log\n" << log;
}

}  // namespace
