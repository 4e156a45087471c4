// UTF-8 decoding follows the well-formed byte sequences of Unicode (table
// 3-7): the second byte's range depends on the lead byte, which rules out
// overlong forms, encoded surrogates and values above U+10FFFF. A sequence
// that breaks off is replaced as one unit (the "maximal subpart"), and the
// byte that broke it starts the next attempt.
#include "compat/text/utf16.h"

#include <cstdint>

namespace compat {
namespace {

void count_replacement(conversion_result* result) {
    if (result) ++result->replaced;
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

bool is_valid_code_point(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

bool read_utf8_code_point(std::string_view text, std::size_t& pos, char32_t& code_point) {
    const std::size_t n = text.size();
    // Set before the checks, so each path that answers false already hands back U+FFFD; only a
    // complete sequence overwrites it.
    code_point = replacement_character;
    if (pos >= n) return false;
    const uint8_t lead = static_cast<uint8_t>(text[pos]);
    if (lead < 0x80) {
        code_point = lead;
        ++pos;
        return true;
    }
    std::size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        // E0 A0 80 is U+0800, the first value that needs three bytes; a second byte below A0 would
        // spell something shorter.
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {  // a continuation byte, C0, C1 or F5..FF cannot start anything
        ++pos;
        return false;
    }
    // `taken` counts the lead, so a break leaves it on the offending byte, which is not consumed.
    // E2 82 41 stops at 2: one replacement, then 41 is read as 'A'. ED A0 80 stops at 1, and A0
    // and 80 then fail on their own, giving three replacements.
    std::size_t taken = 1;
    for (; taken < length; ++taken) {
        if (pos + taken >= n) break;
        const uint8_t b = static_cast<uint8_t>(text[pos + taken]);
        const uint8_t lo = taken == 1 ? low : 0x80;
        const uint8_t hi = taken == 1 ? high : 0xBF;
        if (b < lo || b > hi) break;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    pos += taken;
    if (taken < length) return false;
    code_point = c;
    return true;
}

bool read_utf16_code_point(std::u16string_view text, std::size_t& pos, char32_t& code_point) {
    code_point = replacement_character;
    if (pos >= text.size()) return false;
    const char16_t u = text[pos++];
    // `pos` is already past `u`, so this looks at the unit after it. When that is no low surrogate
    // it stays unread, and the next call decodes it by itself.
    if (is_high_surrogate(u) && pos < text.size() && is_low_surrogate(text[pos])) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        code_point = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[pos++] - 0xDC00);
        return true;
    }
    if (is_high_surrogate(u) || is_low_surrogate(u)) return false;
    code_point = u;
    return true;
}

bool write_utf8_code_point(std::string& out, char32_t c) {
    const bool valid = is_valid_code_point(c);
    // Replaced before the length is chosen, so an invalid value takes the three-byte branch and
    // comes out as EF BF BD.
    if (!valid) c = replacement_character;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return valid;
}

bool write_utf16_code_point(std::u16string& out, char32_t c) {
    const bool valid = is_valid_code_point(c);
    if (!valid) c = replacement_character;
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // The remaining 20 bits split into two halves of ten: 0x1F600 leaves 0xF600, so 0x3D and
        // 0x200 make D83D DE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
    return valid;
}

std::u16string utf8_to_utf16(std::string_view text, conversion_result* result) {
    std::u16string out;
    // Enough for the whole result: no UTF-8 byte yields more than one unit, since four bytes make
    // a pair and an invalid part of at least one byte makes one U+FFFD.
    out.reserve(text.size());
    std::size_t i = 0;
    char32_t c = 0;
    while (i < text.size()) {
        // On failure `c` is already U+FFFD, so the write below needs no case of its own. The count
        // is added to, not reset, so a reused `result` sums up several conversions.
        if (!read_utf8_code_point(text, i, c)) count_replacement(result);
        write_utf16_code_point(out, c);
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text, conversion_result* result) {
    std::string out;
    out.reserve(text.size() * 3);
    std::size_t i = 0;
    char32_t c = 0;
    while (i < text.size()) {
        if (!read_utf16_code_point(text, i, c)) count_replacement(result);
        write_utf8_code_point(out, c);
    }
    return out;
}

std::size_t utf16_length(const char16_t* text, std::size_t max_length) {
    if (text == nullptr) return 0;
    std::size_t n = 0;
    while (n < max_length && text[n] != u'\0') ++n;
    return n;
}

std::size_t utf16_copy(char16_t* buffer, std::size_t capacity, std::u16string_view text) {
    if (buffer == nullptr || capacity == 0) return 0;
    // One place is kept for the terminator. With capacity 3 and 'a' followed by a pair, n starts
    // at 2, would end on the high half, and drops to 1.
    std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // Do not keep the first half of a pair whose second half is cut off.
    if (n > 0 && n < text.size() && is_high_surrogate(text[n - 1]) && is_low_surrogate(text[n])) --n;
    text.copy(buffer, n);
    buffer[n] = u'\0';
    return n;
}

std::size_t utf8_to_utf16_copy(char16_t* buffer, std::size_t capacity, std::string_view text,
                               conversion_result* result) {
    // The whole text is converted before the cut, so `result` also counts invalid parts that did
    // not fit the buffer.
    return utf16_copy(buffer, capacity, utf8_to_utf16(text, result));
}

}  // namespace compat
