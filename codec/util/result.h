// Result codes of the codec libraries.
//
// A code is a signed 32-bit value: 0 is success; a failure is the negation of
// (site << 16 | kind), where the site names the raising statement and the kind
// says what went wrong. A code fails exactly when its low 16 bits are non-zero.
// Front ends normalise the codes they return to the negated class of the kind
// (rvcErrorClass), dropping the site.
#pragma once

#include <cstdint>

namespace ns_util {

using rvcResult = int32_t;

// Kinds used by this library (the class of a kind is its range, see rvcErrorClass).
namespace kind {
inline constexpr uint32_t general = 1;
inline constexpr uint32_t missing_member = 8;
inline constexpr uint32_t not_available = 10;
inline constexpr uint32_t busy = 11;
inline constexpr uint32_t wrong_state = 12;
inline constexpr uint32_t out_of_range_index = 14;
inline constexpr uint32_t no_memory = 16;
inline constexpr uint32_t no_memory_block = 17;
inline constexpr uint32_t no_memory_object = 18;
inline constexpr uint32_t pool_limit = 19;
inline constexpr uint32_t bad_value = 64;
inline constexpr uint32_t null_pointer = 65;
inline constexpr uint32_t bad_alignment = 66;
inline constexpr uint32_t bad_size = 67;
inline constexpr uint32_t bad_init = 68;
inline constexpr uint32_t bad_format = 69;
inline constexpr uint32_t out_of_range = 70;
inline constexpr uint32_t bad_data = 128;
inline constexpr uint32_t parse_failure = 130;
inline constexpr uint32_t system_failure = 257;
inline constexpr uint32_t stop_requested = 258;
}  // namespace kind

// The code raised at `site` for `kind`.
constexpr rvcResult rvcFail(uint32_t site, uint32_t kind) {
    return static_cast<rvcResult>(0u - ((site << 16) | (kind & 0xFFFFu)));
}

// Whether a code reports a failure: its low 16 bits are non-zero.
constexpr bool rvcFailed(rvcResult code) { return (static_cast<uint32_t>(code) & 0xFFFFu) != 0; }

// The site and kind a failure was raised with.
constexpr uint32_t rvcSiteOf(rvcResult code) { return (0u - static_cast<uint32_t>(code)) >> 16; }
constexpr uint32_t rvcKindOf(rvcResult code) { return (0u - static_cast<uint32_t>(code)) & 0xFFFFu; }

// Normalises a code to its negated class (0 stays 0). Pure; any thread.
constexpr rvcResult rvcErrorClass(rvcResult code) {
    const uint32_t k = (0u - static_cast<uint32_t>(code)) & 0xFFFFu;
    if (k == 0) return 0;
    const uint32_t m = k & ~0x600u;
    uint32_t cls;
    if (m >= 1 && m <= 7) cls = 1;
    else if (m >= 8 && m <= 15) cls = 8;
    else if (m >= 16 && m <= 47) cls = 16;
    else if (m >= 48 && m <= 63) cls = 48;
    else if (m >= 64 && m <= 127) cls = 64;
    else if (m >= 128 && m <= 255) cls = 128;
    else cls = 256;
    if (k & 0x200u) cls += 0x200;
    return static_cast<rvcResult>(0u - cls);
}

}  // namespace ns_util
