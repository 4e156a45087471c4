// The registry of the system (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and their
// 32-bit views) as a file-backed store shared by every program of the user:
// one file per hive in the folder "vantor/registry" of the configuration
// folder (XDG_CONFIG_HOME), mode 0600 in a folder of mode 0700. Every
// operation locks the folder (flock: shared to read, exclusive to change),
// reads the hive file, and a change saves the whole hive atomically.
//
// Keys are paths of components separated by '\' (each 1 to 255 bytes, no
// empty component); key and value names compare without regard to ASCII case
// and keep the case they were created with. Values keep their type and raw
// bytes exactly as the system stores them: strings are UTF-16LE with their
// terminator, DWORDs 4 and QWORDs 8 little-endian bytes.
//
// The 32-bit view of HKEY_LOCAL_MACHINE sees "SOFTWARE\..." under
// "SOFTWARE\WOW6432Node\..."; the current user's hive has one view.
//
// Results are the system's error numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace compat::registry {

enum class hive { current_user, local_machine };
enum class view { native, view_64, view_32 };

struct root {
    hive which = hive::current_user;
    view seen_as = view::native;
};

inline constexpr uint32_t type_none = 0;
inline constexpr uint32_t type_sz = 1;
inline constexpr uint32_t type_expand_sz = 2;
inline constexpr uint32_t type_binary = 3;
inline constexpr uint32_t type_dword = 4;
inline constexpr uint32_t type_multi_sz = 7;
inline constexpr uint32_t type_qword = 11;

inline constexpr int error_success = 0;
inline constexpr int error_file_not_found = 2;    // no such key or value
inline constexpr int error_path_not_found = 3;    // no configuration folder
inline constexpr int error_access_denied = 5;     // deleting a key that has subkeys
inline constexpr int error_invalid_data = 13;     // a value of another type or shape than asked
inline constexpr int error_invalid_parameter = 87;
inline constexpr int error_baddb = 1009;          // the hive file is damaged (it is left as it is)
inline constexpr int error_cantwrite = 1013;
inline constexpr int error_key_deleted = 1018;    // the open key was deleted meanwhile

inline constexpr std::size_t max_value_size = 16u * 1024u * 1024u;

struct value {
    uint32_t type = type_none;
    std::vector<uint8_t> data;
};

// The hive file of `which` ("" without a configuration folder).
std::string hive_file(hive which);

// An open key: the root and the path it was opened with.
class key {
public:
    key() = default;

    // Opens an existing key ("" is the root of the hive): 0 or error_file_not_found.
    int open(root r, std::string_view path);
    // Opens the key, creating it and every missing parent. `created` tells
    // whether the key itself was new.
    int create(root r, std::string_view path, bool* created = nullptr);
    void close() { open_ = false; }
    bool is_open() const { return open_; }
    const std::vector<std::string>& components() const { return components_; }
    hive which() const { return root_.which; }

    int query(std::string_view name, value& out) const;
    int set(std::string_view name, uint32_t type, std::span<const uint8_t> data) const;
    int remove_value(std::string_view name) const;
    int value_names(std::vector<std::string>& out) const;
    int subkey_names(std::vector<std::string>& out) const;
    // Deletes a direct subkey that has no subkeys of its own (error_access_denied otherwise).
    int remove_subkey(std::string_view name) const;
    // Deletes a direct subkey with everything below it.
    int remove_tree(std::string_view name) const;

    // Typed forms. The readers answer error_invalid_data for another type or
    // a size that does not fit it.
    int set_dword(std::string_view name, uint32_t v) const;
    int set_qword(std::string_view name, uint64_t v) const;
    int set_string(std::string_view name, std::u16string_view text, uint32_t type = type_sz) const;
    int set_multi_string(std::string_view name, const std::vector<std::u16string>& texts) const;
    int get_dword(std::string_view name, uint32_t& out) const;
    int get_qword(std::string_view name, uint64_t& out) const;
    // REG_SZ or REG_EXPAND_SZ of even size; the text ends at the first NUL.
    int get_string(std::string_view name, std::u16string& out) const;
    int get_multi_string(std::string_view name, std::vector<std::u16string>& out) const;

private:
    root root_;
    std::vector<std::string> components_;
    bool open_ = false;
};

}  // namespace compat::registry
