// Ini files read and written with the rules of the system's private-profile
// functions: sections and keys match without regard to ASCII case, the first
// match wins, values are trimmed and lose one pair of enclosing quotes, lines
// starting with ';' or '#' are comments. Files are UTF-8.
//
// Readers and writers of all processes are serialised by a lock on the
// file's folder (shared to read, exclusive to write); a missing folder is
// never created. A write replaces the whole file atomically.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compat {

// The value of `key` in `section`; nullopt when the file, section or key is missing.
std::optional<std::string> read_profile_string(const std::string& path, std::string_view section,
                                               std::string_view key);

// The lines of a section as stored (comments and blank lines left out), the
// way the section reader of the system hands them out. When their text with
// a terminator each (and a final one) needs more than `capacity` characters,
// `truncated` is set and the lines that fit are answered.
std::vector<std::string> read_profile_section(const std::string& path, std::string_view section,
                                              std::size_t capacity, bool* truncated);

// Sets `key` in `section` (created when missing); a null value removes the
// key. False for a key or section that would change the file's structure.
bool write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                          const char* value);

}  // namespace compat
