// A snapshot of the machine's network adapters as a singly linked list:
// name, description, the last IPv4 and IPv6 address, interface type and
// operational state, and the 8-byte hardware address. Built from
// getifaddrs, sysfs (/sys/class/net) and the packet-socket address.
#pragma once

#include <cstdint>
#include <string>

namespace kpl {

class socket_ctx_t;

struct net_adaptors_t {
    std::string name;
    std::string description;
    std::string ipv4;
    std::string ipv6;
    std::string mask;  // always empty
    uint32_t index = 0;
    uint32_t type = 0;  // IANA ifType: 6 Ethernet, 71 IEEE 802.11, 24 loopback, 23 PPP, 1 other
    bool dhcp_enabled = false;
    uint8_t hardware_address[8] = {};
    uint32_t oper_status = 0;  // 1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 not present, 7 lower layer down
    net_adaptors_t* next = nullptr;

    // A new list, or null when enumeration fails.
    static net_adaptors_t* enum_netadaptors();
    static void free_list(net_adaptors_t* head);
    static void free_list(net_adaptors_t** head);
    static uint32_t count(const net_adaptors_t* list);
    // Nodes with a non-zero hardware address, counting stops above 10.
    static uint32_t valid_mac_count(const net_adaptors_t* list);
    static uint64_t mac_value(const net_adaptors_t* node);
    static uint64_t get_mac_value(const net_adaptors_t* list, uint32_t index);
    static uint64_t get_valid_mac_value(const net_adaptors_t* list, uint32_t index);
    static std::string format_mac(const net_adaptors_t* node, const char* separator);
    static std::string format_mac_plain(const net_adaptors_t* node) { return format_mac(node, ""); }
    static const std::string& get_ip(const net_adaptors_t* node, bool want_ipv6) {
        return want_ipv6 ? node->ipv6 : node->ipv4;
    }
    static void append(net_adaptors_t* list, net_adaptors_t* other);
    static void dump(const net_adaptors_t* node);
    static const char* type_name(uint32_t type);

    // The interface kind of an endpoint's address: 0 unknown, 1 wired,
    // 2 wireless, 3 PPP, 4 loopback.
    static int get_device_type(const socket_ctx_t* ctx, uint32_t* out_type, std::string* out_description,
                               std::string* out_mac);
    // Whether an Ethernet-typed adapter is wireless, for systems that cannot
    // tell otherwise: 10 (not applicable) here, where the type already says
    // so; type is left untouched.
    static int get_device_type_by_registry(const std::string& adapter_name, uint32_t* type);
    // The process-wide list: 10 when present / 9 when absent.
    static int attach_list();
    static int detach_list();
};

// The connected wireless network: its name in ssid and the signal quality
// (0-100), or -1 when none is connected.
int get_connected_wifi(std::string& ssid);
// The connected wireless network's name, or "none".
std::string wifi_name_or_none();
// Tests: a fixed answer for get_connected_wifi (null restores the real one).
void set_wifi_override(const char* ssid, int quality);

}  // namespace kpl
