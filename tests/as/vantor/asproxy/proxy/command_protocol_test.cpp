// The command bodies byte for byte as the protocol's tables give them, the
// peer's commands as the parser reads them (and the bodies it must ignore),
// the codec and password rules, and Base64 against RFC 4648 and Python.
#include "as/vantor/asproxy/proxy/command_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace std::string_literals;

// Pins the command protocol's text in both directions: the builders must return exact strings, and
// the parser must turn peer text into a command or into nothing. body() adds the zero that ends
// each built body, while parse() hands over text with its exact size, so a zero inside the text
// reaches the parser as data. Tables of rows drive the welcome, message, codec and Base64 cases.
// The tests share no state and can run in any order.
std::string body(const std::string& xml) { return xml + '\0'; }

// Most callers pass text without a closing zero, so the parser has to stop at the given size as
// well as at a zero.
std::optional<asproxy_peer_command> parse(const std::string& text) {
    return asproxy_parse_command(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(CommandProtocol, ProxyCommandsAreExactBytesWithTheirZero) {
    asproxy_device_info device;
    device.cpu_num = 4;
    device.cpu_freqx100 = 300;
    device.hw_info_type = 9;  // never sent: the proxy always writes 0
    EXPECT_EQ(asproxy_negotiate_body(device, "5.2.0.17"),
              body("<protocol name=\"asp\" ver=\"1\" cmd=\"negotiate\"><node name=\"device info\">"
                   "<ele name=\"cpu num\" value=\"4\"/><ele name=\"cpu freqx100\" value=\"300\"/>"
                   "<ele name=\"hw info type\" value=\"0\"/></node><ele name=\"as profile\" value=\"3\"/>"
                   "<ele name=\"audio codec\" value=\"opus;silk;\"/><ele name=\"client ver\" value=\"5.2.0.17\"/>"
                   "<ele name=\"ext ver\" value=\"1\"/></protocol>"));
    EXPECT_EQ(asproxy_authenticate_body(), body("<protocol name=\"asp\" ver=\"1\" cmd=\"authenticate\" pwd=\"\"/>"));
    EXPECT_EQ(asproxy_reauthenticate_body(),
              body("<protocol name=\"asp\" ver=\"1\" cmd=\"reauthenticate\" pwd=\"\"/>"));
    EXPECT_EQ(asproxy_monitor_body(37),
              body("<protocol name=\"asp\" ver=\"1\" cmd=\"monitor\"><ele name=\"cpu\" value=\"37\"/></protocol>"));
    // The permit is a pointer because absent and empty differ: null drops the attribute
    // altogether, as the second bye shows, while an empty reason is still written as reason="".
    const std::string permit = "p-123";
    EXPECT_EQ(asproxy_bye_body("server full up", &permit),
              body("<protocol name=\"asp\" ver=\"1\" cmd=\"bye\" reason=\"server full up\" permit=\"p-123\"/>"));
    EXPECT_EQ(asproxy_bye_body("", nullptr), body("<protocol name=\"asp\" ver=\"1\" cmd=\"bye\" reason=\"\"/>"));
    // The bytes 68 69 FF split into the six-bit values 26, 6, 39 and 63, which gives aGn/. The
    // 0xFF forces the slash, so a URL-style alphabet would fail here, and three bytes need no
    // padding.
    const uint8_t msg[] = {'h', 'i', 0xFF};
    EXPECT_EQ(asproxy_message_body(msg, sizeof msg),
              body("<protocol name=\"asp\" ver=\"1\" cmd=\"message\"><ele name=\"data\"><![CDATA[aGn/]]></ele>"
                   "</protocol>"));
}

TEST(CommandProtocol, WelcomeRows) {
    struct row {
        uint32_t peer_profile;
        int32_t w, h;
        std::vector<uint8_t> data;
        std::string profile, size, cdata;
    };
    // The profile sent back is the lower of the peer's and 3: 7 becomes 3, while 0, 2 and 3 stay.
    // The size text keeps its comma after the height, and empty welcome data still yields an empty
    // CDATA section.
    const row rows[] = {
        {7, 1920, 1080, {'f', 'o', 'o', 'b'}, "3", "1920,1080,", "Zm9vYg=="},
        {0, 0, 0, {}, "0", "0,0,", ""},
        {2, 2560, 1440, {0}, "2", "2560,1440,", "AA=="},
        {3, 1, 2, {1, 2, 3}, "3", "1,2,", "AQID"},
    };
    for (const row& r : rows) {
        // Only the token, profile, screen size and data are set, so the port 8889 and the two ssrc
        // values in the expected text have to come out without the caller's help.
        asproxy_welcome_info w;
        w.bind_token = "kqrasp" + std::to_string(r.peer_profile);
        w.peer_as_profile = r.peer_profile;
        w.screen_width = r.w;
        w.screen_height = r.h;
        w.welcome_data = r.data;
        EXPECT_EQ(asproxy_welcome_body(w),
                  body("<protocol name=\"asp\" ver=\"1\" cmd=\"welcome\"><ele name=\"data ip\" value=\"\"/>"
                       "<ele name=\"data port\" value=\"8889\"/><ele name=\"bind token\" value=\"" +
                       w.bind_token +
                       "\"/><ele name=\"asdata ssrc\" value=\"4660\"/><ele name=\"adata ssrc\" value=\"17185\"/>"
                       "<ele name=\"as profile\" value=\"" +
                       r.profile + "\"/><ele name=\"srn rsln\" value=\"" + r.size +
                       "\"/><ele name=\"wel msg data\"><![CDATA[" + r.cdata + "]]></ele></protocol>"));
    }
}

TEST(CommandProtocol, PeerNegotiateIsReadInFull) {
    // The top-level ele called "device info" must not be mistaken for the node of that name, and
    // the final ele without a name must be skipped without spoiling the rest.
    const auto c = parse(
        "<protocol name=\"asp\" ver=\"1\" cmd=\"negotiate\"><ele name=\"share audio\" value=\"1\"/>"
        "<ele name=\"device info\" value=\"ignored\"/><ele name=\"as profile\" value=\"7\"/>"
        "<ele name=\"audio codec\" value=\"opus;silk\"/><ele name=\"ext ver\" value=\"2\"/>"
        "<node name=\"device info\"><ele name=\"cpu num\" value=\"-8\"/><ele name=\"cpu freqx100\" value=\"250\"/>"
        "<ele name=\"hw info type\" value=\"x\"/></node><ele value=\"1\"/></protocol>"s +
        '\0' + "trailing bytes after the zero are not read <<<");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->word, asproxy_command_word::negotiate);
    EXPECT_EQ(c->share_audio, 1u);
    EXPECT_EQ(c->as_profile, 7u);
    EXPECT_EQ(c->ext_version, 2u);
    EXPECT_EQ(c->audio_codec, "opus;silk");
    // The count is signed and kept as sent: a negative value is neither clamped nor refused by the
    // parser, so code that uses it has to expect one.
    EXPECT_EQ(c->cpu_num, -8);
    EXPECT_EQ(c->cpu_freqx100, 250);
    EXPECT_FALSE(c->hw_info_type);  // unconvertible: the earlier value stays

    // "yes" does not convert, so share_audio stays 0, just like the elements that are absent. The
    // processor count is optional instead, which lets a caller tell "not sent" from zero.
    const auto bare = parse("<protocol name=\"asp\" ver=\"1\" cmd=\"negotiate\"><ele name=\"share audio\" value=\"yes\"/>"
                            "</protocol>");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->share_audio, 0u);
    EXPECT_EQ(bare->as_profile, 0u);
    EXPECT_EQ(bare->ext_version, 0u);
    EXPECT_FALSE(bare->cpu_num);
}

