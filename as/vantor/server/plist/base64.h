// Base64 (RFC 4648 standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Plist {

// Encodes with CR LF after every 72 characters (each 18th full group of three
// bytes, also when it ends the input); a final partial group is never
// followed by CR LF.
std::string base64Encode(const unsigned char* bytes, size_t size);
std::string base64Encode(const std::vector<char>& bytes);

// Never fails: characters outside the alphabet (other than "=") are skipped,
// "=" ends the data, an incomplete final group gives no bytes.
std::vector<char> base64Decode(std::string_view text);

}  // namespace Plist
