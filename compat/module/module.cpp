/*
 * Turns a module name into a shared library file name and opens it with dlopen, keeping the handle
 * in an object that closes it at the end. Both loaders map the name first and check the result, so
 * a name with a folder in it yields an empty module before dlopen sees it.
 */
#include "compat/module/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include "compat/paths/paths.h"

namespace compat {

std::string shared_library_name(std::string_view module_name) {
    const std::string_view suffix = ".dll";
    // The stem keeps its case: "Zip.DLL" gives "libZip.so". A bare ".dll" has no stem, fails this
    // test and is kept as it is.
    if (module_name.size() > suffix.size()) {
        const std::string_view tail = module_name.substr(module_name.size() - suffix.size());
        bool is_dll = true;
        for (size_t i = 0; i < suffix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) is_dll = false;
        }
        if (is_dll) {
            const std::string_view stem = module_name.substr(0, module_name.size() - suffix.size());
            // "libpng.dll" is libpng.so, not liblibpng.so.
            return (stem.rfind("lib", 0) == 0 ? "" : "lib") + std::string(stem) + ".so";
        }
    }
    return std::string(module_name);
}

std::string program_folder() {
    char path[PATH_MAX];
    // readlink writes no ending NUL, so the string below is built from its count.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return {};
    const std::string program(path, static_cast<size_t>(n));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

module& module::operator=(module&& other) noexcept {
    if (this != &other) {
        // Our own library is closed before its handle is overwritten, or it would stay open for
        // good.
        reset();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

module module::load_program_module(std::string_view module_name) {
    const std::string file = shared_library_name(module_name);
    if (!is_safe_component(file)) return module();
    const std::string folder = program_folder();
    if (!folder.empty()) {
        // A path with a slash makes dlopen open just that file; the bare name further down makes
        // it search the library path.
        if (void* handle = ::dlopen(path_join(folder, file).c_str(), RTLD_NOW | RTLD_LOCAL)) return module(handle);
    }
    return module(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
}

module module::load_system_module(std::string_view module_name) {
    const std::string file = shared_library_name(module_name);
    if (!is_safe_component(file)) return module();
    return module(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void* module::symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

void module::reset() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace compat
