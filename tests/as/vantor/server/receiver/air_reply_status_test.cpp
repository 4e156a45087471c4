// What the request handler answers: every request gets a status in the
// protocol it spoke, refused requests change nothing and leave the
// connection usable, the volume and playback state read back as set, SETUP
// descriptions and pair-verify steps are checked before they count, and the
// receiver's description reads with outside tools (plistlib, edid-decode).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "as/vantor/server/negotiation/air_negotiation.h"
#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/transport/air_request_framer.h"
#include "tests/as/vantor/server/receiver/negotiation_driver_support.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/temp_files.h"

namespace {

using receiver_test::bytes;
using receiver_test::make_bplist;
using receiver_test::oracle_words;
using receiver_test::plist_fields;
using receiver_test::random_bytes;
using test_support::from_hex;
using test_support::to_hex;

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

using answer = receiver_test::negotiation_answer;

class ReplyStatus : public ::testing::Test {
protected:
    void SetUp() override {
        receiver_key key;
        ASSERT_TRUE(make_receiver_key(key.seed, key.public_key, true));
        set_receiver_identity(key);
        identity = key;
        params.txt = {{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"features", "0x5A7FFFF7,0x1E"}, {"model", "AppleTV3,2"},
                      {"srvname", "Meeting Room"},      {"srcvers", "220.68"},             {"vv", "2"}};
        air_attach(n, &params, &pipeline, nullptr);
        n.set_paired_for_testing(true);
        n.set_screen_size_other(1920, 1080);
        n.set_ports({7201, 7202, 7200, 7204, 7203});
    }

    answer send(const std::string& request_line, const std::string& headers = "", const std::string& body = "") {
        return send_to(n, request_line, headers, body);
    }
    answer send_to(air_negotiation& target, const std::string& request_line, const std::string& headers = "",
                   const std::string& body = "") {
        return receiver_test::dispatch_request(target, cseq, request_line, headers, body);
    }
    bytes fairplay() { return receiver_test::fairplay_handshake(n, cseq); }
    std::string wrap(const bytes& step2, const bytes& key) { return receiver_test::fairplay_wrapped_key(step2, key); }

