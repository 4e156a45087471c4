#include "as/vantor/server/negotiation/air_negotiation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/crypto/srp.h"
#include "as/vantor/server/negotiation/air_plist.h"
#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/transport/air_request_framer.h"
#include "tests/as/vantor/server/receiver/negotiation_driver_support.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/support/hex.h"

namespace {

using receiver_test::bytes;
using receiver_test::make_bplist;
using receiver_test::oracle_words;
using receiver_test::plist_fields;
using receiver_test::random_bytes;
using test_support::from_hex;
using test_support::to_hex;

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }
std::string hex(const std::string& s) { return to_hex(s.data(), s.size()); }

using answer = receiver_test::negotiation_answer;

std::string session_id_of(const if_air_protocol& n) {
    std::string id;
    n.get_session_id(&id);
    return id;
}

std::string reverse_session_id_of(const if_air_protocol& n) {
    std::string id;
    n.get_reverse_session_id(&id);
    return id;
}

std::string event_request_of(const if_air_protocol& n) {
    const char* text = nullptr;
    size_t length = 0;
    n.get_event_request(&text, &length);
    return std::string(text, length);
}

class Negotiation : public ::testing::Test {
protected:
    void SetUp() override {
        receiver_key key;
        ASSERT_TRUE(make_receiver_key(key.seed, key.public_key, true));
        set_receiver_identity(key);
        identity = key;
        params.txt = {{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"features", "0x5A7FFFF7,0x1E"}, {"flags", "0x44"},
                      {"model", "AppleTV3,2"},          {"pi", "2e388006-13ba-4041-9a67-25dd4a43d536"},
                      {"srcvers", "220.68"},           {"vv", "2"}, {"srvname", "Meeting Room"}};
        params.txt_airplay = "\x07" "vv=2abc";
        params.txt_raop = "\x05" "tp=UD";
        air_attach(n, &params, &pipeline, nullptr);
        // Most cases speak for a paired peer; the refusals of unpaired ones
        // have their own fixture.
        n.set_paired_for_testing(paired);
        n.set_screen_size_other(1920, 1080);
        n.set_screen_size_handheld(1280, 720);
    }

    answer send(const std::string& request_line, const std::string& headers = "", const std::string& body = "") {
        return receiver_test::dispatch_request(n, cseq, request_line, headers, body);
    }
    // Both FairPlay steps over RTSP; returns the step-2 request.
    bytes fairplay() { return receiver_test::fairplay_handshake(n, cseq); }
    std::string wrap(const bytes& step2, const bytes& key) { return receiver_test::fairplay_wrapped_key(step2, key); }

    receiver_key identity;
    air_session_params params;
    recording_pipeline pipeline;
    air_negotiation n;
    int cseq = 0;
    bool paired = true;
};

TEST_F(Negotiation, MalformedRequestLinesAreAnswered400) {
    for (const char* line : {"GET", "GET /info", "GET  /info RTSP/1.0", "GET /info RTSP/1.0 extra", " GET /info RTSP/1.0"}) {
        const auto a = send(line);
        EXPECT_EQ(a.code, air_error) << line;
        EXPECT_EQ(a.reply, "RTSP/1.0 400 Bad Request\r\nCSeq: " + std::to_string(cseq) +
                               "\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n\r\n")
            << line;
    }
}

