// How a session ends when its sender does not say goodbye: a sender that
// goes silent (no TEARDOWN, no /feedback) gives the host no sign of life
// after the session's start, and the host's idle watchdog drops the
// receiver's connections (reason 4); a sender whose connections reset ends
// its session at once. Either way the media server stops (121/3), the media
// ports close, and the host hears the AirTunes connections dropped (109),
// which it passes on to the meeting client as the end of the shared picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/raw_peer_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

namespace {

using receiver_test::host_event;
using receiver_test::recording_host_sink;
using receiver_test::server_thread;

class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (test_support::run_program({"/bin/sh", "-c", "command -v ffmpeg && command -v ffprobe"}).status != 0)
            VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 and ALAC is needed to make the streams (scripts/setup)";
        const auto v = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc=size=160x120:rate=30", "-frames:v", "30", "-c:v",
                                                  "libx264", "-g", "15", "-bf", "0", "-f", "h264", video()});
        ASSERT_EQ(v.status, 0) << v.err;
        const auto a = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2",
                                                  "-c:a", "alac", audio()});
        ASSERT_EQ(a.status, 0) << a.err;
        vn_server_protocol::set_player_factory([] { return std::unique_ptr<liveplay_it>(new recording_pipeline); });
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));

        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(nullptr, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
        ASSERT_EQ(wait_admitted(0), 0u);
    }
    void TearDown() override {
        receiver_test::stop_server(thread, server);
        vn_server_protocol::instance().close_all(true);
        vn_server_protocol::set_player_factory(nullptr);
    }
    std::string video() const { return folder.path() + "/video.264"; }
    std::string audio() const { return folder.path() + "/audio.m4a"; }
    template <class T>
    T on_thread(const std::function<T()>& fn) {
        T value{};
        thread.run([&] { value = fn(); });
        return value;
    }
    size_t wait_admitted(size_t n, int ms = 10000) {
        size_t now = on_thread<size_t>([&] { return server->admitted(); });
        for (int i = 0; i < ms / 5 && now != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now = on_thread<size_t>([&] { return server->admitted(); });
        }
        return now;
    }
    // The host's events from index `from` on.
    std::vector<host_event> events_from(size_t from) {
        const auto all = host.events();
        return std::vector<host_event>(all.begin() + long(std::min(from, all.size())), all.end());
    }

    const test_support::temp_dir folder;
    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
};

size_t count_code(const std::vector<host_event>& events, uint32_t code, uint32_t type) {
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](const host_event& e) { return e.code == code && e.type == type; }));
}

// Both ways a sender leaves without TEARDOWN, with a sender that mirrors,
// plays sound and then holds its session.
TEST_F(SessionEnd, SilentAndResetSendersEndTheirSessionAndTheHostHears) {
    const struct {
        const char* name;
        const char* feedback;  // seconds between POST /feedback while holding ("0": none)
        bool host_drops;       // the host's idle watchdog ends it; else the sender resets
        uint32_t reason;       // of the 109 the host hears
    } senders[] = {
        {"silent sender", "0", true, 4},
        {"sender whose connections reset", "0.1", false, 0},
    };
    for (const auto& s : senders) {
        SCOPED_TRACE(s.name);
        const size_t before = host.events().size();
        test_support::spawn_options o;
        o.in = test_support::stream::pipe;
        o.err = test_support::stream::to_out;
        test_support::child_process sender(
            {test_support::python_path(), test_support::source_path("tools/airplay_sender/air_sender.py"), "--port",
             std::to_string(server->listen_port()), "--h264", video(), "--alac", audio(), "--feedback", s.feedback,
             "--hold"},
            o);
        ASSERT_TRUE(sender.started());
        std::string line, said;
        bool holding = false;
        while (!holding && sender.read_line(line, 30000)) {
            said += line + "\n";
            holding = line == "holding";
        }
        ASSERT_TRUE(holding) << said << line;
        EXPECT_EQ(count_code(events_from(before), 121, 1), 1u) << "the session's start arms the host's watchdog";
        for (uint32_t on : {101u, 103u}) {
            bool seen = false;
            for (int i = 0; i < 2000 && !seen; ++i) {
                seen = count_code(events_from(before), on, 0) == 1;
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(seen) << "stream " << on << " turned on once";
        }
        EXPECT_EQ(on_thread<size_t>([&] { return server->open_port_sets(); }), 1u);
        EXPECT_GE(on_thread<size_t>([&] { return server->admitted(); }), 2u);  // control and mirroring stream

        // What the host's watchdog sees while the sender holds: signs of
        // life (121/2) from a sender that sends feedback, none from a silent one.
        const size_t holding_at = host.events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        thread.run([] {});
        const size_t signs = count_code(events_from(holding_at), 121, 2);
        if (s.host_drops) EXPECT_EQ(signs, 0u) << "a silent sender must let the watchdog fire";
        else EXPECT_GE(signs, 2u) << "feedback must keep the watchdog fed";

        const size_t ending_at = host.events().size();
        if (s.host_drops) {
            // The watchdog's action after a whole interval without a sign of life.
            server->drop_connections(4);
        } else {
            ASSERT_TRUE(sender.write_input("reset\n"));
        }
        bool heard = false;
        for (int i = 0; i < 2000 && !heard; ++i) {
            heard = count_code(events_from(ending_at), 109, s.reason) > 0;
            if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(heard) << "no 109 came";
        // Both streams the session turned on are turned off (the host takes
        // back both activations and tells the meeting client the picture
        // ended), then the media server stops, then the connections' end.
        std::vector<std::pair<uint32_t, uint32_t>> end;
        for (const auto& e : events_from(ending_at))
            if (e.code != 121 || e.type != 2) end.emplace_back(e.code, e.type);  // late feedback aside
        const std::vector<std::pair<uint32_t, uint32_t>> told = {{106, 0}, {105, 0}, {121, 3}, {109, s.reason}};
        EXPECT_EQ(end, told);
        EXPECT_EQ(wait_admitted(0), 0u) << "every connection of the session is closed";
        EXPECT_EQ(on_thread<size_t>([&] { return server->open_port_sets(); }), 0u) << "the media ports closed";

        if (s.host_drops) {
            // The dropped sender finds its connection gone when it wakes.
            ASSERT_TRUE(sender.write_input("\n"));
            const std::string rest = sender.read_rest();
            EXPECT_NE(sender.wait(), 0) << said << rest;
            EXPECT_EQ(rest.find("done"), std::string::npos) << rest;
        } else {
            const std::string rest = sender.read_rest();
            EXPECT_EQ(sender.wait(), 0) << said << rest;
            EXPECT_NE(rest.find("reset"), std::string::npos) << rest;
        }
    }
}

}  // namespace
