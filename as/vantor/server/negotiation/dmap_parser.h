// The DMAP tagged format of track metadata (SET_PARAMETER with
// application/x-dmap-tagged): items of a 4-byte code, a 32-bit big-endian
// length and the value; containers hold further items. Only string values
// are reported. Nesting is bounded and every item end is checked in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

using dmap_string_callback = std::function<void(std::string_view name, std::string_view value)>;

// The DMAP vocabulary version this parser follows, as a number
// (major × 1,000,000 + minor × 1,000 + patch) and as text.
constexpr uint32_t dmap_version = 1002000;
constexpr const char* dmap_version_text = "1.2.0";

// Deepest container nesting accepted.
constexpr int dmap_max_depth = 16;

// 0 when the data were consumed exactly; -1 otherwise (values found before
// the failure have been reported).
int dmap_parse(const uint8_t* data, size_t length, const dmap_string_callback& on_string);
