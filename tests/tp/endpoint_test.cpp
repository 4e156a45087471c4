// Endpoint contexts, byte cursors, network error codes and small utilities.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/async_socket.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/net_error.h"
#include "tp/h/sock_errors.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/tp_util.h"

using kpl::ref_auto_ptr;
using kpl::socket_ctx_t;

namespace {

// The context comes back in a ref_auto_ptr, so a one-line check such as url(...)->m_version can
// use the temporary: it lives until the end of the full expression and then drops its reference.
ref_auto_ptr<socket_ctx_t> url(const char* text, uint32_t flags = 0) {
    return ref_auto_ptr<socket_ctx_t>(socket_ctx_t::create(text, flags));
}

// One row of ParseTable: the text and flags passed in, then the values expected in the context. In
// the rows, ver is 2 for bracketed IPv6 literals and 1 for IPv4 literals and host names, and
// resolved is true just for numeric addresses.
struct parse_case {
    const char* text;
    uint32_t flags;
    uint32_t type;
    const char* host;
    uint16_t port;
    int32_t ver;
    bool resolved;
};

// Scheme words joined by '|' add up their bits: TCP gives 0x1 and pkg gives 0x8, so TCP|PKG gives
// 0x9. Case does not matter, a missing scheme gives type 0, surrounding white space is skipped,
// the host is lower-cased and the brackets of an IPv6 literal are removed. The flags can decide
// whether a word counts: udpv gives 0x40008 with flags 2 and 0 without.
TEST(EndpointContext, ParseTable) {
    const parse_case cases[] = {
        {"ssl://Host.Example:443", 0, 0x3, "host.example", 443, 1, false},
        {"tcp|rlb|multi://h:1", 0, 0x829, "h", 1, 1, false},
        {"udpv://h:5", 2, 0x40008, "h", 5, 1, false},
        {"udpv://h:5", 0, 0x0, "h", 5, 1, false},
        {"dtls_sctp|tunnel://h:1", 0, 0x601, "h", 1, 1, false},
        {"10.0.0.1:80", 0, 0x0, "10.0.0.1", 80, 1, true},
        {"TCP|PKG://127.0.0.1:8888", 0, 0x9, "127.0.0.1", 8888, 1, true},
        {"pkg://0.0.0.0:8889", 0, 0x8, "0.0.0.0", 8889, 1, true},
        {"https://a.b:8443", 0, 0x7, "a.b", 8443, 1, false},
        {"fhttp://a:1", 0, 0x49, "a", 1, 1, false},
        {"http_adaptor://a:1", 0, 0x2001, "a", 1, 1, false},
        {"httpt://a:1", 0, 0x5001, "a", 1, 1, false},
        {"httpdt://a:1", 0, 0xD001, "a", 1, 1, false},
        {"http://a:1", 0, 0x5, "a", 1, 1, false},
        {"tcp|curl|peer_addr://a:1", 0, 0x181, "a", 1, 1, false},
        {"ssl_sctp://a:1", 0, 0x203, "a", 1, 1, false},
        {"dtls://a:1", 0, 0x2, "a", 1, 1, false},
        {"udt://a:1", 0, 0x10, "a", 1, 1, false},
        {"  TCP://10.0.0.7:7000 \r\n", 0, 0x1, "10.0.0.7", 7000, 1, true},
        {"tcp://[::1]:7000", 0, 0x1, "::1", 7000, 2, true},
        {"udp://[fe80::20c:29ff:fe3c:1a2b]:5353", 0, 0x0, "fe80::20c:29ff:fe3c:1a2b", 5353, 2, true},
    };
    for (const auto& c : cases) {
        // The rows share the same check lines, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        auto ctx = url(c.text, c.flags);
        EXPECT_EQ(ctx->m_type, c.type);
        EXPECT_EQ(ctx->m_host, c.host);
        EXPECT_EQ(ctx->m_port, c.port);
        EXPECT_EQ(ctx->m_addr_ver, c.ver);
        EXPECT_EQ(ctx->m_resolved, c.resolved);
        EXPECT_EQ(ctx->m_name, c.text);  // kept exactly as written
        EXPECT_EQ(ctx->parse_result(), 0);
    }
}

TEST(EndpointContext, VersionAndAddress) {
    // The scheme words also choose the version: 3 with rlb and multi present, 2 for plain tcp.
    EXPECT_EQ(url("tcp|rlb|multi://h:1")->m_version, 3);
    EXPECT_EQ(url("tcp://h:1")->m_version, 2);
    auto v6 = url("tcp://[::1]:7000");
    // 28 is the size of sockaddr_in6; the length has to match the family, because socket calls
    // take the two together.
    EXPECT_EQ(v6->m_addr_len, 28);
    EXPECT_EQ(v6->m_family, kpl::ctx_family_ipv6);
    EXPECT_EQ(v6->m_addr.v6.sin6_family, AF_INET6);
    // The port inside the socket address is in network byte order, while m_port is in host order,
    // hence the ntohs.
    EXPECT_EQ(ntohs(v6->m_addr.v6.sin6_port), 7000);
    // The display form writes out all eight groups with leading zeros, whereas m_host keeps the
    // short "::1" that was parsed.
    EXPECT_EQ(v6->get_display_addr(), "0000:0000:0000:0000:0000:0000:0000:0001");
    auto v4 = url("tcp://10.0.0.7:7000");
    EXPECT_EQ(v4->get_display_addr(), "10.0.0.7");
    EXPECT_EQ(ntohs(v4->m_addr.v4.sin_port), 7000);
    auto name = url("tcp://media.example:443");
    EXPECT_FALSE(name->m_resolved);
    // A host name has no numeric address yet, so set_address reports 15 and the context stays a
    // host name; 15 is also the code for malformed IPv6 text in BadTextIsRejected.
    EXPECT_EQ(name->set_address(), 15);
    EXPECT_TRUE(name->is_host_name());
}

TEST(EndpointContext, BadTextIsRejected) {
    const std::pair<const char*, int> cases[] = {
        {"tcp://host", 8},         {"tcp://host:", 8},      {"tcp://host:80x", 8},  {"tcp://host:70000", 8},
        {"tcp://:80", 2},          {"tcp://  :80", 2},      {"::1", 15},            {"tcp://::1:80", 15},
        {"tcp://[::1]", 8},        {"tcp://[::1]x:1", 8},   {"tcp://[nothost]:1", 15}, {"tcp://[::1:80", 15},
        {"", 2},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        // Starting from -1 makes a call that leaves rc unwritten fail the comparison, as the
        // expected codes are all positive.
        int rc = -1;
        socket_ctx_t* c = socket_ctx_t::create_checked(text, 0, 0, rc);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(rc, code);
    }
    // Port 0 is accepted, so a zero port must not be read as a sign that parsing failed; rc
    // carries that answer.
    int rc = -1;
    ref_auto_ptr<socket_ctx_t> ok(socket_ctx_t::create_checked("tcp://h:0", 0, 0, rc));
    EXPECT_TRUE(ok);
    EXPECT_EQ(rc, 0);
}

TEST(EndpointContext, BuiltNamesAndDump) {
    // A null host with port 0 becomes the IPv4 wildcard address and counts as resolved, and type 0
    // prints as UDP.
    ref_auto_ptr<socket_ctx_t> any(socket_ctx_t::create(nullptr, 0, 0, 0, 0));
    EXPECT_EQ(any->m_host, "0.0.0.0");
    EXPECT_TRUE(any->m_resolved);
    EXPECT_EQ(any->m_name, "UDP://0.0.0.0:0");
    // The name is put together from the type bits: 0x1009 is 0x1000 + 0x8 + 0x1, printed from the
    // lowest bit up as TCP, PKG, TUNNEL.
    ref_auto_ptr<socket_ctx_t> t(socket_ctx_t::create("10.1.2.3", 8801, 0x1009, 0, 0));
    EXPECT_EQ(t->m_name, "TCP|PKG|TUNNEL://10.1.2.3:8801");
    ref_auto_ptr<socket_ctx_t> http(socket_ctx_t::create("h", 1, 0x5, 0, 0));
    EXPECT_EQ(http->m_name, "TCP|HTTPS://h:1");

    auto c = url("TCP://10.0.0.7:7000");
    char addr[32];
    // The dump contains the address of the context itself, so the expected text can only be built
    // at run time. "0x" and sixteen zero-padded digits take 18 characters, which fit the 32-byte
    // buffer with the terminator.
    std::snprintf(addr, sizeof addr, "0x%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c.get())));
    EXPECT_EQ(c->to_stream(), std::string(" SOCKET_CTX:[*0*,") + addr + ";1;TCP://10.0.0.7:7000;-;10.0.0.7(7000)0;1;2;0]");

    // A long list stops where the 1023 characters are used up.
    for (int i = 0; i < 30; ++i) {
        std::string text = "tcp://10.0.1." + std::to_string(i) + ":1";
        socket_ctx_t::add_ctx(c.get(), socket_ctx_t::create(text.c_str()));
    }
    // The head counts too: 1 + 30 added entries. The dump of one entry above is already 82
    // characters long, so 31 of them run into the limit.
    EXPECT_EQ(c->count(), 31u);
    EXPECT_EQ(c->to_stream().size(), 1023u);
}

// A clone takes over a chosen set of fields, not the whole object. A new field therefore needs a
// decision whether clone carries it, and a line here for either answer.
TEST(EndpointContext, CloneAndLists) {
    auto c = url("tcp://10.0.0.7:7000");
    c->set_qos(46, 1);
    c->m_retries = 7;
    c->m_multi_count = 9;  // not copied
    c->m_aux_text3 = "carried";
    c->m_aux_flag4 = 1;
    c->m_aux_text2 = "not carried";
    ref_auto_ptr<socket_ctx_t> k(socket_ctx_t::clone(c.get()));
    EXPECT_EQ(k->m_aux_text3, "carried");
    EXPECT_EQ(k->m_aux_flag4, 1);
    EXPECT_EQ(k->m_aux_text2, "");
    EXPECT_EQ(k->m_name, c->m_name);
    EXPECT_EQ(k->m_type, c->m_type);
    EXPECT_EQ(k->m_qos_value, 46);
    EXPECT_EQ(k->m_qos_replace, 1);
    EXPECT_EQ(k->m_retries, 7u);
    // The 9 set above is dropped and the clone has 4, the count a context gets when nobody sets
    // one.
    EXPECT_EQ(k->m_multi_count, 4);
    // The comparison spans 28 bytes, the size of the IPv6 form, so bytes beyond the 16 of this
    // IPv4 address must match as well.
    EXPECT_EQ(std::memcmp(k->m_addr.raw, c->m_addr.raw, 28), 0);

    EXPECT_EQ(socket_ctx_t::add_ctx(c.get(), nullptr), 2);
    EXPECT_EQ(socket_ctx_t::add_ctx(c.get(), socket_ctx_t::create("tcp://10.0.0.8:7000")), 0);
    // This is a separate object with the same text, so the refusal with 4 shows that duplicates
    // are found by content and not by pointer. The count stays at 2 afterwards.
    auto dup = url("tcp://10.0.0.8:7000");
    EXPECT_EQ(socket_ctx_t::add_ctx(c.get(), dup.get()), 4);
    EXPECT_EQ(c->count(), 2u);
    EXPECT_EQ(socket_ctx_t::add_ctx(c.get(), socket_ctx_t::create("tcp://10.0.0.9:7000")), 0);
    // Entries go right behind the head.
    EXPECT_EQ(c->next()->m_host, "10.0.0.9");
    // The source now reads .7, .9, .8. Putting each copy right behind the new head in that order
    // gives .7, .8, .9, so code that depends on the order of the followers must not expect a
    // cloned list to keep it.
    ref_auto_ptr<socket_ctx_t> list(socket_ctx_t::clone_list(c.get()));
    ASSERT_EQ(list->count(), 3u);
    EXPECT_EQ(list->m_host, "10.0.0.7");
    EXPECT_EQ(list->next()->m_host, "10.0.0.8");  // followers in reverse order
    EXPECT_EQ(list->next()->next()->m_host, "10.0.0.9");
}

TEST(EndpointContext, Setters) {
    auto pkg = url("pkg://h:1");
    // Setting the sizes also raises the version to 3, which is why the version is checked before
    // set_version is tried.
    EXPECT_EQ(pkg->set_rlb_size(128, 256), 0);
    EXPECT_EQ(pkg->m_version, 3);
    // The refused pair has its second number below its first; the accepted one, 128 and 256, has
    // it above.
    EXPECT_EQ(pkg->set_rlb_size(100, 64), 12);
    // 10000 is accepted and 9999 is not, so the lower bound is inclusive.
    EXPECT_EQ(pkg->set_alive_time(9999), 8);
    EXPECT_EQ(pkg->set_alive_time(10000), 0);
    // The value is in range here; the refusal is about the type, since this context has no pkg,
    // and the code is 12 instead of 8.
    EXPECT_EQ(url("tcp://h:1")->set_alive_time(20000), 12);
    EXPECT_EQ(pkg->set_version(4), 12);
    // A multi count needs a multi context: pkg alone gets 2, tcp|multi gets 0.
    EXPECT_EQ(pkg->set_multi_count(3), 2);
    EXPECT_EQ(url("tcp|multi://h:1")->set_multi_count(3), 0);
}

TEST(EndpointContext, FromSocketAddress) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5000);
    inet_pton(AF_INET6, "fe80::20c:29ff:fe3c:1a2b", &a.sin6_addr);
    // The cast to sockaddr* is the usual socket API form; the family field tells create which
    // layout is behind the pointer.
    ref_auto_ptr<socket_ctx_t> c(socket_ctx_t::create(reinterpret_cast<sockaddr*>(&a), 0x1));
    EXPECT_EQ(c->m_addr_ver, 2);
    EXPECT_EQ(c->m_port, 5000);
    // A host made from binary bytes is written in full, while the same address parsed from text
    // keeps its short form in ParseTable.
    EXPECT_EQ(c->m_host, "fe80:0000:0000:0000:020c:29ff:fe3c:1a2b");
    EXPECT_EQ(c->m_retries, 0xFFFFFFFFu);
    EXPECT_EQ(c->m_name, "TCP://fe80:0000:0000:0000:020c:29ff:fe3c:1a2b:5000");
    // The cast selects the sockaddr overload, since a bare nullptr could also mean the text one. A
    // null address gives an empty context with version and family 0, unlike the null host above,
    // which becomes 0.0.0.0.
    ref_auto_ptr<socket_ctx_t> none(socket_ctx_t::create(static_cast<const sockaddr*>(nullptr), 0));
    EXPECT_EQ(none->m_addr_ver, 0);
    EXPECT_EQ(none->m_family, 0);
}