    receiver_key identity;
    air_session_params params;
    recording_pipeline pipeline;
    air_negotiation n;
    int cseq = 0;
};

TEST_F(ReplyStatus, EveryRequestIsAnsweredInItsOwnProtocol) {
    const struct {
        std::string line, headers, body;
        std::string status;
        int32_t code;
    } cases[] = {
        {"GET /info HTTP/1.1", "", "", "HTTP/1.1 200 OK", air_send},
        {"GET /info RTSP/1.0", "", "", "RTSP/1.0 200 OK", air_send},
        {"POST /pair-setup HTTP/1.1", "", std::string(32, 'k'), "HTTP/1.1 200 OK", air_send},
        {"POST /feedback HTTP/1.1", "", "", "HTTP/1.1 200 OK", air_feedback},
        {"POST /feedback RTSP/1.0", "", "", "RTSP/1.0 200 OK", air_feedback},
        {"OPTIONS * RTSP/1.0", "", "", "RTSP/1.0 200 OK", air_send},
        {"GET /nowhere HTTP/1.1", "", "", "HTTP/1.1 404 Not Found", air_error},
        {"GET /nowhere RTSP/1.0", "", "", "RTSP/1.0 404 Not Found", air_error},
        {"get /Stream.XML/x HTTP/1.0", "", "", "HTTP/1.1 404 Not Found", air_error},
        {"DESCRIBE rtsp://10.0.0.1/1 RTSP/1.0", "", "", "RTSP/1.0 501 Not Implemented", air_unknown},
        {"BREW /pot HTTP/1.1", "", "", "HTTP/1.1 501 Not Implemented", air_unknown},
        {"GET /info", "", "", "RTSP/1.0 400 Bad Request", air_error},
        {"GET  /info HTTP/1.1", "", "", "HTTP/1.1 400 Bad Request", air_error},
        {"ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/sdp\r\n",
         "a=rtpmap:96 L16/44100/2\r\n", "RTSP/1.0 400 Bad Request", air_error},
        {"ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/sdp\r\n",
         "a=rtpmap:96 L16/44100/2\r\na=fpaeskey:AAAA\r\na=aesiv:AAAA\r\n", "RTSP/1.0 403 Forbidden", air_error},
        {"ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "", "a=rtpmap:96 opus/48000/2\r\n", "RTSP/1.0 415 Unsupported Media Type",
         air_error},
        {"SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", make_bplist("{\"streams\": [{\"type\": 110}]}"),
         "RTSP/1.0 400 Bad Request", air_error},
        {"SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", "", "RTSP/1.0 400 Bad Request", air_error},
        {"TEARDOWN rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n", "not a plist",
         "RTSP/1.0 400 Bad Request", air_error},
        {"PUT /photo HTTP/1.1", "X-Apple-AssetAction: dissolve\r\n", "", "HTTP/1.1 400 Bad Request",
         air_unknown_photo_action},
        {"POST /play HTTP/1.1", "", "Content-Location: ftp://x/y\nStart-Position: 0\n", "HTTP/1.1 400 Bad Request",
         air_error},
        {"POST /stream HTTP/1.1", "", make_bplist("{\"param1\": 1}"), "HTTP/1.1 403 Forbidden", air_error},
        {"POST /pair-verify HTTP/1.1", "", std::string(68, '\x02'), "HTTP/1.1 400 Bad Request", air_send},
    };
    for (const auto& c : cases) {
        const auto a = send(c.line, c.headers, c.body);
        EXPECT_EQ(a.code, c.code) << c.line;
        EXPECT_EQ(a.status(), c.status) << c.line;
        EXPECT_TRUE(a.has_header("CSeq: " + std::to_string(cseq))) << c.line;
        if (c.status.find(" 200 ") == std::string::npos) {
            EXPECT_TRUE(a.has_header("Content-Length: 0")) << c.line;
            EXPECT_EQ(a.reply.substr(a.reply.size() - 4), "\r\n\r\n") << c.line;
        }
        // The connection goes on: its description is still answered.
        EXPECT_EQ(send("GET /info RTSP/1.0").status(), "RTSP/1.0 200 OK") << "after " << c.line;
    }
    // Nothing that was refused reached the pipeline.
    EXPECT_TRUE(pipeline.opens().empty());
    EXPECT_TRUE(pipeline.packets().empty());
    EXPECT_TRUE(pipeline.options().empty());
}

TEST_F(ReplyStatus, EchoedValuesNeverBreakAHeaderLine) {
    air_request_framer f;
    const std::string raw = "GET /nowhere HTTP/1.1\r\nCSeq: 7\rSet-Cookie: x=1\r\n\r\n";
    f.feed(raw.data(), raw.size());
    air_request r;
    ASSERT_TRUE(f.next(r));
    air_reply_buffer buffer;
    air_dispatch(n, r, buffer);
    const std::string reply(buffer.view());
    EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_NE(reply.find("\r\nCSeq: 7Set-Cookie: x=1\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\rSet-Cookie"), std::string::npos) << reply;
}

TEST_F(ReplyStatus, ResponsesOnTheReverseChannelAreNeverAnswered) {
    for (const char* line : {"HTTP/1.1 200 OK", "HTTP/1.0 404 Not Found", "HTTP/1.1 204 No Content"}) {
        const auto a = send(line);
        EXPECT_TRUE(a.reply.empty()) << line;
        EXPECT_TRUE(a.code == air_unknown || a.code == air_reverse_response) << line;
    }
}

TEST_F(ReplyStatus, TheVolumeReadsBackAsSetAndMuteReachesThePipeline) {
    const auto volume_reply = [&] {
        const auto a = send("GET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: text/parameters\r\n",
                            "volume\r\n");
        EXPECT_EQ(a.status(), "RTSP/1.0 200 OK");
        EXPECT_TRUE(a.has_header("Content-Length: " + std::to_string(a.body().size())));
        return a.body();
    };
    const struct {
        const char* set;
        const char* reported;
        int64_t level;
    } steps[] = {
        {"-144.000000", "volume: -144.000000\r\n", 0},
        {"-20.5", "volume: -20.500000\r\n", 86},
        {"0.000000", "volume: 0.000000\r\n", 255},
        {"-144", "volume: -144.000000\r\n", 0},
        // Far outside any real range, and longer than a small text buffer.
        {"1e40", "volume: 10000000000000000303786028427003666890752.000000\r\n", 255},
        {"-144", "volume: -144.000000\r\n", 0},
    };
    for (const auto& s : steps) {
        const auto a = send("SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: text/parameters\r\n",
                            std::string("volume: ") + s.set + "\r\n");
        EXPECT_EQ(a.status(), "RTSP/1.0 200 OK") << s.set;
        ASSERT_FALSE(pipeline.options().empty()) << s.set;
        EXPECT_EQ(pipeline.options().back().option, liveplay_opt_volume);
        EXPECT_EQ(pipeline.options().back().value, s.level) << s.set;
        EXPECT_EQ(volume_reply(), s.reported) << s.set;
    }
    // A value that is not a number is refused and the volume stays.
    EXPECT_EQ(send("SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: text/parameters\r\n", "volume: up\r\n")
                  .status(),
              "RTSP/1.0 400 Bad Request");
    EXPECT_EQ(volume_reply(), "volume: -144.000000\r\n");
}

TEST_F(ReplyStatus, PlaybackInfoTellsWhetherAnAddressPlays) {
    pipeline.duration = 60;
    pipeline.position = 0.5;
    const auto info = [&] {
        const auto a = send("GET /playback-info HTTP/1.1");
        EXPECT_EQ(a.status(), "HTTP/1.1 200 OK");
        return std::make_pair(a.code, plist_fields(a.body()));
    };
    // Before any /play: nothing plays, so no duration for the peer to poll on.
    auto [idle_code, idle] = info();
    EXPECT_EQ(idle_code, air_send) << "no event: nothing is loading";
    EXPECT_EQ(idle.count("duration"), 0u);
    EXPECT_EQ(idle.count("position"), 0u);
    EXPECT_EQ(idle["readyToPlay"], "bool:false");

    ASSERT_EQ(send("POST /play HTTP/1.1", "", "Content-Location: http://10.0.0.2/v.mp4\nStart-Position: 0\n").code,
              air_play_started);
    auto [playing_code, playing] = info();
    EXPECT_EQ(playing_code, air_send_then_event);
    EXPECT_EQ(playing["duration"], "real:60.0");
    EXPECT_EQ(playing["position"], "real:30.0");
    EXPECT_EQ(playing["readyToPlay"], "bool:true");

    EXPECT_EQ(send("POST /stop HTTP/1.1").code, air_playback_stopped);
    auto [stopped_code, stopped] = info();
    EXPECT_EQ(stopped_code, air_send);
    EXPECT_EQ(stopped.count("duration"), 0u);
    EXPECT_EQ(stopped["readyToPlay"], "bool:false");
}

TEST_F(ReplyStatus, InfoReadsWithPlistlibAndEdidDecode) {
    const auto a = send("GET /info HTTP/1.1");
    ASSERT_EQ(a.status(), "HTTP/1.1 200 OK");
    auto f = plist_fields(a.body());
    // The key's own 32 bytes: what the TXT record's "pk" gives in hex.
    EXPECT_EQ(f["pk"], "data:" + to_hex(identity.public_key, 32));

    const std::string edid = f["displays[0].edid"];
    ASSERT_EQ(edid.substr(0, 5), "data:");
    const bytes raw = from_hex(edid.substr(5));
    ASSERT_EQ(raw.size(), 256u);
    EXPECT_EQ(to_hex(raw.data(), 8), "00ffffffffffff00");
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/edid.bin";
    test_support::write_file(path, raw);
    test_support::run_options o;
    o.capture_err = true;
    const auto r = test_support::run_program({"edid-decode", "--check", path}, o);
    ASSERT_NE(r.status, -1) << "edid-decode is needed (scripts/setup)";
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find("No EDID header"), std::string::npos) << all;
    EXPECT_EQ(all.find("should be"), std::string::npos) << "a block checksum is wrong:\n" << all;
    EXPECT_EQ(all.find("Invalid checksum"), std::string::npos) << all;
    EXPECT_NE(all.find("Block 0, Base EDID:"), std::string::npos) << all;
    EXPECT_NE(all.find("Block 1, CTA-861 Extension Block:"), std::string::npos) << all;
    EXPECT_NE(all.find("Display Product Name: 'Acer B286HK'"), std::string::npos) << all;
}

