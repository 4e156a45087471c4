// Address text, IPv6 normalisation and host matching.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"

namespace kpl {

namespace {

// Callers may pass either the library's own family_ipv6 code or the platform's AF_INET6.
bool is_v6_family(int family) { return family == family_ipv6 || family == AF_INET6; }

// The address part of an IPv6 text: brackets (and a port behind them) and a
// zone dropped.
bool ipv6_core(const char* text, in6_addr* out) {
    if (text == nullptr) return false;
    std::string t(text);
    if (t.size() > 128) return false;
    if (!t.empty() && t[0] == '[') {
        // "[::1]:443" leaves "::1" here once the port has been checked; a colon with nothing
        // behind it, or a port above 65535, rejects the whole text.
        size_t close = t.find(']');
        if (close == std::string::npos) return false;
        std::string rest = t.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() < 2) return false;
            char* end = nullptr;
            unsigned long port = std::strtoul(rest.c_str() + 1, &end, 10);
            if (*end != '\0' || port > 65535) return false;
        }
        t = t.substr(1, close - 1);
    }
    size_t pct = t.find('%');
    if (pct != std::string::npos) {
        // "fe80::1%eth0" is parsed as "fe80::1", but a "%" with no zone name after it is an error.
        if (pct + 1 == t.size()) return false;
        t.resize(pct);
    }
    // Parsed into a local first, so the caller's buffer changes only on success.
    in6_addr a;
    if (::inet_pton(AF_INET6, t.c_str(), &a) != 1) return false;
    if (out != nullptr) *out = a;
    return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first because the unsigned subtraction after it would wrap for a text
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool is_ipv4_address(const char* text) { return text != nullptr && ::inet_addr(text) != INADDR_NONE; }

bool is_ipv6_address(const char* text) { return ipv6_core(text, nullptr); }

int colon_count(const char* text) {
    int n = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) n += *p == ':';
    return n;
}

// Returns 1 on success and 0 otherwise. An IPv4 address fills only the first 4 bytes of out and
// leaves the other 12 as they were.
int address_from_text(int family, const char* text, uint8_t out[16]) {
    if (text == nullptr || out == nullptr) return 0;
    char t[66];
    std::snprintf(t, sizeof t, "%.65s", text);
    if (family == family_ipv4) {
        in_addr a;
        if (::inet_aton(t, &a) == 0) return 0;
        std::memcpy(out, &a, 4);
        return 1;
    }
    if (is_v6_family(family)) {
        in6_addr a;
        if (!ipv6_core(t, &a)) return 0;
        std::memcpy(out, &a, 16);
        return 1;
    }
    return 0;
}

char* address_to_text(int family, const uint8_t value[16], char out[65]) {
    if (value == nullptr || out == nullptr) return nullptr;
    if (family == family_ipv4) return ::inet_ntop(AF_INET, value, out, 65) ? out : nullptr;
    if (is_v6_family(family)) return ::inet_ntop(AF_INET6, value, out, 65) ? out : nullptr;
    return nullptr;
}

void clear_address(uint8_t value[16]) {
    if (value != nullptr) std::memset(value, 0, 16);
}

// Splits off the zone and writes a "::" out as zero groups. Other groups keep their digits
// unpadded, and an address without "::" passes through unchanged. Only the bracket characters are
// removed, so the text must come without a port.
void normalize_ipv6(const std::string& text, std::string& out_address, std::string& out_zone) {
    std::string t = text;
    size_t open = t.find('[');
    if (open != std::string::npos) t.erase(0, open + 1);
    size_t close = t.find(']');
    if (close != std::string::npos) t.erase(close, 1);
    const int c = colon_count(t.c_str());
    size_t pct = t.find('%');
    out_address = t.substr(0, pct);
    out_zone = pct == std::string::npos ? std::string() : t.substr(pct + 1);

    size_t gap = out_address.find("::");
    if (gap == std::string::npos) return;
    if (c >= 8) {
        // Eight groups written around a "::" (1:2:3:4:5:6::7:8): the "::"
        // stands for nothing and one of its colons goes. At either end of a
        // text with exactly 8 colons it is one zero group, which the
        // expansion below gives (dropping a colon there would leave a
        // dangling one).
        const bool at_end = gap == 0 || gap + 2 == out_address.size();
        if (c > 8 || !at_end) {
            out_address.erase(gap, 1);
            return;
        }
    }
    std::string h = out_address.substr(0, gap);
    std::string tail = out_address.substr(gap + 2);
    std::string r;
    int k;
    // k is one less than the number of groups the "::" stands for when a tail follows. "1::2" has
    // 2 colons, so k is 5 and six zero groups join the two written ones.
    if (!h.empty()) {
        r = h + ":";
        k = 7 - c;
    } else {
        k = 8 - c;
    }
    int g = k + (tail.empty() ? 1 : 0) - (out_address.find('.') != std::string::npos ? 1 : 0);
    int groups = g > 0 ? g + 1 : 1;
    for (int i = 0; i < groups; ++i) r += i == 0 ? "0000" : ":0000";
    if (!tail.empty()) r += ":" + tail;
    if (r.size() > 127) return;  // longer than any address text
    out_address = r;
}

