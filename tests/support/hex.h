// Hex text of bytes and back, for oracles and test vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Lower-case hex of `size` bytes.
std::string to_hex(const void* data, std::size_t size);
inline std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Bytes of hex text in either case; anything that is not a hex digit (spaces
// and line breaks of copied vectors) is skipped, and so is a lone last digit.
std::vector<uint8_t> from_hex(std::string_view hex);

}  // namespace test_support
