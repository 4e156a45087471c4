/*
 * Builds and maintains the address contexts that sockets are opened from, each holding a host,
 * port, type bits and a socket address, and linkable into a list through m_next. A URL goes
 * through parse() and then finish_build(), which calls set_address() for the binary address; the
 * host and port form skips parsing and builds its name last, and the sockaddr form copies an
 * address that is already known. IPv4 host names stay unresolved until apply_resolved() merges
 * lookup results into the list. List entries are compared by address version and display text, so
 * address_text() has to give one fixed spelling per address.
 */
#include "tp/h/socket_ctx.h"

#include <openssl/err.h>
#include "common/platform/util/h/result.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/sys_info.h"
#include "tp/h/tp_util.h"

namespace kpl {

namespace {

// The helper positions are inclusive: with l = 2 and r = 5 the result is 4 characters long. The
// right end is searched first, so blank text returns early and the left search runs only on text
// with something to find.
std::string trimmed(const std::string& s) {
    const long r = str_trim_right_pos(s.data(), s.size());
    if (r < 0) return {};
    const long l = str_trim_left_pos(s.data(), static_cast<size_t>(r) + 1);
    return s.substr(static_cast<size_t>(l), static_cast<size_t>(r - l + 1));
}

bool has(const std::string& scheme, const char* word) { return scheme.find(word) != std::string::npos; }

bool is_ipv4_literal(const std::string& h) { return !h.empty() && is_ipv4_address(h.c_str()); }

// A zone suffix is cut off first because inet_pton() does not accept one: fe80::1%2 is tested as
// fe80::1.
bool is_ipv6_literal(const std::string& h) {
    in6_addr a{};
    if (h.empty()) return false;
    const std::string core = h.substr(0, h.find('%'));
    return inet_pton(AF_INET6, core.c_str(), &a) == 1;
}

// Takes the lowest bit each round and puts it in front, so 6 gives "110" without leading zeros.
// Zero needs its own case, as the loop would leave the string empty.
std::string binary_digits(uint32_t v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
        v >>= 1;
    }
    return s;
}

// Cuts the last piece to the room left, so out does not grow past cap.
void append_capped(std::string& out, const std::string& piece, size_t cap) {
    if (out.size() >= cap) return;
    out.append(piece, 0, cap - out.size());
}

void log_same_address(const socket_ctx_t* ctx, const socket_ctx_t* cursor, const void* head) {
    KPL_LOG_WARNING("socket_ctx_t::is_avaialbe different host with same address"
                    << kv("ctx", ctx->to_stream()) << kv("_cursor_ctx", cursor->to_stream()) << log_this(head));
}

// The first entry of the list with ctx's version and display address.
const socket_ctx_t* find_same(const socket_ctx_t* list, const socket_ctx_t* ctx) {
    const std::string a = ctx->get_display_addr();
    for (const socket_ctx_t* c = list; c; c = c->next())
        if (c->m_addr_ver == ctx->m_addr_ver && c->get_display_addr() == a) return c;
    return nullptr;
}

}  // namespace

// These two chains are held through raw pointers and need an explicit release; the linked contexts
// sit in reference holders that let go by themselves.
socket_ctx_t::~socket_ctx_t() {
    msg_db_t::release_ptr(&m_first_data);
    msg_db_t::release_ptr(&m_multi_header);
}

