/*
 * Picks one hardware address out of a linked list of adapters and renders it as upper-case text.
 * get_mac_address owns the enumerated list and frees it once get_mac_address_in has copied its
 * choice into the caller's string, so nothing returned points into the list.
 */
#include "as/vantor/server/servers/vn_mac_address.h"

#include <strings.h>

#include <cctype>

#include "common/platform/util/h/log.h"
#include "tp/h/net_adaptors.h"

namespace {

// Interface type of a software loopback (IANA ifType).
constexpr uint32_t if_type_software_loopback = 24;
constexpr uint32_t oper_status_up = 1;

bool usable_adapter(const kpl::net_adaptors_t& a) {
    return a.oper_status == oper_status_up && a.type != if_type_software_loopback &&
           a.description.find("Loopback") == std::string::npos && a.ipv4 != "127.0.0.1";
}

}  // namespace

bool get_mac_address_in(const kpl::net_adaptors_t* list, std::string& out, bool with_colons) {
    out.clear();
    for (const kpl::net_adaptors_t* a = list; a; a = a->next) {
        if (!usable_adapter(*a)) continue;
        KPL_LOG_INFO("adapter ip: " << a->ipv4);
        std::string mac = kpl::net_adaptors_t::format_mac(a, with_colons ? ":" : "");
        for (auto& ch : mac) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        // Six bytes make 17 characters with colons ("AA:BB:CC:DD:EE:FF") and 12 without; a longer
        // hardware address is cut to its first six bytes.
        mac = mac.substr(0, with_colons ? 17 : 12);
        // An adapter can pass the checks above and still have no hardware address; the walk then
        // goes on to the next.
        if (mac.empty() || strcasecmp(mac.c_str(), "00:00:00:00:00:00") == 0 ||
            strcasecmp(mac.c_str(), "000000000000") == 0)
            continue;
        out = mac;
        break;
    }
    KPL_LOG_INFO("get mac address: " << out);
    return !out.empty();
}

bool get_mac_address(std::string& out, bool with_colons) {
    kpl::net_adaptors_t* list = kpl::net_adaptors_t::enum_netadaptors();
    const bool found = get_mac_address_in(list, out, with_colons);
    kpl::net_adaptors_t::free_list(list);
    return found;
}
