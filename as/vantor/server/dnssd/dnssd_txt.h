// The receiver's DNS-SD description: the registration record the servers
// fill, the TXT items of the `_raop._tcp` and `_airplay._tcp` services in
// their order, and their wire encoding (RFC 6763 section 6).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct dnssd_record {
    std::string mac_plain;   // 12 upper-case hex digits
    std::string mac_colons;  // six upper-case pairs joined by ':'
    std::string name;        // the receiver's name
    bool password = false;   // a password is required
    uint8_t public_key[32] = {};
    uint16_t port = 0;       // host order
    uint32_t flags = 1;
};

using dnssd_txt_items = std::vector<std::pair<std::string, std::string>>;

dnssd_txt_items raop_txt_items(const dnssd_record& r);
dnssd_txt_items airplay_txt_items(const dnssd_record& r);
// Length-prefixed "key=value" strings; empty when an item is over 255 bytes
// or the whole over 1,024.
std::string encode_txt(const dnssd_txt_items& items);
// "MAC@name" for RAOP, the name for AirPlay.
std::string raop_service_name(const dnssd_record& r);