bool socket_ctx_t::parse(const std::string& text) {
    std::string s = trimmed(text);
    // Scheme words are matched in upper case. The host is raised along with them, and
    // finish_build() lowers it again.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m_type = 0;
    std::string hostpart = s;
    const size_t sep = s.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = s.substr(0, sep);
        hostpart = s.substr(sep + 3);
        uint32_t t = 0;
        if (has(scheme, "TUNNEL")) t |= ctx_tunnel;
        bool stream;
        // Words are found anywhere in the scheme, so the longer ones must be tested first:
        // DTLS_SCTP also contains DTLS and would otherwise be taken for a datagram type.
        if (has(scheme, "DTLS_SCTP")) {
            t = ctx_dtls_sctp;
            stream = true;
        } else if (has(scheme, "SSL_SCTP")) {
            t = ctx_ssl_sctp;
            stream = true;
        } else if (has(scheme, "DTLS")) {
            t = ctx_dtls;
            stream = false;
        } else {
            stream = has(scheme, "TCP") || has(scheme, "SSL") || has(scheme, "HTTP") || has(scheme, "SCTP");
        }
        if (stream) {
            t |= ctx_tcp;
            if (has(scheme, "SCTP")) t |= ctx_sctp;
            // The same rule of longer words first applies here: each of the other names contains
            // HTTP, so plain HTTP comes last, and FHTTP comes before HTTPS so that FHTTPS matches
            // it.
            if (has(scheme, "FHTTP")) t |= ctx_fhttp;
            else if (has(scheme, "HTTPS")) t |= ctx_https;
            else if (has(scheme, "HTTP_ADAPTOR")) t |= ctx_http_adaptor;
            else if (has(scheme, "HTTPT")) t |= ctx_httpt;
            else if (has(scheme, "HTTPDT")) t |= ctx_httpdt;
            else if (has(scheme, "HTTP")) t |= ctx_http;
            if (has(scheme, "RLB")) t |= ctx_rlb;
            else if (!(t & ctx_pkg) && has(scheme, "PKG")) t |= ctx_pkg;
            if ((t & ctx_ssl) != ctx_ssl && has(scheme, "SSL")) t |= ctx_ssl;
        } else {
            // Reads m_flags, so create() has to store the flags before it calls parse().
            if (has(scheme, "UDPV") && (m_flags & ctx_flag_nagle)) t |= ctx_udpv;
            if (has(scheme, "RLB")) t |= ctx_rlb;
            else if (has(scheme, "PKG")) t |= ctx_pkg;
            if (has(scheme, "UDT")) t |= ctx_udt;
        }
        if (has(scheme, "PEER_ADDR")) t |= ctx_peer_addr;
        if (has(scheme, "CURL")) t |= ctx_curl;
        if (has(scheme, "MULTI")) t |= ctx_multi;
        m_type = t;
    }

    // Host and port. An IPv6 literal is written in brackets: [::1]:7000.
    m_parse_result = 0;
    std::string port_text;
    bool have_port = false;
    if (!hostpart.empty() && hostpart[0] == '[') {
        const size_t close = hostpart.find(']');
        if (close == std::string::npos) {
            m_host = hostpart;
            m_parse_result = 15;
        } else {
            // In [::1]:7000 the closing bracket is at index 4, so the host is the 3 characters
            // from index 1 and rest is ":7000". Empty brackets pass this branch and are reported
            // as a blank host below.
            m_host = hostpart.substr(1, close - 1);
            const std::string rest = hostpart.substr(close + 1);
            if (!rest.empty() && rest[0] == ':') {
                have_port = true;
                port_text = rest.substr(1);
            } else if (!rest.empty()) {
                m_parse_result = 8;
            }
            if (!m_host.empty() && !is_ipv6_literal(m_host)) m_parse_result = 15;
        }
    } else {
        // The last colon separates the port. A bare ::1 therefore splits into host ":" and port
        // "1", and the colon left in the host marks it as malformed.
        const size_t colon = hostpart.rfind(':');
        if (colon == std::string::npos) {
            m_host = hostpart;
        } else {
            m_host = hostpart.substr(0, colon);
            port_text = hostpart.substr(colon + 1);
            have_port = true;
            // A bare IPv6 literal splits at its last colon.
            if (m_host.find(':') != std::string::npos) m_parse_result = 15;
        }
    }
    m_port = have_port ? static_cast<uint16_t>(std::atoi(port_text.c_str())) : 0;
    // Runs only if no earlier error was set, so the first code survives, and a blank host wins
    // over a bad port. A port is one to five digits up to 65535; 0 passes, while a missing port,
    // 70000 or 80a gives 8.
    if (m_parse_result == 0) {
        if (trimmed(m_host).empty()) {
            m_parse_result = 2;
        } else if (!have_port || port_text.empty() || port_text.size() > 5 ||
                   !std::all_of(port_text.begin(), port_text.end(),
                                [](char c) { return c >= '0' && c <= '9'; }) ||
                   std::atoi(port_text.c_str()) > 65535) {
            m_parse_result = 8;
        }
    }
    return have_port;
}

