// The receiver advertises what it enforces: its own TXT records, read back
// from a running receiver, checked capability by capability against the
// requests that use them on loopback (advertised_capabilities.py), without a
// password and with a PIN.
#include "as/vantor/server/servers/vn_airtune_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/python.h"

namespace {

using receiver_test::recording_host_sink;
using receiver_test::server_thread;

class Advertisement : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // registers nothing; GET /info still answers the records
        ASSERT_TRUE(server->start(*GetParam() ? GetParam() : nullptr, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
    }

    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

TEST_P(Advertisement, EveryAdvertisedCapabilityIsWhatTheReceiverEnforces) {
    const std::string pin = *GetParam() ? GetParam() : "-";
    const auto run = test_support::run_python_file(
        test_support::source_path("tests/as/vantor/server/receiver/advertised_capabilities.py"),
        {std::to_string(server->listen_port()), pin});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

// Renaming needs a listening server: before start it is refused; withdrawing
// always succeeds. Once listening, a rename is taken.
TEST(AdvertisementControl, UpdateNameNeedsListeningAndUnregisterAlwaysSucceeds) {
    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    init.server_sink = &host;
    init.flags = 1;
    kpl::ref_auto_ptr<vn_airtune_server> server(new vn_airtune_server(thread.get(), 0));
    EXPECT_FALSE(server->update_name("Other Room"));
    EXPECT_TRUE(server->unregister());
    ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
    ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    EXPECT_TRUE(server->update_name("Other Room"));
    EXPECT_TRUE(server->update_name(nullptr));
    EXPECT_TRUE(server->unregister());
    receiver_test::stop_server(thread, server);
}

INSTANTIATE_TEST_SUITE_P(PasswordOrNot, Advertisement, ::testing::Values("", "4321"),
                         [](const auto& info) { return *info.param ? std::string("WithPin") : std::string("Open"); });

}  // namespace