TEST_F(ReplyStatus, SetupDescriptionsAreCheckedBeforeAnythingIsStored) {
    const bytes step2 = fairplay();
    const bytes key = random_bytes(16);
    const std::string good_key = wrap(step2, key);
    const std::string eiv = to_hex(random_bytes(16));
    const auto a = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "",
                        make_bplist("{\"ekey\": {\"data\": \"" + good_key + "\"}, \"eiv\": {\"data\": \"" + eiv +
                                    "\"}, \"streams\": [{\"type\": 96, \"ct\": 2, \"spf\": 352, "
                                    "\"streamConnectionID\": 5}]}"));
    ASSERT_EQ(a.code, air_setup_done);
    const auto* s = n.session();
    const std::string audio_key = to_hex(s->audio_key().data(), s->audio_key().size());
    const std::string other_key = wrap(step2, random_bytes(16));
    const size_t opens = pipeline.opens().size();

    // Each description would change the codec, the rate, the ids or the key
    // were it taken.
    const std::string k = "\"ekey\": {\"data\": \"" + other_key + "\"}, ";
    const std::string cases[] = {
        "{" + k + "\"streams\": [{\"type\": 999, \"ct\": 8}]}",
        "{" + k + "\"streams\": [{\"type\": -1, \"ct\": 8}]}",
        "{" + k + "\"streams\": [{\"type\": \"96\", \"ct\": 8}]}",
        "{" + k + "\"streams\": [{\"ct\": 8}]}",
        "{" + k + "\"streams\": []}",
        "{" + k + "\"streams\": {\"type\": 96}}",
        "{" + k + "\"streams\": [{\"type\": 96, \"ct\": 8}, {\"type\": 999}]}",
        "{" + k + "\"streams\": [{\"type\": 96, \"ct\": \"8\"}]}",
        "{" + k + "\"streams\": [{\"type\": 96, \"spf\": 480.5}]}",
        "{" + k + "\"streams\": [{\"type\": 110, \"streamConnectionID\": \"77\"}]}",
        "{" + k + "\"streams\": [{\"type\": 96, \"ct\": 8, \"usingScreen\": 1}]}",
        "{" + k + "\"streams\": [{\"type\": 96, \"ct\": 8, \"controlPort\": \"6000\"}]}",
        "{\"ekey\": \"" + other_key + "\", \"streams\": [{\"type\": 96, \"ct\": 8}]}",
        "{" + k + "\"eiv\": \"0102\", \"streams\": [{\"type\": 96, \"ct\": 8}]}",
        "{" + k + "\"timingPort\": \"50000\", \"streams\": [{\"type\": 96, \"ct\": 8}]}",
        "{" + k + "\"model\": 7, \"streams\": [{\"type\": 96, \"ct\": 8}]}",
        "{" + k + "\"osBuildVersion\": {\"data\": \"3137\"}, \"streams\": [{\"type\": 96, \"ct\": 8}]}",
        "[96]",
    };
    for (const auto& json : cases) {
        const auto r = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", make_bplist(json));
        EXPECT_EQ(r.code, air_error) << json;
        EXPECT_EQ(r.status(), "RTSP/1.0 400 Bad Request") << json;
        EXPECT_EQ(s->codec(), air_codec_alac) << json;
        EXPECT_EQ(s->audio_sample_rate(), 35200u) << json;
        EXPECT_EQ(s->mirror_connection_id(), 0u) << json;
        EXPECT_TRUE(s->key_unwrapped()) << json;
        EXPECT_EQ(to_hex(s->audio_key().data(), s->audio_key().size()), audio_key) << json;
        EXPECT_EQ(pipeline.opens().size(), opens) << json;
    }
    // A sound description is still taken.
    const auto ok = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "",
                         make_bplist("{\"streams\": [{\"type\": 96, \"ct\": 8, \"spf\": 480}]}"));
    EXPECT_EQ(ok.code, air_setup_done);
    EXPECT_EQ(s->codec(), air_codec_aac_eld);
    EXPECT_EQ(s->audio_sample_rate(), 48000u);
}

