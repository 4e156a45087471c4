// Localised strings and the application icon from the maker's resource
// library, with the program's own string table behind it.
//
// The resource library and its string module are loaded by name beside the
// program ("libreslib.so", "libtnWinRes.so"); they are absent by default, and
// the program's own strings and no icon are used then. A stand-in module
// exports, with C linkage:
//   int ReslibStartupEx(void* string_module, uint32_t language)  non-zero: available
//   void ReslibShutdown()
//   int LoadStringFromRes(uint32_t id, char16_t* buffer, int capacity)  0: absent
// and the string module may export
//   int tn_icon_png(int id, const unsigned char** data, size_t* size)  non-zero: found
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compat/window/surface.h"

class ui_resources {
public:
    // The process-wide object, made on first use.
    static ui_resources* instance();
    ~ui_resources();
    ui_resources(const ui_resources&) = delete;
    ui_resources& operator=(const ui_resources&) = delete;

    // Copies the string (at most capacity - 1 characters, terminated) and
    // answers the characters copied; 0 when no table has it.
    int load_string(uint32_t id, char16_t* buffer, int capacity);
    // Icon 124 of the string module at the given size; null without one.
    std::shared_ptr<compat::win::surface> load_app_icon(int width, int height);

    bool library_loaded() const { return load_string_from_res_ != nullptr; }
    uint32_t language() const { return language_; }

    // The language of the user interface: the integer key "com.client.langid"
    // of section "FenwickChat" in "Tarnweb.ini" (folder "data" of folder
    // "KTXMeetings" under the application-data folder), else 1033.
    static uint32_t configured_language();

private:
    ui_resources();

    using startup_fn = int (*)(void*, uint32_t);
    using shutdown_fn = void (*)();
    using load_string_fn = int (*)(uint32_t, char16_t*, int);

    void* string_module_ = nullptr;
    void* library_ = nullptr;
    startup_fn reslib_startup_ex_ = nullptr;
    shutdown_fn reslib_shutdown_ = nullptr;
    load_string_fn load_string_from_res_ = nullptr;
    uint32_t language_ = 1033;
};

// ui_resources::load_string; -1 when the resource object is missing.
int load_resource_string(uint32_t id, char16_t* buffer, int capacity);
// The same as load_resource_string.
int get_ui_string(uint32_t id, char16_t* buffer, int capacity);

// The folder of the running program ("" when unknown).
std::string program_folder();
