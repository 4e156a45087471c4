/*
 * Lists the machine's network interfaces and answers questions about them: MAC values, the kind of
 * adapter behind a connection's address, and the connected wireless network. getifaddrs supplies
 * names and addresses, sysfs supplies type, state and alias, and the results are merged into a
 * linked list with one node per interface. A list from enum_netadaptors belongs to the caller, who
 * releases it with free_list. A separate cached list, shared by attach_list, detach_list and
 * get_device_type, is used under g_list_lock, and the wireless override has a lock of its own.
 */
#include "tp/h/net_adaptors.h"
#include "common/platform/util/h/result.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/uuid.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

namespace {

// Returns the first line of a sysfs attribute, or an empty string when the file cannot be read, so
// callers need no separate error path.
std::string read_sys(const std::string& ifname, const char* leaf) {
    std::ifstream f("/sys/class/net/" + ifname + "/" + leaf);
    std::string s;
    std::getline(f, s);
    return s;
}

bool sys_exists(const std::string& ifname, const char* leaf) {
    std::ifstream f("/sys/class/net/" + ifname + "/" + leaf);
    return f.good();
}

// Converts the kernel's hardware type into the numbers type_name knows. Wireless devices also
// report 1, the Ethernet value, so sysfs entries have to tell 71 from 6. An unreadable type
// becomes 0 through atoi and ends as 1.
uint32_t if_type_of(const std::string& name, unsigned flags) {
    if (flags & IFF_LOOPBACK) return 24;
    const int arphrd = std::atoi(read_sys(name, "type").c_str());
    if (arphrd == 1) {
        if (sys_exists(name, "wireless") || sys_exists(name, "phy80211/name")) return 71;
        return 6;
    }
    if (arphrd == 512) return 23;   // PPP
    if (arphrd == 772) return 24;   // loopback
    return 1;
}

// The kernel's own word decides where there is one. An unreadable operstate gives an empty string
// and is settled by the flags, just like "unknown".
uint32_t oper_status_of(const std::string& name, unsigned flags) {
    const std::string s = read_sys(name, "operstate");
    if (s == "up") return 1;
    if (s == "down") return 2;
    if (s == "testing") return 3;
    if (s == "dormant") return 5;
    if (s == "notpresent") return 6;
    if (s == "lowerlayerdown") return 7;
    // "unknown" (loopback, dummy and tunnel devices): up when the device is
    // up and its carrier is there.
    if ((flags & IFF_UP) && (flags & IFF_RUNNING)) return 1;
    return 4;
}

// Cached list, null until attach_list or get_device_type fills it. Hold g_list_lock for as long as
// its nodes are in use.
net_adaptors_t* g_list = nullptr;
std::mutex g_list_lock;

std::mutex g_wifi_lock;
// When set, replaces the real query in get_connected_wifi. An empty name stands for not being
// connected.
std::optional<std::pair<std::string, int>> g_wifi_override;

}  // namespace

