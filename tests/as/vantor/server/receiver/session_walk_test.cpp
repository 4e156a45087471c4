// A whole session over loopback with the project's test sender: pairing,
// FairPlay set-up, SETUP, an x264-made H.264 stream as mirroring packets and
// an ffmpeg-made ALAC stream as encrypted RTP audio, FLUSH, TEARDOWN.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/crypto/digest.h"
#include "as/vantor/server/servers/vn_airplay_mirror_server.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/as/vantor/server/receiver/server_runtime_support.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

namespace {

using receiver_test::recording_host_sink;
using receiver_test::server_thread;

recording_pipeline* g_pipeline = nullptr;

struct sent_item {
    std::string kind, sha;
    size_t length;
    int64_t value;
};

bool have_program(const char* name) {
    const auto r = test_support::run_program({"/bin/sh", "-c", std::string("command -v ") + name});
    return r.status == 0;
}

std::string sha256_hex(const std::string& bytes) {
    uint8_t d[32];
    digest(digest_algo::sha256, d, {byte_view(bytes)});
    return test_support::to_hex(d, 32);
}

class SessionWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_program("ffmpeg") || !have_program("ffprobe")) return;
        dir = "/tmp/air-session-walk-" + std::to_string(getpid());
        test_support::run_program({"mkdir", "-p", dir});
        const auto v = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc=size=160x120:rate=30", "-frames:v", "45", "-c:v",
                                                  "libx264", "-g", "15", "-bf", "0", "-f", "h264", dir + "/video.264"});
        const auto a = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
                                                  "-c:a", "alac", dir + "/audio.m4a"});
        ready = v.status == 0 && a.status == 0;
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) test_support::run_program({"rm", "-rf", dir});
    }

    void SetUp() override {
        if (!ready)
            VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 and ALAC is needed to make the streams (scripts/setup)";
        vn_server_protocol::set_player_factory([] {
            auto p = std::make_unique<recording_pipeline>();
            g_pipeline = p.get();
            return std::unique_ptr<liveplay_it>(std::move(p));
        });
        vn_server_protocol::instance().close_all(true);
        ASSERT_TRUE(vn_server_protocol::instance().open_player(nullptr, u"/tmp"));
    }
    void TearDown() override {
        if (mirror_server) {
            mirror_server->stop();
            thread.run([] {});
            mirror_server = nullptr;
            thread.run([] {});
        }
        receiver_test::stop_server(thread, server);
        vn_server_protocol::instance().close_all(true);
        vn_server_protocol::set_player_factory(nullptr);
        g_pipeline = nullptr;
    }
    void start(const char* password) {
        server.reset(new vn_airtune_server(thread.get(), 0));
        init.server_sink = &host;
        init.flags = 1;  // advertise nothing
        ASSERT_TRUE(server->start(password, "Meeting Room", &init));
        ASSERT_NE(receiver_test::wait_until_listening(*server), 0);
    }
    void start_legacy() {
        mirror_server.reset(new vn_airplay_mirror_server(thread.get(), 0));
        ASSERT_TRUE(mirror_server->start(&init));
        thread.run([] {});
        ASSERT_NE(mirror_server->listen_port(), 0);
    }
    std::vector<sent_item> walk(const std::vector<std::string>& extra, bool audio = true) {
        const std::string report = dir + "/report.txt";
        std::vector<std::string> args = {"--port", std::to_string(server->listen_port()), "--h264", dir + "/video.264",
                                         "--report", report};
        if (audio) args.insert(args.end(), {"--alac", dir + "/audio.m4a"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = test_support::run_python_file(test_support::source_path("tools/airplay_sender/air_sender.py"), args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
        sender_output = run.out;
        std::vector<sent_item> items;
        std::ifstream in(report);
        for (sent_item s; in >> s.kind >> s.sha >> s.length >> s.value;) items.push_back(s);
        return items;
    }
    // Waits until the pipeline holds `n` packets of the type.
    std::vector<recorded_packet> packets_of(int32_t type, size_t n) {
        std::vector<recorded_packet> out;
        for (int i = 0; i < 5000; ++i) {
            out.clear();
            for (auto& p : g_pipeline->packets())
                if (p.type == type) out.push_back(p);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return out;
    }
    void check_media(const std::vector<sent_item>& sent, bool with_audio = true) {
        std::vector<sent_item> aus, frames;
        for (const auto& s : sent) (s.kind == "au" ? aus : frames).push_back(s);
        ASSERT_GE(aus.size(), 40u);
        ASSERT_GE(frames.size(), with_audio ? 20u : 0u);
        const auto video = packets_of(liveplay_h264_mirror, aus.size());
        ASSERT_EQ(video.size(), aus.size());
        for (size_t i = 0; i < aus.size(); ++i) {
            EXPECT_EQ(video[i].payload.size(), aus[i].length) << i;
            EXPECT_EQ(sha256_hex(video[i].payload), aus[i].sha) << "access unit " << i;
            EXPECT_EQ(video[i].time, aus[i].value) << i;
        }
        // The first access unit opens with the parameter sets.
        ASSERT_GT(video[0].payload.size(), 5u);
        EXPECT_EQ(video[0].payload.substr(0, 5), std::string("\0\0\0\1\x67", 5));
        const auto audio = packets_of(liveplay_alac, frames.size());
        ASSERT_EQ(audio.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(sha256_hex(audio[i].payload), frames[i].sha) << "audio frame " << i;
            EXPECT_EQ(audio[i].sequence, frames[i].value);
            // The sync point says 1,700,000,000 s after 1970 (kept as 32-bit milliseconds);
            // 352 samples a frame at 35,200 Hz (the rate SETUP's spf gives) are 10 ms. The
            // packet's time is the tracker's unsigned 32-bit value.
            const uint32_t sync_ms = uint32_t(1700000000000ULL % 4294967296ULL);
            EXPECT_EQ(audio[i].time, int64_t(uint32_t(sync_ms + uint32_t(10 * i)))) << i;
        }
    }

    std::string sender_output;
    static inline std::string dir;
    static inline bool ready = false;
    server_thread thread;
    recording_host_sink host;
    vn_server_init init{};
    kpl::ref_auto_ptr<vn_airtune_server> server;
    kpl::ref_auto_ptr<vn_airplay_mirror_server> mirror_server;
};

TEST_F(SessionWalk, MirroringAndAudioReachThePipelineUnchanged) {
    start(nullptr);
    check_media(walk({}));
    ASSERT_TRUE(host.wait_for(106));
    // Session start, first mirroring data, first audio, mirroring torn down;
    // when the sender's connection ends, the audio it left on is turned off
    // and the media stop.
    ASSERT_TRUE(host.wait_for(109));
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& e : host.events()) seen.emplace_back(e.code, e.type);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{121, 1}, {103, 0}, {101, 0}, {106, 0},
                                                                 {105, 0}, {121, 3}, {109, 0}};
    EXPECT_EQ(seen, expected);
    ASSERT_FALSE(g_pipeline->opens().empty());
    const auto open = g_pipeline->opens().back();
    EXPECT_EQ(open.mode, 1);
    EXPECT_EQ(open.codec, 1);
}

TEST_F(SessionWalk, WithAPasswordAfterDigest) {
    start("4321");
    check_media(walk({"--password", "4321"}));
}

// PIN pairing over SRP-6a instead of the plain pair-setup: the PIN is the
// password, and no Digest follows.
TEST_F(SessionWalk, AfterPinPairing) {
    start("4321");
    check_media(walk({"--pin", "4321"}));
    // The prompt went up once, for the PIN request.
    size_t prompts = 0;
    for (const auto& e : host.events()) prompts += e.code == 118 ? 1 : 0;
    EXPECT_EQ(prompts, 1u);
}

// The older way: FairPlay over HTTP on the control port, then POST /stream
// on the legacy mirroring port followed at once by the stream on the same
// socket. No reply; the host hears the stream start and, when the sender
// closes that connection, its end.
class LegacyMirroringWalk : public SessionWalk {
protected:
    void walk_with(const char* password) {
        start(password);
        start_legacy();
        std::vector<std::string> extra = {"--legacy-port", std::to_string(mirror_server->listen_port())};
        if (password) extra.insert(extra.end(), {"--password", password});
        const auto sent = walk(extra, false);
        // Not a byte came back on the stream's connection before the sender ended it.
        EXPECT_NE(sender_output.find("legacy connection closed"), std::string::npos) << sender_output;
        check_media(sent, false);
        ASSERT_TRUE(host.wait_for(108));
        std::vector<uint32_t> codes;
        for (const auto& e : host.events()) codes.push_back(e.code);
        // (With a password the control port asked for it first.)
        EXPECT_EQ(codes, password ? (std::vector<uint32_t>{118, 103, 108}) : (std::vector<uint32_t>{103, 108}));
        EXPECT_EQ(g_pipeline->packets().size(), sent.size()) << "nothing but the access units";
    }
};

TEST_F(LegacyMirroringWalk, StreamFollowsItsRequestOnOneSocket) { walk_with(nullptr); }

TEST_F(LegacyMirroringWalk, WithAPasswordAfterDigest) { walk_with("4321"); }

}  // namespace
