/*
 * Converts bytes to Base64 text and back. Both directions work in groups of three bytes and four
 * characters, and share one alphabet: the decode table is computed from it at compile time, so the
 * two cannot drift apart.
 */
#include "as/vantor/server/plist/base64.h"

#include <array>
#include <cstdint>

namespace Plist {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 18;  // 72 characters

constexpr int8_t kPad = -2;
constexpr int8_t kSkip = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    // Whatever is not set below stays skippable, which is how the decoder passes over the
    // encoder's own CR LF.
    for (auto& entry : table) entry = kSkip;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    table['='] = kPad;
    return table;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(const unsigned char* bytes, size_t size) {
    std::string text;
    const size_t groups = size / 3;
    // This is the exact final size: 55 bytes need 19 groups of 4 characters plus one CR LF, 78 in
    // all.
    text.reserve((size + 2) / 3 * 4 + groups / kGroupsPerLine * 2);
    for (size_t g = 0; g < groups; ++g) {
        const unsigned char* p = bytes + g * 3;
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" becomes
        // "TWFu".
        const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
        if ((g + 1) % kGroupsPerLine == 0) text += "\r\n";
    }
    const size_t rest = size - groups * 3;
    if (rest > 0) {
        const unsigned char* p = bytes + groups * 3;
        // Missing bytes count as zero bits, and "=" fills the unused places: "M" becomes "TQ==".
        const uint32_t v = (uint32_t{p[0]} << 16) | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::string base64Encode(const std::vector<char>& bytes) {
    return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<char> base64Decode(std::string_view text) {
    std::vector<char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    int values[4];
    int filled = 0;
    for (const char c : text) {
        const int8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v == kSkip) continue;
        if (v == kPad) {
            // "=" in place 3 leaves one byte, in place 4 two; in place 1 or 2 none.
            if (filled == 2) bytes.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            if (filled == 3) {
                bytes.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
                bytes.push_back(static_cast<char>(((values[1] & 15) << 4) | (values[2] >> 2)));
            }
            break;
        }
        // `filled` goes back to 0 on reaching 4, so the index stays within 0 to 3.
        values[filled++] = v;
        if (filled == 4) {
            bytes.push_back(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            bytes.push_back(static_cast<char>(((values[1] & 15) << 4) | (values[2] >> 2)));
            // The mask keeps the two low bits of the third value; its upper four went into the
            // byte before.
            bytes.push_back(static_cast<char>(((values[2] & 3) << 6) | values[3]));
            filled = 0;
        }
    }
    return bytes;
}

}  // namespace Plist
