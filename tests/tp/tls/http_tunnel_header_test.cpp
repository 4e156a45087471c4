// Tunnel header texts: what the client writes is what the server side
// decodes, responses need status 200 in their status line, and headers
// missing a field or carrying a malformed identifier are refused.
#include <gtest/gtest.h>

#include <string>

#include "tp/h/http_tunnel_header.h"

using kpl::http_header_info_t;

namespace {

// The digits differ in each position of a half, so swapped halves or misplaced groups would show
// in the text form.
const kpl::uuid_t k_uuid{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
const kpl::uuid_t k_session{0x1111222233334444ull, 0x5555666677778888ull};

TEST(TunnelHeader, RequestsDecodeToTheirIdentifiers) {
    http_header_info_t h;
    ASSERT_EQ(kpl::decode_http_header(kpl::http_connect_request("dest.example", 8443, k_uuid), h), 0);
    EXPECT_EQ(h.kind, kpl::http_kind_connect);
    // The decoder keeps the space that ends the target and the one after the header's colon, so
    // both belong to the expected values.
    EXPECT_EQ(h.target, "dest.example:8443 ");
    EXPECT_EQ(h.host, " dest.example:8443");
    EXPECT_EQ(h.uuid.first, k_uuid.first);
    EXPECT_EQ(h.uuid.second, k_uuid.second);
    for (const std::string& text : {kpl::http_get_request("gw.example", k_uuid, k_session),
                                    kpl::http_post_request("gw.example", k_uuid, k_session)}) {
        ASSERT_EQ(kpl::decode_http_header(text, h), 0) << text;
        EXPECT_EQ(h.user_agent, " Mozilla/5.0 Tarn.App");
        EXPECT_EQ(h.uuid.first, k_uuid.first);
        EXPECT_EQ(h.session_id.second, k_session.second);
    }
    // The first half prints as groups of 8, 4 and 4 digits, the second as 4 and 12, in upper case.
    EXPECT_NE(kpl::http_get_request("h", k_uuid, k_session).find(
                  "Cookie: uuid=01234567-89AB-CDEF-FEDC-BA9876543210;session-id=11112222-3333-4444-5555-666677778888;"),
              std::string::npos);
}

struct bad_case {
    const char* what;
    std::string header;
};

TEST(TunnelHeader, RefusedHeaders) {
    // Ends with its own line break, so a row appends just one more to close the header.
    const std::string cookie = "Cookie: uuid=01234567-89AB-CDEF-FEDC-BA9876543210;session-id=11112222-3333-4444-5555-"
                               "666677778888\r\n";
    // The 407 row defeats a search for "200 OK" across the whole header, and 2000 defeats a prefix
    // match on the status. The undashed uuid has the full 36 characters, so a length check alone
    // would let it through.
    const bad_case cases[] = {
        {"407 mentioning 200 OK", "HTTP/1.1 407 Proxy Authentication Required\r\nX-Note: 200 OK\r\n\r\n"},
        {"status 2000", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"not HTTP", "\x16\x03\x01\x02\x00 hello\r\n\r\n"},
        {"no version", "GET /x\r\nHost: a\r\nUser-Agent: b\r\n" + cookie + "\r\n"},
        {"no Host", "GET /x HTTP/1.1\r\nUser-Agent: b\r\n" + cookie + "\r\n"},
        {"no User-Agent", "GET /x HTTP/1.1\r\nHost: a\r\n" + cookie + "\r\n"},
        {"no Cookie", "GET /x HTTP/1.1\r\nHost: a\r\nUser-Agent: b\r\n\r\n"},
        {"short uuid", "GET /x HTTP/1.1\r\nHost: a\r\nUser-Agent: b\r\nCookie: uuid=0123;session-id=1\r\n\r\n"},
        {"uuid without its dash", "CONNECT a:1 HTTP/1.1\r\nHost: a\r\nUser-Agent: b\r\nCookie: uuid="
                                  "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n\r\n"},
        {"no session-id", "POST /x HTTP/1.1\r\nHost: a\r\nUser-Agent: b\r\nCookie: uuid="
                          "01234567-89AB-CDEF-FEDC-BA9876543210\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh result for each row keeps fields decoded earlier from masking a missing one.
        http_header_info_t h;
        EXPECT_EQ(kpl::decode_http_header(c.header, h), 15) << c.what;
    }
    http_header_info_t h;
    // The reason text is free and may be absent, as the next line shows; the status number
    // decides.
    EXPECT_EQ(kpl::decode_http_header("HTTP/1.1 200 Connection established\r\n\r\n", h), 0);
    EXPECT_EQ(kpl::decode_http_header("HTTP/1.0 200\r\n\r\n", h), 0);
    EXPECT_EQ(kpl::decode_http_header(kpl::http_ok_response(k_uuid, k_session), h), 0);
}

// Verdict 1 is a tunnel request, 2 is anything else, and 0 means too few bytes to tell. Eight are
// needed because "CONNECT " and "CONNECTX" part only at the eighth.
TEST(TunnelHeader, SnifferNeedsEightBytes) {
    struct row {
        const char* bytes;
        // Passed explicitly because one row contains zero bytes, where strlen would stop early.
        size_t n;
        int verdict;
    };
    for (const row& r : {row{"GET /abc", 8, 1}, row{"POST /ab", 8, 1}, row{"CONNECT ", 8, 1}, row{"CONNECTX", 8, 2},
                         row{"\x16\x03\x01\x02\x00\x01\x00\x01", 8, 2}, row{"GET /", 5, 0}, row{"PUT /abc", 8, 2}}) {
        EXPECT_EQ(kpl::sniff_tunnel_request(reinterpret_cast<const uint8_t*>(r.bytes), r.n), r.verdict) << r.bytes;
    }
    // The result is the offset just past the blank line: 14 characters of request line plus 4 of
    // line breaks make 18. Zero can therefore stand for a header that has not ended.
    EXPECT_EQ(kpl::http_header_end("GET / HTTP/1.1\r\n\r\nrest"), 18u);
    EXPECT_EQ(kpl::http_header_end(std::string(4096, 'a')), 0u);
}

}  // namespace
