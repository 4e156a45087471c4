#include "as/vantor/server/dnssd/mdns_responder.h"

#include "compat/kernel/thread.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint16_t mdns_port = 5353;
constexpr uint16_t type_a = 1, type_ptr = 12, type_txt = 16, type_srv = 33, type_any = 255;
constexpr uint32_t ttl_host = 120, ttl_other = 4500;

void put16(std::string& out, uint16_t v) {
    out += char(v >> 8);
    out += char(v & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}

// A name as labels ("Meeting Room._airplay._tcp.local": the instance is one label).
std::string encode_name(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& l : labels) {
        out += char(std::min<size_t>(l.size(), 63));
        out += l.substr(0, 63);
    }
    out += '\0';
    return out;
}

std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t dot = s.find('.', start);
        const std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!part.empty()) out.push_back(part);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

// Reads a (possibly compressed) name; false on a malformed one.
bool read_name(const uint8_t* d, size_t n, size_t& pos, std::vector<std::string>& labels) {
    size_t i = pos;
    bool jumped = false;
    int hops = 0;
    while (true) {
        if (i >= n) return false;
        const uint8_t len = d[i];
        if (len == 0) {
            if (!jumped) pos = i + 1;
            return true;
        }
        if ((len & 0xC0) == 0xC0) {
            if (i + 1 >= n || ++hops > 16) return false;
            if (!jumped) pos = i + 2;
            jumped = true;
            i = size_t(len & 0x3F) << 8 | d[i + 1];
            continue;
        }
        if (len > 63 || i + 1 + len > n) return false;
        labels.emplace_back(reinterpret_cast<const char*>(d + i + 1), len);
        i += 1 + len;
        if (labels.size() > 128) return false;
    }
}

bool same_name(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size() || strncasecmp(a[i].data(), b[i].data(), a[i].size()) != 0) return false;
    return true;
}

struct record_writer {
    std::string body;
    int count = 0;
    void add(const std::string& name, uint16_t type, uint32_t ttl, const std::string& data, bool flush) {
        body += name;
        put16(body, type);
        put16(body, uint16_t(flush ? 0x8001 : 0x0001));
        put32(body, ttl);
        put16(body, uint16_t(data.size()));
        body += data;
        ++count;
    }
};

}  // namespace

bool mdns_responder::start(const std::string& host_label) {
    stop();
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    host_ = host_label.empty() ? std::string(name) : host_label;
    if (host_.empty()) host_ = "vantor";
    addresses_.clear();
    ifaddrs* list = nullptr;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    const int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(mdns_port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
        close(sock);
        return false;
    }
    const uint8_t ttl = 255;
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
                !(a->ifa_flags & IFF_UP))
                continue;
            const in_addr addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
            addresses_.push_back(addr.s_addr);
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            m.imr_interface = addr;
            setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        }
        freeifaddrs(list);
    }
    fd_ = sock;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    worker_ = std::thread([this] { bonjour_server_thread(); });
    return true;
}

void mdns_responder::stop() {
    if (stop_fd_ >= 0) {
        const uint64_t v = 1;
        if (write(stop_fd_, &v, sizeof v) < 0) {
        }
    }
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) close(fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    fd_ = stop_fd_ = -1;
}

int mdns_responder::add(const service& s) {
    int id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = next_id_++;
        services_.emplace_back(id, s);
    }
    announce(s);
    return id;
}

void mdns_responder::remove(int id) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = services_.begin(); it != services_.end(); ++it) {
        if (it->first == id) {
            services_.erase(it);
            return;
        }
    }
}

