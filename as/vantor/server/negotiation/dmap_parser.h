// The DMAP tagged format of track metadata (SET_PARAMETER with
// application/x-dmap-tagged): items of a 4-byte code, a 32-bit big-endian
// length and the value; containers hold further items. Only string values
// are acted on by the receiver, but every value reaches the callback of its
// kind. Nesting is bounded and every item end is checked in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the parser reports, item by item. `name` is the item's dotted name
// when the code table gives one, else its 4-character code. Any callback may
// be left null; `user` is passed to each.
struct dmap_callbacks {
    void* user = nullptr;
    void (*on_container_start)(void* user, std::string_view name) = nullptr;
    void (*on_container_end)(void* user, std::string_view name) = nullptr;
    // Integers of 1, 2 or 4 bytes, big-endian.
    void (*on_unsigned)(void* user, std::string_view name, uint32_t value) = nullptr;
    void (*on_signed)(void* user, std::string_view name, int32_t value) = nullptr;
    // Integers of 8 bytes, signed or unsigned by the item's type (the bits as they are).
    void (*on_64bit)(void* user, std::string_view name, uint64_t value) = nullptr;
    // Seconds since 1970 (4 bytes, big-endian).
    void (*on_date)(void* user, std::string_view name, uint32_t seconds) = nullptr;
    // Strings, and versions as the text "major.minor".
    void (*on_string)(void* user, std::string_view name, std::string_view value) = nullptr;
    // Data items, and integers of any other length.
    void (*on_data)(void* user, std::string_view name, const uint8_t* data, size_t length) = nullptr;
};

// The DMAP vocabulary version this parser follows, as a number
// (major × 1,000,000 + minor × 1,000 + patch) and as text.
constexpr uint32_t dmap_version = 1002000;
constexpr const char* dmap_version_text = "1.2.0";

// Deepest container nesting accepted.
constexpr int dmap_max_depth = 16;

// 0 when the data were consumed exactly; -1 otherwise (values found before
// the failure have been reported).
int dmap_parse(const dmap_callbacks& callbacks, const uint8_t* data, size_t length);
