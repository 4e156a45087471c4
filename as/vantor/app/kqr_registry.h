// Small registry functions of the utility library, on the registry store
// (compat::registry). The current user's values are read and written
// directly: a process of the user is the logged-on user, and no process of
// ours runs as the system account that would have to borrow the user's
// identity (impersonation is never started here).
#pragma once

#include "compat/registry/registry.h"

#include <cstdint>
#include <optional>
#include <string_view>

using kqr_root = compat::registry::root;
inline constexpr kqr_root kqr_current_user{compat::registry::hive::current_user};
inline constexpr kqr_root kqr_local_machine{compat::registry::hive::local_machine};

// `length`: the buffer's capacity in characters on entry; the value's size in
// characters (terminator included) on success, 0 on any failure. Results: 0;
// the store's error (2 no value, ...); 13 for another type, an odd size or a
// missing terminator; 234 when the buffer is too small. A null buffer asks
// for the size only.
int32_t kqr_query_string(const compat::registry::key& key, std::string_view value_name, char16_t* buffer,
                         uint32_t& length);
bool kqr_read_string(kqr_root root, std::string_view sub_key, std::string_view value_name, char16_t* buffer,
                     uint32_t& length);
// A REG_DWORD of exactly 4 bytes.
bool kqr_read_dword(kqr_root root, std::string_view sub_key, std::string_view value_name, uint32_t& out);
// Writes into an existing key only.
bool kqr_write_dword(kqr_root root, std::string_view sub_key, std::string_view value_name, uint32_t value);
bool kqr_read_machine_dword(std::string_view sub_key, std::string_view value_name, uint32_t& out);
bool kqr_write_machine_dword(std::string_view sub_key, std::string_view value_name, uint32_t value);
bool kqr_read_user_dword(std::string_view sub_key, std::string_view value_name, uint32_t& out);
bool kqr_write_user_dword(std::string_view sub_key, std::string_view value_name, uint32_t value);

// The user logged on to this process's session: the login user id that the
// kernel keeps with the login session (/proc/self/loginuid), which every
// process of that login inherits. None when the process belongs to no login
// session or the login set no user. (The fallback of looking at the owner of
// the desktop shell's window has no counterpart: the window layer knows only
// this process's windows.)
struct kqr_user_token {
    uint32_t uid = 0;
};
std::optional<kqr_user_token> kqr_logged_on_user_token();
// The same from the session id and the text of the login user id file.
std::optional<kqr_user_token> kqr_user_token_of_session(uint32_t session, std::string_view loginuid_text);

// Never starts an impersonation here: `started` is false and so is the result.
// Reading the logged-on user's values as that user would need the registry
// store to open that user's own hive, and the store keeps only the calling
// process's hive (in its own configuration folder).
bool kqr_impersonate_logged_on_user(bool& started);
bool kqr_revert_impersonation(bool& started);

// Loads library `library` (one file-name component, found by the dynamic
// loader's search), calls export `name` without arguments and stores its
// pointer-sized result; false when the library or the export is missing.
bool kqr_call_dll_function(std::string_view library, std::string_view name, uintptr_t& out);