TEST_F(ReplyStatus, SetupWithoutAKeyOrFairPlayIsRefused) {
    const std::string mirror = make_bplist("{\"streams\": [{\"type\": 110, \"streamConnectionID\": 9}]}");
    const auto before_fairplay =
        send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "",
             make_bplist("{\"ekey\": {\"data\": \"" + std::string(144, 'a') + "\"}, \"streams\": [{\"type\": 110}]}"));
    EXPECT_EQ(before_fairplay.status(), "RTSP/1.0 403 Forbidden");
    fairplay();
    const auto without_key = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", mirror);
    EXPECT_EQ(without_key.code, air_error);
    EXPECT_EQ(without_key.status(), "RTSP/1.0 400 Bad Request");
    EXPECT_EQ(n.session()->mirror_connection_id(), 0u) << "the refused description was not stored";
    EXPECT_FALSE(n.session()->mirror_ready());
}

class PairVerifyFlags : public ReplyStatus {
protected:
    void SetUp() override {
        ReplyStatus::SetUp();
        n.set_paired_for_testing(false);
        eph = random_bytes(32);
        seed = random_bytes(32);
        step1 = str(from_hex(oracle_words("air_sender_oracle.py", {"verify1", to_hex(eph), to_hex(seed)}).at(0)));
        ASSERT_EQ(step1.size(), 68u);
        ASSERT_EQ(step1[0], '\x01');
    }
    // Step 1 on `target`, and the peer's step 2 for its answer.
    std::string open_exchange(air_negotiation* target = nullptr) {
        const auto a = send_to(target ? *target : n, "POST /pair-verify RTSP/1.0", "", step1);
        EXPECT_EQ(a.status(), "RTSP/1.0 200 OK");
        const auto peer = oracle_words("air_sender_oracle.py", {"verify2", to_hex(eph), to_hex(seed),
                                                                to_hex(identity.public_key, 32), to_hex(str_bytes(a.body()))});
        EXPECT_EQ(peer.at(0), "ok");
        return str(from_hex(peer.at(1)));
    }
    static bytes str_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }
    void expect_refused(const std::string& body, const char* what) {
        const auto a = send("POST /pair-verify RTSP/1.0", "", body);
        EXPECT_EQ(a.status(), "RTSP/1.0 400 Bad Request") << what;
        EXPECT_FALSE(n.paired()) << what;
        EXPECT_EQ(send("RECORD rtsp://10.0.0.1/1 RTSP/1.0").status(), "RTSP/1.0 403 Forbidden") << what;
    }
    bytes eph, seed;
    std::string step1;
};

TEST_F(PairVerifyFlags, UnknownFlagsAndStepsOutOfOrderAreRefused) {
    // The second message first, for an exchange this connection never opened.
    // (The message is made for an exchange the peer opened with another
    // connection.)
    air_negotiation other;
    air_attach(other, &params, &pipeline, nullptr);
    const std::string step2 = open_exchange(&other);
    ASSERT_EQ(step2[0], '\x00');
    expect_refused(step2, "step 2 before step 1");

    for (const char flag : {'\x02', '\xFF'}) {
        std::string opening = step1;
        opening[0] = flag;
        expect_refused(opening, "an opening message with an unknown flag");
        const std::string finishing = open_exchange();
        std::string bad = finishing;
        bad[0] = flag;
        expect_refused(bad, "a finishing message with an unknown flag");
        // The refusal closed the exchange: its genuine end no longer counts.
        expect_refused(finishing, "the finishing message after a refusal");
    }
    // A whole exchange in order verifies.
    const std::string finishing = open_exchange();
    EXPECT_EQ(send("POST /pair-verify RTSP/1.0", "", finishing).status(), "RTSP/1.0 200 OK");
    EXPECT_TRUE(n.paired());
}

}  // namespace
