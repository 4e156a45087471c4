#include "as/vantor/server/dnssd/dnssd_txt.h"

namespace {

std::string hex_key(const uint8_t key[32]) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += hex[key[i] >> 4];
        out += hex[key[i] & 15];
    }
    return out;
}

}  // namespace

dnssd_txt_items raop_txt_items(const dnssd_record& r) {
    dnssd_txt_items t = {{"tp", "UDP"},  {"ft", "0x5A7FFFF7,0xC"}, {"pk", hex_key(r.public_key)},
                         {"vs", "220.68"}, {"vv", "2"},          {"am", "AppleTV3,2"},
                         {"da", "true"}, {"et", "0,3,5"},         {"cn", "0,1,2,3"},
                         {"vn", "65537"}, {"ov", "8.4.3"},        {"sf", r.password ? "0x4c" : "0x44"}};
    if (r.flags & 1) t.emplace_back("md", "0,1,2");
    return t;
}

dnssd_txt_items airplay_txt_items(const dnssd_record& r) {
    dnssd_txt_items t = {{"deviceid", r.mac_colons}, {"features", "0x5A7FFFF7,0xC"}, {"model", "AppleTV3,2"},
                         {"srcvers", "220.68"},      {"pk", hex_key(r.public_key)},   {"vv", "2"},
                         {"osvers", "8.4.3"},        {"flags", r.password ? "0x4c" : "0x44"}};
    if (r.password) t.emplace_back("pin", "1");
    return t;
}

std::string encode_txt(const dnssd_txt_items& items) {
    std::string out;
    for (const auto& [key, value] : items) {
        const size_t n = key.size() + 1 + value.size();
        if (n > 255) return {};
        out += char(n);
        out += key;
        out += '=';
        out += value;
    }
    return out.size() > 1024 ? std::string() : out;
}

std::string raop_service_name(const dnssd_record& r) { return r.mac_plain + "@" + r.name; }
