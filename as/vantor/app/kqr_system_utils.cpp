/*
 * Wraps dlopen, uname, geteuid and the reading of os-release behind small free functions. The
 * system's name is composed from plain text arguments by one function, and a caching front end
 * feeds it the real values. Loading a module beside the program goes through the path builder,
 * which needs the settings to know the program's path.
 */
#include "as/vantor/app/kqr_system_utils.h"

#include "compat/module/module.h"

#include "as/vantor/app/kqr_settings.h"
#include "compat/paths/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

bool kqr_strings_equal(std::u16string_view a, std::u16string_view b) { return a == b; }
bool kqr_strings_equal(std::string_view a, std::string_view b) { return a == b; }

void kqr_safe_dll_search() {}

bool kqr_call_export(const char* module, const char* name, uint32_t a, void* b, int32_t& result) {
    // Names from callers are bounded (the same limit as the other forms).
    if (!module || !name || ::strnlen(module, 4097) > 4096 || ::strnlen(name, 4097) > 4096) return false;
    // The module stays loaded just for the call, so nothing the export leaves in b may depend on
    // it afterwards. When loading or lookup fails, result keeps its old value.
    void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    using fn_t = int32_t (*)(uint32_t, void*);
    void* symbol = ::dlsym(handle, name);
    if (symbol) {
        fn_t fn;
        // dlsym returns an object pointer; copying its bits avoids a cast between object and
        // function pointers.
        std::memcpy(&fn, &symbol, sizeof fn);
        result = fn(a, b);
    }
    ::dlclose(handle);
    return symbol != nullptr;
}

namespace {

// The value of KEY=VALUE in an os-release text, without its quotes.
std::string os_release_value(std::string_view os_release, std::string_view key) {
    while (!os_release.empty()) {
        const std::size_t end = os_release.find('\n');
        std::string_view line = os_release.substr(0, end);
        os_release = end == std::string_view::npos ? std::string_view() : os_release.substr(end + 1);
        // The size test comes first so that line[key.size()] exists. With the key NAME,
        // "PRETTY_NAME=x" fails the prefix test and "NAMES=x" fails on the '='.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
        line.remove_prefix(key.size() + 1);
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
            line = line.substr(1, line.size() - 2);
        return std::string(line);
    }
    return {};
}

std::string read_os_release() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::FILE* f = std::fopen(path, "re");
        if (!f) continue;
        std::string text;
        char chunk[1024];
        // The size is tested before each append, so reading stops once 65536 bytes (64 full
        // chunks) are held.
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < 65536) text.append(chunk, n);
        std::fclose(f);
        return text;
    }
    return {};
}

}  // namespace

uint32_t kqr_os_code_and_name(std::string_view sysname, std::string_view release, std::string_view machine,
                              std::string_view os_release, std::string& text) {
    text.clear();
    if (sysname != "Linux") return 0;
    std::string name = os_release_value(os_release, "PRETTY_NAME");
    if (name.empty()) name = os_release_value(os_release, "NAME");
    if (name.empty()) name = "Linux";
    text = name + " (build " + std::string(release) + ")";
    // "x86_64" and "aarch64" give 64-bit, "i686" and "armv7l" 32-bit.
    text += machine.find("64") != std::string_view::npos ? ", 64-bit" : ", 32-bit";
    return kqr_os_code_current;
}

uint32_t kqr_os_name_and_version(char* text, std::size_t capacity) {
    struct answer {
        uint32_t code = 0;
        std::string text;
    };
    static const answer cached = [] {
        answer a;
        utsname u{};
        if (::uname(&u) == 0) a.code = kqr_os_code_and_name(u.sysname, u.release, u.machine, read_os_release(), a.text);
        return a;
    }();
    if (text && capacity > 0) {
        // One byte is kept for the terminator: a capacity of 8 takes at most 7 bytes of text.
        const std::size_t n = std::min(cached.text.size(), capacity - 1);
        std::memcpy(text, cached.text.data(), n);
        text[n] = '\0';
    }
    return cached.code;
}

bool kqr_path_beside_program(std::string_view name, std::string& path) {
    if (name.empty()) return false;
    std::string program = kqr_settings::instance().module_path();
    if (program.empty()) return false;
    const std::size_t slash = program.find_last_of('/');
    // "/opt/app/prog" gives "/opt/app"; a path without a slash gives an empty folder.
    program = slash == std::string::npos ? std::string() : program.substr(0, slash);
    path = compat::path_join(program, name);
    return true;
}

void* kqr_load_module_beside_program(std::string_view name) {
    // A module's Windows name ("x.dll") is the shared library "libx.so".
    const std::string file = compat::shared_library_name(name);
    // Tested after the name is mapped, so the check applies to the very component that is joined
    // to the folder.
    if (!compat::is_safe_component(file)) return nullptr;
    std::string path;
    if (!kqr_path_beside_program(file, path)) return nullptr;
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool kqr_rect_covers(const kqr_rect_t& a, const kqr_rect_t& b) {
    if (b.left >= b.right || b.top >= b.bottom) return true;  // nothing to cover
    // Shared edges count as covered, so a rectangle covers itself.
    return a.left <= b.left && a.top <= b.top && a.right >= b.right && a.bottom >= b.bottom;
}

bool kqr_is_local_system() { return ::geteuid() == 0; }

kqr_security_attributes_t kqr_security_attributes(uint32_t rights) {
    kqr_security_attributes_t a;
    a.owner_uid = ::geteuid();
    // The bits add up: rights 6 give mode 0600, and rights 0 leave it 0.
    if (rights & 4) a.mode |= S_IRUSR;
    if (rights & 2) a.mode |= S_IWUSR;
    return a;
}