net_adaptors_t* net_adaptors_t::enum_netadaptors() {
    ifaddrs* ifa = nullptr;
    if (::getifaddrs(&ifa) != 0) {
        KPL_LOG_ERROR("net_adaptors_t* net_adaptors_t::enum_netadaptors() failed to enum interfaces"
                      << kv("rv", -1) << kv("_len", 0) << kv("get_last_errno()", errno));
        return nullptr;
    }
    net_adaptors_t* head = nullptr;
    net_adaptors_t* tail = nullptr;
    // getifaddrs gives one entry per address, so an interface can appear several times. This finds
    // its node by name or appends a new one at the tail, which keeps the system's order.
    auto node_for = [&](const char* name) -> net_adaptors_t* {
        for (net_adaptors_t* n = head; n; n = n->next)
            if (n->name == name) return n;
        auto* n = new net_adaptors_t();
        n->name = name;
        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
        return n;
    };
    // Adapters in the system's order: the packet entries come first.
    for (ifaddrs* p = ifa; p; p = p->ifa_next) {
        if (!p->ifa_name) continue;
        net_adaptors_t* n = node_for(p->ifa_name);
        if (!p->ifa_addr) continue;
        const int fam = p->ifa_addr->sa_family;
        if (fam == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
            // A 6-byte MAC leaves the last two bytes zero, and a longer address, such as one of 20
            // bytes, is cut to 8.
            const uint32_t len = ll->sll_halen < 8 ? ll->sll_halen : 8;
            std::memset(n->hardware_address, 0, 8);
            std::memcpy(n->hardware_address, ll->sll_addr, len);
        } else if (fam == AF_INET || fam == AF_INET6) {
            char buf[INET6_ADDRSTRLEN] = {};
            const void* a = fam == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr)
                                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr);
            // One address per family is kept, so the last one listed for an interface wins.
            if (::inet_ntop(fam, a, buf, sizeof buf)) (fam == AF_INET ? n->ipv4 : n->ipv6) = buf;
        }
    }
    for (net_adaptors_t* n = head; n; n = n->next) {
        unsigned flags = 0;
        for (ifaddrs* p = ifa; p; p = p->ifa_next)
            if (p->ifa_name && n->name == p->ifa_name) flags = p->ifa_flags;
        n->index = ::if_nametoindex(n->name.c_str());
        n->type = if_type_of(n->name, flags);
        n->oper_status = oper_status_of(n->name, flags);
        const std::string alias = read_sys(n->name, "ifalias");
        n->description = alias.empty() ? n->name : alias;
        dump(n);
    }
    ::freeifaddrs(ifa);
    return head;
}

void net_adaptors_t::free_list(net_adaptors_t* head) {
    while (head) {
        net_adaptors_t* next = head->next;
        delete head;
        head = next;
    }
}

// Also clears the caller's pointer, which attach_list and detach_list rely on when they test
// g_list.
void net_adaptors_t::free_list(net_adaptors_t** head) {
    if (!head) return;
    free_list(*head);
    *head = nullptr;
}

uint32_t net_adaptors_t::count(const net_adaptors_t* list) {
    uint32_t n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

// Byte 0 ends up lowest: 00:11:22:33:44:55 becomes 0x554433221100. The node must not be null.
uint64_t net_adaptors_t::mac_value(const net_adaptors_t* node) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | node->hardware_address[i];
    return v;
}

// Nodes with an all-zero address, as loopback has, are not counted. The loop stops once n reaches
// 11, so that is the largest result.
uint32_t net_adaptors_t::valid_mac_count(const net_adaptors_t* list) {
    uint32_t n = 0;
    for (; list && n <= 10; list = list->next)
        if (mac_value(list) != 0) ++n;
    return n;
}

namespace {
// The value is not written back to the node, so asking again for the same adapter produces a
// different one.
uint64_t generated_mac(const char* who, uint32_t idx, const void* list) {
    uuid_t u;
    create_uuid(&u);
    KPL_LOG_INFO(who << kv("idx", idx) << kv("PII_SEC(_val)", pii(u)) << log_this(list));
    return u.second;
}
}  // namespace

uint64_t net_adaptors_t::get_mac_value(const net_adaptors_t* list, uint32_t index) {
    if (!list || index >= count(list)) return 0;
    const net_adaptors_t* n = list;
    for (uint32_t i = 0; i < index; ++i) n = n->next;
    if (const uint64_t v = mac_value(n)) return v;
    return generated_mac("net_adaptors_t::get_mac_value MAC address is empty, generate one ", index, list);
}

// The index counts non-zero addresses only: in the list lo, eth0, wlan0, index 0 is eth0 and index
// 1 is wlan0. The walk covers the first 11 nodes, and an index not reached within them gets a
// generated value.
uint64_t net_adaptors_t::get_valid_mac_value(const net_adaptors_t* list, uint32_t index) {
    if (index >= valid_mac_count(list)) return 0;
    uint32_t seen = 0, k = 0;
    for (const net_adaptors_t* n = list; n && k < 11; n = n->next, ++k) {
        const uint64_t v = mac_value(n);
        if (v == 0) continue;
        if (seen++ == index) return v;
    }
    return generated_mac("net_adaptors_t::get_valid_mac_value MAC address is empty, generate one ", index, list);
}