TEST(CommandProtocol, PeerAuthenticateMessageAndBye) {
    // Version 3 is accepted as 1 is, and the XML entity is decoded before the password is stored,
    // so a comparison sees the plain ampersand.
    auto a = parse("<protocol name=\"asp\" ver=\"3\" cmd=\"authenticate\" pwd=\"s&amp;cret\"/>");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->word, asproxy_command_word::authenticate);
    EXPECT_EQ(a->password, "s&cret");
    // Without a pwd attribute the command still parses, but the password is empty as an optional,
    // which is not the same as an empty password.
    a = parse("<protocol name=\"asp\" ver=\"1\" cmd=\"authenticate\"/>");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->password);

    struct row {
        std::string xml;
        std::vector<uint8_t> bytes;
    };
    // The second row shows that other names are passed over and the first "data" element wins:
    // Zm8= gives "fo" and the later AA== is not appended. Plain text and CDATA are read alike.
    // Text that is not Base64 leaves the message empty, yet the command itself is still returned.
    const row rows[] = {
        {"<ele name=\"data\"><![CDATA[AAEC/w==]]></ele>", {0, 1, 2, 0xFF}},
        {"<ele name=\"x\">AA==</ele><ele name=\"data\">Zm8=</ele><ele name=\"data\">AA==</ele>", {'f', 'o'}},
        {"<ele name=\"data\"/>", {}},
        {"<ele name=\"data\"><![CDATA[not base64!]]></ele>", {}},
        {"", {}},
    };
    for (const row& r : rows) {
        const auto m = parse("<protocol name=\"asp\" ver=\"1\" cmd=\"message\">" + r.xml + "</protocol>");
        ASSERT_TRUE(m) << r.xml;
        EXPECT_EQ(m->word, asproxy_command_word::message);
        EXPECT_EQ(m->message, r.bytes) << r.xml;
    }
    const auto b = parse("<protocol name=\"asp\" ver=\"1\" cmd=\"bye\" reason=\"whatever\"/>");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->word, asproxy_command_word::bye);
}

