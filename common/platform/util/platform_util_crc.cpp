// CRC-32 (reflected 0xEDB88320) through the fastest form of its kernel family
// the CPU allows (crc32_kernels.h), and CRC-16 (reflected 0xA001), table driven.
#include <array>

#include "common/platform/util/h/crc32_kernels.h"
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

constexpr auto crc16_table = make_table<uint16_t, 0xA001u>();

}  // namespace

uint32_t crc32_update(uint32_t& state, const void* bytes, size_t len) {
    if (len == 0) return state;
    state = kernels::crc32::active().fn(state, static_cast<const uint8_t*>(bytes), len);
    return state;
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
