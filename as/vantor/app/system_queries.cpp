/*
 * Answers small questions about the system for the host: network, displays, user, cache folder and
 * program paths. Paths, names and sizes go into the caller's buffers or references. The path
 * queries refuse a buffer that is too small, while the user name is cut to fit. The shared state
 * is the pair of cache-root overrides behind one mutex: set_cache_folder_roots writes them, and
 * get_cache_folder copies them before it touches the file system.
 */
#include "as/vantor/app/system_queries.h"

#include "tp/h/net_adaptors.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "as/vantor/app/ui_resources.h"
#include "compat/paths/paths.h"
#include "compat/text/utf16.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/power.h"

using namespace compat::win;

namespace {

// Counted in UTF-8 bytes, which the UTF-16 length never exceeds. A 228-byte app-data root with
// "tarn/data/vncache" and its two slashes gives 228 + 1 + 17 + 1 = 247; the 10 of "vntest.tmp"
// make 257, which fits 260 with the terminator.
constexpr std::size_t max_base_length = 228;  // leaves room for the sub-folders and a file name

std::mutex& roots_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& app_data_root() {
    static std::optional<std::string> r;
    return r;
}
std::optional<std::string>& temp_root() {
    static std::optional<std::string> r;
    return r;
}

// Refuses instead of truncating, since a shortened path would name something else: 259 units fit a
// capacity of 260, 260 do not.
bool copy_out(const std::string& utf8, char16_t* buffer, std::size_t capacity) {
    std::u16string text = compat::utf8_to_utf16(utf8);
    if (!buffer || capacity == 0 || text.size() >= capacity) return false;
    compat::utf16_copy(buffer, capacity, text);
    return true;
}

// Creates the folder chain and probes it with a file made and removed again.
bool writable(const std::string& folder, bool unique_name) {
    if (compat::create_folder_chain(folder) != 0) return false;
    // With a unique name, several processes can probe the folder at once; mkstemp writes the final
    // name into pattern, so unlink has to use that string. The fixed-name probe accepts a leftover
    // file, but O_NOFOLLOW refuses a symbolic link in its place.
    if (unique_name) {
        std::string pattern = folder + "vntmpXXXXXX";
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) return false;
        ::close(fd);
        return ::unlink(pattern.c_str()) == 0;
    }
    std::string probe = folder + "vntest.tmp";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0;
}

}  // namespace

// Null restores the default root; an empty string makes get_cache_folder skip that candidate.
void set_cache_folder_roots(const char* app_data, const char* temp) {
    std::lock_guard<std::mutex> lk(roots_mutex());
    app_data_root() = app_data ? std::optional<std::string>(app_data) : std::nullopt;
    temp_root() = temp ? std::optional<std::string>(temp) : std::nullopt;
}

bool get_wifi_ssid(char* buffer, std::size_t capacity) {
    // The transport library reads the connected network through the wireless
    // extensions; an SSID is 1 to 32 bytes.
    std::string ssid;
    if (!buffer || capacity < 33 || kpl::get_connected_wifi(ssid) < 0 || ssid.empty() || ssid.size() > 32) return false;
    std::memcpy(buffer, ssid.data(), ssid.size());
    buffer[ssid.size()] = '\0';
    return true;
}

void get_screen_size(int& width, int& height) {
    width = get_system_metrics(SM_CXSCREEN);
    height = get_system_metrics(SM_CYSCREEN);
}

void get_largest_display_mode(int& width, int& height) {
    width = 0;
    height = 0;
    // The result is the size of one real monitor, replaced whenever either side is greater:
    // 1920x1080 followed by 1080x1920 ends as 1080x1920.
    for (const monitor_desc& m : get_display_model().monitors) {
        if (m.area.width() > width || m.area.height() > height) {
            width = m.area.width();
            height = m.area.height();
        }
    }
}

bool is_bonjour_available() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/run/avahi-daemon/socket", sizeof addr.sun_path - 1);
    bool running = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!running) return false;
    void* library = ::dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    ::dlclose(library);
    return true;
}

bool get_cache_folder(char16_t* buffer, std::size_t capacity) {
    std::string app_data, temp;
    {
        std::lock_guard<std::mutex> lk(roots_mutex());
        app_data = app_data_root() ? *app_data_root() : compat::app_data_folder();
        if (temp_root()) {
            temp = *temp_root();
        } else {
            const char* t = std::getenv("TMPDIR");
            // An empty or relative TMPDIR is passed over for /tmp.
            temp = t && *t == '/' ? t : "/tmp";
        }
    }
    // App data is tried before temp, and a folder that cannot be written or does not fit the
    // buffer moves the search on. Probing runs after the lock is released and creates the folder,
    // which stays.
    if (!app_data.empty() && app_data.size() <= max_base_length) {
        std::string folder = compat::path_join(app_data, "tarn/data/vncache") + "/";
        if (writable(folder, false) && copy_out(folder, buffer, capacity)) return true;
    }
    if (!temp.empty() && temp.size() <= max_base_length) {
        std::string folder = compat::path_join(temp, "vncache") + "/";
        if (writable(folder, true) && copy_out(folder, buffer, capacity)) return true;
    }
    return false;
}

void wake_display() {
    set_thread_execution_state(ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);
    if (!screen_saver_running()) return;
    // Dismissing a running screen saver (a key press, closing the windows of
    // its desktop) has no counterpart on this platform; the display server's
    // screen-saver timer was reset above.
}

bool keep_awake(bool on) {
    // ES_CONTINUOUS makes the request last until the next call with that flag, so passing it alone
    // withdraws the request; wake_display leaves it out and resets the timers once.
    set_thread_execution_state(on ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
    return true;
}

bool get_user_name(char16_t* buffer, std::size_t capacity) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char scratch[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // strings of pw live in scratch, so the name is converted before returning.
    if (::getpwuid_r(::geteuid(), &pw, scratch, sizeof scratch, &found) != 0 || !found || !buffer || capacity == 0)
        return false;
    std::u16string name = compat::utf8_to_utf16(found->pw_name);
    compat::utf16_copy(buffer, std::min<std::size_t>(capacity, 64), name);
    return true;
}

bool get_monitor_size(hwnd window, int& width, int& height) {
    monitor_info info;
    if (!get_monitor_info(monitor_from_window(window, MONITOR_DEFAULTTONEAREST), info)) return false;
    width = info.monitor.width();
    height = info.monitor.height();
    return true;
}

bool get_module_relative_path(const char16_t* name, char16_t* buffer, std::size_t capacity) {
    if (!name || !*name) return false;
    std::string folder = program_folder();
    if (folder.empty()) return false;
    return copy_out(compat::path_join(folder, compat::utf16_to_utf8(name)), buffer, capacity);
}

const char16_t* get_brand_word() { return u"KTX"; }
