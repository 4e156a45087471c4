// The product's ini file, read and written through the platform layer's
// private-profile functions (compat/profile: case-insensitive sections and
// keys, first match wins, trimmed values, comments, a folder lock, atomic
// whole-file writes that never create the folder). The file is UTF-8 (the
// "ANSI" code page).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Removes leading and trailing `c`; a text made of `c` only is returned unchanged.
std::string kqr_trim(std::string_view text, char c);

class kqr_ini_file {
public:
    explicit kqr_ini_file(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // The integer of the value (leading white space, a sign and the leading
    // digits, as the system reads it); `fallback` when the key is absent; 0
    // for a value that does not start with a number.
    int32_t get_int(std::string_view section, std::string_view key, int32_t fallback) const;
    // At most 255 bytes of the value (never cutting a UTF-8 sequence);
    // `fallback` when nothing was read; trimmed of spaces.
    std::string get_string(std::string_view section, std::string_view key, std::string_view fallback) const;
    bool set_int(std::string_view section, const char* key, int32_t value) const;
    // False for a null key or value, an empty section, or a text that would
    // change the file's structure (line breaks; '=' or a leading '[' in the key).
    bool set_string(std::string_view section, const char* key, const char* value) const;

private:
    std::string path_;
};