// Needs host, port and type in place, since set_address() writes the port into the socket address.
// Its result is ignored: a name that is not resolved yet leaves m_resolved unset.
void socket_ctx_t::finish_build() {
    if (!m_host.empty()) set_address();
    m_host = trimmed(m_host);
    str_tolower(m_host.data(), m_host.size());
    // Multi and ctx_udpv types need at least version 3, and key agreement fixes both version and
    // mode. The sockaddr form of create() repeats these rules, so a change here belongs there too.
    if ((is_multi() || (m_type & ctx_udpv) == ctx_udpv) && m_version < 3) m_version = 3;
    if (m_type & ctx_key_agreement) {
        m_version = 3;
        m_mode = 5;
    }
}

// Returns an object even for bad text, so the caller must look at m_parse_result or use
// create_checked(). A null url is parsed as empty text and gives 2.
socket_ctx_t* socket_ctx_t::create(const char* url, uint32_t flags, uint32_t retries, const msg_db_t* first_data) {
    auto* c = new socket_ctx_t();
    c->m_flags = flags;
    c->m_retries = retries;
    if (first_data) c->m_first_data = msg_db_t::duplicate(first_data);
    c->m_name = url ? url : "";
    c->parse(c->m_name);
    c->finish_build();
    return c;
}

socket_ctx_t* socket_ctx_t::create_checked(const char* url, uint32_t flags, uint32_t retries, int& rc) {
    if (!url) {
        rc = 2;
        return nullptr;
    }
    socket_ctx_t* c = create(url, flags, retries, nullptr);
    rc = c->m_parse_result;
    if (rc != 0) {
        // Nothing else has seen c yet, so it can be deleted directly.
        delete c;
        return nullptr;
    }
    return c;
}

socket_ctx_t* socket_ctx_t::create(const char* host, uint16_t port, uint32_t type, uint32_t flags,
                                   uint32_t retries) {
    auto* c = new socket_ctx_t();
    c->m_host = host ? host : "0.0.0.0";
    c->m_port = port;
    c->m_type = type;
    c->m_flags = flags;
    c->m_retries = retries;
    c->finish_build();
    // Comes after finish_build() so that the name contains the trimmed, lower-case host.
    c->build_name();
    return c;
}

// A null addr gives an unresolved context with version 0 and no name. Otherwise a family other
// than AF_INET6 is read as IPv4, and addr must have 28 or 16 readable bytes to match.
socket_ctx_t* socket_ctx_t::create(const sockaddr* addr, uint32_t type, uint32_t flags) {
    auto* c = new socket_ctx_t();
    c->m_type = type;
    c->m_flags = flags;
    c->m_retries = 0xFFFFFFFF;
    if (!addr) {
        c->m_addr_ver = 0;
        return c;
    }
    if (addr->sa_family == AF_INET6) {
        c->m_addr_ver = 2;
        c->m_family = ctx_family_ipv6;
        c->m_addr_len = 28;
        std::memcpy(c->m_addr.raw, addr, 28);
        c->m_port = ntohs(c->m_addr.v6.sin6_port);
    } else {
        c->m_addr_ver = 1;
        c->m_family = ctx_family_ipv4;
        c->m_addr_len = 16;
        std::memcpy(c->m_addr.raw, addr, 16);
        c->m_port = ntohs(c->m_addr.v4.sin_port);
    }
    // Host text and address come from the same source here, so finish_build() and its lookup are
    // not needed.
    c->m_host = address_text(addr, c->m_addr_ver);
    c->m_resolved = true;
    if ((c->is_multi() || (type & ctx_udpv) == ctx_udpv) && c->m_version < 3) c->m_version = 3;
    if (type & ctx_key_agreement) {
        c->m_version = 3;
        c->m_mode = 5;
    }
    c->build_name();
    return c;
}

