/*
 * Typed access to one ini file. Each read goes to read_profile_string again and nothing is kept in
 * the object but the path; integers then pass through leading_integer, while texts are cut,
 * defaulted and trimmed. Integers are written as decimal text through set_string, so both setters
 * share its null check.
 */
#include "as/vantor/app/kqr_ini_file.h"

#include "compat/profile/private_profile.h"

#include <climits>

namespace {

int32_t leading_integer(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Holding v at one above INT32_MAX keeps long digit runs from overflowing and still lets
        // -2147483648 come out exactly: 9999999999 gives 2147483647, -9999999999 gives
        // -2147483648.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

}  // namespace

std::string kqr_trim(std::string_view text, char c) {
    const std::size_t first = text.find_first_not_of(c);
    if (first == std::string_view::npos) return std::string(text);
    const std::size_t last = text.find_last_not_of(c);
    return std::string(text.substr(first, last - first + 1));
}

int32_t kqr_ini_file::get_int(std::string_view section, std::string_view key, int32_t fallback) const {
    const auto value = compat::read_profile_string(path_, section, key);
    return value ? leading_integer(*value) : fallback;
}

std::string kqr_ini_file::get_string(std::string_view section, std::string_view key, std::string_view fallback) const {
    auto value = compat::read_profile_string(path_, section, key);
    std::string text = value ? *value : std::string();
    if (text.size() > 255) {
        // text[cut] is the first byte dropped. If a two-byte character occupies bytes 254 and 255,
        // byte 255 is a continuation byte, so the cut moves back to 254 and the whole character
        // goes.
        std::size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a sequence
        text.resize(cut);
    }
    // A key that is present but empty gets the fallback too, which is then trimmed but not cut.
    if (text.empty()) text = std::string(fallback);
    return kqr_trim(text, ' ');
}

bool kqr_ini_file::set_int(std::string_view section, const char* key, int32_t value) const {
    return set_string(section, key, std::to_string(value).c_str());
}

bool kqr_ini_file::set_string(std::string_view section, const char* key, const char* value) const {
    // A null value would remove the key; here it is refused.
    if (key == nullptr || value == nullptr) return false;
    return compat::write_profile_string(path_, section, key, value);
}
