// Hostile protected payloads and key-agreement texts: opening arbitrary
// bytes under a fixed key, and the group and public-value checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tp/h/pkg_session_cipher.h"

// The low bit of the first byte sends the remaining bytes either to a fresh server-direction
// cipher to open, or, as text, to the group check and then the public-value check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    if (data[0] & 1) {
        kpl::session_cipher_t server;
        server.start(key, kpl::session_cipher_t::server_direction);
        std::vector<uint8_t> plain;
        (void)server.open(data + 1, static_cast<uint32_t>(size - 1), plain);
        return 0;
    }
    if (size > 600) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Only the first comma splits: "23,5,7" gives p "23" and v "5,7"; without one, the whole text
    // is tested as v against the built-in prime.
    const size_t cut = text.find(',');
    const std::string p = cut == std::string::npos ? kpl::dh_group_768_prime() : text.substr(0, cut);
    const std::string v = cut == std::string::npos ? text : text.substr(cut + 1);
    if (kpl::dh_check_group(p, "2") == 0) (void)kpl::dh_check_public(p, v);
    return 0;
}
