// Small text helpers of the installer: bounded copies, comparisons and the
// printf-style formatting of window texts ("Error Code: %d").
#pragma once

#include "installer/std_string.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

// Copies a narrow text (measured up to 655,360 characters) with its
// terminator; false when the buffer or the text is null or the copy does not fit.
bool CopyTextBounded(char* buffer, std::size_t size, const char* text);
// Both non-null and equal.
bool TextEquals(const char* a, const char* b);
// Equal without regard to the case of ASCII letters (control names, class names).
bool TextEqualsNoCase(std::u16string_view a, std::u16string_view b);

// `folder`, a separator unless `folder` is empty or already ends in '\\' or
// '/', and `name` into `out`. A null folder counts as empty; false (nothing
// written) without a name or when both are empty.
bool JoinPath(const char16_t* folder, const char16_t* name, std::u16string& out);

// One argument of FormatText. The kind of each argument is known, so a format
// field that does not match its argument writes nothing instead of reading
// the wrong thing.
using FormatArg = std::variant<int64_t, uint64_t, std::u16string_view>;

// Fills the format's fields in order: %d %i (signed), %u, %x %X (unsigned
// hexadecimal), %s (text), %c (a number as one unit), %% (a percent sign).
// Output beyond 1,024 units is cut. Fields without an argument and unknown
// fields are copied as they stand.
CStdString FormatText(std::u16string_view format, std::initializer_list<FormatArg> args);
