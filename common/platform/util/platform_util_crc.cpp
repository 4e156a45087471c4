// CRC-32 (reflected 0xEDB88320) and CRC-16 (reflected 0xA001), table driven.
// CRC-32 takes eight bytes a step through eight derived tables ("slicing by
// eight"); the result is the same as the byte-at-a-time form it falls back
// to for the tail.
#include <array>
#include <cstring>

#include "common/platform/util/h/platform_util.h"

namespace kpl {

namespace {

template <class T, T poly>
constexpr std::array<T, 256> make_table() {
    std::array<T, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        T c = static_cast<T>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ poly) : static_cast<T>(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr auto crc32_table = make_table<uint32_t, 0xEDB88320u>();

// slices[k][b]: the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_slices() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = crc32_table;
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ crc32_table[t[k - 1][b] & 0xFF];
    return t;
}

constexpr auto crc32_slices = make_slices();
constexpr auto crc16_table = make_table<uint16_t, 0xA001u>();

}  // namespace

uint32_t crc32_update(uint32_t& state, const void* bytes, size_t len) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t s = state;
    for (; len >= 8; len -= 8, p += 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= s;  // little-endian: the first byte is the low byte
        s = crc32_slices[7][lo & 0xFF] ^ crc32_slices[6][(lo >> 8) & 0xFF] ^ crc32_slices[5][(lo >> 16) & 0xFF] ^
            crc32_slices[4][lo >> 24] ^ crc32_slices[3][hi & 0xFF] ^ crc32_slices[2][(hi >> 8) & 0xFF] ^
            crc32_slices[1][(hi >> 16) & 0xFF] ^ crc32_slices[0][hi >> 24];
    }
    for (; len > 0; --len, ++p) s = (s >> 8) ^ crc32_table[(s ^ *p) & 0xFF];
    state = s;
    return s;
}

uint16_t crc16_update(uint16_t& state, const void* bytes, size_t len) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint16_t s = state;
    for (size_t i = 0; i < len; ++i)
        s = static_cast<uint16_t>((s >> 8) ^ crc16_table[(s ^ p[i]) & 0xFF]);
    state = s;
    return s;
}

}  // namespace kpl
