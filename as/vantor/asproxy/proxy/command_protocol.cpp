/*
 * Turns command packets into XML text and back. Each builder makes a document on its stack, hangs
 * a root on it with begin(), adds values below that and ends with finish(), which has to come last
 * because it prints the tree as it then stands. Parsing runs the other way: the text is bounded,
 * the root element checked, and a reader for the command word fills one asproxy_peer_command that
 * owns copies of all it needs. Binary payloads travel as Base64 in both directions, and the codec
 * list that is offered is also the one a peer's list is checked against.
 */
#include "as/vantor/asproxy/proxy/command_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// A document with its `protocol` element and the leading attributes.
XMLElement* begin(XMLDocument& doc, const char* cmd) {
    // The document owns the element, so the returned pointer is good only while doc lives.
    // Attributes print in the order they are set, so what a caller adds, such as pwd or reason,
    // follows cmd.
    XMLElement* p = doc.NewElement("protocol");
    p->SetAttribute("name", "asp");
    p->SetAttribute("ver", 1u);
    p->SetAttribute("cmd", cmd);
    doc.InsertEndChild(p);
    return p;
}

XMLElement* add_ele(XMLDocument& doc, XMLNode* parent, const char* name) {
    XMLElement* e = doc.NewElement("ele");
    e->SetAttribute("name", name);
    parent->InsertEndChild(e);
    return e;
}

void add_value(XMLDocument& doc, XMLNode* parent, const char* name, const char* value) {
    add_ele(doc, parent, name)->SetAttribute("value", value);
}

// Takes the 32-bit signed and unsigned values without loss. Call sites with a literal spell out
// int64_t because a plain 0 would fit the const char* overload equally well.
void add_value(XMLDocument& doc, XMLNode* parent, const char* name, int64_t value) {
    add_ele(doc, parent, name)->SetAttribute("value", value);
}

// The callers pass Base64 text, whose alphabet cannot form the "]]>" that would end a CDATA
// section early.
void add_cdata(XMLDocument& doc, XMLNode* parent, const char* name, const std::string& text) {
    XMLElement* e = add_ele(doc, parent, name);
    tinyxml2::XMLText* t = doc.NewText(text.c_str());
    t->SetCData(true);
    e->InsertEndChild(t);
}

