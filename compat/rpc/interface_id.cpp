/*
 * Converts a UUID between text and 16 bytes in written order, without swapping any field: the
 * first two digits are uuid[0].
 */
#include "compat/rpc/interface_id.h"

namespace compat::rpc {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<interface_id> interface_id::parse(std::string_view text, uint16_t major, uint16_t minor) {
    if (text.size() != 36) return std::nullopt;
    interface_id out;
    out.major = major;
    out.minor = minor;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair never straddles a dash position and
        // i + 1 stays below 36. The 32 digits fill exactly 16 bytes.
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.uuid[byte++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string interface_id::uuid_text() const {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[uuid[i] >> 4]);
        out.push_back(digits[uuid[i] & 15]);
    }
    return out;
}

}  // namespace compat::rpc
