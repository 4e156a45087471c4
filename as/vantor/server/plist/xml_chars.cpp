/*
 * Decides which code points and UTF-8 sequences XML can carry, and encodes code points as UTF-8.
 * xmlCharLength decodes one sequence and puts the result to isXmlChar; isXmlText steps through a
 * string by the lengths returned. appendUtf8 validates nothing, so its callers must pass a checked
 * code point.
 */
#include "as/vantor/server/plist/xml_chars.h"

namespace Plist::detail {

bool isXmlChar(uint32_t cp) {
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

size_t xmlCharLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return isXmlChar(c) ? 1 : 0;
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    // Lead bytes C0 and C1 could start only overlong forms, and those above F4 only values past
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    // Checked before the loop, which would otherwise read past the end on a cut sequence.
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return cp >= min && isXmlChar(cp) ? n : 0;  // overlong forms and surrogates are not characters
}

bool isXmlText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = xmlCharLength(p + i, text.size() - i);
        // A length of 0 must end the walk, since i would not advance.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace Plist::detail
