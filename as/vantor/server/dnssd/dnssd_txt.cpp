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

// What the items promise is what the control server enforces:
// - "et": ANNOUNCE takes only a FairPlay-wrapped key (fpaeskey after fp-setup),
//   so the types are FairPlay's (3, 5); unencrypted sound (0) and RSA-wrapped
//   keys (1) are refused and not offered.
// - "ft"/"features": the pairing bit (27) stands for the pair-setup and
//   pair-verify every state-changing request needs; the authentication bits
//   are FairPlay's (14) alone, as "et" says.
// - "sf"/"flags": 0x8 (a PIN is required) and "pin" exactly when a password is
//   set, which every state-changing request then needs (Digest, or PIN
//   pairing); 0x4 and 0x40 state the audio output and URL playback.
dnssd_txt_items raop_txt_items(const dnssd_record& r) {
    dnssd_txt_items t = {{"tp", "UDP"},  {"ft", "0x5A7FFFF7,0xC"}, {"pk", hex_key(r.public_key)},
                         {"vs", "220.68"}, {"vv", "2"},          {"am", "AppleTV3,2"},
                         {"da", "true"}, {"et", "3,5"},           {"cn", "0,1,2,3"},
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