// ---------------------------------------------------------------- cursors

kpl::msg_db_t* node(uint32_t room) { return kpl::msg_db_t::new_instance(room, nullptr, 0, 0); }

// The writer fills a node before it moves to the next: 7 bytes into rooms of 3 and 10 end up as 3
// and 4. Errors are kept in status and not returned, so calls can be chained and checked once at
// the end.
TEST(ByteCursor, WritesFillNodesInOrder) {
    kpl::msg_db_holder_t chain(node(3));
    ASSERT_EQ(kpl::msg_db_t::append(chain.get(), node(10)), 0);
    const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    kpl::byte_writer_t w(chain.get());
    w.write_raw(bytes, 7);
    EXPECT_EQ(w.status, 0u);
    EXPECT_EQ(chain.get()->readable(), 3u);
    EXPECT_EQ(chain.get()->next->readable(), 4u);

    kpl::msg_db_holder_t locked(node(3));
    ASSERT_EQ(kpl::msg_db_t::append(locked.get(), node(10)), 0);
    // Just the head is locked, yet nothing lands in the free node behind it: the writer stops with
    // 12 instead of skipping ahead.
    locked.get()->flags |= kpl::msg_db_t::flag_write_locked;
    kpl::byte_writer_t lw(locked.get());
    lw.write_u8(1);
    EXPECT_EQ(lw.status, 12u);
    EXPECT_EQ(kpl::msg_db_t::length(locked.get()), 0u);

    kpl::msg_db_holder_t small(node(2));
    kpl::byte_writer_t sw(small.get());
    // Two of the four bytes of the uint32_t fit, then status becomes 11. The chained write_u8
    // changes neither status nor length, so a caller has to discard the partial output itself.
    sw.write_u32(5).write_u8(1);
    EXPECT_EQ(sw.status, 11u);
    EXPECT_EQ(kpl::msg_db_t::length(small.get()), 2u);  // the bytes already placed stay
}

