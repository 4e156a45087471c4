// Small text helpers of the request handling: trimming and cutting header
// values into their parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `s` without white space (C isspace) at either end.
std::string_view trim_text(std::string_view s);

// Cuts `text` at every occurrence of `separator` and appends each piece,
// trimmed at both ends, to `out`; the rest after the last separator is
// appended only when it is not empty. An empty separator cuts nothing: the
// whole text is the rest.
void split_text(std::string_view text, std::string_view separator, std::vector<std::string>& out);