// Fills m_addr from m_host. A literal sets the version itself; a host name keeps the version
// already there. On the version 2 path a name goes to getaddrinfo(), which can block, and its
// error code is returned as it is.
int socket_ctx_t::set_address() {
    if (m_host.empty()) return rc::bad_argument;
    const std::string h = trimmed(m_host);
    if (is_ipv4_literal(h))
        m_addr_ver = 1;
    else if (is_ipv6_literal(h))
        m_addr_ver = 2;
    if (m_addr_ver == 2) {
        m_family = ctx_family_ipv6;
        m_addr_len = 28;
        std::memset(m_addr.raw, 0, sizeof m_addr.raw);
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        // AI_NUMERICHOST keeps a literal from causing a name lookup.
        hints.ai_flags = is_ipv6_literal(h) ? AI_NUMERICHOST : 0;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
        if (rc != 0) return rc;
        if (res && res->ai_addrlen <= 28) std::memcpy(m_addr.raw, res->ai_addr, res->ai_addrlen);
        ::freeaddrinfo(res);
        m_resolved = true;
        // Written after the copy, which would overwrite them: the lookup was given no service, so
        // its result carries port 0.
        m_addr.v6.sin6_family = AF_INET6;
        m_addr.v6.sin6_port = htons(m_port);
        return 0;
    }
    m_family = ctx_family_ipv4;
    m_addr_len = 16;
    std::memset(m_addr.raw, 0, sizeof m_addr.raw);
    m_addr.v4.sin_family = AF_INET;
    m_addr.v4.sin_port = htons(m_port);
    // An IPv4 host name stops here with family and port filled in and the address still zero;
    // m_resolved is not set.
    if (!is_ipv4_literal(h)) return rc::nothing_pending;
    m_addr.v4.sin_addr.s_addr = inet_addr(h.c_str());
    m_resolved = true;
    return 0;
}

void socket_ctx_t::build_name() {
    if (!m_name.empty()) return;
    std::string words;
    auto add = [&words](const char* w) {
        if (!words.empty()) words += "|";
        words += w;
    };
    if (m_type & ctx_tcp) {
        add("TCP");
        if ((m_type & ctx_ssl) == ctx_ssl) add("SSL");
        if ((m_type & ctx_http_adaptor) == ctx_http_adaptor) add("HTTP_ADAPTOR");
        else if ((m_type & ctx_httpdt) == ctx_httpdt) add("HTTPDT");
        else if ((m_type & ctx_httpt) == ctx_httpt) add("HTTPT");
        else if ((m_type & ctx_http) == ctx_http) add("HTTPS");
        if ((m_type & ctx_curl) == ctx_curl) add("CURL");
    } else {
        add("UDP");
    }
    if ((m_type & ctx_rlb) == ctx_rlb) add("RLB");
    else if (m_type & ctx_pkg) add("PKG");
    if (is_multi()) add("MULTI");
    if (m_type & ctx_tunnel) add("TUNNEL");
    m_name = words + "://" + m_host + ":" + std::to_string(m_port);
    if (m_name.size() > 1023) m_name.resize(1023);
}

// Writes all eight IPv6 groups with four digits each and no shortening, so ::1 ends in :0000:0001.
// Equal addresses thus give equal text, which find_same() depends on. The bytes are already in
// network order and need no swapping.
std::string socket_ctx_t::address_text(const sockaddr* addr, int32_t ver) {
    if (!addr) return {};
    char buf[64];
    if (ver == 1) {
        const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return buf;
    }
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    std::string s;
    for (int g = 0; g < 8; ++g) {
        std::snprintf(buf, sizeof buf, "%s%02x%02x", g ? ":" : "", a[2 * g], a[2 * g + 1]);
        s += buf;
    }
    return s;
}