TEST(ByteCursor, BigEndianRoundTrip) {
    kpl::msg_db_holder_t chain(node(64));
    kpl::byte_writer_t w(chain.get());
    // Strings are preceded by a four-byte length, so the total is 1 + 2 + 4 + 8 + (4 + 3) + 4 = 26
    // bytes, the last four being the zero length of the empty string.
    w.write_u8(0xAB).write_u16(0x1234).write_u32(0xDEADBEEF).write_u64(0x0102030405060708ull).write_string("hey");
    w.write_string("");
    ASSERT_EQ(w.status, 0u);
    const uint8_t expect[] = {0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8,
                              0, 0, 0, 3, 'h', 'e', 'y', 0, 0, 0, 0};
    ASSERT_EQ(kpl::msg_db_t::length(chain.get()), sizeof expect);
    // Comparing from read_pos in one go works because the single 64-byte node holds all 26 bytes
    // in one piece.
    EXPECT_EQ(std::memcmp(chain.get()->read_pos, expect, sizeof expect), 0);
    kpl::byte_reader_t r(chain.get());
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    std::string s, e = "keep";
    r.read_u8(a).read_u16(b).read_u32(c).read_u64(d).read_string(s).read_string(e);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(a, 0xAB);
    EXPECT_EQ(b, 0x1234);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_EQ(s, "hey");
    // Reading a zero-length string succeeds but leaves the target as it was; a caller that reuses
    // a string must clear it first.
    EXPECT_EQ(e, "keep");

    kpl::msg_db_holder_t shorter(node(16));
    // The length claims 10 bytes and 3 follow, so the read fails with 11 and does not hand out the
    // partial text.
    kpl::byte_writer_t(shorter.get()).write_u32(10).write_raw("abc", 3);
    kpl::byte_reader_t sr(shorter.get());
    std::string t = "unchanged";
    sr.read_string(t);
    EXPECT_EQ(sr.status, 11u);
    EXPECT_EQ(t, "unchanged");
}

