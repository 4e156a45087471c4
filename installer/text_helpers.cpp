/*
 * Copies, compares, joins and formats texts with functions that share no state. Bad input is
 * answered by a false result, an empty text or a field copied as it stands. FormatText walks its
 * format once, takes the arguments from left to right and leaves number fields to FormatNumber.
 */
#include "installer/text_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMaxBoundedText = 655360;
constexpr std::size_t kMaxFormatted = 1024;

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Prepares a signed and an unsigned reading first, so each field can pick the one it needs; a text
// argument yields an empty result.
std::u16string FormatNumber(const FormatArg& arg, char16_t field) {
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    if (const auto* s = std::get_if<int64_t>(&arg)) {
        signedValue = *s;
        // The cast to 32 bits makes -1 print as 4294967295 for %u and ffffffff for %x.
        unsignedValue = static_cast<uint64_t>(static_cast<uint32_t>(*s));
    } else if (const auto* u = std::get_if<uint64_t>(&arg)) {
        unsignedValue = *u;
        signedValue = static_cast<int64_t>(*u);
    } else {
        return {};
    }
    char buffer[32];
    switch (field) {
    case u'd':
    case u'i': return Ascii(std::to_string(signedValue));
    case u'u': return Ascii(std::to_string(unsignedValue));
    case u'x': std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(unsignedValue)); break;
    case u'X': std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(unsignedValue)); break;
    case u'c': return std::u16string(1, static_cast<char16_t>(unsignedValue));
    default: return {};
    }
    return Ascii(buffer);
}

}  // namespace

bool CopyTextBounded(char* buffer, std::size_t size, const char* text) {
    if (buffer == nullptr || text == nullptr) return false;
    const std::size_t length = strnlen(text, kMaxBoundedText);
    // "abc" has length 3 and needs a size of 4. A length equal to the limit means no terminator
    // was seen within it.
    if (length == kMaxBoundedText || length + 1 > size) return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

bool TextEquals(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

CStdString FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size() && out.size() < kMaxFormatted; ++i) {
        const char16_t ch = format[i];
        if (ch != u'%' || i + 1 >= format.size()) {
            out.push_back(ch);
            continue;
        }
        const char16_t field = format[i + 1];
        if (field == u'%') {
            out.push_back(u'%');
            ++i;
            continue;
        }
        const bool known = field == u'd' || field == u'i' || field == u'u' || field == u'x' || field == u'X' ||
                           field == u'c' || field == u's';
        if (!known || next == args.end()) {
            // Copies just the percent sign; the next pass copies the letter after it as ordinary
            // text.
            out.push_back(ch);
            continue;
        }
        // The argument is used up even if its kind does not fit, so later fields keep their own
        // arguments.
        const FormatArg& arg = *next++;
        ++i;
        if (field == u's') {
            if (const auto* text = std::get_if<std::u16string_view>(&arg)) out.append(*text);
        } else {
            out.append(FormatNumber(arg, field));
        }
    }
    // The size is tested only between fields, so one long %s can overshoot the limit.
    if (out.size() > kMaxFormatted) out.resize(kMaxFormatted);
    return CStdString(out);
}

bool TextEqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

bool JoinPath(const char16_t* folder, const char16_t* name, std::u16string& out) {
    if (name == nullptr) return false;
    const std::u16string_view head = folder == nullptr ? std::u16string_view() : std::u16string_view(folder);
    const std::u16string_view tail(name);
    if (head.empty() && tail.empty()) return false;
    // Built apart from `out`, so `folder` and `name` may point into it. "a" with an empty name
    // gives "a/".
    std::u16string joined(head);
    if (!head.empty() && head.back() != u'\\' && head.back() != u'/') joined += u'/';
    joined += tail;
    out = std::move(joined);
    return true;
}
