#include "as/vantor/server/servers/vn_mac_address.h"

#include <strings.h>

#include "tp/h/net_adaptors.h"

bool vn_mac_address(std::string& out, bool with_colons) {
    out.clear();
    kpl::net_adaptors_t* list = kpl::net_adaptors_t::enum_netadaptors();
    for (const kpl::net_adaptors_t* a = list; a; a = a->next) {
        if (a->oper_status != 1 || a->type == 24 || a->description.find("Loopback") != std::string::npos ||
            a->ipv4 == "127.0.0.1")
            continue;
        std::string mac = kpl::net_adaptors_t::format_mac(a, with_colons ? ":" : "");
        for (auto& ch : mac) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        mac = mac.substr(0, with_colons ? 17 : 12);
        if (mac.empty() || strcasecmp(mac.c_str(), "00:00:00:00:00:00") == 0 || strcasecmp(mac.c_str(), "000000000000") == 0)
            continue;
        out = mac;
        break;
    }
    kpl::net_adaptors_t::free_list(list);
    return !out.empty();
}