TEST(CommandProtocol, BodiesThatAreIgnored) {
    const std::string deep = std::string(2000, '<') + "a";
    // Well formed and with a valid bye header, so the 500 nested levels are the only thing the
    // parser can object to.
    std::string nested = "<protocol name=\"asp\" ver=\"1\" cmd=\"bye\">";
    for (int i = 0; i < 500; ++i) nested += "<n>";
    for (int i = 0; i < 500; ++i) nested += "</n>";
    nested += "</protocol>";
    // A correct bye apart from its 70000-character reason, so the refusal must come from its
    // length.
    const std::string huge = "<protocol name=\"asp\" ver=\"1\" cmd=\"bye\" reason=\"" + std::string(70000, 'x') + "\"/>";
    // Most entries spoil a single thing in an otherwise good bye: a zero before the text, an open
    // root, a wrong root name, a missing or upper-case name, a version that is absent, 0 or not a
    // number, or no cmd. The welcome and monitor words are ones the proxy sends, and they are not
    // accepted from a peer.
    const std::vector<std::string> ignored = {
        "",
        std::string(1, '\0') + "<protocol name=\"asp\" ver=\"1\" cmd=\"bye\"/>",
        "not xml",
        "<protocol name=\"asp\" ver=\"1\" cmd=\"bye\">",
        "<other name=\"asp\" ver=\"1\" cmd=\"bye\"/>",
        "<protocol ver=\"1\" cmd=\"bye\"/>",
        "<protocol name=\"ASP\" ver=\"1\" cmd=\"bye\"/>",
        "<protocol name=\"asp\" cmd=\"bye\"/>",
        "<protocol name=\"asp\" ver=\"0\" cmd=\"bye\"/>",
        "<protocol name=\"asp\" ver=\"one\" cmd=\"bye\"/>",
        "<protocol name=\"asp\" ver=\"1\"/>",
        "<protocol name=\"asp\" ver=\"1\" cmd=\"welcome\"/>",
        "<protocol name=\"asp\" ver=\"1\" cmd=\"monitor\"/>",
        deep,
        nested,
        huge,
    };
    for (const std::string& text : ignored) EXPECT_FALSE(parse(text)) << text.substr(0, 80);
    // A null pointer must be refused even when the size claims five bytes.
    EXPECT_FALSE(asproxy_parse_command(nullptr, 5));
}

TEST(CommandProtocol, CodecItemsAndCheck) {
    struct row {
        bool share;
        std::string text;
        std::vector<std::string> items;
        bool passes;
    };
    // An item counts only once its semicolon is seen, so "opus;silk" yields opus alone and "silk"
    // yields nothing. Empty items between semicolons are kept. With sharing on, an exact
    // lower-case opus or silk must be among the items; OPUS does not count. With sharing off the
    // text does not matter.
    const row rows[] = {
        {true, "opus;silk", {"opus"}, true},
        {true, "silk", {}, false},
        {true, "silk;", {"silk"}, true},
        {true, "aac;;OPUS;", {"aac", "", "OPUS"}, false},
        {true, "", {}, false},
        {false, "", {}, true},
        {false, "aac;", {"aac"}, true},
        {true, "aac;opus;", {"aac", "opus"}, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(asproxy_codec_items(r.text), r.items) << r.text;
        EXPECT_EQ(asproxy_codec_check(r.share, r.text), r.passes) << r.text;
    }
}

TEST(CommandProtocol, PasswordIsComparedWhole) {
    const std::string pwd = "correct-horse";
    EXPECT_TRUE(asproxy_password_matches("correct-horse", pwd));
    // Covers a prefix, a suffix, an inner piece, one character too many or too few, and a change
    // of case, so a substring or length-limited comparison would be caught.
    for (const char* offer : {"correct", "horse", "rect-h", "correct-horse!", "", "Correct-horse", "correct-hors"})
        EXPECT_FALSE(asproxy_password_matches(offer, pwd)) << offer;
    EXPECT_TRUE(asproxy_password_matches("", ""));
}

TEST(CommandProtocol, Base64MatchesRfc4648AndPython) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(asproxy_base64_encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), coded);
        const auto back = asproxy_base64_decode(coded);
        ASSERT_TRUE(back) << coded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // Every byte value and a few thousand bytes against Python's encoder.
    std::vector<uint8_t> all(3001);
    // Since 7 is odd, each run of 256 indexes yields all byte values, and the shift term varies
    // the runs. The size 3001 leaves one byte after 1000 groups of three, so the "==" ending is
    // exercised too.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const auto r = test_support::run_python("import sys,base64\nprint(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())",
                                            {test_support::to_hex(all)});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(asproxy_base64_encode(all.data(), all.size()) + "\n", r.out);
    EXPECT_EQ(asproxy_base64_decode(r.out), all);  // the line end is trimmed

    // Padding must be complete, at the end and there only once. A line break inside the text is
    // refused, although one at the end is trimmed.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm=v", "Zm9v\nYmFy"})
        EXPECT_FALSE(asproxy_base64_decode(bad)) << bad;
}

}  // namespace