// Compact text and the zero byte.
std::string finish(XMLDocument& doc) {
    // The second argument selects compact printing. CStrSize() counts the printer's own
    // terminator, hence the minus one; the zero pushed afterwards is part of the string's size and
    // so gets sent. For "<a/>" CStrSize() is 5, 4 characters are copied and the result has size 5.
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    std::string out(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
    out.push_back('\0');
    return out;
}

bool named(const XMLElement* e, const char* name) {
    // Attribute() gives null when the name is missing, and strcmp must not see that.
    const char* n = e->Attribute("name");
    return n && std::strcmp(n, name) == 0;
}

// Leaves out untouched on a missing or unconvertible value, so the field stays absent instead of
// becoming 0.
void read_signed(const XMLElement* e, std::optional<int32_t>& out) {
    int v = 0;
    if (e->QueryIntAttribute("value", &v) == tinyxml2::XML_SUCCESS) out = v;
}

uint32_t read_unsigned(const XMLElement* e) {
    unsigned v = 0;
    return e->QueryUnsignedAttribute("value", &v) == tinyxml2::XML_SUCCESS ? v : 0;
}

// Visits the direct children in document order. Unknown names are skipped, and a repeated name
// overwrites the earlier value.
void read_negotiate(const XMLElement* protocol, asproxy_peer_command& c) {
    for (const XMLElement* e = protocol->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (std::strcmp(e->Name(), "ele") == 0) {
            if (named(e, "share audio")) {
                c.share_audio = read_unsigned(e);
            } else if (named(e, "as profile")) {
                c.as_profile = read_unsigned(e);
            } else if (named(e, "ext ver")) {
                c.ext_version = read_unsigned(e);
            } else if (named(e, "audio codec")) {
                const char* v = e->Attribute("value");
                c.audio_codec = v ? v : "";
            }
            // "device info" as a value is read by the protocol but not used.
        } else if (std::strcmp(e->Name(), "node") == 0 && named(e, "device info")) {
            for (const XMLElement* d = e->FirstChildElement("ele"); d; d = d->NextSiblingElement("ele")) {
                if (named(d, "cpu num"))
                    read_signed(d, c.cpu_num);
                else if (named(d, "cpu freqx100"))
                    read_signed(d, c.cpu_freqx100);
                else if (named(d, "hw info type"))
                    read_signed(d, c.hw_info_type);
            }
        }
    }
}

void read_message(const XMLElement* protocol, asproxy_peer_command& c) {
    for (const XMLElement* e = protocol->FirstChildElement("ele"); e; e = e->NextSiblingElement("ele")) {
        if (!named(e, "data")) continue;
        // Plain text and CDATA are both text nodes whose Value() is the content. An element with
        // no child leaves the message empty.
        const XMLNode* first = e->FirstChild();
        if (first && first->Value()) {
            if (auto bytes = asproxy_base64_decode(first->Value())) c.message = std::move(*bytes);
        }
        // The first "data" element decides, even if its content did not decode; later ones are not
        // looked at.
        return;
    }
}

// Gives the 6-bit value of a Base64 character, or -1 outside the alphabet. That includes '=', so
// the decoder has to handle padding before calling this.
int b64_value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

std::string asproxy_negotiate_body(const asproxy_device_info& device, std::string_view client_version) {
    XMLDocument doc;
    XMLElement* p = begin(doc, "negotiate");
    XMLElement* node = doc.NewElement("node");
    node->SetAttribute("name", "device info");
    p->InsertEndChild(node);
    add_value(doc, node, "cpu num", device.cpu_num);
    add_value(doc, node, "cpu freqx100", device.cpu_freqx100);
    add_value(doc, node, "hw info type", int64_t{0});
    add_value(doc, p, "as profile", int64_t{asproxy_as_profile});
    std::string codecs;
    // Gives "opus;silk;". The last ";" matters, since asproxy_codec_items drops text that no ";"
    // follows.
    for (const std::string& c : asproxy_supported_codecs()) codecs += c + ";";
    add_value(doc, p, "audio codec", codecs.c_str());
    // A string_view need not end in a zero, so a temporary string supplies one; SetAttribute
    // copies the text before the temporary dies.
    add_value(doc, p, "client ver", std::string(client_version).c_str());
    add_value(doc, p, "ext ver", int64_t{asproxy_ext_version});
    return finish(doc);
}

std::string asproxy_authenticate_body() {
    XMLDocument doc;
    begin(doc, "authenticate")->SetAttribute("pwd", "");
    return finish(doc);
}

std::string asproxy_reauthenticate_body() {
    XMLDocument doc;
    begin(doc, "reauthenticate")->SetAttribute("pwd", "");
    return finish(doc);
}

std::string asproxy_welcome_body(const asproxy_welcome_info& w) {
    XMLDocument doc;
    XMLElement* p = begin(doc, "welcome");
    add_value(doc, p, "data ip", "");
    add_value(doc, p, "data port", int64_t{asproxy_data_port});
    add_value(doc, p, "bind token", w.bind_token.c_str());
    add_value(doc, p, "asdata ssrc", int64_t{asproxy_video_ssrc});
    add_value(doc, p, "adata ssrc", int64_t{asproxy_audio_ssrc});
    // Answers the lower of the two profiles: with 3 as our highest, a peer's 5 becomes 3 and a
    // peer's 2 stays 2.
    add_value(doc, p, "as profile",
              int64_t{w.peer_as_profile <= asproxy_as_profile ? w.peer_as_profile : asproxy_as_profile});
    // Width and height are each followed by a comma, as in "1920,1080,".
    const std::string size = std::to_string(static_cast<uint32_t>(w.screen_width)) + "," +
                             std::to_string(static_cast<uint32_t>(w.screen_height)) + ",";
    add_value(doc, p, "srn rsln", size.c_str());
    add_cdata(doc, p, "wel msg data", asproxy_base64_encode(w.welcome_data.data(), w.welcome_data.size()));
    return finish(doc);
}

std::string asproxy_bye_body(std::string_view reason, const std::string* permit) {
    XMLDocument doc;
    XMLElement* p = begin(doc, "bye");
    p->SetAttribute("reason", std::string(reason).c_str());
    // A pointer rather than a string, so that an empty permit still writes the attribute while
    // null leaves it out.
    if (permit) p->SetAttribute("permit", permit->c_str());
    return finish(doc);
}

std::string asproxy_monitor_body(uint32_t cpu_percent) {
    XMLDocument doc;
    add_value(doc, begin(doc, "monitor"), "cpu", int64_t{cpu_percent});
    return finish(doc);
}

std::string asproxy_message_body(const uint8_t* data, size_t length) {
    XMLDocument doc;
    // Base64 lets the payload hold any bytes, including zeros, which would otherwise end the body
    // early for a reader that stops at the first zero.
    add_cdata(doc, begin(doc, "message"), "data", asproxy_base64_encode(data, length));
    return finish(doc);
}

std::optional<asproxy_peer_command> asproxy_parse_command(const uint8_t* body, size_t length) {
    if (!body || length == 0) return std::nullopt;
    const void* zero = std::memchr(body, 0, length);
    // Only the text before the first zero is parsed and measured; bytes after it are ignored. A
    // body of 65535 characters plus its zero therefore still passes the limit below.
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - body) : length;
    if (n == 0 || n > asproxy_max_command_body) return std::nullopt;
    XMLDocument doc;
    if (doc.Parse(reinterpret_cast<const char*>(body), n) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const XMLElement* p = doc.FirstChildElement("protocol");
    if (!p || !named(p, "asp")) return std::nullopt;
    unsigned ver = 0;
    // Any version but 0 is accepted, so a peer that sends 2 is read just like one that sends 1.
    if (p->QueryUnsignedAttribute("ver", &ver) != tinyxml2::XML_SUCCESS || ver == 0) return std::nullopt;
    const char* cmd = p->Attribute("cmd");
    if (!cmd) return std::nullopt;
    asproxy_peer_command c;
    if (std::strcmp(cmd, "negotiate") == 0) {
        c.word = asproxy_command_word::negotiate;
        read_negotiate(p, c);
    } else if (std::strcmp(cmd, "authenticate") == 0) {
        c.word = asproxy_command_word::authenticate;
        // A missing attribute leaves the optional unset, which callers can tell apart from an
        // empty password.
        if (const char* pwd = p->Attribute("pwd")) c.password = pwd;
    } else if (std::strcmp(cmd, "message") == 0) {
        c.word = asproxy_command_word::message;
        read_message(p, c);
    } else if (std::strcmp(cmd, "bye") == 0) {
        c.word = asproxy_command_word::bye;
    } else {
        // Also reached by words that only the proxy's builders use, such as "welcome", "monitor"
        // and "reauthenticate".
        return std::nullopt;
    }
    return c;
}

std::vector<std::string> asproxy_codec_items(std::string_view text) {
    std::vector<std::string> items;
    size_t start = 0;
    // Each pass resumes just after the last ";". "opus;;silk" gives "opus" and an empty item,
    // while "silk" is dropped for want of a closing ";".
    for (size_t semi = text.find(';'); semi != std::string_view::npos; semi = text.find(';', start)) {
        items.emplace_back(text.substr(start, semi - start));
        start = semi + 1;
    }
    return items;
}

// Items are compared whole and case-sensitively: "aac;silk;" passes on its second item, "Opus;"
// fails.
bool asproxy_codec_check(bool share_audio, std::string_view codec_text) {
    if (!share_audio) return true;
    for (const std::string& item : asproxy_codec_items(codec_text))
        for (const std::string& mine : asproxy_supported_codecs())
            if (item == mine) return true;
    return false;
}

bool asproxy_password_matches(std::string_view offered, std::string_view password) {
    // Digests of both make the comparison independent of where they differ
    // and of the lengths; the lengths must agree as well.
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(offered.data()), offered.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), b);
    const bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
    // OPENSSL_cleanse is used because a plain memset on arrays about to go out of scope may be
    // optimized away.
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    return same && offered.size() == password.size();
}