// An entry without a slash must equal the address as text; one with a slash is an IPv4 network and
// never matches other kinds of address.
bool address_matches(const std::string& address, const std::string& entry) {
    std::string a = str_trim(address);
    std::string e = str_trim(entry);
    size_t slash = e.find('/');
    if (slash == std::string::npos) return a == e;
    std::string net = e.substr(0, slash);
    if (!is_ipv4_address(a.c_str()) || !is_ipv4_address(net.c_str())) return false;
    long n = std::strtol(e.c_str() + slash + 1, nullptr, 10);
    uint32_t bits = static_cast<uint32_t>(n) % 32;
    // For /24 the mask is ~0xFF, that is 0xFFFFFF00. A /32 arrives as 0 and takes the full mask,
    // which also keeps the shift below 32, where it would be undefined.
    uint32_t mask = bits == 0 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    // Host byte order puts the first octet in the high bits, where the mask expects it.
    uint32_t x = ntohl(::inet_addr(a.c_str()));
    uint32_t y = ntohl(::inet_addr(net.c_str()));
    return (x & mask) == (y & mask);
}

// Empty pieces are kept: "a,,b" gives three entries and an empty text gives one empty entry.
void split(const std::string& text, char separator, std::vector<std::string>& out) {
    out.clear();
    size_t start = 0;
    for (;;) {
        size_t sep = text.find(separator, start);
        out.push_back(str_trim(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start)));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
}

bool address_in_list(const std::string& address, const std::string& list, char separator) {
    // Anything but an IPv4 address fails here, even if the list holds the identical text.
    if (!is_ipv4_address(str_trim(address).c_str())) return false;
    std::vector<std::string> entries;
    split(list, separator, entries);
    for (const auto& e : entries)
        if (address_matches(address, e)) return true;
    return false;
}

// Comparison is case-sensitive and covers the whole text. "?" stands for one character only in a
// pattern without "*"; beside a star it is compared literally.
bool host_matches(const std::string& text, const std::string& pattern) {
    if (pattern == "*") return true;
    if (pattern.find('*') == std::string::npos) {
        if (pattern.size() != text.size()) return false;
        for (size_t i = 0; i < text.size(); ++i)
            if (pattern[i] != '?' && pattern[i] != text[i]) return false;
        return true;
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t star = pattern.find('*', start);
        std::string piece = pattern.substr(start, star == std::string::npos ? std::string::npos : star - start);
        // Empty pieces from leading, trailing or doubled stars are dropped; the two flags below
        // remember whether the ends are open.
        if (!piece.empty()) pieces.push_back(piece);
        if (star == std::string::npos) break;
        start = star + 1;
    }
    const bool leading = pattern.front() == '*';
    const bool trailing = pattern.back() == '*';
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        if (last && !trailing) {
            // The last piece ends the text, after everything matched so far.
            if (!ends_with(text, pieces[i]) || text.size() - pieces[i].size() < pos) return false;
            if (i == 0 && !leading && text.size() != pieces[i].size()) return false;
            return true;
        }
        // Taking the leftmost hit is enough, as it leaves the most text for the later pieces.
        size_t at = text.find(pieces[i], pos);
        if (at == std::string::npos) return false;
        if (i == 0 && !leading && at != 0) return false;
        pos = at + pieces[i].size();
    }
    // Reached when the pattern ends in a star, so whatever text is left over is accepted.
    return true;
}

bool host_in_list(const std::string& text, const std::string& list, char separator) {
    std::vector<std::string> entries;
    split(list, separator, entries);
    // An empty entry, as an empty list yields, matches only an empty text.
    for (const auto& e : entries)
        if (host_matches(text, e)) return true;
    return false;
}

}  // namespace kpl
