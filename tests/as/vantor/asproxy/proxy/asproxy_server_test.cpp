// The proxy server's rules, driven through its connections' socket sinks on
// its worker thread: who speaks first, negotiation, passwords, admission
// ("server full up", replacement of the sharer), binding by token and host,
// the reports in order, farewells, the sweep on the injected clock, sealing
// and the stop.
#include "as/vantor/asproxy/proxy/asproxy_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "as/vantor/app/vn_sharing_data_handler.h"
#include "as/vantor/asproxy/proxy/asproxy_data_adaptor.h"
#include "as/vantor/asproxy/proxy/command_protocol.h"
#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/container.h"
#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"

namespace {

using namespace proxy_test;
using namespace std::string_literals;
using bytes = std::vector<uint8_t>;

// The + '\0' is deliberate: command texts carry a closing zero byte on the wire, as the first test
// checks on the proxy's own negotiate.
std::string bye_text() { return "<protocol name=\"asp\" ver=\"1\" cmd=\"bye\"/>"s + '\0'; }

std::string auth_text(const std::string& pwd) {
    // The password is pasted in without escaping, so a test password must not hold quotes,
    // ampersands or angle brackets.
    return "<protocol name=\"asp\" ver=\"1\" cmd=\"authenticate\" pwd=\"" + pwd + "\"/>" + '\0';
}

bytes bind_body(const std::string& token) {
    // A bind body is one zero byte and then the token's characters, with no terminator: a token of
    // 38 characters gives 39 bytes. The binding test's media body starts with 1 instead.
    bytes b{0};
    b.insert(b.end(), token.begin(), token.end());
    return b;
}

// Keeps the format and length of each call and drops the samples. The lock is needed because the
// sound engine delivers while the test thread is polling calls().
class recording_audio : public vn_audio_sink {
public:
    void on_audio(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t*, uint32_t length) override {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back({rate, channels, bits, length});
    }
    // Returns a copy made under the lock, so the caller can index it while more sound arrives.
    std::vector<std::vector<uint32_t>> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::vector<std::vector<uint32_t>> calls_;
};

// A picture target that counts what it receives (and is never deleted by
// its references).
class recording_target final : public Orrery::IVideoInput {
public:
    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override {
        // The null check must come first, because both paths below write through out.
        if (!out) return Orrery::err::null_out;
        if (iid == Orrery::IID_IVideoInput || iid == Orrery::IID_IKplUnknown) {
            *out = static_cast<Orrery::IVideoInput*>(this);
            // A successful query hands out a counted reference, which the caller has to release.
            AddRef();
            return Orrery::err::ok;
        }
        *out = nullptr;
        return Orrery::err::no_interface;
    }
    uint32_t AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the tests keep these targets on the stack.
    uint32_t Release() override { return --refs; }
    Orrery::ErrorCode Receive(Orrery::IContainer*) override {
        ++frames;
        return Orrery::err::ok;
    }
    // Starts at 1 for the test's own hold. A count of 1 at the end of a test therefore means that
    // the server has given back every reference it took.
    std::atomic<uint32_t> refs{1};
    std::atomic<int> frames{0};
};

class AsproxyServer : public ::testing::Test {
protected:
    // Builds a server that runs wholly inside the test: no ports are opened and the machine is not
    // measured, so values such as the reported frequency are fixed. The sinks and the screen size
    // are set before the start.
    void SetUp() override {
        asproxy_server_options options;
        options.open_listeners = false;
        options.measure_machine = false;
        server_ = kpl::ref_auto_ptr<asproxy_server>(new asproxy_server(thread_.get(), options));
        init_.flags = 0;
        init_.server_sink = &sink_;
        init_.audio_sink = &audio_;
        server_->set_screen_size(1920, 1080);
        ASSERT_TRUE(server_->start("Room", &init_));
        // The start is posted to the worker, so its true answer means only that the message was
        // accepted. The sync waits until it has been carried out.
        sync();
    }
    void TearDown() override {
        // The stop is posted as well. Without the sync after it, the members could be destroyed
        // while the worker is still using them.
        server_->stop();
        sync();
    }
    void sync() {
        // An empty task queued behind the earlier messages: when it has run, so have they. Tests
        // call this after a server method that posts its work and before they look at the result.
        thread_.run([] {});
    }
    // A peer that negotiated without sound and was welcomed: its bind token.
    std::string welcomed(peer& p, uint32_t ext_ver = 1) {
        // The leading 0 declares a peer without sound, so the codec list may stay empty. EXPECT is
        // used below because gtest's ASSERT macros do not compile in a function that returns a
        // value.
        p.send(negotiate_text(0, "", ext_ver));
        const std::string body = p.last();
        EXPECT_EQ(attribute(body, "cmd"), "welcome") << body;
        return value_of(body, "bind token");
    }
    // A command and data connection bound to each other.
    struct pair {
        std::unique_ptr<peer> cmd, data;
    };
    // Runs the whole handshake: negotiate on the command connection, take the token from the
    // welcome, and present it on a data connection. Both peers use the same address because a
    // token is honoured only from the host it was given to; the ports may differ.
    pair bound(const char* ip = "192.0.2.10", uint32_t ext_ver = 1) {
        pair p;
        p.cmd = std::make_unique<peer>(thread_, server_.get(), true, ip, 50000);
        const std::string token = welcomed(*p.cmd, ext_ver);
        p.data = std::make_unique<peer>(thread_, server_.get(), false, ip, 50001);
        p.data->send(bind_body(token));
        // The answer is two bytes, zero and then 1 for success or 0 for refusal. The s suffix
        // matters: a plain literal would end at the leading zero and compare as empty.
        EXPECT_EQ(p.data->received(), std::vector<std::string>{"\x00\x01"s});
        return p;
    }