// Writes all 8 bytes, so a 6-byte MAC ends in two 00 groups. A null separator joins the digits
// directly.
std::string net_adaptors_t::format_mac(const net_adaptors_t* node, const char* separator) {
    std::string s;
    char buf[3];
    for (int i = 0; i < 8; ++i) {
        if (i && separator) s += separator;
        std::snprintf(buf, sizeof buf, "%02X", node->hardware_address[i]);
        s += buf;
    }
    return s;
}

// Links the second list without copying it. Freeing the first list then frees both, so the second
// must not be freed separately.
void net_adaptors_t::append(net_adaptors_t* list, net_adaptors_t* other) {
    if (!list || !other) return;
    while (list->next) list = list->next;
    list->next = other;
}

const char* net_adaptors_t::type_name(uint32_t type) {
    switch (type) {
    case 1: return "Other";
    case 6: return "Ethernet";
    case 9: return "Token Ring";
    case 15: return "FDDI";
    case 23: return "PPP";
    case 24: return "Loopback";
    case 28: return "SLIP";
    case 71: return "WIFI";
    default: return "Unknown Adapter Type";
    }
}

// Any status other than 1 is logged as Down, including dormant and unknown, and that form adds the
// status number.
void net_adaptors_t::dump(const net_adaptors_t* n) {
    if (!n) return;
    if (n->oper_status == 1) {
        KPL_LOG_INFO("net_adaptors_t::dump() Up," << kv("m_name", n->name) << kv("m_description", n->description)
                                                 << kv("IP", pii(n->ipv4)) << kv("IPV6", pii(n->ipv6))
                                                 << kv("mask", n->mask) << kv("m_index", n->index)
                                                 << kv("type", type_name(n->type))
                                                 << kv("m_dhcp_enabled", n->dhcp_enabled) << kv("MAC", pii(n->name))
                                                 << log_this(n));
    } else {
        KPL_LOG_INFO("net_adaptors_t::dump() Down," << kv("m_name", n->name) << kv("m_description", n->description)
                                                   << kv("m_status", n->oper_status) << kv("IP", pii(n->ipv4))
                                                   << kv("IPV6", pii(n->ipv6)) << kv("mask", n->mask)
                                                   << kv("m_index", n->index) << kv("type", type_name(n->type))
                                                   << kv("m_dhcp_enabled", n->dhcp_enabled)
                                                   << kv("MAC", pii(n->name)) << log_this(n));
    }
}

int net_adaptors_t::get_device_type_by_registry(const std::string&, uint32_t*) { return rc::already_present; }

// get_device_type can also have filled the cache, so already_present does not prove an earlier
// attach_list.
int net_adaptors_t::attach_list() {
    std::lock_guard<std::mutex> g(g_list_lock);
    if (g_list) return rc::already_present;
    g_list = enum_netadaptors();
    return 0;
}

int net_adaptors_t::detach_list() {
    std::lock_guard<std::mutex> g(g_list_lock);
    if (!g_list) return rc::not_available;
    free_list(&g_list);
    return 0;
}

