// Internal: the characters that XML 1.0 documents can carry, shared by the
// XML reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Plist::detail {

// Tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF.
bool isXmlChar(uint32_t codePoint);

// Length of the UTF-8 sequence at p (at most `left` bytes, left > 0) when it
// is well formed and encodes an XML character; 0 otherwise.
size_t xmlCharLength(const unsigned char* p, size_t left);

// Every byte of text belongs to a well-formed UTF-8 XML character.
bool isXmlText(std::string_view text);

void appendUtf8(std::string& out, uint32_t codePoint);

}  // namespace Plist::detail
