// The screen-share test peer (tools/screen_share_peer, written from the
// protocol's wire tables with Python's XML, Base64 and AESGCM) holds a whole
// command conversation with the proxy: negotiate first from the proxy, the
// peer's negotiate, the password, the welcome, a message and the bye. Its
// packets are carried to the command connection's socket sink on the worker
// thread, since the transport's packet framing is not wired yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace proxy_test;
using bytes = std::vector<uint8_t>;

// Runs whole command conversations between the proxy and a Python peer in a child process, once
// per parameter row. The fixture starts a server without listeners under a manual clock, and the
// test passes packets between the two as lines of hex: "recv" to the script, "send" back from it.
// The password, key material and welcome data must be set on the server before the peer connects,
// since the script is told the same values and checks against them.
struct conversation {
    std::string password;
    bytes key_material;
    bytes welcome;
    bytes message;
    const char* share_audio = nullptr;
};

class PeerSession : public ::testing::TestWithParam<conversation> {
protected:
    void SetUp() override {
        asproxy_server_options options;
        options.open_listeners = false;
        options.measure_machine = false;
        server_ = kpl::ref_auto_ptr<asproxy_server>(new asproxy_server(thread_.get(), options));
        init_.server_sink = &sink_;
        server_->set_screen_size(2560, 1440);
        ASSERT_TRUE(server_->start("Room", &init_));
        thread_.run([] {});
    }
    void TearDown() override {
        server_->stop();
        thread_.run([] {});
    }

    // Members are destroyed in reverse order, so the server goes before the worker thread it was
    // given, and the clock outlives everything that may still read it.
    compat::manual_clock clock_{1'000'000};
    compat::scoped_clock_source clock_guard_{clock_};
    worker_thread thread_;
    recording_host_sink sink_;
    vn_server_init init_{};
    kpl::ref_auto_ptr<asproxy_server> server_;
};

TEST_P(PeerSession, ConversationFromTheWireTables) {
    const conversation& c = GetParam();
    if (!c.password.empty()) server_->set_text(1, c.password.c_str(), static_cast<uint32_t>(c.password.size()));
    if (!c.key_material.empty())
        server_->set_byte_strings(c.key_material.data(), static_cast<uint32_t>(c.key_material.size()), nullptr, 0);
    server_->set_data(c.welcome.data(), static_cast<uint32_t>(c.welcome.size()));

    std::vector<std::string> argv = {test_support::python_path(),
                                     test_support::source_path("tools/screen_share_peer/asp_peer.py"), "session",
                                     "--screen", "2560x1440"};
    // Empty values leave their flag out, so the script sees "no password" or "no key" as an absent
    // option, matching the server calls skipped above.
    auto add = [&](const char* flag, const std::string& value) {
        if (value.empty()) return;
        argv.push_back(flag);
        argv.push_back(value);
    };
    add("--password", c.password);
    add("--key-hex", test_support::to_hex(c.key_material));
    add("--welcome-hex", test_support::to_hex(c.welcome));
    add("--message-hex", test_support::to_hex(c.message));
    if (c.share_audio) add("--share-audio", c.share_audio);
    test_support::spawn_options options;
    options.in = test_support::stream::pipe;
    test_support::child_process py(argv, options);
    ASSERT_TRUE(py.started());

    peer cmd(thread_, server_.get(), true);
    // Counts the packets already passed on. sent() returns the whole list each time, so without
    // this index the script would receive old packets again.
    size_t forwarded = 0;
    auto forward = [&] {
        const auto sent = cmd.socket()->sent();
        for (; forwarded < sent.size(); ++forwarded) py.write_input("recv " + test_support::to_hex(sent[forwarded]) + "\n");
    };
    // The proxy speaks first, so its negotiate must reach the script before the loop waits for a
    // line.
    forward();
    std::string token, line, transcript;
    bool done = false;
    while (!done && py.read_line(line, 20000)) {
        transcript += line + "\n";
        if (line.rfind("send ", 0) == 0) {
            // The proxy's answers are forwarded straight after each packet, because the script may
            // wait for them before it prints again.
            cmd.send_raw(test_support::from_hex(line.substr(5)));
            forward();
        } else if (line.rfind("token ", 0) == 0) {
            token = line.substr(6);
        } else {
            // Any line other than "done" is a complaint from the script; the test stops there and
            // shows the transcript so far.
            done = line == "done";
            ASSERT_TRUE(done) << transcript;
        }
    }
    ASSERT_TRUE(done) << transcript;
    EXPECT_EQ(py.wait(), 0);
    EXPECT_EQ(token.substr(0, 6), asproxy_bind_token_prefix);
    // The token is the 6-character prefix followed by 32 more characters.
    EXPECT_EQ(token.size(), 38u);
    // The message reached the host; the bye left nothing bound.
    const auto events = sink_.events();
    if (!c.message.empty()) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, 122u);
        EXPECT_EQ(events[0].data, c.message);
    } else {
        EXPECT_TRUE(events.empty());
    }
    // After the bye the command connection is still counted once, as lingering.
    EXPECT_EQ(server_->tables().lingering_cmd, 1u);
}

// The rows cover neither password nor key, each one alone, and both together with larger bodies,
// so sealed and plain traffic are both exercised with and without a password.
INSTANTIATE_TEST_SUITE_P(
    Conversations, PeerSession,
    ::testing::Values(conversation{},
                      conversation{"s3cret-pass", {}, {'h', 'i'}, {0, 1, 2, 0xFF}, "aac;silk;"},
                      conversation{"", {'m', 'a', 't', 'e', 'r', 'i', 'a', 'l'}, {}, {'x'}, nullptr},
                      conversation{"pw-123456", {1, 2, 3}, bytes(300, 0xAB), bytes(2000, 7), "opus;"}));

}  // namespace