// Falls back to the host text, so unresolved entries are compared by name.
std::string socket_ctx_t::get_display_addr() const {
    return m_resolved ? address_text(sock_addr(), m_addr_ver) : m_host;
}

// Describes this entry and those linked behind it, at most 1023 characters in total. Once that is
// full the walk ends, and the closing bracket is left out.
std::string socket_ctx_t::to_stream() const {
    constexpr size_t cap = 1023;
    std::string out;
    append_capped(out, " SOCKET_CTX:[", cap);
    int i = 0;
    for (const socket_ctx_t* c = this; c; c = c->next(), ++i) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "0x%016llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c)));
        std::string e;
        e.reserve(160);
        if (i) e += '|';
        e += '*';
        e += std::to_string(i);
        e += "*,";
        e += addr;
        e += ';';
        e += std::to_string(c->m_addr_ver);
        e += ';';
        e += c->m_name;
        e += ';';
        // A host already visible in the name is printed as "-". The search is case-sensitive: a
        // name written with Host does not contain the lower-case host, so the host is printed as
        // well.
        e += c->m_name.find(c->m_host) == std::string::npos ? c->m_host : std::string("-");
        e += ';';
        if (c->m_resolved) e += c->get_display_addr();
        e += '(';
        e += std::to_string(c->m_port);
        e += ')';
        e += std::to_string(c->m_retries);
        e += ';';
        e += binary_digits(c->m_type);
        e += ';';
        e += std::to_string(c->m_family);
        e += ';';
        e += std::to_string(c->m_flags);
        append_capped(out, e, cap);
        if (out.size() >= cap) return out;
    }
    append_capped(out, "]", cap);
    return out;
}

// Means only that the text is no address literal, so it is also true for an empty host.
bool socket_ctx_t::is_host_name() const { return !is_ipv4_literal(m_host) && !is_ipv6_literal(m_host); }

// Compares host text and version; port and resolved address play no part.
bool socket_ctx_t::same_host(const socket_ctx_t* o) const {
    return o && m_host == o->m_host && m_addr_ver == o->m_addr_ver;
}

uint32_t socket_ctx_t::count() const {
    uint32_t n = 0;
    for (const socket_ctx_t* c = this; c; c = c->next()) ++n;
    return n;
}

// Both sizes are stored or neither: 128 with 512 is accepted, 128 with 100 is refused. The version
// is raised before the checks and stays raised after a refusal.
int socket_ctx_t::set_rlb_size(uint16_t rcv, uint16_t snd) {
    if (m_version < 3) m_version = 3;
    auto ok = [](uint16_t v) { return v == 32 || v == 64 || v == 128 || v == 256 || v == 512; };
    if (!(m_type & (ctx_pkg | 0x20)) || !ok(rcv) || !ok(snd)) return rc::wrong_state;
    m_rlb_rcv_size = rcv;
    m_rlb_snd_size = snd;
    return 0;
}

int socket_ctx_t::set_alive_time(uint32_t ms) {
    if (m_version < 3) m_version = 3;
    if (!(m_type & (ctx_pkg | 0x20))) return rc::wrong_state;
    // The accepted range is 10 seconds to one hour, both ends included.
    if (ms < 10000 || ms > 3600000) return rc::exhausted;
    m_alive_time = ms;
    return 0;
}

int socket_ctx_t::set_version(uint16_t v) {
    if (v > 3) return rc::wrong_state;
    m_version = v;
    return 0;
}

int socket_ctx_t::set_multi_count(int32_t n) {
    // Zero is refused, but negative counts are stored.
    if (n == 0 || !is_multi()) return rc::bad_argument;
    m_multi_count = n;
    return 0;
}

// The old chain is released before the new one is duplicated, so something other than this context
// must keep the passed chain alive. Null just clears it.
void socket_ctx_t::set_first_data(const msg_db_t* chain) {
    msg_db_t::release_ptr(&m_first_data);
    if (chain) m_first_data = msg_db_t::duplicate(chain);
}