TEST(ByteCursor, TunnelRequest) {
    kpl::msg_db_holder_t chain(node(1024));
    std::vector<uint32_t> values(16, 0);
    values[0] = 0xFFFFFFFF;
    EXPECT_EQ(kpl::tunnel_request_begin(chain.get()), 0);
    EXPECT_EQ(kpl::tunnel_request_write(chain.get(), "TCP://h:1ab", values), 0);
    EXPECT_EQ(kpl::msg_db_t::length(chain.get()), 88u);
    uint8_t first = 0;
    // The temporary reader moves a position of its own and consumes nothing, so
    // tunnel_request_read below still finds the request from its first byte.
    kpl::byte_reader_t(chain.get()).read_u8(first);
    EXPECT_EQ(first, 0x43);
    std::string target;
    std::vector<uint32_t> back;
    EXPECT_EQ(kpl::tunnel_request_read(chain.get(), target, back), 0);
    EXPECT_EQ(target, "TCP://h:1ab");
    EXPECT_EQ(back, values);
    kpl::msg_db_holder_t tiny(node(20));
    // The same request took 88 bytes above and cannot fit in 20; the caller sees 3 here, not the
    // cursor's own 11.
    EXPECT_EQ(kpl::tunnel_request_write(tiny.get(), "TCP://h:1ab", values), 3);
}

