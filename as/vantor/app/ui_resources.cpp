/*
 * Serves interface strings and the application icon from two libraries loaded beside the program,
 * with built-in strings as the fallback. The single ui_resources object is built on first use: it
 * loads both modules, resolves the entry points, starts the string library in the configured
 * language and then enables it. load_resource_string and get_ui_string go through that object,
 * whose destructor shuts the string library down before unloading it.
 */
#include "as/vantor/app/ui_resources.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include "as/vantor/app/kqr_ini_file.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "as/vantor/app/ui_strings.h"
#include "compat/module/module.h"
#include "compat/paths/paths.h"
#include "compat/window/dc.h"
#include "compat/window/image.h"

namespace {

constexpr uint32_t default_language = 1033;
constexpr int app_icon_id = 124;

}  // namespace

std::string program_folder() { return compat::program_folder(); }


// Without an app-data folder the default applies. A negative number from the file becomes 0, so
// the cast cannot turn -1 into 4294967295.
uint32_t ui_resources::configured_language() {
    std::string data = compat::app_data_folder();
    if (data.empty()) return default_language;
    kqr_ini_file ini(compat::path_join(data, "KTXMeetings/data/Tarnweb.ini"));
    int32_t language = ini.get_int("FenwickChat", "com.client.langid", static_cast<int32_t>(default_language));
    return language < 0 ? 0 : static_cast<uint32_t>(language);
}

ui_resources::ui_resources() {
    // Both from the program's folder only, through the utility library's loader.
    string_module_ = kqr_load_module_beside_program("tnWinRes.dll");
    library_ = kqr_load_module_beside_program("reslib.dll");
    // Leaving early here or below keeps load_string_from_res_ null, and load_string then uses the
    // built-in strings.
    if (!string_module_ || !library_) return;
    reslib_startup_ex_ = reinterpret_cast<startup_fn>(::dlsym(library_, "ReslibStartupEx"));
    if (!reslib_startup_ex_) return;
    reslib_shutdown_ = reinterpret_cast<shutdown_fn>(::dlsym(library_, "ReslibShutdown"));
    if (!reslib_shutdown_) return;
    auto load = reinterpret_cast<load_string_fn>(::dlsym(library_, "LoadStringFromRes"));
    if (!load) return;
    language_ = configured_language();
    // If the configured language is refused, the default one is tried and language_ follows it.
    if (!reslib_startup_ex_(string_module_, language_)) {
        language_ = default_language;
        reslib_startup_ex_(string_module_, language_);
    }
    load_string_from_res_ = load;
}

ui_resources::~ui_resources() {
    // Shutdown comes first because its code lives in library_; the string module that startup was
    // given is closed last.
    if (reslib_shutdown_) reslib_shutdown_();
    if (library_) ::dlclose(library_);
    if (string_module_) ::dlclose(string_module_);
}

ui_resources* ui_resources::instance() {
    static ui_resources resources;
    return &resources;
}

int ui_resources::load_string(uint32_t id, char16_t* buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    if (load_string_from_res_) {
        int n = load_string_from_res_(id, buffer, capacity);
        // The count is capped to what the buffer can hold: with capacity 8, a count of 12 is
        // returned as 7. Zero or less falls through to the built-in text, which is cut to the same
        // limit.
        if (n > 0) return std::min(n, capacity - 1);
    }
    std::u16string_view text = program_string(id);
    if (text.empty()) {
        buffer[0] = 0;
        return 0;
    }
    size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

std::shared_ptr<compat::win::surface> ui_resources::load_app_icon(int width, int height) {
    if (!string_module_ || width <= 0 || height <= 0) return nullptr;
    using icon_fn = int (*)(int, const unsigned char**, size_t*);
    auto icon_png = reinterpret_cast<icon_fn>(::dlsym(string_module_, "tn_icon_png"));
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (!icon_png || !icon_png(app_icon_id, &data, &size) || !data) return nullptr;
    compat::win::surface decoded;
    if (!compat::win::decode_png({data, size}, decoded)) return nullptr;
    auto icon = std::make_shared<compat::win::surface>(width, height);
    if (icon->empty()) return nullptr;
    compat::win::dc d(*icon);
    d.set_stretch_blt_mode(compat::win::HALFTONE);
    // The whole decoded image is stretched to the requested size, so a request with other
    // proportions distorts it.
    d.stretch_blt(0, 0, width, height, decoded, 0, 0, decoded.width(), decoded.height());
    return icon;
}

int load_resource_string(uint32_t id, char16_t* buffer, int capacity) {
    ui_resources* r = ui_resources::instance();
    return r ? r->load_string(id, buffer, capacity) : -1;
}

int get_ui_string(uint32_t id, char16_t* buffer, int capacity) { return load_resource_string(id, buffer, capacity); }
