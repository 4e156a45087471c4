// Small system utilities of the host's utility library: command-line text
// comparison, the safe module search, calling a module's export by name,
// the operating-system name and version code, paths beside the program and
// rectangle tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Equal length and every code unit equal (case-sensitive).
bool kqr_strings_equal(std::u16string_view a, std::u16string_view b);
bool kqr_strings_equal(std::string_view a, std::string_view b);

// Restricts the module search to the system's own folders. Modules here are
// loaded by explicit path or from the library path, so nothing is to be done.
void kqr_safe_dll_search();

// Loads `module` (a path, or libNAME.so resolved as dlopen does), calls its
// export `name` as int32_t(uint32_t, void*), stores the result and unloads it;
// false when the module or the export is missing.
bool kqr_call_export(const char* module, const char* name, uint32_t a, void* b, int32_t& result);

// The version code of a current supported system: the host sets the 500 ms
// idle interval of its threads and takes the compositor as always on.
inline constexpr uint32_t kqr_os_code_current = 100;

// The system's version code and its name (computed once, then cached; the
// text is cut to fit `capacity`, with a terminator). Linux answers
// kqr_os_code_current and "<PRETTY_NAME of os-release> (build <kernel
// release>), 64-bit" (or 32-bit); any other system, or uname failing, 0 with
// an empty text.
uint32_t kqr_os_name_and_version(char* text, std::size_t capacity);
// The answer above for the given uname fields and os-release text.
uint32_t kqr_os_code_and_name(std::string_view sysname, std::string_view release, std::string_view machine,
                              std::string_view os_release, std::string& text);

// The program's folder (from the utility library's settings), '/' and `name`;
// false for an empty name or an unknown program path.
bool kqr_path_beside_program(std::string_view name, std::string& path);
// dlopen of the module beside the program (a Windows name "x.dll" is the
// shared library "libx.so"); null when absent or the program path is unknown.
void* kqr_load_module_beside_program(std::string_view name);

struct kqr_rect_t {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// True when b minus a is empty.
bool kqr_rect_covers(const kqr_rect_t& a, const kqr_rect_t& b);

// The process runs as the system's all-powerful account (root here).
bool kqr_is_local_system();

// Who may open a named object this process creates, and with which rights.
// The rights (2 write, 4 read, as for a mapping) are granted to the user who
// runs the process and to nobody else: a named object here never opens to
// every user of the machine. Not handed to child processes.
struct kqr_security_attributes_t {
    uint32_t length = 24;
    bool inherit_handle = false;
    uint32_t owner_uid = 0;
    uint32_t mode = 0;  // owner permission bits: 0400 for read, 0200 for write
};
kqr_security_attributes_t kqr_security_attributes(uint32_t rights);