// ---------------------------------------------------------------- errors

TEST(NetErrors, NamesAndConversion) {
    // The count is exact, so adding or removing a table entry means changing this number.
    EXPECT_EQ(kpl::net_error_count(), 204u);
    EXPECT_EQ(kpl::net_error_name(0), "OK");
    EXPECT_EQ(kpl::net_error_name(-209), "ERR_<unknown>");
    EXPECT_EQ(kpl::net_error_text(-206), "net::ERR_CERT_REVOKED");
    EXPECT_EQ(kpl::net_error_name(-806), "ERR_DNS_SORT_ERROR");
    // The inputs are the Winsock numbers that wsa_from_errno produces, so the two tables chain:
    // ECONNRESET becomes 10054 and then -101, ETIMEDOUT becomes 10060 and then -7.
    const std::pair<uint32_t, int> table[] = {{10035, -1}, {1, -2}, {10054, -101}, {10061, -102}, {10048, -147},
                                              {10053, -103}, {10060, -7}, {2, -6}, {0, 0}};
    for (auto [n, code] : table) EXPECT_EQ(kpl::net_error_from_system_error(n), code) << n;
}

TEST(NetErrors, Utf16ToUtf8CopiesAsciiAndReplacesInvalidCodePoints) {
    struct row {
        std::u16string in;
        std::string out;
        bool valid;
    };
    // An unpaired surrogate turns into U+FFFD (EF BF BD), one for each bad unit, and the result is
    // false although the output is complete. The literals are split after a hex escape because a
    // following 'c' or 'b' would be read as another hex digit.
    const row rows[] = {
        {u"host.example", "host.example", true},
        {u"b\u00fccher.example", "b\xC3\xBC" "cher.example", true},
        {u"\U0001F600", "\xF0\x9F\x98\x80", true},
        {std::u16string{u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b", false},
        {std::u16string{0xDC00, 0xDC00}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {u"", "", true},
    };
    for (const row& r : rows) {
        // The old content must be replaced in each row, including the empty one, where the output
        // has to end up empty.
        std::string out = "old";
        EXPECT_EQ(kpl::utf16_to_utf8(r.in, out), r.valid);
        EXPECT_EQ(out, r.out);
    }
}

TEST(NetErrors, ErrnoBecomesWinsockNumber) {
    // The mapping is not one to one: EPIPE and ECONNRESET both become 10054, so the original errno
    // cannot be recovered from the result.
    const std::pair<int, int> table[] = {{EAGAIN, 10035}, {EINPROGRESS, 10036}, {ECONNRESET, 10054},
                                         {ECONNABORTED, 10053}, {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},
                                         {EMFILE, 10024}, {ETIMEDOUT, 10060}, {EPIPE, 10054}};
    for (auto [e, w] : table) EXPECT_EQ(kpl::wsa_from_errno(e), w) << e;
}

// ---------------------------------------------------------------- utilities

TEST(TpUtil, TextHelpers) {
    // The text is changed in place, so it has to be an array and not a literal; the length 3 stops
    // the change before "|ssl".
    char t[] = "tcp|ssl";
    kpl::str_toupper(t, 3);
    EXPECT_STREQ(t, "TCP|ssl");
    const std::string s = " \tab c\r\n";
    // Both results are indexes of characters to keep: 2 is 'a' and 5 is 'c', so the trimmed length
    // is 5 - 2 + 1 = 4. All-blank text has no such character and gives -1.
    EXPECT_EQ(kpl::str_trim_left_pos(s.data(), s.size()), 2);
    EXPECT_EQ(kpl::str_trim_right_pos(s.data(), s.size()), 5);
    EXPECT_EQ(kpl::str_trim_left_pos("   ", 3), -1);
    EXPECT_EQ(kpl::str_tolower(nullptr, 3), nullptr);
}

TEST(TpUtil, ConnectionIdText) {
    kpl::conn_id_t id;
    EXPECT_EQ(kpl::conn_id_parse(id, "0123ABCD-4567-89EF-0123-456789ABCDEF"), 0);
    // The first sixteen hex digits, dashes left out, form first and the other sixteen form second.
    EXPECT_EQ(id.first, 0x0123ABCD456789EFull);
    EXPECT_EQ(id.second, 0x0123456789ABCDEFull);
    std::string text;
    EXPECT_EQ(kpl::uuid_t::to_string(id, text), "0123ABCD-4567-89EF-0123-456789ABCDEF");
    // One digit short is refused, and the id is zeroed instead of keeping the value from the
    // earlier parse.
    EXPECT_EQ(kpl::conn_id_parse(id, "0123ABCD-4567-89EF-0123-456789ABCDE"), -1);
    EXPECT_EQ(id.first, 0u);
    EXPECT_EQ(kpl::conn_id_parse(id, "0123XBCD-4567-89EF-0123-456789ABCDEF"), -1);
}

}  // namespace