std::string asproxy_base64_encode(const uint8_t* data, size_t length) {
    if (!data || length == 0) return {};
    std::string out;
    // EVP_EncodeBlock takes an int count: encode in bounded pieces of whole groups.
    constexpr size_t piece = 3u * 1024 * 1024;
    // The piece size is a multiple of 3, so only the final piece can end in padding and the
    // encoded pieces join into one valid text.
    for (size_t at = 0; at < length; at += piece) {
        const size_t n = std::min(piece, length - at);
        // Four characters for each started group of three bytes, plus one for the zero
        // EVP_EncodeBlock writes. For n = 4 that is 4 * 2 + 1 = 9; the returned count of 8 leaves
        // the zero out.
        std::string chunk(4 * ((n + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(chunk.data()), data + at,
                                            static_cast<int>(n));
        out.append(chunk.data(), static_cast<size_t>(written));
    }
    return out;
}

std::optional<std::vector<uint8_t>> asproxy_base64_decode(std::string_view text) {
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::vector<uint8_t> out;
    // Whitespace is trimmed at the ends only; inside the text it fails the alphabet check. Text
    // that is empty after trimming passes here and yields an empty vector, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            // Padding may stand only in the third or fourth place of the final group. Elsewhere
            // '=' falls through and is rejected, as is "QQ=A", where a character follows it.
            if (ch == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = b64_value(ch);
            if (v[k] < 0) return std::nullopt;
        }
        // Packs four 6-bit values into 24 bits, first character highest. "TWE=" gives 19, 22, 4
        // and 0, so word is 0x4D6100; with pad at 1 the bytes 0x4D and 0x61 are kept and the third
        // is dropped.
        const uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out.push_back(static_cast<uint8_t>(word >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(word >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(word));
    }
    return out;
}