void socket_ctx_t::set_multi_header(const msg_db_t* chain) {
    msg_db_t::release_ptr(&m_multi_header);
    if (chain) m_multi_header = msg_db_t::duplicate(chain);
}

void socket_ctx_t::set_ssl_ctx(ref_count_it* ctx) {
    if (m_ssl_ctx.get() != ctx) m_ssl_ctx.reset(ctx);
}

void socket_ctx_t::set_aux_ref(socket_ctx_t* ctx) {
    if (m_aux_ref.get() != ctx) m_aux_ref.reset(ctx);
}

void socket_ctx_t::set_next(socket_ctx_t* ctx) {
    if (m_next.get() != ctx) m_next.reset(ctx);
}

void socket_ctx_t::port_from_addr() {
    m_port = ntohs(m_addr_ver == 2 ? m_addr.v6.sin6_port : m_addr.v4.sin_port);
}

// Reads into a local copy first, so a failed getsockname() leaves the context unchanged. The host
// and name texts are not updated.
bool socket_ctx_t::take_local_address(int fd) {
    addr_t a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) return false;
    std::memcpy(m_addr.raw, a.raw, sizeof a.raw);
    m_addr_ver = a.v4.sin_family == AF_INET6 ? 2 : 1;
    m_family = m_addr_ver == 2 ? ctx_family_ipv6 : ctx_family_ipv4;
    m_resolved = true;
    port_from_addr();  // last: the port publishes the address
    return true;
}

// Returns true when the list already holds ctx's address, which add_ctx() takes as a reason to
// refuse it. Ports are not compared, and a differing host name only adds a warning to the log.
bool socket_ctx_t::is_avaialbe(const socket_ctx_t* list, const socket_ctx_t* ctx) {
    if (!ctx) return false;
    const socket_ctx_t* same = find_same(list, ctx);
    if (!same) return false;
    if (same->m_host != ctx->m_host) log_same_address(ctx, same, list);
    return true;
}

// Inserts right behind the head: adding X to A, B, C gives A, X, B, C. On an error return no
// reference has been taken, so ctx is still the caller's; on success whatever ctx had linked
// behind it is replaced.
int socket_ctx_t::add_ctx(socket_ctx_t* head, socket_ctx_t* ctx) {
    if (!ctx || !head) return rc::bad_argument;
    if (is_avaialbe(head, ctx)) return 4;
    ref_auto_ptr<socket_ctx_t> keep(ctx);
    // Must come before the head is changed, because the head's link may be the only thing holding
    // the rest of the list.
    ctx->m_next = head->m_next;
    head->m_next = keep;
    return 0;
}

// The list link, m_port and m_type remain dst's own; clone() passes port and type to create()
// instead. A TLS context is copied only if src has one, so dst may keep its earlier one.
void socket_ctx_t::copy_from(socket_ctx_t* dst, const socket_ctx_t* src) {
    if (!dst || !src || dst == src) return;
    dst->m_host = src->m_host;
    dst->m_name = src->m_name;
    dst->m_canon_name = src->m_canon_name;
    dst->m_addr_ver = src->m_addr_ver;
    dst->m_resolve_family = src->m_resolve_family;
    dst->m_aux_flag1 = src->m_aux_flag1;
    dst->m_aux_flag2 = src->m_aux_flag2;
    dst->m_aux_flag3 = src->m_aux_flag3;
    dst->set_aux_ref(src->m_aux_ref.get());
    dst->m_addr_len = src->m_addr_len;
    dst->m_family = src->m_family;
    dst->m_resolved = src->m_resolved;
    dst->m_flags = src->m_flags;
    std::memcpy(dst->m_addr.raw, src->m_addr.raw, sizeof dst->m_addr.raw);
    dst->m_retries = src->m_retries;
    dst->m_rlb_rcv_size = src->m_rlb_rcv_size;
    dst->m_rlb_snd_size = src->m_rlb_snd_size;
    dst->m_alive_time = src->m_alive_time;
    dst->m_version = src->m_version;
    dst->m_qos_value = src->m_qos_value;
    dst->m_qos_replace = src->m_qos_replace;
    dst->m_opt_flag = src->m_opt_flag;
    dst->set_first_data(src->m_first_data);
    dst->set_multi_header(src->m_multi_header);
    dst->m_aux_int1 = src->m_aux_int1;
    dst->m_aux_int2 = src->m_aux_int2;
    dst->m_mode = src->m_mode;
    if (src->m_ssl_ctx) dst->set_ssl_ctx(src->m_ssl_ctx.get());
    dst->m_aux_text3 = src->m_aux_text3;
    dst->m_aux_flag4 = src->m_aux_flag4;
}