// The reply goes into the server's buffer: its capacity on entry, the
// reply's length on return; a reply that does not fit is refused with 500
// (or, when not even that fits, nothing is written).
TEST_F(Negotiation, ReplyBufferCapacityAndBodyApart) {
    const auto framed = [](const std::string& raw) {
        air_request_framer f;
        f.feed(raw.data(), raw.size());
        air_request r;
        EXPECT_TRUE(f.next(r)) << raw;
        return r;
    };
    const air_request info = framed("GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    char buffer[air_reply_capacity + 1];
    uint32_t length = air_reply_capacity;
    ASSERT_EQ(n.dispatch(info, nullptr, 0, buffer, &length), air_send);
    const std::string whole(buffer, length);
    ASSERT_GT(length, 200u);
    EXPECT_EQ(whole.substr(0, 17), "RTSP/1.0 200 OK\r\n");

    const std::string refusal =
        "RTSP/1.0 500 Internal Server Error\r\nCSeq: 3\r\nContent-Length: 0\r\n"
        "Server: AirTunes/220.68\r\n\r\n";
    struct capacity_case {
        uint32_t capacity;
        int32_t result;
        std::string reply;
    };
    const std::vector<capacity_case> cases = {
        {length, air_send, whole},
        {length - 1, air_error, refusal},
        {uint32_t(refusal.size()), air_error, refusal},
        {uint32_t(refusal.size()) - 1, air_error, ""},
        {0, air_error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        uint32_t inout = c.capacity;
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(n.dispatch(info, nullptr, 0, buffer, &inout), c.result);
        EXPECT_EQ(std::string(buffer, inout), c.reply);
    }
    // No buffer, or a body length without its bytes: refused, nothing written.
    uint32_t inout = air_reply_capacity;
    EXPECT_EQ(n.dispatch(info, nullptr, 0, nullptr, &inout), air_error);
    EXPECT_EQ(inout, 0u);
    EXPECT_EQ(n.dispatch(info, nullptr, 0, buffer, nullptr), air_error);
    inout = air_reply_capacity;
    EXPECT_EQ(n.dispatch(info, nullptr, 5, buffer, &inout), air_error);
    EXPECT_EQ(inout, 0u);

    // The body handed over apart is the one read: a 32-byte pair-setup body
    // given beside a request framed without one.
    const air_request pair = framed("POST /pair-setup RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    const std::string peer_key(32, '\x11');
    inout = air_reply_capacity;
    ASSERT_EQ(n.dispatch(pair, reinterpret_cast<const uint8_t*>(peer_key.data()), 32, buffer, &inout), air_send);
    const std::string reply(buffer, inout);
    EXPECT_EQ(reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
    EXPECT_EQ(reply.substr(reply.size() - 32), std::string(reinterpret_cast<const char*>(identity.public_key), 32));
    inout = air_reply_capacity;
    ASSERT_EQ(n.dispatch(pair, nullptr, 0, buffer, &inout), air_send);
    EXPECT_EQ(std::string(buffer, inout).substr(0, 25), "RTSP/1.0 400 Bad Request\r");
}

// check_authorization reads the header and changes nothing; the getters copy
// out what the connection recorded.
TEST_F(Negotiation, AuthorizationHeaderAloneChangesNothing) {
    n.set_password("1234");
    air_request r;
    r.request_line = "OPTIONS * RTSP/1.0";
    r.headers["Authorization"] = "Digest username=\"u\", response=\"0\"";
    n.check_authorization(r);
    bool flag = true;
    EXPECT_FALSE(n.get_authenticated(&flag));
    EXPECT_FALSE(flag);
    n.set_authenticated(true);
    EXPECT_TRUE(n.get_authenticated(&flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(n.get_authenticated(nullptr));
    const char* text = "unset";
    size_t text_length = 9;
    n.get_event_request(&text, &text_length);
    EXPECT_EQ(text_length, 0u) << "no event prepared yet";
    EXPECT_EQ(n.get_stream_state(), 0);
    air_negotiation detached;
    EXPECT_EQ(detached.get_stream_state(), -1) << "no session";
}

TEST_F(Negotiation, InfoDescribesTheReceiver) {
    const auto a = send("GET /info RTSP/1.0");
    ASSERT_EQ(a.code, air_send);
    const std::string body = a.body();
    EXPECT_EQ(a.head(), "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nServer: AirTunes/220.68\r\nCSeq: 1\r\n\r\n");
    // The reply is far larger than the 4 KiB a fixed reply buffer would hold.
    EXPECT_GT(a.reply.size(), 400u);
    auto f = plist_fields(body);
    EXPECT_EQ(f["txtRAOP"], "data:" + hex(params.txt_raop));
    EXPECT_EQ(f["txtAirPlay"], "data:" + hex(params.txt_airplay));
    EXPECT_EQ(f["audioFormats[]"], "2");
    EXPECT_EQ(f["audioFormats[1]{}"], "audioInputFormats,audioOutputFormats,type");
    EXPECT_EQ(f["audioFormats[1].audioInputFormats"], "int:67108860");
    EXPECT_EQ(f["audioFormats[1].type"], "int:101");
    EXPECT_EQ(f["audioLatencies[0].audioType"], "string:default");
    EXPECT_EQ(f["displays[0].width"], "int:1920");
    EXPECT_EQ(f["displays[0].heightPixels"], "int:1080");
    EXPECT_EQ(f["displays[0].refreshRate"], "real:0.03333333333333333");
    EXPECT_EQ(f["displays[0].overscanned"], "bool:true");
    EXPECT_EQ(f["displays[0].uuid"], "string:e5f7a68d-7b0f-4305-984b-974f677a150b");
    // The display description travels as its own 256 bytes (edid-decode
    // judges them in air_reply_status_test).
    const std::string edid_hex =
        "00ffffffffffff000472ff03000000000b190103803e22782e08a5a2574fa228"
        "0f5054bfef8081c0810081809500b3008140d1c0714f04740030f2705a80b058"
        "8a006d552100001a000000100000000000000000000000000000000000fd0017"
        "501e631e000a202020202020000000fc00416365722042323836484b0a20019c"
        "020329f14f9001020304051112131f140607202223090707830100006c030c00"
        "1000003c20004001030e1f008051001e30408037006d552100001c023a801871"
        "382d40582c45006d552100001e00000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000005c";
    EXPECT_EQ(f["displays[0].edid"], "data:" + edid_hex);
    EXPECT_EQ(f["features"], "int:53057945591");
    EXPECT_EQ(f["deviceID"], "string:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(f["macAddress"], "string:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(f["name"], "string:Meeting Room");
    EXPECT_EQ(f["statusFlags"], "int:68");
    EXPECT_EQ(f["vv"], "string:2");
    EXPECT_EQ(f["sourceVersion"], "string:220.68");
    // The key's 32 bytes, as the TXT record gives them in hex.
    EXPECT_EQ(f["pk"], "data:" + to_hex(identity.public_key, 32));
}

TEST_F(Negotiation, PairSetupAnswersTheKeyOnlyForA32ByteBody) {
    const auto ok = send("POST /pair-setup RTSP/1.0", "", str(random_bytes(32)));
    EXPECT_EQ(ok.code, air_send);
    EXPECT_EQ(ok.head(), "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 32\r\n"
                         "Server: AirTunes/220.68\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(hex(ok.body()), to_hex(identity.public_key, 32));
    for (size_t size : {0, 31, 33, 64}) {
        const auto a = send("POST /pair-setup RTSP/1.0", "", str(random_bytes(size)));
        EXPECT_EQ(a.code, air_send);
        EXPECT_EQ(a.reply, "RTSP/1.0 400 Bad Request\r\nCSeq: " + std::to_string(cseq) +
                               "\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n\r\n")
            << size;
    }
}

TEST_F(Negotiation, PairVerifyWithAnIndependentPeer) {
    const bytes eph = random_bytes(32), seed = random_bytes(32);
    const std::string step1 = str(from_hex(oracle_words("air_sender_oracle.py", {"verify1", to_hex(eph), to_hex(seed)}).at(0)));
    const auto a1 = send("POST /pair-verify RTSP/1.0", "", step1);
    ASSERT_EQ(a1.code, air_send);
    EXPECT_EQ(a1.head(), "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 96\r\n"
                         "Server: AirTunes/220.68\r\nCSeq: 1\r\n\r\n");
    const auto peer = oracle_words("air_sender_oracle.py",
                                   {"verify2", to_hex(eph), to_hex(seed), to_hex(identity.public_key, 32), hex(a1.body())});
    ASSERT_EQ(peer.at(0), "ok") << "the peer could not verify the receiver's signature";
    EXPECT_EQ(to_hex(n.session()->shared_secret(), 32), peer.at(2));

    // A forged signature in step 2 is refused, and the exchange starts over.
    std::string forged = str(from_hex(peer.at(1)));
    forged[10] ^= 1;
    const auto bad = send("POST /pair-verify RTSP/1.0", "X-Apple-Session-ID: forged\r\n", forged);
    EXPECT_EQ(bad.reply.substr(0, 25), "RTSP/1.0 400 Bad Request\r");
    EXPECT_FALSE(n.session()->pair_verified());
    EXPECT_EQ(session_id_of(n), "");

    // The genuine step 2 after a fresh step 1.
    const auto again = send("POST /pair-verify RTSP/1.0", "", step1);
    const auto peer2 = oracle_words("air_sender_oracle.py", {"verify2", to_hex(eph), to_hex(seed),
                                                             to_hex(identity.public_key, 32), hex(again.body())});
    ASSERT_EQ(peer2.at(0), "ok");
    const auto a2 = send("POST /pair-verify RTSP/1.0", "X-Apple-Session-ID: 1234-5678\r\n", str(from_hex(peer2.at(1))));
    EXPECT_EQ(a2.reply, "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
                        "Server: AirTunes/220.68\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    EXPECT_TRUE(n.session()->pair_verified());
    EXPECT_EQ(session_id_of(n), "1234-5678");

    // A step 2 of the wrong size gets 400 and resets to step 1.
    send("POST /pair-verify RTSP/1.0", "", step1);
    EXPECT_EQ(send("POST /pair-verify RTSP/1.0", "", std::string(67, 'x')).reply.substr(0, 24), "RTSP/1.0 400 Bad Request");
    EXPECT_EQ(send("POST /pair-verify RTSP/1.0", "", step1).code, air_send);
}

TEST_F(Negotiation, FairPlaySetupPerProtocol) {
    bytes s1 = random_bytes(16), s2 = random_bytes(164);
    std::memcpy(s1.data(), "FPLY\x03", 5);
    std::memcpy(s2.data(), "FPLY", 4);
    const std::string forbidden = "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n\r\n";
    EXPECT_EQ(send("POST /fp-setup RTSP/1.0", "", str(s2)).reply, forbidden) << "step 2 before step 1";
    const auto a1 = send("POST /fp-setup HTTP/1.1", "", str(s1));
    EXPECT_EQ(a1.code, air_send);
    EXPECT_EQ(a1.head(), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Apple-ET: 32\r\n"
                         "Content-Length: 142\r\nServer: AirTunes/220.68\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(hex(a1.body()), oracle_words("fp_standin_oracle.py", {"step1", to_hex(s1)}).at(0));
    // Step 1 over HTTP does not open step 2 over RTSP.
    EXPECT_EQ(send("POST /fp-setup RTSP/1.0", "", str(s2)).reply.substr(0, 22), "RTSP/1.0 403 Forbidden");
    const auto a2 = send("POST /fp-setup HTTP/1.1", "", str(s2));
    EXPECT_EQ(a2.code, air_fairplay_done);
    EXPECT_EQ(hex(a2.body()), oracle_words("fp_standin_oracle.py", {"step2", to_hex(s2)}).at(0));
    EXPECT_EQ(send("POST /fp-setup RTSP/1.0", "", std::string(17, 'F')).reply.substr(0, 22), "RTSP/1.0 403 Forbidden");
}

TEST_F(Negotiation, MirrorSetupDerivesTheStreamKey) {
    n.set_ports({7201, 7202, 7200, 7204, 7203});
    const bytes step2 = fairplay();
    const bytes key = random_bytes(16), iv = random_bytes(16);
    const std::string first = make_bplist("{\"ekey\": {\"data\": \"" + wrap(step2, key) + "\"}, \"eiv\": {\"data\": \"" +
                                          to_hex(iv) + "\"}, \"timingPort\": 50001, \"model\": \"iPhone14,2\", "
                                          "\"osBuildVersion\": \"17A5\"}");
    const auto a1 = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n", first);
    ASSERT_EQ(a1.code, air_raw_stream);
    EXPECT_EQ(a1.head(), "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
                             std::to_string(a1.body().size()) + "\r\nServer: AirTunes/220.68\r\nCSeq: 3\r\n\r\n");
    auto f1 = plist_fields(a1.body());
    EXPECT_EQ(f1["{}"], "eventPort,timingPort");
    EXPECT_EQ(f1["eventPort"], "int:7204");
    EXPECT_EQ(f1["timingPort"], "int:7202");
    EXPECT_EQ(hex(str(n.session()->mirror_key())), to_hex(key));

    const std::string second = make_bplist(
        "{\"streams\": [{\"type\": 110, \"streamConnectionID\": 14762036928484367201}]}");
    const auto a2 = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", second);
    ASSERT_EQ(a2.code, air_raw_stream);
    auto f2 = plist_fields(a2.body());
    EXPECT_EQ(f2["{}"], "streams,timingPort");
    EXPECT_EQ(f2["streams[0].dataPort"], "int:7203");
    EXPECT_EQ(f2["streams[0].type"], "int:110");
    // iOS 17 derives with the pair-verify secret (all zero here: no pair-verify).
    const auto expected = oracle_words("air_sender_oracle.py",
                                       {"stream-key", to_hex(key), std::string(64, '0'), "14762036928484367201"});
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(to_hex(n.session()->mirror_iv(), 16), expected[1]);
    // The prepared schedule is the derived key: it encrypts the IV as AES-CTR(key, iv) does its first block.
    aes_ctr reference;
    ASSERT_TRUE(reference.init(from_hex(expected[0]).data(), 16, from_hex(expected[1]).data()));
    uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(reference.process(a, a, 16));
    ASSERT_TRUE(n.session()->mirror_cipher()->encrypt_block(n.session()->mirror_iv(), b));
    EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
}

TEST_F(Negotiation, AudioSetupOpensThePipeline) {
    n.set_ports({7201, 7202, 7200, 7204, 7203});
    const bytes step2 = fairplay();
    const std::string body = make_bplist("{\"ekey\": {\"data\": \"" + wrap(step2, random_bytes(16)) +
                                         "\"}, \"eiv\": {\"data\": \"" + to_hex(random_bytes(16)) +
                                         "\"}, \"streams\": [{\"type\": 96, \"ct\": 2, \"spf\": 352, "
                                         "\"streamConnectionID\": 5}]}");
    const auto a = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", body);
    ASSERT_EQ(a.code, air_setup_done);
    auto f = plist_fields(a.body());
    EXPECT_EQ(f["{}"], "eventPort,streams,timingPort");
    EXPECT_EQ(f["streams[0]{}"], "controlPort,dataPort,type");
    EXPECT_EQ(f["streams[0].controlPort"], "int:7201");
    EXPECT_EQ(f["streams[0].dataPort"], "int:7200");
    EXPECT_EQ(n.session()->codec(), air_codec_alac);
    EXPECT_EQ(n.session()->audio_sample_rate(), 35200u);
    ASSERT_EQ(pipeline.opens().size(), 1u);
    EXPECT_EQ(pipeline.opens()[0].mode, 1);
    EXPECT_EQ(pipeline.opens()[0].codec, 1);
    EXPECT_EQ(pipeline.opens()[0].alac_config.frame_length, 352);

    pipeline.open_result = -5;
    EXPECT_EQ(send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", body).code, air_audio_open_failed);
    // A key of the wrong length fails the set-up with 400.
    const auto bad = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "",
                          make_bplist("{\"ekey\": {\"data\": \"0102\"}, \"streams\": [{\"type\": 96}]}"));
    EXPECT_EQ(bad.code, air_error);
    EXPECT_EQ(bad.reply.substr(0, 26), "RTSP/1.0 400 Bad Request\r\n");
}

// The client name is kept within 256 UTF-16 units (255 of text and the
// zero), cut between characters however many bytes each takes in UTF-8.
TEST_F(Negotiation, AnnounceKeepsTheClientNameWithinItsUtf16Units) {
    const bytes step2 = fairplay();
    const std::string key_b64 = oracle_words("air_sender_oracle.py", {"b64", wrap(step2, random_bytes(16))}).at(0);
    const std::string iv_b64 = oracle_words("air_sender_oracle.py", {"b64", to_hex(random_bytes(16))}).at(0);
    const std::string sdp = "a=rtpmap:96 L16/44100/2\r\na=fpaeskey:" + key_b64 + "\r\na=aesiv:" + iv_b64 + "\r\n";
    const auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string e_acute = "\xC3\xA9", kanji = "\xE7\x94\xB0", emoji = "\xF0\x9F\x98\x80";
    const struct {
        const char* what;
        std::string sent, kept;
    } cases[] = {
        {"plain", "Tom's iPhone", "Tom's iPhone"},
        {"ASCII past the limit", repeat("a", 300), repeat("a", 255)},
        {"two-byte characters, all within 255 units", repeat(e_acute, 200), repeat(e_acute, 200)},
        {"three-byte characters past the limit", repeat(kanji, 300), repeat(kanji, 255)},
        {"surrogate pairs filling the limit", "a" + repeat(emoji, 128), "a" + repeat(emoji, 127)},
        {"a surrogate pair not split", repeat(emoji, 128), repeat(emoji, 127)},
        {"bytes that start no character", repeat("\xFF", 300), repeat("\xFF", 255)},
    };
    for (const auto& c : cases) {
        const auto a = send("ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "X-Apple-Client-Name: " + c.sent + "\r\n", sdp);
        ASSERT_EQ(a.code, air_send) << c.what;
        EXPECT_EQ(n.client_name(), c.kept) << c.what;
    }
}

TEST_F(Negotiation, AnnounceChecksEveryTokenAndTheKeyBeforeOpening) {
    const bytes step2 = fairplay();
    const std::string key_b64 =
        oracle_words("air_sender_oracle.py", {"b64", wrap(step2, random_bytes(16))}).at(0);
    const std::string iv_b64 = oracle_words("air_sender_oracle.py", {"b64", to_hex(random_bytes(16))}).at(0);
    const std::string keys = "a=fpaeskey:" + key_b64 + "\r\na=aesiv:" + iv_b64 + "\r\n";
    const std::string alac = "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
    struct Case {
        const char* what;
        std::string sdp;
        int32_t code;
        const char* refusal = "400 Bad Request";
    } const cases[] = {
        {"ALAC", "v=0\r\n" + alac + keys, air_send},
        {"ALAC missing the sample rate", "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0\r\n" + keys,
         air_error},
        {"ALAC frame length too large", "a=rtpmap:96 AppleLossless\r\na=fmtp:96 1000000 0 16 40 10 14 2 255 0 0 44100\r\n" + keys,
         air_error},
        {"ALAC token not a number", "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 x6 40 10 14 2 255 0 0 44100\r\n" + keys,
         air_error},
        {"ALAC without a key", alac, air_error},
        {"ALAC with a short key", alac + "a=fpaeskey:AAAA\r\na=aesiv:" + iv_b64 + "\r\n", air_error},
        {"L16", "a=rtpmap:96 L16/44100/2\r\n" + keys, air_send},
        {"unknown encoding", "a=rtpmap:96 opus/48000/2\r\n" + keys, air_error, "415 Unsupported Media Type"},
        {"AAC-ELD with 0 channels", "a=rtpmap:96 mpeg4-generic/44100/0\r\n" + keys, air_error},
    };
    size_t opens = 0;
    for (const auto& c : cases) {
        const auto a = send("ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/sdp\r\n", c.sdp);
        EXPECT_EQ(a.code, c.code) << c.what;
        if (c.code == air_send) {
            ++opens;
            EXPECT_EQ(a.reply, "RTSP/1.0 200 OK\r\nAudio-Jack-Status: connected; type=analog\r\nCSeq: " +
                                   std::to_string(cseq) + "\r\nServer: AirTunes/220.68\r\n\r\n");
        } else {
            EXPECT_EQ(a.reply, std::string("RTSP/1.0 ") + c.refusal + "\r\nCSeq: " + std::to_string(cseq) +
                                   "\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n\r\n")
                << c.what;
        }
        EXPECT_EQ(pipeline.opens().size(), opens) << c.what << ": nothing is opened before every check passed";
    }
    const auto opened = pipeline.opens();
    EXPECT_EQ(opened[0].alac_config.sample_rate, 44100);
    EXPECT_EQ(opened[0].codec, 1);
    EXPECT_EQ(opened[1].channels, 2);
}

TEST_F(Negotiation, RtspMethodsAndPipelineOptions) {
    EXPECT_EQ(send("GET_PARAMETER rtsp://x/1 RTSP/1.0").reply,
              "RTSP/1.0 200 OK\r\nContent-Type: text/parameters\r\nCSeq: 1\r\nServer: AirTunes/220.68\r\n"
              "Content-Length: 19\r\n\r\nvolume: -9.375000\r\n");
    EXPECT_EQ(send("RECORD rtsp://x/1 RTSP/1.0").reply,
              "RTSP/1.0 200 OK\r\nAudio-Jack-Status: connected; type=analog\r\nCSeq: 2\r\nServer: AirTunes/220.68\r\n"
              "Content-Length: 0\r\nAudio-Latency: 12\r\n\r\n");
    const struct {
        const char* volume;
        int64_t level;  // -1: refused, nothing reaches the pipeline
    } volumes[] = {{"-144.000000", 0}, {"0.000000", 255}, {"-30.000000", 8}, {"-15.5", 127}, {"nan", -1}, {"loud", -1}};
    for (const auto& v : volumes) {
        const size_t before = pipeline.options().size();
        const auto a = send("SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: text/parameters\r\n",
                            std::string("volume: ") + v.volume + "\r\n");
        EXPECT_EQ(a.code, v.level < 0 ? air_error : air_send) << v.volume;
        const auto options = pipeline.options();
        if (v.level < 0) {
            EXPECT_EQ(a.reply.substr(0, 24), "RTSP/1.0 400 Bad Request") << v.volume;
            EXPECT_EQ(options.size(), before) << v.volume;
        } else {
            ASSERT_EQ(options.size(), before + 1) << v.volume;
            EXPECT_EQ(options.back().option, liveplay_opt_volume);
            EXPECT_EQ(options.back().value, v.level) << v.volume;
        }
    }
    EXPECT_EQ(send("FLUSH rtsp://x/1 RTSP/1.0", "RTP-Info: seq=65000;rtptime=4000000000\r\n").code, air_send);
    ASSERT_FALSE(pipeline.options().empty());
    EXPECT_EQ(pipeline.options().back().option, liveplay_opt_flush);
    EXPECT_EQ(pipeline.options().back().value, 65000);
    EXPECT_EQ(pipeline.options().back().value2, 4000000000);

    const auto cover = send("SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: image/jpeg\r\n", "\xFF\xD8jpeg");
    EXPECT_EQ(cover.code, air_cover_art);
    ASSERT_FALSE(pipeline.packets().empty());
    EXPECT_EQ(pipeline.packets().back().type, liveplay_jpeg);
    EXPECT_EQ(pipeline.packets().back().name, "audiophoto");
    EXPECT_EQ(pipeline.packets().back().payload, "\xFF\xD8jpeg");

    const auto down = send("TEARDOWN rtsp://x/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n",
                           make_bplist("{\"streams\": [{\"type\": 110}]}"));
    EXPECT_EQ(down.code, air_torn_down);
    EXPECT_EQ(n.get_stream_state(), 110);
    EXPECT_EQ(send("TEARDOWN rtsp://x/1 RTSP/1.0").code, air_send);
    EXPECT_EQ(send("DESCRIBE rtsp://x/1 RTSP/1.0").code, air_unknown);
    EXPECT_EQ(send("POST /audioMode RTSP/1.0").reply.substr(0, 24), "RTSP/1.0 404 Not Found\r\n");
    EXPECT_EQ(send("PUT /setProperty?forwardEndTime HTTP/1.1").reply.substr(0, 26), "HTTP/1.1 204 No Content\r\nC");
}

std::string dmap_item(const char* code, const std::string& value) {
    std::string out(code, 4);
    const uint32_t n = uint32_t(value.size());
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    return out + value;
}

TEST_F(Negotiation, ReverseChannelAndUrlPlayback) {
    const auto rev = send("POST /reverse HTTP/1.1", "X-Apple-Session-ID: 5cd3-aa\r\nUpgrade: PTTH/1.0\r\n");
    EXPECT_EQ(rev.code, air_reverse_channel);
    EXPECT_EQ(rev.reply.substr(0, 36), "HTTP/1.1 101 Switching Protocols\r\nDa");
    EXPECT_NE(rev.reply.find("\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n"), std::string::npos);
    EXPECT_EQ(reverse_session_id_of(n), "5cd3-aa");

    const auto play = send("POST /play HTTP/1.1", "Content-Type: text/parameters\r\n",
                           "Content-Location: http://10.0.0.2:7001/video.mp4\nStart-Position: 0.25\n");
    EXPECT_EQ(play.code, air_play_started);
    EXPECT_EQ(play.reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(pipeline.packets().size(), 1u);
    EXPECT_EQ(pipeline.packets()[0].type, liveplay_notice_picture);
    EXPECT_EQ(pipeline.packets()[0].payload, "http://10.0.0.2:7001/video.mp4");
    EXPECT_DOUBLE_EQ(pipeline.packets()[0].position, 0.25);
    const std::string event = event_request_of(n);
    EXPECT_EQ(event.substr(0, 22), "POST /event HTTP/1.1\r\n");
    EXPECT_NE(event.find("X-Apple-Session-ID: 5cd3-aa\r\n"), std::string::npos);
    EXPECT_NE(event.find("<key>state</key>\r\n<string>loading</string>"), std::string::npos);
    const size_t body_at = event.find("\r\n\r\n") + 4;
    EXPECT_NE(event.find("Content-Length: " + std::to_string(event.size() - body_at) + "\r\n"), std::string::npos);

    // A binary body naming its address, and bodies that are refused.
    const auto bplay = send("POST /play HTTP/1.1", "",
                            make_bplist("{\"Content-Location\": \"https://example.test/a.m3u8\", \"Start-Position\": 0.5}"));
    EXPECT_EQ(bplay.code, air_play_started);
    EXPECT_EQ(pipeline.packets().back().payload, "https://example.test/a.m3u8");
    for (const std::string& body : {std::string("Content-Location: file:///etc/passwd\nStart-Position: 0\n"),
                                   std::string("Content-Location: smb://host/share\nStart-Position: 0\n"),
                                   std::string("Content-Location: http://x/y\nStart-Estimated-Date: 12\n"),
                                   std::string("Start-Position: 0\n"), std::string("Content-Location: http://x/y\n")}) {
        const size_t before = pipeline.packets().size();
        const auto a = send("POST /play HTTP/1.1", "", body);
        EXPECT_EQ(a.code, air_error) << body;
        EXPECT_EQ(a.reply.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n") << body;
        EXPECT_EQ(pipeline.packets().size(), before) << body;
    }
}

TEST_F(Negotiation, PlaybackControlRequests) {
    EXPECT_EQ(send("POST /rate?value=0.000000 HTTP/1.1").code, air_send);
    EXPECT_EQ(send("POST /rate?value=1.000000 HTTP/1.1").code, air_send);
    EXPECT_EQ(send("POST /stop HTTP/1.1").code, air_playback_stopped);
    EXPECT_EQ(send("POST /play HTTP/1.1", "", "Content-Location: http://10.0.0.2/v.mp4\nStart-Position: 0\n").code,
              air_play_started);
    pipeline.duration = 60;
    pipeline.position = 0.5;
    EXPECT_EQ(send("POST /scrub?position=120.0 HTTP/1.1").code, air_send);
    EXPECT_EQ(send("POST /volume?value=0.5 HTTP/1.1").code, air_send);
    const std::vector<std::pair<int32_t, int64_t>> controls = {{2, 0}, {3, 0}, {4, 0}, {1, 2}};
    EXPECT_EQ(pipeline.controls(), controls);
    ASSERT_FALSE(pipeline.options().empty());
    EXPECT_EQ(pipeline.options().back().value, 50);

    const auto scrub = send("GET /scrub HTTP/1.1");
    EXPECT_EQ(scrub.body(), "duration: 60.000000\r\nposition: 30.000000");
    const auto info = send("GET /playback-info HTTP/1.1");
    EXPECT_EQ(info.code, air_send_then_event);
    EXPECT_NE(info.body().find("<key>duration</key>\r\n<real>60.000000</real>"), std::string::npos);
    EXPECT_NE(info.body().find("<key>rate</key>\r\n<real>1.000000</real>"), std::string::npos);
    EXPECT_NE(info.body().find("<key>readyToPlay</key>\r\n<true/>"), std::string::npos);
    pipeline.duration = 0;
    pipeline.position = 0;
    const auto idle = send("GET /playback-info HTTP/1.1");
    EXPECT_NE(idle.body().find("<real>0.000000</real>\r\n<key>playbackBufferEmpty"), std::string::npos);
    EXPECT_NE(idle.body().find("<key>readyToPlay</key>\r\n<false/>"), std::string::npos);
    // The XML answers read back as property lists.
    auto f = plist_fields(info.body());
    EXPECT_EQ(f["position"], "real:30.0");
    EXPECT_EQ(plist_fields(send("GET /server-info HTTP/1.1").body())["deviceid"], "string:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(plist_fields(send("GET /stream.xml HTTP/1.1").body())["width"], "int:1920");
}

TEST_F(Negotiation, PhotosAreCachedUnderAHashOfTheKey) {
    const auto shown = send("PUT /photo HTTP/1.1", "X-Apple-AssetKey: ../../../../home/user/.bashrc\r\n", "\xFF\xD8photo");
    EXPECT_EQ(shown.code, air_photo_shown);
    ASSERT_EQ(pipeline.packets().size(), 1u);
    const auto p = pipeline.packets()[0];
    EXPECT_EQ(p.type, liveplay_jpeg);
    EXPECT_EQ(p.flags, 3);
    EXPECT_EQ(p.payload, "\xFF\xD8photo");
    EXPECT_EQ(p.name, oracle_words("air_sender_oracle.py", {"sha256", hex("../../../../home/user/.bashrc")}).at(0));
    EXPECT_EQ(send("PUT /photo HTTP/1.1", "X-Apple-AssetKey: k\r\nX-Apple-AssetAction: cacheOnly\r\n", "x").code, air_send);
    EXPECT_EQ(send("PUT /photo HTTP/1.1", "X-Apple-AssetKey: k\r\nX-Apple-AssetAction: displayCached\r\n").code,
              air_photo_shown);
    EXPECT_EQ(pipeline.packets().back().payload, "");
    EXPECT_EQ(send("PUT /photo HTTP/1.1", "X-Apple-AssetAction: dissolve\r\n").code, air_unknown_photo_action);
}

TEST_F(Negotiation, SlideshowsAreCheckedBeforeTheReply) {
    const auto bad = send("PUT /slideshows/1 HTTP/1.1", "", "<plist><dict><key>state</key>");
    EXPECT_EQ(bad.code, air_error);
    EXPECT_EQ(bad.reply.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
    const auto playing = send("PUT /slideshows/1 HTTP/1.1", "",
                              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>settings</key><dict><key>"
                              "slideDuration</key><integer>3</integer><key>theme</key><string>Classic</string></dict>"
                              "<key>state</key><string>playing</string></dict></plist>");
    EXPECT_EQ(playing.code, air_send_then_event);
    EXPECT_NE(playing.reply.find("Content-Length: 169\r\n"), std::string::npos);
    EXPECT_EQ(playing.body().size(), 169u);
    EXPECT_EQ(event_request_of(n).substr(0, 38), "GET /slideshows/1/assets/1 HTTP/1.1\r\nA");
    EXPECT_EQ(send("PUT /setProperty?reverseEndTime HTTP/1.1").reply.substr(0, 25), "HTTP/1.1 204 No Content\r\n");

    // Responses on the reverse channel.
    EXPECT_EQ(send("HTTP/1.1 200 OK").code, air_unknown);
    const auto asset = send("HTTP/1.1 200 OK", "Content-Type: application/x-apple-binary-plist\r\n",
                            make_bplist("{\"data\": {\"data\": \"ffd8ffe0\"}, \"info\": {\"id\": 4}}"));
    EXPECT_EQ(asset.code, air_reverse_response);
    EXPECT_TRUE(asset.reply.empty());
    EXPECT_EQ(send("HTTP/1.1 404 Not Found", "", "x").code, air_reverse_response);
}

TEST_F(Negotiation, TrackMetadataFromDmap) {
    const std::string listing = dmap_item("mlit", dmap_item("asal", "Album") + dmap_item("asar", "Artist") +
                                                      dmap_item("minm", "Title") + dmap_item("astm", std::string(4, '\0')));
    const auto a = send("SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: application/x-dmap-tagged\r\n", listing);
    EXPECT_EQ(a.code, air_metadata);
    EXPECT_EQ(n.get_album(), "Album");
    EXPECT_EQ(n.get_artist(), "Artist");
    EXPECT_EQ(n.get_title(), "Title");
    // An unknown container whose value starts with an item is descended into.
    send("SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: application/x-dmap-tagged\r\n",
         dmap_item("zzzz", dmap_item("minm", "Inner")));
    EXPECT_EQ(n.get_title(), "Inner");
    // Nesting beyond the bound and item ends past the data are refused without harm.
    std::string deep = dmap_item("minm", "Deep");
    for (int i = 0; i < 200; ++i) deep = dmap_item("mlit", deep);
    send("SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: application/x-dmap-tagged\r\n", deep);
    EXPECT_EQ(n.get_title(), "Inner");
    std::string wrap = dmap_item("mlit", dmap_item("minm", "Wrap"));
    wrap[4] = wrap[5] = wrap[6] = char(0xFF);
    send("SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: application/x-dmap-tagged\r\n", wrap);
    EXPECT_EQ(n.get_title(), "Inner");
}

class UnpairedNegotiation : public Negotiation {
protected:
    void SetUp() override {
        paired = false;
        Negotiation::SetUp();
    }
    struct request {
        std::string line, headers, body;
    };
    // Every request that changes what the receiver plays or shows.
    std::vector<request> state_changing() const {
        const std::string plist = make_bplist("{\"streams\": [{\"type\": 110}]}");
        return {
            {"TEARDOWN rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n", plist},
            {"TEARDOWN rtsp://10.0.0.1/1 RTSP/1.0", "", ""},
            {"FLUSH rtsp://10.0.0.1/1 RTSP/1.0", "RTP-Info: seq=1;rtptime=2\r\n", ""},
            {"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: text/parameters\r\n", "volume: -3.0\r\n"},
            {"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: image/jpeg\r\n", "\xFF\xD8jpeg"},
            {"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/x-dmap-tagged\r\n",
             std::string("minm\0\0\0\x03" "abc", 11)},
            {"SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", plist},
            {"ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "", "a=rtpmap:96 L16/44100/2\r\n"},
            {"RECORD rtsp://10.0.0.1/1 RTSP/1.0", "", ""},
            {"POST /stop HTTP/1.1", "", ""},
            {"POST /rate?value=1.000000 HTTP/1.1", "", ""},
            {"POST /scrub?position=20.0 HTTP/1.1", "", ""},
            {"POST /volume?value=0.5 HTTP/1.1", "", ""},
            {"POST /play HTTP/1.1", "", "Content-Location: http://10.0.0.1/a.mp4\r\nStart-Position: 0\r\n"},
            {"POST /stream HTTP/1.1", "", plist},
            {"PUT /photo HTTP/1.1", "", "\xFF\xD8jpeg"},
            {"PUT /slideshows/1 HTTP/1.1", "", make_bplist("{\"state\": \"playing\"}")},
        };
    }
    // Sends each request and checks the refusal; nothing reaches the pipeline.
    // `starters_too`: also the requests that start a session of their own.
    void expect_all_refused(bool starters_too = true) {
        for (const auto& r : state_changing()) {
            const std::string method = r.line.substr(0, r.line.find(' '));
            const std::string uri = r.line.substr(method.size() + 1, r.line.rfind(' ') - method.size() - 1);
            if (!starters_too && air_starts_session(method, uri)) continue;
            const auto a = send(r.line, r.headers, r.body);
            EXPECT_EQ(a.code, air_send) << r.line;
            const std::string protocol = r.line.substr(r.line.rfind(' ') + 1);
            EXPECT_EQ(a.reply, protocol + " 403 Forbidden\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\nCSeq: " +
                                   std::to_string(cseq) + "\r\n\r\n")
                << r.line;
        }
        EXPECT_TRUE(pipeline.opens().empty());
        EXPECT_TRUE(pipeline.packets().empty());
        EXPECT_TRUE(pipeline.options().empty());
        EXPECT_EQ(n.get_stream_state(), 0) << "no teardown was taken";
        EXPECT_EQ(n.get_title(), "");
        // The receiver still describes itself.
        const auto info = send("GET /info RTSP/1.0");
        EXPECT_EQ(info.code, air_send);
        EXPECT_EQ(info.reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
    }
};

TEST_F(UnpairedNegotiation, StateChangingRequestsAreRefusedBeforePairing) {
    EXPECT_FALSE(n.paired());
    expect_all_refused();
    // Queries and pairing stay open.
    EXPECT_EQ(send("OPTIONS * RTSP/1.0").reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
    EXPECT_EQ(send("POST /pair-setup RTSP/1.0", "", std::string(32, 'k')).reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
}

TEST_F(UnpairedNegotiation, APairedConnectionIsRefusedWhileAnotherOwnsTheSession) {
    n.set_paired_for_testing(true);
    n.set_session_elsewhere(true);
    expect_all_refused(false);
    // A new session may replace the current one: SETUP gets past the refusal
    // (and fails here only for want of FairPlay).
    EXPECT_EQ(send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", make_bplist("{\"streams\": [{\"type\": 110}]}")).code,
              air_error);
    // Once the session is gone (or is this connection's), it acts again.
    n.set_session_elsewhere(false);
    EXPECT_EQ(send("RECORD rtsp://10.0.0.1/1 RTSP/1.0").reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
}

TEST_F(UnpairedNegotiation, PairVerifyOpensTheStateChangingRequests) {
    EXPECT_EQ(send("RECORD rtsp://10.0.0.1/1 RTSP/1.0").reply.substr(0, 23), "RTSP/1.0 403 Forbidden\r");
    const bytes eph = random_bytes(32), seed = random_bytes(32);
    const std::string step1 = str(from_hex(oracle_words("air_sender_oracle.py", {"verify1", to_hex(eph), to_hex(seed)}).at(0)));
    const auto a1 = send("POST /pair-verify RTSP/1.0", "", step1);
    ASSERT_EQ(a1.code, air_send);
    const auto peer = oracle_words("air_sender_oracle.py",
                                   {"verify2", to_hex(eph), to_hex(seed), to_hex(identity.public_key, 32), hex(a1.body())});
    ASSERT_EQ(peer.at(0), "ok");
    // Half a pairing is no pairing.
    EXPECT_FALSE(n.paired());
    EXPECT_EQ(send("POST /pair-verify RTSP/1.0", "", str(from_hex(peer.at(1)))).reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
    EXPECT_TRUE(n.paired());
    EXPECT_EQ(send("RECORD rtsp://10.0.0.1/1 RTSP/1.0").reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
}

class PasswordNegotiation : public Negotiation {
protected:
    void SetUp() override {
        Negotiation::SetUp();
        n.set_password("s3cret");
    }
    // The nonce of the last challenge in a reply.
    static std::string nonce_of(const std::string& reply) {
        const size_t at = reply.find("nonce=\"");
        return at == std::string::npos ? "" : reply.substr(at + 7, 32);
    }
    std::string digest(const std::string& realm, const std::string& password, const std::string& method,
                       const std::string& uri, const std::string& nonce) {
        return oracle_words("air_sender_oracle.py", {"digest", "iTunes", realm, password, method, uri, nonce}).at(0);
    }
    std::string authorization(const std::string& realm, const std::string& nonce, const std::string& response,
                              const std::string& uri = "rtsp://10.0.0.1/1") {
        return "Authorization: Digest username=\"iTunes\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
    }
};

TEST_F(PasswordNegotiation, EveryStateChangingRequestNeedsAuthentication) {
    const std::string plist = make_bplist("{\"streams\": [{\"type\": 110}]}");
    const struct {
        std::string line, headers, body;
    } requests[] = {
        {"POST /fp-setup RTSP/1.0", "", std::string(16, 'F')},
        {"SETUP rtsp://10.0.0.1/1 RTSP/1.0", "", plist},
        {"ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0", "", "a=rtpmap:96 L16/44100/2\r\n"},
        {"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: image/jpeg\r\n", "\xFF\xD8"},
        {"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: text/parameters\r\n", "volume: 0.0\r\n"},
        {"FLUSH rtsp://10.0.0.1/1 RTSP/1.0", "RTP-Info: seq=1;rtptime=2\r\n", ""},
        {"TEARDOWN rtsp://10.0.0.1/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n", plist},
        {"POST /play HTTP/1.1", "", "Content-Location: file:///etc/passwd\r\nStart-Position: 0\r\n"},
        {"POST /stream HTTP/1.1", "", plist},
        {"PUT /photo HTTP/1.1", "", "\xFF\xD8"},
        {"GET /playback-info HTTP/1.1", "", ""},
        {"RECORD rtsp://10.0.0.1/1 RTSP/1.0", "", ""},
    };
    for (const auto& r : requests) {
        const auto a = send(r.line, r.headers, r.body);
        EXPECT_EQ(a.code, air_need_auth) << r.line;
        const std::string protocol = r.line.substr(r.line.rfind(' ') + 1);
        EXPECT_EQ(a.reply.substr(0, 27), protocol + " 401 Unauthorized\r\n") << r.line;
        EXPECT_NE(a.reply.find("WWW-Authenticate: Digest realm=\"airplay\", nonce=\""), std::string::npos);
    }
    EXPECT_TRUE(pipeline.opens().empty());
    EXPECT_TRUE(pipeline.packets().empty());
    EXPECT_TRUE(pipeline.options().empty());
    EXPECT_FALSE(n.session()->fp_finished(false));
    // Pairing and the description are answered before authentication.
    EXPECT_EQ(send("GET /info RTSP/1.0").code, air_send);
    EXPECT_EQ(send("POST /pair-setup RTSP/1.0", "", std::string(32, 'k')).reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
}

TEST_F(PasswordNegotiation, DigestAcceptsOnlyTheIssuedNonceAndRealm) {
    const auto challenged = send("OPTIONS * RTSP/1.0");
    EXPECT_EQ(challenged.code, air_need_auth);
    const std::string nonce = nonce_of(challenged.reply);
    ASSERT_EQ(nonce.size(), 32u);
    // An RTSP request gets an RTSP challenge, with its CSeq.
    EXPECT_EQ(challenged.reply.substr(0, 26), "RTSP/1.0 401 Unauthorized\r");
    EXPECT_NE(challenged.reply.find("\r\nContent-Length: 0\r\nWWW-Authenticate: Digest realm=\"itunes\", nonce=\"" +
                                    nonce + "\"\r\nCSeq: 1\r\nServer: AirTunes/220.68\r\n\r\n"),
              std::string::npos);

    // Each refusal issues a fresh nonce; follow it.
    std::string current = nonce;
    const auto refused = [&](const std::string& headers) {
        const auto a = send("OPTIONS * RTSP/1.0", headers);
        const std::string next = nonce_of(a.reply);
        EXPECT_NE(next, current);
        current = next;
        return a.code == air_need_auth;
    };
    EXPECT_TRUE(refused(authorization("itunes", "0123456789ABCDEF0123456789ABCDEF",
                                      digest("itunes", "s3cret", "OPTIONS", "*", "0123456789ABCDEF0123456789ABCDEF"),
                                      "*")))
        << "a nonce this connection never issued";
    EXPECT_TRUE(refused(authorization("elsewhere", current, digest("elsewhere", "s3cret", "OPTIONS", "*", current), "*")))
        << "another realm";
    EXPECT_TRUE(refused(authorization("itunes", current, digest("itunes", "wrong", "OPTIONS", "*", current), "*")))
        << "wrong password";
    EXPECT_TRUE(refused("Authorization: Digest username=\"iTunes\", realm=\"itunes, nonce=\"" + current + "\r\n"))
        << "unterminated quote";
    EXPECT_TRUE(refused("Authorization: Digest response=\r\n")) << "fields missing";
    EXPECT_TRUE(refused("Authorization: Basic aVR1bmVzOnMzY3JldA==\r\n")) << "not Digest";

    const auto ok = send("OPTIONS * RTSP/1.0",
                         authorization("itunes", current, digest("itunes", "s3cret", "OPTIONS", "*", current), "*"));
    EXPECT_EQ(ok.code, air_send);
    EXPECT_EQ(ok.reply.substr(0, 17), "RTSP/1.0 200 OK\r\n");
    EXPECT_TRUE(n.get_authenticated(nullptr));
    // Authenticated for the connection from now on.
    EXPECT_EQ(send("RECORD rtsp://10.0.0.1/1 RTSP/1.0").code, air_send);
}

TEST_F(PasswordNegotiation, SetupChallengeAndDigestOnTheSameRequest) {
    const auto challenged = send("SETUP rtsp://10.0.0.1/1 RTSP/1.0", "Transport: RTP/AVP/UDP;unicast\r\n");
    EXPECT_EQ(challenged.reply, "RTSP/1.0 401 Unauthorized\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n"
                                "WWW-Authenticate: Digest realm=\"airplay\", nonce=\"" +
                                    nonce_of(challenged.reply) + "\"\r\nCSeq: 1\r\n\r\n");
    const std::string nonce = nonce_of(challenged.reply);
    const auto ok = send("RECORD rtsp://10.0.0.1/1 RTSP/1.0",
                         authorization("airplay", nonce, digest("airplay", "s3cret", "RECORD", "rtsp://10.0.0.1/1", nonce)));
    EXPECT_EQ(ok.code, air_send);
}

TEST_F(PasswordNegotiation, PinPairingAuthenticatesTheConnection) {
    n.set_password("1234");
    srp_client client;
    srp_client_init(client);
    const auto start = send("POST /pair-setup-pin RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n",
                            make_bplist("{\"user\": \"366B4165DD64AD3A\", \"method\": \"pin\"}"));
    ASSERT_EQ(start.code, air_send);
    auto f = plist_fields(start.body());
    const bytes B = from_hex(f["pk"].substr(5)), salt = from_hex(f["salt"].substr(5));
    ASSERT_EQ(B.size(), 256u);
    ASSERT_EQ(salt.size(), 16u);

    // A wrong PIN: the proof fails, 470.
    {
        srp_client wrong;
        srp_client_init(wrong);
        const uint8_t *A = nullptr, *M1 = nullptr;
        int A_len = 0, M1_len = 0;
        ASSERT_TRUE(srp_client_process_challenge(wrong, "366B4165DD64AD3A", "9999", salt.data(), salt.size(), B.data(),
                                                 B.size(), &A, &A_len, &M1, &M1_len));
        const auto a = send("POST /pair-setup-pin RTSP/1.0", "",
                            make_bplist("{\"pk\": {\"data\": \"" + to_hex(A, size_t(A_len)) + "\"}, \"proof\": {\"data\": \"" +
                                        to_hex(M1, size_t(M1_len)) + "\"}}"));
        EXPECT_EQ(a.code, air_need_auth);
        EXPECT_EQ(a.reply.substr(0, 48), "RTSP/1.0 470 Connection Authorization Required\r\n");
        EXPECT_FALSE(n.get_authenticated(nullptr));
    }
    // An A that is 0 modulo N fails before any proof.
    const auto zero = send("POST /pair-setup-pin RTSP/1.0", "",
                           make_bplist("{\"pk\": {\"data\": \"" + std::string(512, '0') + "\"}, \"proof\": {\"data\": \"" +
                                       std::string(40, '1') + "\"}}"));
    EXPECT_EQ(zero.code, air_need_auth);

    const auto again = send("POST /pair-setup-pin RTSP/1.0", "", make_bplist("{\"user\": \"366B4165DD64AD3A\"}"));
    f = plist_fields(again.body());
    const bytes B2 = from_hex(f["pk"].substr(5)), salt2 = from_hex(f["salt"].substr(5));
    const uint8_t *A = nullptr, *M1 = nullptr;
    int A_len = 0, M1_len = 0;
    ASSERT_TRUE(srp_client_process_challenge(client, "366B4165DD64AD3A", "1234", salt2.data(), salt2.size(), B2.data(),
                                             B2.size(), &A, &A_len, &M1, &M1_len));
    const auto proof = send("POST /pair-setup-pin RTSP/1.0", "",
                            make_bplist("{\"pk\": {\"data\": \"" + to_hex(A, size_t(A_len)) + "\"}, \"proof\": {\"data\": \"" +
                                        to_hex(M1, size_t(M1_len)) + "\"}}"));
    ASSERT_EQ(proof.code, air_send);
    const bytes M2 = from_hex(plist_fields(proof.body())["proof"].substr(5));
    EXPECT_TRUE(srp_client_verify(client, M2.data(), M2.size()));
    EXPECT_TRUE(n.get_authenticated(nullptr));

    const auto tag = send("POST /pair-setup-pin RTSP/1.0", "",
                          make_bplist("{\"epk\": {\"data\": \"00\"}, \"authTag\": {\"data\": \"00\"}}"));
    ASSERT_EQ(tag.code, air_send);
    f = plist_fields(tag.body());
    const bytes epk = from_hex(f["epk"].substr(5)), auth_tag = from_hex(f["authTag"].substr(5));
    ASSERT_EQ(epk.size(), 32u);
    ASSERT_EQ(auth_tag.size(), 16u);
    uint8_t plain[32];
    ASSERT_TRUE(pair_setup_client_decrypt(client, epk.data(), auth_tag.data(), plain));
    EXPECT_EQ(to_hex(plain, 32), to_hex(identity.public_key, 32));
    srp_client_destroy(client);
}

}  // namespace