// Returns 1 for Ethernet, 2 for wireless, 3 for PPP, 4 for loopback and 0 for the rest, while
// out_type receives the adapter's own number: a wireless match stores 71 and returns 2. A loopback
// address is answered before the list is consulted and leaves out_type at 0.
int net_adaptors_t::get_device_type(const socket_ctx_t* ctx, uint32_t* out_type, std::string* out_description,
                                    std::string* out_mac) {
    if (out_type) *out_type = 0;
    if (!ctx || !ctx->m_resolved) return 0;
    std::string desc = "undefined";
    const std::string addr = ctx->get_display_addr();
    const bool v6 = ctx->m_family == ctx_family_ipv6;
    // The display address of an IPv6 context is written out in full; compare
    // the binary forms.
    auto same = [&](const std::string& text) {
        // An adapter without an address of this family has an empty string, which must not count
        // as a match.
        if (text.empty()) return false;
        if (!v6) return text == addr;
        in6_addr a{}, b{};
        return inet_pton(AF_INET6, text.c_str(), &a) == 1 && inet_pton(AF_INET6, addr.c_str(), &b) == 1 &&
               std::memcmp(&a, &b, 16) == 0;
    };
    if ((!v6 && addr == "127.0.0.1") || (v6 && same("::1"))) {
        if (out_description) *out_description = "IS_LOOPBACK";
        return 4;
    }
    std::lock_guard<std::mutex> g(g_list_lock);
    // The first pass searches the cached list. If nothing matches, the second rebuilds it, because
    // an interface may have appeared or changed its address since.
    for (int pass = 0; pass < 2; ++pass) {
        if (!g_list || pass == 1) {
            free_list(&g_list);
            g_list = enum_netadaptors();
        }
        for (const net_adaptors_t* n = g_list; n; n = n->next) {
            const std::string& ip = v6 ? n->ipv6 : n->ipv4;
            if (!same(ip)) continue;
            desc = "name:" + n->name + ", description:" + n->description + ", type:" + std::to_string(n->type) +
                   ", address:" + ip;
            if (out_description) *out_description = desc;
            if (out_type) *out_type = n->type;
            if (out_mac) *out_mac = format_mac_plain(n);
            switch (n->type) {
            case 6: return 1;
            case 23: return 3;
            case 24: return 4;
            case 71: return 2;
            default: return 0;
            }
        }
    }
    if (out_description) *out_description = "not match a valid interface";
    return 0;
}

void set_wifi_override(const char* ssid, int quality) {
    std::lock_guard<std::mutex> g(g_wifi_lock);
    if (ssid)
        g_wifi_override = std::make_pair(std::string(ssid), quality);
    else
        g_wifi_override.reset();
}

// Returns the link quality from 0 to 100, or -1 when no interface reports a network. If the query
// socket cannot be opened the result is 0 and ssid is untouched, so check the name as well. With
// several connected interfaces, the last one listed wins. An override returns its quality as
// given.
int get_connected_wifi(std::string& ssid) {
    {
        std::lock_guard<std::mutex> g(g_wifi_lock);
        if (g_wifi_override) {
            if (g_wifi_override->first.empty()) return -1;
            ssid = g_wifi_override->first;
            return g_wifi_override->second;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int result = -1;
    net_adaptors_t* list = net_adaptors_t::enum_netadaptors();
    for (net_adaptors_t* n = list; n; n = n->next) {
        iwreq req{};
        char essid[IW_ESSID_MAX_SIZE + 1] = {};
        std::strncpy(req.ifr_name, n->name.c_str(), IFNAMSIZ - 1);
        req.u.essid.pointer = essid;
        req.u.essid.length = IW_ESSID_MAX_SIZE;
        // The request fails on interfaces that are not wireless, and a zero length means no
        // network name; both are passed over.
        if (::ioctl(fd, SIOCGIWESSID, &req) != 0 || req.u.essid.length == 0) continue;
        ssid.assign(essid, std::min<size_t>(req.u.essid.length, 32));
        // Link quality from /proc/net/wireless ("iface: status quality. ...").
        int quality = 0;
        std::ifstream w("/proc/net/wireless");
        std::string line;
        while (std::getline(w, line)) {
            const size_t c = line.find(':');
            // The table's heading lines contain no colon and are skipped here.
            if (c == std::string::npos) continue;
            std::string name = line.substr(0, c);
            name.erase(0, name.find_first_not_of(' '));
            if (name != n->name) continue;
            int status = 0;
            float q = 0;
            // The driver's figure is scaled from a range of 70 to a percentage: 49 gives 49 * 100
            // / 70 = 70, and anything above 70 is held at 100.
            if (std::sscanf(line.c_str() + c + 1, "%x %f", &status, &q) == 2)
                quality = std::min(100, static_cast<int>(q * 100 / 70));
        }
        result = quality;
    }
    net_adaptors_t::free_list(list);
    ::close(fd);
    return result;
}

std::string wifi_name_or_none() {
    std::string ssid;
    if (get_connected_wifi(ssid) < 0 || ssid.empty()) return "none";
    return ssid;
}

}  // namespace kpl
