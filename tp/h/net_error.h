// Network error codes: 0 for success, negative codes grouped by hundreds,
// their names, and the conversion of Windows / Winsock error numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kpl {

// "OK" for 0, "ERR_" + name for a listed code, "ERR_<unknown>" otherwise.
std::string net_error_name(int code);
// "net::" + net_error_name(code).
std::string net_error_text(int code);
// A Windows or Winsock error number as a network error code; -2 ("FAILED")
// for any number not listed.
int net_error_from_system_error(uint32_t number);
// Number of named codes (0 included).
uint32_t net_error_count();

// ASCII helpers of the same component.
std::string ascii_lower(std::string_view s);  // folds A-Z only
std::string ascii_upper(std::string_view s);  // folds a-z only
std::u16string ascii_lower(std::u16string_view s);
bool is_ascii(std::string_view s);
bool is_ascii(std::u16string_view s);
// UTF-16 to UTF-8: an ASCII text is copied as it is, any other converted
// code point by code point with U+FFFD for each invalid one (the readers
// and writers are those of compat/text/utf16.h). True when all were valid.
bool utf16_to_utf8(std::u16string_view in, std::string& out);
// Cuts at the first "." into the part before and the rest including the dot.
void split_at_dot(std::string_view s, std::string& head, std::string& rest);

}  // namespace kpl