void mdns_responder::announce(const service& s) {
    if (fd_ < 0) return;
    // An unsolicited answer to the question for the service's type.
    std::string query;
    put16(query, 0);
    put16(query, 0);
    put16(query, 1);
    put16(query, 0);
    put16(query, 0);
    put16(query, 0);
    auto labels = split_dots(s.type);
    labels.push_back("local");
    query += encode_name(labels);
    put16(query, type_ptr);
    put16(query, 1);
    const std::string reply = answer(reinterpret_cast<const uint8_t*>(query.data()), query.size(), false);
    if (reply.empty()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdns_port);
    to.sin_addr.s_addr = inet_addr("224.0.0.251");
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::string mdns_responder::answer(const uint8_t* q, size_t n, bool legacy) {
    if (n < 12) return {};
    const uint16_t flags = uint16_t(q[2] << 8 | q[3]);
    if (flags & 0x8000) return {};  // a response, not a query
    const uint16_t questions = uint16_t(q[4] << 8 | q[5]);
    std::lock_guard<std::mutex> g(lock_);
    const std::vector<std::string> host = {host_, "local"};
    record_writer answers, additional;
    std::string echoed;
    int echoed_count = 0;
    size_t pos = 12;
    for (uint16_t qi = 0; qi < questions && qi < 32; ++qi) {
        const size_t start = pos;
        std::vector<std::string> name;
        if (!read_name(q, n, pos, name) || pos + 4 > n) return {};
        const uint16_t type = uint16_t(q[pos] << 8 | q[pos + 1]);
        pos += 4;
        bool matched = false;
        for (const auto& [id, s] : services_) {
            auto type_labels = split_dots(s.type);
            type_labels.push_back("local");
            auto instance_labels = type_labels;
            instance_labels.insert(instance_labels.begin(), s.instance);
            const std::string type_name = encode_name(type_labels), instance_name = encode_name(instance_labels);
            std::string srv;
            put16(srv, 0);
            put16(srv, 0);
            put16(srv, s.port);
            srv += encode_name(host);
            const std::string txt = s.txt.empty() ? std::string(1, '\0') : s.txt;
            if ((type == type_ptr || type == type_any) && same_name(name, type_labels)) {
                answers.add(type_name, type_ptr, ttl_other, instance_name, false);
                additional.add(instance_name, type_srv, ttl_host, srv, !legacy);
                additional.add(instance_name, type_txt, ttl_other, txt, !legacy);
                matched = true;
            } else if (same_name(name, instance_labels)) {
                if (type == type_srv || type == type_any) answers.add(instance_name, type_srv, ttl_host, srv, !legacy);
                if (type == type_txt || type == type_any) answers.add(instance_name, type_txt, ttl_other, txt, !legacy);
                matched = matched || type == type_srv || type == type_txt || type == type_any;
            }
        }
        if ((type == type_a || type == type_any) && same_name(name, host)) {
            for (uint32_t a : addresses_) answers.add(encode_name(host), type_a, ttl_host, std::string(reinterpret_cast<const char*>(&a), 4), !legacy);
            matched = matched || !addresses_.empty();
        }
        if (matched) {
            echoed.append(reinterpret_cast<const char*>(q + start), pos - start);
            ++echoed_count;
        }
    }
    if (answers.count == 0) return {};
    for (uint32_t a : addresses_)
        additional.add(encode_name(host), type_a, ttl_host, std::string(reinterpret_cast<const char*>(&a), 4), !legacy);
    std::string out;
    put16(out, legacy ? uint16_t(q[0] << 8 | q[1]) : 0);
    put16(out, 0x8400);  // response, authoritative
    put16(out, uint16_t(legacy ? echoed_count : 0));
    put16(out, uint16_t(answers.count));
    put16(out, 0);
    put16(out, uint16_t(additional.count));
    if (legacy) out += echoed;
    out += answers.body;
    out += additional.body;
    return out;
}

void mdns_responder::bonjour_server_thread() {
    compat::set_current_thread_name("bonjour server thread");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    uint8_t buffer[9000];
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got <= 0) continue;
        const bool legacy = ntohs(from.sin_port) != mdns_port;
        const std::string reply = answer(buffer, size_t(got), legacy);
        if (reply.empty()) continue;
        sockaddr_in to = from;
        if (!legacy) {
            to.sin_port = htons(mdns_port);
            to.sin_addr.s_addr = inet_addr("224.0.0.251");
        }
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}
