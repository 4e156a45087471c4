/*
 * Reads and writes registry values, finds the login user of the process and calls library exports
 * by name. String reads go through kqr_query_string, which checks the raw bytes before it reports
 * success; the number functions open a key for the one call and reduce the store's errors to
 * false. The machine and user forms choose the root, and the user forms also wrap the access in
 * the impersonation pair. That pair changes nothing here, so the access runs under the process's
 * own identity.
 */
#include "as/vantor/app/kqr_registry.h"

#include "compat/paths/paths.h"
#include "compat/process/session.h"

#include <dlfcn.h>

#include <charconv>
#include <fstream>
#include <string>

namespace reg = compat::registry;

int32_t kqr_query_string(const reg::key& key, std::string_view value_name, char16_t* buffer, uint32_t& length) {
    // length is both capacity and result, so the capacity is saved and the result zeroed first;
    // each error return below then reports 0 characters.
    const uint32_t capacity = length;
    length = 0;
    reg::value v;
    if (const int rc = key.query(value_name, v); rc != reg::error_success) return rc;
    if (v.type != reg::type_sz && v.type != reg::type_expand_sz) return reg::error_invalid_data;
    const std::size_t chars = v.data.size() / 2;
    if (buffer == nullptr) {
        // Rounds up so that an odd byte count still gets enough room: 5 bytes ask for 3
        // characters. The terminator is not checked on this path.
        length = static_cast<uint32_t>((v.data.size() + 1) / 2);
        return reg::error_success;
    }
    // Compared in 64 bits because capacity * 2 can pass 32 bits.
    if (static_cast<uint64_t>(v.data.size()) > static_cast<uint64_t>(capacity) * 2) return 234;  // more data
    // Handled before the terminator check, which would index before the buffer when there are no
    // characters; length stays 0.
    if (v.data.empty()) {
        if (capacity > 0) buffer[0] = u'\0';
        return reg::error_success;
    }
    if (v.data.size() % 2 != 0) return reg::error_invalid_data;
    for (std::size_t i = 0; i < chars; ++i) {
        // The low byte comes first: 0x41 0x00 becomes u'A'.
        buffer[i] = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
    }
    if (buffer[chars - 1] != u'\0') return reg::error_invalid_data;
    length = static_cast<uint32_t>(chars);
    return reg::error_success;
}

bool kqr_read_string(kqr_root root, std::string_view sub_key, std::string_view value_name, char16_t* buffer,
                     uint32_t& length) {
    reg::key key;
    if (key.open(root, sub_key) != reg::error_success) {
        length = 0;
        return false;
    }
    return kqr_query_string(key, value_name, buffer, length) == reg::error_success;
}

bool kqr_read_dword(kqr_root root, std::string_view sub_key, std::string_view value_name, uint32_t& out) {
    reg::key key;
    // Read into a local so that out keeps its old value when the key or the value can't be read.
    uint32_t v = 0;
    if (key.open(root, sub_key) != reg::error_success || key.get_dword(value_name, v) != reg::error_success) {
        return false;
    }
    out = v;
    return true;
}

bool kqr_write_dword(kqr_root root, std::string_view sub_key, std::string_view value_name, uint32_t value) {
    reg::key key;
    return key.open(root, sub_key) == reg::error_success && key.set_dword(value_name, value) == reg::error_success;
}

bool kqr_read_machine_dword(std::string_view sub_key, std::string_view value_name, uint32_t& out) {
    return kqr_read_dword(kqr_local_machine, sub_key, value_name, out);
}

bool kqr_write_machine_dword(std::string_view sub_key, std::string_view value_name, uint32_t value) {
    return kqr_write_dword(kqr_local_machine, sub_key, value_name, value);
}

bool kqr_read_user_dword(std::string_view sub_key, std::string_view value_name, uint32_t& out) {
    bool started = false;
    kqr_impersonate_logged_on_user(started);
    const bool ok = kqr_read_dword(kqr_current_user, sub_key, value_name, out);
    kqr_revert_impersonation(started);
    return ok;
}

bool kqr_write_user_dword(std::string_view sub_key, std::string_view value_name, uint32_t value) {
    bool started = false;
    kqr_impersonate_logged_on_user(started);
    const bool ok = kqr_write_dword(kqr_current_user, sub_key, value_name, value);
    kqr_revert_impersonation(started);
    return ok;
}

namespace {

// "No login set one": the value the kernel keeps for an unset session or user.
constexpr uint32_t kqr_unset_id = 4294967295u;

}  // namespace

std::optional<kqr_user_token> kqr_user_token_of_session(uint32_t session, std::string_view loginuid_text) {
    if (session == kqr_unset_id) return std::nullopt;
    while (!loginuid_text.empty() && (loginuid_text.back() == '\n' || loginuid_text.back() == ' '))
        loginuid_text.remove_suffix(1);
    uint32_t uid = 0;
    const char* end = loginuid_text.data() + loginuid_text.size();
    const auto [stop, error] = std::from_chars(loginuid_text.data(), end, uid);
    // The whole text must be one number: "1000" gives 1000, while "12a" stops early, "4294967296"
    // overflows and "4294967295" means no login user.
    if (loginuid_text.empty() || error != std::errc() || stop != end || uid == kqr_unset_id) return std::nullopt;
    return kqr_user_token{uid};
}

std::optional<kqr_user_token> kqr_logged_on_user_token() {
    uint32_t session = 0;
    if (!compat::process_session_id(compat::current_process_id(), session)) return std::nullopt;
    std::ifstream in("/proc/self/loginuid");
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    return kqr_user_token_of_session(session, text);
}

bool kqr_impersonate_logged_on_user(bool& started) {
    started = false;
    return false;
}

bool kqr_revert_impersonation(bool& started) {
    if (!started) return false;
    started = false;
    return true;
}

bool kqr_call_dll_function(std::string_view library, std::string_view name, uintptr_t& out) {
    if (!compat::is_safe_component(library) || name.empty()) return false;
    void* handle = ::dlopen(std::string(library).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    bool ok = false;
    if (void* symbol = ::dlsym(handle, std::string(name).c_str())) {
        using fn = uintptr_t (*)();
        // Called while the handle is open, as dlclose may unmap the function; out is left alone
        // when the export is not found.
        out = reinterpret_cast<fn>(symbol)();
        ok = true;
    }
    ::dlclose(handle);
    return ok;
}
