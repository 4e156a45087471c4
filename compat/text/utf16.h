// UTF-16 text of the system (shared memory, RPC, messages, registry values)
// kept as char16_t. Linux wchar_t is 32 bits and is not used for it; the
// "ANSI code page" is UTF-8.
//
// Invalid input is replaced, never dropped or passed through: each maximal
// ill-formed part of UTF-8 (a bad lead byte, a truncated or overlong sequence,
// an encoded surrogate, a value above U+10FFFF) and each unpaired UTF-16
// surrogate becomes U+FFFD, the practice Unicode recommends (and what
// Python's "replace" error handler does). Callers that must refuse damaged
// text ask through `conversion_result::replaced`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace compat {

inline constexpr char16_t replacement_character = u'\uFFFD';

struct conversion_result {
    std::size_t replaced = 0;  // how many invalid parts were replaced by U+FFFD
    bool ok() const { return replaced == 0; }
};

// A code point is valid when it is at most U+10FFFF and no surrogate.
bool is_valid_code_point(char32_t code_point);

// Code-point readers: decode the code point at `pos` and move `pos` past
// the units it took (always at least one while pos < size). An invalid part
// (see above) answers false with U+FFFD, `pos` past its maximal subpart; so
// does a `pos` at or beyond the end (which stays where it is).
bool read_utf8_code_point(std::string_view text, std::size_t& pos, char32_t& code_point);
bool read_utf16_code_point(std::u16string_view text, std::size_t& pos, char32_t& code_point);
// Code-point writers: append one code point; an invalid one is written as
// U+FFFD and answers false.
bool write_utf8_code_point(std::string& out, char32_t code_point);
bool write_utf16_code_point(std::u16string& out, char32_t code_point);

std::u16string utf8_to_utf16(std::string_view text, conversion_result* result = nullptr);
std::string utf16_to_utf8(std::u16string_view text, conversion_result* result = nullptr);

// Characters before the first NUL; `max_length` bounds the scan (a buffer
// without a terminator answers max_length). Null answers 0.
std::size_t utf16_length(const char16_t* text, std::size_t max_length = static_cast<std::size_t>(-1));

// Copies `text` into `buffer` of `capacity` char16_t, always terminated (when
// capacity > 0). Cuts at capacity - 1 characters, never between the two halves
// of a surrogate pair. Answers the characters copied, without the terminator.
std::size_t utf16_copy(char16_t* buffer, std::size_t capacity, std::u16string_view text);

// Converts and copies in one step (the bounded form of MultiByteToWideChar).
std::size_t utf8_to_utf16_copy(char16_t* buffer, std::size_t capacity, std::string_view text,
                               conversion_result* result = nullptr);

}  // namespace compat