void socket_ctx_t::export_ssl_error(uint32_t code) {
    // Zero means no error, and the previously stored code stays.
    if (code == 0) return;
    m_ssl_errno = code;
    char text[512] = {};
    ERR_error_string_n(code, text, sizeof text);
    KPL_LOG_ERROR("ssl_ctx_t::export_ssl_error " << kv("ssl_errno", code) << ", error msg = " << text
                                                 << log_this(this));
}

// Copies one entry without its list. create() derives name, version and address afresh, and
// copy_from() then overwrites them with the values ctx really holds.
socket_ctx_t* socket_ctx_t::clone(const socket_ctx_t* ctx) {
    if (!ctx) return nullptr;
    socket_ctx_t* c = create(ctx->m_host.c_str(), ctx->m_port, ctx->m_type, ctx->m_flags, ctx->m_retries);
    c->set_first_data(ctx->m_first_data);
    copy_from(c, ctx);
    return c;
}

// Entries go in behind the head one at a time, so A, B, C, D is cloned as A, D, C, B. One whose
// address is already present is refused by add_ctx() and deleted here.
socket_ctx_t* socket_ctx_t::clone_list(const socket_ctx_t* head) {
    if (!head) return nullptr;
    socket_ctx_t* h = clone(head);
    for (const socket_ctx_t* c = head->next(); c; c = c->next()) {
        socket_ctx_t* k = clone(c);
        if (add_ctx(h, k) != 0) delete k;
    }
    return h;
}

// Writes lookup results over the entries of t and adds clones when those run out. If t stands
// alone and its host yields A, B, B, then A fills t, B is cloned behind it, and the second B is
// refused as a duplicate.
void socket_ctx_t::apply_resolved(socket_ctx_t* t, const socket_ctx_t* results) {
    if (!t || !results) return;
    const socket_ctx_t* r = results;
    socket_ctx_t* x = t;
    while (r) {
        if (!x) {
            // The target list is exhausted: a clone of this result goes right
            // behind the head.
            ref_auto_ptr<socket_ctx_t> k(clone(r));
            k->m_next.reset();
            if (add_ctx(t, k.get()) != 0) {
                r = r->next();
                continue;
            }
            // The list holds its own reference by now, so x stays valid after k goes out of scope.
            x = k.get();
        } else if (t->m_host != r->m_host) {
            x = x->next();
            continue;
        }
        x->m_canon_name = r->m_canon_name;
        x->m_addr_ver = r->m_addr_ver;
        x->m_addr_len = r->m_addr_len;
        x->m_resolved = r->m_resolved;
        std::memcpy(x->m_addr.raw, r->m_addr.raw, r->m_addr_ver == 1 ? 16 : 28);
        x->m_flags = r->m_flags;
        x->m_family = r->m_family;
        // The copy above brought in the result's port, so the head's port is put back in network
        // order.
        if (x->m_addr_ver == 2)
            x->m_addr.v6.sin6_port = htons(t->m_port);
        else
            x->m_addr.v4.sin_port = htons(t->m_port);
        r = r->next();
        x = x->next();
    }
}

// Takes the pointer by reference and clears it, so a repeated call on the same holder does
// nothing.
void socket_ctx_t::release_ptr(socket_ctx_t*& holder) {
    if (holder) holder->release();
    holder = nullptr;
}

}  // namespace kpl
