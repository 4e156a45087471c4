// Modules loaded by name at run time. A Windows module name "x.dll" stands for
// the shared library "libx.so": program modules are looked for beside the
// program, then on the library path; system modules on the library path only.
// Names must be plain file names (no folders, no "..").
#pragma once

#include <string>
#include <string_view>

namespace compat {

// "x.dll" (any case of ".dll") -> "libx.so" ("libx.dll" -> "libx.so"); other names are kept.
std::string shared_library_name(std::string_view module_name);
// The folder of the running program ("" when it cannot be told).
std::string program_folder();

// An open shared library; closed when the object goes. Owned by one thread.
class module {
public:
    module() = default;
    ~module() { reset(); }
    module(module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    module& operator=(module&& other) noexcept;
    module(const module&) = delete;
    module& operator=(const module&) = delete;

    // Beside the program first, then the library path.
    static module load_program_module(std::string_view module_name);
    // The library path only.
    static module load_system_module(std::string_view module_name);

    bool loaded() const { return handle_ != nullptr; }
    // The exported symbol, or null.
    void* symbol(const char* name) const;
    template <class Function>
    Function function(const char* name) const {
        return reinterpret_cast<Function>(symbol(name));
    }
    void reset();

private:
    explicit module(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace compat