    // Time stands still at 1,000,000 ms until a test advances it. The clock is declared before its
    // guard, so the guard is destroyed first and no one is left with a dead clock source.
    compat::manual_clock clock_{1'000'000};
    compat::scoped_clock_source clock_guard_{clock_};
    worker_thread thread_;
    recording_host_sink sink_;
    recording_audio audio_;
    vn_server_init init_{};
    // Declared last and so destroyed first: the server's reference goes while the worker thread,
    // the sinks and the clock still exist.
    kpl::ref_auto_ptr<asproxy_server> server_;
};

TEST_F(AsproxyServer, ProxySpeaksFirstAndWelcomesWithTokenSizeAndData) {
    const bytes welcome = {'h', 'e', 'l', 'l', 'o'};
    // Set before the peer negotiates, because the welcome carries this data. It travels as base64,
    // so the five bytes of hello come out as aGVsbG8= in the check below.
    server_->set_data(welcome.data(), static_cast<uint32_t>(welcome.size()));
    peer p(thread_, server_.get(), true);
    // Before the peer says anything: the negotiate, with its zero byte.
    ASSERT_EQ(p.commands(), std::vector<std::string>{"negotiate"});
    const std::string negotiate = p.received()[0];
    EXPECT_EQ(negotiate.back(), '\0');
    EXPECT_EQ(value_of(negotiate, "cpu num"), std::to_string(machine_core_count("/sys/devices/system/cpu")));
    EXPECT_EQ(value_of(negotiate, "cpu freqx100"), "200");  // this server does not measure the frequency
    EXPECT_EQ(value_of(negotiate, "hw info type"), "0");
    EXPECT_EQ(value_of(negotiate, "audio codec"), "opus;silk;");
    EXPECT_EQ(value_of(negotiate, "ext ver"), "1");

    p.send(negotiate_text(0, "", 1, 7));
    const std::string w = p.last();
    EXPECT_EQ(attribute(w, "cmd"), "welcome");
    EXPECT_EQ(value_of(w, "as profile"), "3");  // 7 is answered with 3
    EXPECT_EQ(value_of(w, "srn rsln"), "1920,1080,");
    EXPECT_EQ(value_of(w, "data port"), "8889");
    EXPECT_NE(w.find("<![CDATA[aGVsbG8=]]>"), std::string::npos);
    const std::string token = value_of(w, "bind token");
    // Six characters of prefix and 32 hex digits, which is 16 bytes' worth of token, make 38
    // characters.
    ASSERT_EQ(token.size(), 6u + 32u);
    EXPECT_EQ(token.substr(0, 6), asproxy_bind_token_prefix);
    // The search starts at 6 to pass over the prefix. Finding nothing means that the rest is
    // lowercase hex throughout.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    // A new negotiate gets a new token (nothing of one predicts the next),
    // and the peer does not replace itself: it stays usable.
    p.send(negotiate_text(0, "", 1, -1));
    EXPECT_EQ(p.commands(), (std::vector<std::string>{"negotiate", "welcome", "welcome"}));
    // The low end of the same rule: -1 is answered with 0, as 7 was answered with 3.
    EXPECT_EQ(value_of(p.last(), "as profile"), "0");
    const std::string second = value_of(p.last(), "bind token");
    EXPECT_NE(second, token);
    peer data(thread_, server_.get(), false);
    data.send(bind_body(second));
    EXPECT_EQ(data.received(), std::vector<std::string>{"\x00\x01"s});
    // Negotiating again while bound keeps the pair too.
    p.send(negotiate_text(0, "", 1));
    EXPECT_EQ(p.commands().back(), "welcome");
    EXPECT_EQ(server_->tables().bound, 1u);
    // Code 113 belongs to the binding, so it appears once although this peer was welcomed three
    // times.
    EXPECT_EQ(sink_.codes(), std::vector<uint32_t>{113});
}

TEST_F(AsproxyServer, AuthenticateWithoutNegotiateOrPasswordAdmitsNobody) {
    peer early(thread_, server_.get(), true);
    // With no password set, an empty pwd would equal the stored text. The server still refuses, so
    // a plain comparison is not enough to be admitted before negotiating.
    early.send(auth_text(""));
    EXPECT_EQ(early.commands().back(), "reauthenticate");
    peer later(thread_, server_.get(), true, "192.0.2.12");
    later.send(negotiate_text());  // no password set: welcomed
    later.send(auth_text(""));
    EXPECT_EQ(later.commands(), (std::vector<std::string>{"negotiate", "welcome", "reauthenticate"}));
}

TEST_F(AsproxyServer, CodecCheckEndsTheConnectionWhenSoundHasNoCommonCodec) {
    peer ok(thread_, server_.get(), true);
    // The proxy offers opus;silk; and the peer aac;opus;, so opus is the common codec and one
    // match is enough.
    ok.send(negotiate_text(1, "aac;opus;"));
    EXPECT_EQ(ok.commands().back(), "welcome");
    peer bad(thread_, server_.get(), true, "192.0.2.11");
    // The name has no closing semicolon here and finds no match, although the proxy lists silk.
    // The shared sound test sends "silk;" and is given a token, so the semicolon is part of an
    // entry.
    bad.send(negotiate_text(1, "silk"));
    EXPECT_EQ(bad.commands().back(), "bye");
    EXPECT_EQ(attribute(bad.last(), "reason"), "unsupport audio codec");
    EXPECT_EQ(attribute(bad.last(), "permit"), "<absent>");
    // It lingers and ignores what follows.
    bad.send(negotiate_text(0, ""));
    // The two are the negotiate and the bye; the second negotiate text added nothing.
    EXPECT_EQ(bad.commands().size(), 2u);
}

TEST_F(AsproxyServer, PasswordIsTheWholeTextAndFiveFailuresEndTheConnection) {
    const std::string pwd = "tulip-garden-42";
    server_->set_text(1, pwd.c_str(), static_cast<uint32_t>(pwd.size()));
    peer p(thread_, server_.get(), true);
    p.send(negotiate_text());
    EXPECT_EQ(p.commands().back(), "authenticate");
    EXPECT_EQ(attribute(p.last(), "pwd"), "");
    // A part of six or more characters is not the password.
    for (const std::string& wrong : {"garden"s, "tulip-garden-4"s, "x"s}) {
        p.send(auth_text(wrong));
        EXPECT_EQ(p.commands().back(), "reauthenticate") << wrong;
    }
    p.send(auth_text(pwd));
    EXPECT_EQ(p.commands().back(), "welcome");

    // Failures are counted per connection: this one gets four retries of its own despite the three
    // failures above, and the fifth wrong guess brings the bye.
    peer guesser(thread_, server_.get(), true, "192.0.2.77");
    guesser.send(negotiate_text());
    for (int i = 0; i < 4; ++i) {
        guesser.send(auth_text("guess" + std::to_string(i)));
        EXPECT_EQ(guesser.commands().back(), "reauthenticate");
    }
    guesser.send(auth_text("guess4"));
    EXPECT_EQ(guesser.commands().back(), "bye");
    EXPECT_EQ(attribute(guesser.last(), "reason"), asproxy_reason_password);
    const size_t seen = guesser.received().size();
    guesser.send(auth_text(pwd));  // too late: the connection ignores input
    EXPECT_EQ(guesser.received().size(), seen);
}

TEST_F(AsproxyServer, BindingNeedsTheTokenFromTheSameHost) {
    peer cmd(thread_, server_.get(), true, "192.0.2.10");
    const std::string token = welcomed(cmd);

    peer stranger(thread_, server_.get(), false, "198.51.100.9", 40000);
    // The token is right and only the address differs, so this refusal comes from the host check
    // alone.
    stranger.send(bind_body(token));
    EXPECT_EQ(stranger.received(), std::vector<std::string>{"\x00\x00"s});
    peer wrong(thread_, server_.get(), false, "192.0.2.10", 40001);
    // Changes just the last character, to b if it was a and otherwise to a. The result has the
    // right length and form but is sure to differ from the real token.
    wrong.send(bind_body(token.substr(0, token.size() - 1) + (token.back() == 'a' ? "b" : "a")));
    EXPECT_EQ(wrong.received(), std::vector<std::string>{"\x00\x00"s});
    // Refused connections ignore everything from then on.
    wrong.send(bind_body(token));
    EXPECT_EQ(wrong.received().size(), 1u);
    EXPECT_EQ(server_->tables().lingering_data, 2u);

    // Media before binding does nothing; a token followed by a zero and more bytes binds.
    peer data(thread_, server_.get(), false, "192.0.2.10", 40002);
    data.send(bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_TRUE(data.received().empty());
    bytes body = bind_body(token);
    // The zero ends the token, so x and y are not compared with it.
    body.insert(body.end(), {0, 'x', 'y'});
    data.send(body);
    EXPECT_EQ(data.received(), std::vector<std::string>{"\x00\x01"s});
    // Once bound, the token is no longer checked, and the repeated success does not report 113 a
    // second time.
    data.send(bind_body("anything"));  // bound: answered with success again
    EXPECT_EQ(data.received().back(), "\x00\x01"s);
    EXPECT_EQ(sink_.codes(), std::vector<uint32_t>{113});
    EXPECT_EQ(sink_.events()[0].value, 3u);
    const auto t = server_->tables();
    EXPECT_EQ(t.bound, 1u);
    // Binding moves the command connection out of the pending table into the bound one.
    EXPECT_EQ(t.pending_cmd, 0u);
}

TEST_F(AsproxyServer, NewSharerReplacesTheOldOneUnlessTheServerRejectsWhenBusy) {
    pair first = bound("192.0.2.10");
    // Reject flag clear: the newcomer replaces the sharer with an empty reason, 107 value 2.
    peer second(thread_, server_.get(), true, "192.0.2.20");
    welcomed(second);
    EXPECT_EQ(first.cmd->commands().back(), "bye");
    EXPECT_EQ(attribute(first.cmd->last(), "reason"), "");
    // The replaced pair had been bound, so its end is reported. Compare the end of this test,
    // where a sharer that was only admitted goes without a report.
    ASSERT_EQ(sink_.codes(), (std::vector<uint32_t>{113, 107}));
    EXPECT_EQ(sink_.events()[1].value, 2u);

    // Reject flag set with an admitted newcomer pending: a peer of extension
    // version 1 gets "server full up" with the permit.
    server_->set_flag_byte(1);
    const std::string permit = "ask-the-host";
    server_->set_text(2, permit.c_str(), static_cast<uint32_t>(permit.size()));
    peer third(thread_, server_.get(), true, "192.0.2.30");
    third.send(negotiate_text(0, "", 1));
    EXPECT_EQ(third.commands().back(), "bye");
    EXPECT_EQ(attribute(third.last(), "reason"), "server full up");
    EXPECT_EQ(attribute(third.last(), "permit"), permit);
    // Extension version 0 still replaces the sharer.
    peer fourth(thread_, server_.get(), true, "192.0.2.40");
    welcomed(fourth, 0);
    EXPECT_EQ(second.commands().back(), "bye");
    // The permit text goes with the refusal of a newcomer, not with the farewell to a sharer who
    // is replaced, even while the reject flag and the permit are set.
    EXPECT_EQ(attribute(second.last(), "permit"), "<absent>");
    EXPECT_EQ(sink_.codes(), (std::vector<uint32_t>{113, 107}));  // second was never bound
}

TEST_F(AsproxyServer, ReportsComeInOrderAndStopSaysServerShutDown) {
    pair p = bound();
    // Although called on the worker, this still posts its report, so the sync is needed before
    // anything that must come after it in the order.
    thread_.run([&] { server_->asproxy_data_ready(); });
    sync();
    // The number passed here comes back as the value of the 107 report, checked below as
    // events[2].
    server_->close_connections(4);  // the host replaces the sharers
    sync();
    EXPECT_EQ(p.cmd->commands().back(), "bye");
    peer talker(thread_, server_.get(), true, "192.0.2.50");
    // This peer has not negotiated, yet its message is reported to the host. AQID is base64 for
    // the bytes 1, 2, 3.
    talker.send("<protocol name=\"asp\" ver=\"1\" cmd=\"message\"><ele name=\"data\"><![CDATA[AQID]]></ele>"
                "</protocol>"s + '\0');
    peer pending(thread_, server_.get(), true, "192.0.2.60");
    pair second = bound("192.0.2.70");
    server_->stop();
    sync();
    // In order: the first pair binds (113), data is ready (104), the host closes the pair (107
    // with 4), the message arrives (122), the second pair binds (113), then the stop ends that
    // pair (107 with 0) and reports itself (111). Talker and pending were not bound and add no
    // 107.
    EXPECT_EQ(sink_.codes(), (std::vector<uint32_t>{113, 104, 107, 122, 113, 107, 111}));
    const auto events = sink_.events();
    EXPECT_EQ(events[2].value, 4u);
    EXPECT_EQ(events[3].data, (bytes{1, 2, 3}));
    EXPECT_EQ(events[5].value, 0u);
    for (peer* c : {&talker, &pending, second.cmd.get()}) {
        EXPECT_EQ(attribute(c->last(), "reason"), "server shut down");
        EXPECT_TRUE(c->closed());
    }
    EXPECT_TRUE(second.data->closed());
    const auto t = server_->tables();
    // The counts are unsigned, so a sum of zero means that all five tables are empty.
    EXPECT_EQ(t.pending_cmd + t.pending_data + t.bound + t.lingering_cmd + t.lingering_data, 0u);
    ASSERT_TRUE(server_->start("Room", &init_));  // it starts again
    sync();
}

TEST_F(AsproxyServer, PeerByeIsEchoedAndPeerCloseEndsThePair) {
    pair p = bound();
    p.cmd->send(bye_text());
    EXPECT_EQ(attribute(p.cmd->last(), "reason"), "echo");
    // The pair's end is reported at the bye, before the peer closes its socket. The hang up below
    // adds no second 107.
    EXPECT_EQ(sink_.codes(), (std::vector<uint32_t>{113, 107}));
    const size_t seen = p.cmd->received().size();
    p.cmd->send(negotiate_text());
    EXPECT_EQ(p.cmd->received().size(), seen);
    EXPECT_EQ(server_->tables().lingering_cmd, 1u);
    p.cmd->hang_up();
    EXPECT_TRUE(p.cmd->closed());
    EXPECT_EQ(server_->tables().lingering_cmd, 0u);

    pair q = bound("192.0.2.11");
    // Losing the data side alone is enough: the command side is closed with it, and one 107 stands
    // for the whole pair.
    q.data->hang_up();
    EXPECT_TRUE(q.cmd->closed());
    EXPECT_TRUE(q.data->closed());
    EXPECT_EQ(sink_.codes(), (std::vector<uint32_t>{113, 107, 113, 107}));
}

// Ages are measured on the manual clock. The first two connections date from 0 ms and the refused
// one from 5,000 ms, and a sweep closes what is older than 10,000 ms, not what is exactly that
// old.
TEST_F(AsproxyServer, SweepClosesUnpairedAndLingeringConnectionsAfterTenSeconds) {
    peer admitted(thread_, server_.get(), true, "192.0.2.10");
    welcomed(admitted);
    peer lonely_data(thread_, server_.get(), false, "192.0.2.10", 40000);
    clock_.advance_ms(5000);
    peer refused(thread_, server_.get(), false, "192.0.2.10", 40001);
    // At 13 characters this cannot equal a 38 character token, so the connection is refused and
    // lingers from this moment.
    refused.send(bind_body("kqraspnothing"));
    ASSERT_EQ(server_->tables().lingering_data, 1u);

    clock_.advance_ms(5000);  // exactly 10,000 ms after the first two: not yet
    thread_.run([&] { server_->sweep(); });
    EXPECT_FALSE(admitted.closed());
    EXPECT_FALSE(lonely_data.closed());
    clock_.advance_ms(1);
    thread_.run([&] { server_->sweep(); });
    EXPECT_TRUE(admitted.closed());
    EXPECT_TRUE(lonely_data.closed());
    // It is 5,001 ms old at this sweep. After another 5,000 ms it is 10,001 ms old and goes.
    EXPECT_FALSE(refused.closed());
    EXPECT_EQ(admitted.commands().back(), "welcome");  // closed without a bye
    clock_.advance_ms(5000);
    thread_.run([&] { server_->sweep(); });
    EXPECT_TRUE(refused.closed());
    EXPECT_EQ(sink_.codes(), std::vector<uint32_t>{});  // no reports for them
    const auto t = server_->tables();
    EXPECT_EQ(t.pending_cmd + t.pending_data + t.lingering_data, 0u);
}

TEST_F(AsproxyServer, SealedChannelsUseTheirOwnKeys) {
    const bytes material = {'k', 'e', 'y', 1, 2, 3, 4, 5};
    // Must come before the peer connects, because the proxy's opening negotiate is already sealed.
    server_->set_byte_strings(material.data(), static_cast<uint32_t>(material.size()), nullptr, 0);
    peer cmd(thread_, server_.get(), true, "192.0.2.10", 50000, material);
    ASSERT_EQ(cmd.commands(), std::vector<std::string>{"negotiate"});
    // The raw bytes are sealed: 28 bytes more than the text.
    EXPECT_EQ(cmd.socket()->sent()[0].size(), cmd.received()[0].size() + 28);
    // A plain body is not read.
    const std::string plain = negotiate_text();
    // Skips the peer's sealing. The body brings no answer but does not end the connection either:
    // the sealed negotiate that follows is welcomed.
    cmd.send_raw(bytes(plain.begin(), plain.end()));
    EXPECT_EQ(cmd.received().size(), 1u);
    cmd.send(negotiate_text());
    const std::string token = value_of(cmd.last(), "bind token");
    ASSERT_EQ(token.size(), 38u);

    // A data peer sealing with the command key is not heard.
    peer confused(thread_, server_.get(), true, "192.0.2.10", 50001, material);
    // The peer was built as a command peer and so seals with the command key. Handing its socket
    // to the server again as a data connection makes the two sides disagree on the key, and the
    // correct token cannot be opened.
    thread_.run([&] { server_->accept(false, confused.socket()); });
    confused.send(bind_body(token));
    EXPECT_EQ(server_->tables().bound, 0u);

    peer data(thread_, server_.get(), false, "192.0.2.10", 50002, material);
    // The same token binds here, so the unreadable attempt before it did not spend it.
    data.send(bind_body(token));
    EXPECT_EQ(data.received(), std::vector<std::string>{"\x00\x01"s});
    EXPECT_EQ(server_->tables().bound, 1u);
}

TEST_F(AsproxyServer, MessagesMonitorAndAudioObservers) {
    pair p = bound();
    peer waiting(thread_, server_.get(), true, "192.0.2.99");
    // Holds a zero and a byte above 127 to show that messages are binary: 00 FF 61 becomes AP9h in
    // base64.
    const bytes msg = {0, 0xFF, 'a'};
    server_->send_to_connections(msg.data(), static_cast<uint32_t>(msg.size()));
    sync();
    EXPECT_EQ(p.cmd->commands().back(), "message");
    EXPECT_NE(p.cmd->last().find("<![CDATA[AP9h]]>"), std::string::npos);
    EXPECT_EQ(waiting.commands(), std::vector<std::string>{"negotiate"});  // only bound connections
    thread_.run([&] { server_->monitor_tick(); });
    EXPECT_EQ(p.cmd->commands().back(), "monitor");
    // Checks only that a figure is present, because its value depends on the machine that runs the
    // test.
    EXPECT_NE(value_of(p.cmd->last(), "cpu"), "<absent>");

    // Needs no sync: the observer is called before this returns, on the calling thread.
    server_->notify_audio_observers(48000, 2, 16, msg.data(), 3);
    ASSERT_EQ(audio_.calls().size(), 1u);
    EXPECT_EQ(audio_.calls()[0], (std::vector<uint32_t>{48000, 2, 16, 3}));
    server_->stop();
    sync();
    server_->notify_audio_observers(48000, 2, 16, msg.data(), 3);
    EXPECT_EQ(audio_.calls().size(), 1u);  // the stop forgot the host's observer
    ASSERT_TRUE(server_->start("Room", &init_));
    sync();
}

TEST_F(AsproxyServer, SharedSoundGoesToTheHostWhenTheModeWordSaysSo) {
    // Without bit 2 the sound would play locally (the engine's choice of
    // device is the audio path's test); a peer that shares no sound gets no
    // engine at all.
    pair quiet = bound();
    auto* quiet_data = dynamic_cast<asproxy_data_adaptor*>(quiet.data->socket()->get_sink());
    // A failed cast gives null, so this must stop the test before the pointer is used.
    ASSERT_NE(quiet_data, nullptr);
    EXPECT_TRUE(quiet_data->play_locally());
    EXPECT_FALSE(quiet_data->audio_running());
    server_->stop();
    sync();
    EXPECT_TRUE(audio_.calls().empty());

    // Mode bit 2: the engine plays on its dummy device and the PCM reaches
    // the host's observer.
    init_.flags = asproxy_mode_sound_to_host;
    ASSERT_TRUE(server_->start("Room", &init_));
    sync();
    peer cmd2(thread_, server_.get(), true);
    cmd2.send(negotiate_text(1, "silk;"));
    peer data2(thread_, server_.get(), false);
    data2.send(bind_body(value_of(cmd2.last(), "bind token")));
    ASSERT_EQ(data2.received(), std::vector<std::string>{"\x00\x01"s});
    // The dummy device keeps time by the injected clock.
    for (int i = 0; i < 500 && audio_.calls().size() < 3; ++i) {
        clock_.advance_ms(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto calls = audio_.calls();
    ASSERT_GE(calls.size(), 3u);
    // Index 2 is the bits per sample, in the order on_audio stores its arguments.
    EXPECT_EQ(calls[0][2], 16u);
    server_->set_value(5);  // the engine follows the host's device choice
    sync();
}

TEST_F(AsproxyServer, PicturesGoThroughTheTeeToEveryTargetAndTheFirstIsReported) {
    recording_target host_target, early, late;
    server_->stop();
    sync();
    // The host's own target goes in with the start, so the server is stopped first. The other
    // targets can be added and removed while it runs.
    init_.render_output = &host_target;
    ASSERT_TRUE(server_->start("Room", &init_));
    server_->add_video_input(&early);
    server_->add_video_input(nullptr);  // ignored
    sync();
    pair p = bound();
    auto* data = dynamic_cast<asproxy_data_adaptor*>(p.data->socket()->get_sink());
    ASSERT_NE(data, nullptr);
    Orrery::com_ptr<Orrery::IContainer> frame(new Orrery::CContainer());
    auto deliver = [&] {
        // The delivering thread of the picture path.
        std::thread t([&] { data->video_input()->Receive(frame.get()); });
        // The join ends the delivery itself; the sync then lets the worker handle the report that
        // the first picture causes.
        t.join();
        sync();
    };
    deliver();
    deliver();
    EXPECT_EQ(host_target.frames, 2);
    EXPECT_EQ(early.frames, 2);
    server_->add_video_input(&late);
    sync();
    deliver();
    server_->remove_video_input(&early);
    sync();
    deliver();
    // Four pictures have been delivered so far. The host target saw all of them, early was removed
    // after the third, and late was added after the second and so saw two.
    EXPECT_EQ(host_target.frames, 4);
    EXPECT_EQ(early.frames, 3);
    EXPECT_EQ(late.frames, 2);
    EXPECT_EQ(sink_.codes(), (std::vector<uint32_t>{111, 113, 104}));  // the restart, then the first picture only
    // The video input answers its own ids and nothing else, without counting.
    void* out = nullptr;
    EXPECT_EQ(data->video_input()->QueryInterface(Orrery::IID_IVideoInput, &out), Orrery::err::ok);
    EXPECT_EQ(out, data->video_input());
    EXPECT_EQ(data->video_input()->QueryInterface(Orrery::IID_IVideoTeeOutput, &out), Orrery::err::no_interface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(data->video_input()->QueryInterface(Orrery::IID_IVideoInput, nullptr), Orrery::err::null_out);
    // The pair ends: the tee goes and the targets are released.
    server_->close_connections(0);
    sync();
    // The picture is offered after the pair has ended, and the host target's count stays at 4.
    deliver();
    EXPECT_EQ(host_target.frames, 4);
    EXPECT_EQ(host_target.refs, 1u);
    EXPECT_EQ(late.refs, 1u);
}

TEST(AsproxyServerPosting, StartAndStopThatCannotBePostedAnswerFalse) {
    // Without a worker thread nothing can be posted: the messages are
    // destroyed and nothing else changes.
    asproxy_server_options options;
    options.open_listeners = false;
    options.measure_machine = false;
    kpl::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr, options));
    vn_server_init init{};
    // False here means that the message could not be posted, which is what separates it from the
    // true answer the fixture's start relies on.
    EXPECT_FALSE(server->start("Room", &init));
    EXPECT_FALSE(server->stop());
    server->asproxy_data_ready();  // dropped quietly
    const auto t = server->tables();
    EXPECT_EQ(t.pending_cmd + t.pending_data + t.bound + t.lingering_cmd + t.lingering_data, 0u);
}

TEST_F(AsproxyServer, CommandAndDataCiphersUseTheirOwnKeys) {
    const uint8_t material[] = {1, 2, 3, 4, 5, 6, 7, 8};
    server_->set_byte_strings(material, sizeof material, nullptr, 0);
    asproxy_sealing_pair command, data, second_command;
    server_->make_command_ciphers(command);
    server_->make_data_ciphers(data);
    // Made separately from the first command pair but from the same material, so it must hold the
    // same key and be able to open what the first one sealed.
    server_->make_command_ciphers(second_command);
    ASSERT_TRUE(command.sealer && data.opener && second_command.opener);
    const uint8_t body[] = {'h', 'i', 0};
    const uint8_t* sealed = nullptr;
    size_t sealed_length = 0;
    ASSERT_TRUE(command.sealer->seal(body, sizeof body, sealed, sealed_length));
    // seal answers with a pointer and a length instead of filling a buffer of the test's. The copy
    // keeps the bytes independent of the cipher object.
    const std::vector<uint8_t> copy(sealed, sealed + sealed_length);
    const uint8_t* opened = nullptr;
    size_t opened_length = 0;
    // The material is the same but the channel is not: the data key must refuse what the command
    // key sealed.
    EXPECT_FALSE(data.opener->open(copy.data(), copy.size(), opened, opened_length));
    ASSERT_TRUE(second_command.opener->open(copy.data(), copy.size(), opened, opened_length));
    EXPECT_EQ(std::vector<uint8_t>(opened, opened + opened_length), std::vector<uint8_t>(body, body + sizeof body));
    // Without key material neither pair exists.
    server_->set_byte_strings(nullptr, 0, nullptr, 0);
    asproxy_sealing_pair none;
    server_->make_data_ciphers(none);
    EXPECT_FALSE(none.sealer);
    EXPECT_FALSE(none.opener);
}

TEST_F(AsproxyServer, HostSettingsKeepTheirRules) {
    server_->set_screen_size(0, -5);  // not positive: the earlier values stay
    int32_t w = 0, h = 0;
    server_->screen_size(w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    int32_t device = 0;
    EXPECT_FALSE(server_->audio_choice(device));
    // With no choice made, the method answers false and still writes -2 to the output.
    EXPECT_EQ(device, -2);
    server_->set_value(3);
    EXPECT_TRUE(server_->audio_choice(device));
    EXPECT_EQ(device, 3);
    server_->set_text(1, nullptr, 4);  // ignored
    // The length covers seven bytes, but the text ends at the first zero, so the password becomes
    // abc.
    server_->set_text(1, "abc\0def", 7);
    EXPECT_EQ(server_->password(), "abc");
    server_->set_password(nullptr, 3);  // ignored
    EXPECT_EQ(server_->password(), "abc");

    // Each host slot reaches the operation of its own name.
    struct Row {
        const char* what;
        std::function<void()> through_slot, through_name;
        std::function<std::string()> read;
    };
    auto welcome = [&] {
        const auto d = server_->welcome_data();
        return std::string(d.begin(), d.end());
    };
    auto audio = [&] {
        int32_t d = 0;
        // Joins the answer and the device number, so a choice of 5 reads as 1/5.
        return std::to_string(server_->audio_choice(d)) + "/" + std::to_string(d);
    };
    const uint8_t data[] = {'w', 'e', 'l'};
    const Row rows[] = {
        {"password", [&] { server_->set_text(1, "secret12", 8); }, [&] { server_->set_password("secret12", 8); },
         [&] { return server_->password(); }},
        {"permit text", [&] { server_->set_text(2, "later", 5); }, [&] { server_->set_permit_text("later", 5); },
         [&] { return server_->permit_text(); }},
        {"reject when busy", [&] { server_->set_flag_byte(7); }, [&] { server_->set_reject_when_busy(7); },
         [&] { return std::to_string(server_->reject_when_busy()); }},
        {"welcome data", [&] { server_->set_data(data, 3); }, [&] { server_->set_welcome_data(data, 3); }, welcome},
        {"audio device", [&] { server_->set_value(5); }, [&] { server_->set_audio_device(5); }, audio},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.through_slot();
        const std::string by_slot = row.read();
        // The texts, the flag and the welcome data are cleared between the two routes, so in those
        // rows an equal reading can come only from the named method.
        server_->set_text(1, "", 0);
        server_->set_text(2, "", 0);
        server_->set_reject_when_busy(0);
        server_->set_welcome_data(nullptr, 0);
        row.through_name();
        EXPECT_EQ(row.read(), by_slot);
        // Guards against a reading that is equal only because neither route stored anything.
        EXPECT_NE(by_slot, "");
    }
    sync();  // the audio device's switch ran on the worker
}

}  // namespace
