/*
 * Answers small, mostly independent questions about modules, processes, files, windows and
 * sessions, and adds helpers for aligned memory, rectangles and bitmap dumps. Failure shows as
 * false, 0, null or empty. Some functions build on one another: the version readers share one
 * side-file scan, the export calls share one loader, and many window tests first check that the
 * handle is a window. Where the system has no counterpart the answer is a constant, and the
 * compositor tests combine such a constant with the system's version code.
 */
#include "as/vantor/app/kqr_system_extras.h"

#include "as/vantor/app/kqr_settings.h"
#include "as/vantor/app/system_queries.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace {

// Null and empty are refused. strnlen stops after kqr_max_name + 1 bytes, so a text of 4096 bytes
// passes, one of 4097 does not, and a longer one is not read to its end.
bool name_ok(const char* text) {
    return text && text[0] != '\0' && ::strnlen(text, kqr_max_name + 1) <= kqr_max_name;
}

// Loads the module and finds the export; on success the caller owns the handle.
void* find_export(const char* module, const char* name, void*& handle) {
    handle = nullptr;
    if (!name_ok(module) || !name_ok(name)) return nullptr;
    // RTLD_NOW makes unresolved functions fail here rather than during the call; RTLD_LOCAL keeps
    // the module's symbols out of the lookups of modules loaded later.
    handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        ::dlclose(handle);
        handle = nullptr;
    }
    return symbol;
}

// Copies the pointer's bits from dlsym's void* into a function pointer. Nothing checks the
// signature: Fn must match what the export really takes and returns.
template <class Fn>
Fn as_function(void* symbol) {
    Fn fn;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

constexpr std::size_t max_side_file = 64 * 1024;
constexpr std::size_t max_side_value = 255;

// Scans for the first line whose text before '=' equals the key exactly: case counts and spaces
// are not trimmed. The value is written just before returning true, so a failed search leaves it
// as it was.
bool side_file_value(const char* path, std::string_view key, std::string& value) {
    if (!name_ok(path) || key.empty()) return false;
    std::ifstream in(std::string(path) + ".version", std::ios::binary);
    if (!in) return false;
    std::size_t read = 0;
    for (std::string line; std::getline(in, line);) {
        // The 1 stands for the newline getline removed. The limit is tested before the line is
        // looked at, so an entry that ends beyond 64 KiB is not found.
        read += line.size() + 1;
        if (read > max_side_file) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || std::string_view(line).substr(0, eq) != key) continue;
        if (line.size() - eq - 1 > max_side_value) return false;
        value = line.substr(eq + 1);
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- exports

bool kqr_call_export(const char* module, const char* name, uint32_t a, void* b, uint32_t c, int32_t& result) {
    void* handle = nullptr;
    void* symbol = find_export(module, name, handle);
    if (!symbol) return false;
    // The module is closed right after the call, so a pointer into it that the export hands back
    // must not be used unless something else keeps the module loaded.
    result = as_function<int32_t (*)(uint32_t, void*, uint32_t)>(symbol)(a, b, c);
    ::dlclose(handle);
    return true;
}

bool kqr_call_export(const char* module, const char* name, void* a, uint32_t* length, void* c, void* d,
                     uint8_t& result) {
    void* handle = nullptr;
    void* symbol = find_export(module, name, handle);
    if (!symbol) return false;
    result = as_function<uint8_t (*)(void*, uint32_t*, void*, void*)>(symbol)(a, length, c, d);
    ::dlclose(handle);
    return true;
}

bool kqr_call_export(const char* module, const char* name, void* a, uint32_t b, uint32_t c, void* d, void* e,
                     int32_t& result, void*& module_handle) {
    // Cleared first, so that after a failure kqr_free_module can still be called on it and does
    // nothing.
    module_handle = nullptr;
    void* handle = nullptr;
    void* symbol = find_export(module, name, handle);
    if (!symbol) return false;
    result = as_function<int32_t (*)(void*, uint32_t, uint32_t, void*, void*)>(symbol)(a, b, c, d, e);
    module_handle = handle;
    return true;
}

void kqr_free_module(void* module_handle) {
    if (module_handle) ::dlclose(module_handle);
}

// ----------------------------------------------------------------- system

bool kqr_is_server_os() { return false; }
uint32_t kqr_windows_release_id() { return 0; }
// With the release id fixed at 0 this is false.
bool kqr_release_after_1802() { return kqr_windows_release_id() > 1802; }

bool kqr_terminate_processes(const char* name, long session_id) { return kill_processes_by_name(name, session_id); }

uint32_t kqr_parent_process_id(uint32_t pid) {
    if (pid == 0) return static_cast<uint32_t>(::getppid());
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // "pid (comm) state ppid ...": the command name may hold spaces and ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long ppid = 0;
    char state = 0;
    // For "42 (a) b) S 7 ..." the scan starts after the last ')', skips the space and reads state
    // S and parent 7. Both must be read, or the answer is 0.
    if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) return 0;
    return static_cast<uint32_t>(ppid);
}

std::string kqr_process_image_path(uint32_t pid) {
    // Unlike in kqr_parent_process_id, 0 does not mean this process: kqr_window_process_id gives 0
    // for no window, and that has to end in an empty path.
    if (pid == 0) return {};
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length comes from n. For a program file deleted while
    // it runs, Linux appends " (deleted)" to the link's text.
    return std::string(target, static_cast<std::size_t>(n));
}

// ------------------------------------------------------------------ files

bool kqr_file_access(const char* path, int mode) {
    if (!name_ok(path)) return false;
    if (mode == 0) return ::access(path, F_OK) == 0;
    // Opening tests the access for real, so mode 2 fails on a folder while mode 4 works. With
    // O_NONBLOCK a FIFO that has no other end cannot stall the call.
    const int flags = mode == 2 ? O_WRONLY : mode == 4 ? O_RDONLY : O_RDWR;
    // An existing file only: never created, never truncated, no terminal taken.
    const int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool kqr_file_version(const char* path, uint16_t version[4]) {
    std::string text;
    if (!version || !side_file_value(path, "FileVersion", text)) return false;
    unsigned v[4] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%5u.%5u.%5u.%5u%n", &v[0], &v[1], &v[2], &v[3], &used) != 4 ||
        static_cast<std::size_t>(used) != text.size())
        return false;
    for (int i = 0; i < 4; ++i) {
        // Five digits can still exceed 16 bits, as 70000 does. Earlier parts are already stored by
        // then, so use the array only when the result is true.
        if (v[i] > 0xFFFF) return false;
        version[i] = static_cast<uint16_t>(v[i]);
    }
    return true;
}

bool kqr_file_version_text(const char* path, std::string& text) {
    uint16_t v[4];
    if (!kqr_file_version(path, v)) return false;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%04d", v[0], v[1], v[2], v[3]);
    text = buffer;
    return true;
}

bool kqr_file_version_info(const char* path, std::string_view key, std::string& value) {
    return side_file_value(path, key, value);
}

int kqr_compare_versions(std::string_view a, std::string_view b) {
    // Takes the number at the front of s and cuts s after its next dot, or to nothing when there
    // is none. Other characters up to the dot are skipped, so "2b.1" gives 2 and leaves "1"; an
    // empty s gives 0.
    auto next = [](std::string_view& s) -> uint64_t {
        uint64_t n = 0;
        std::size_t i = 0;
        for (; i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + static_cast<uint64_t>(s[i] - '0');
        const std::size_t dot = s.find('.');
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        return n;
    };
    // Runs until both texts are used up, the shorter one supplying zeros. "1.10" against "1.9"
    // compares 1 with 1, then 10 with 9, and returns 1; "1.2" equals "1.2.0".
    while (!a.empty() || !b.empty()) {
        const uint64_t x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// ----------------------------------------------------------------- memory

void* kqr_aligned_alloc(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - 72) return nullptr;
    // 64 bytes of room for the alignment and 8 for the first address.
    auto* raw = static_cast<unsigned char*>(std::malloc(size + 72));
    if (!raw) return nullptr;
    // 71 is 63 to round up plus 8 for the stored address, so the block starts 8 to 71 bytes after
    // raw and still has size bytes within size + 72. For raw 4112: 4183 rounds down to 4160, and
    // the address goes to 4152.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 71) & ~static_cast<uintptr_t>(63);
    auto* block = reinterpret_cast<unsigned char*>(aligned);
    std::memcpy(block - 8, &raw, sizeof raw);
    return block;
}

// Takes blocks from kqr_aligned_alloc and no others, since it reads the address to free from the 8
// bytes before the block. Such a block must not go to free() directly.
void kqr_aligned_free(void* block) {
    if (!block) return;
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<unsigned char*>(block) - 8, sizeof raw);
    std::free(raw);
}

// ------------------------------------------------------ rectangles, regions

kqr_rect_t kqr_rect_from_xywh(int32_t x, int32_t y, int32_t width, int32_t height) {
    kqr_rect_t r;
    r.left = x;
    r.top = y;
    // Right and bottom are exclusive edges: x -100 with width 300 gives right 200. The sum is made
    // in 64 bits because signed 32-bit overflow is undefined.
    r.right = static_cast<int32_t>(static_cast<int64_t>(x) + width);
    r.bottom = static_cast<int32_t>(static_cast<int64_t>(y) + height);
    return r;
}

void kqr_xywh_from_rect(const kqr_rect_t& r, int32_t& x, int32_t& y, int32_t& width, int32_t& height) {
    x = r.left;
    y = r.top;
    // Widened for the same reason as in kqr_rect_from_xywh, whose inverse this is. A right edge
    // left of the left one gives a negative width.
    width = static_cast<int32_t>(static_cast<int64_t>(r.right) - r.left);
    height = static_cast<int32_t>(static_cast<int64_t>(r.bottom) - r.top);
}

compat::win::region kqr_region_from_rects(const kqr_rect_t* rects, std::size_t count) {
    compat::win::region out;
    if (!rects) return out;
    for (std::size_t i = 0; i < count; ++i) out.unite(compat::win::rect{rects[i].left, rects[i].top, rects[i].right, rects[i].bottom});
    return out;
}

double kqr_fit_scale(double a, double b, double c, double d) {
    // For 1920 by 1080 over 960 by 1080 the ratios are 2 and 1, and the result is 2. With both
    // divisors zero it is 0.
    const double x = c != 0 ? a / c : 0;
    const double y = d != 0 ? b / d : 0;
    return std::max(x, y);
}

// ---------------------------------------------------------------- windows

compat::win::hwnd kqr_root_window(compat::win::hwnd window) {
    if (!compat::win::is_window(window)) return nullptr;
    compat::win::hwnd root = window;
    // Climbs by parent first and by owner where there is no parent, so an owned top-level window
    // leads on to its owner's root. The cap of 256 steps ends the walk even if the links form a
    // circle.
    for (int depth = 0; depth < 256; ++depth) {
        compat::win::hwnd up = compat::win::get_parent(root);
        if (!up) up = compat::win::get_window_owner(root);
        if (!up) break;
        root = up;
    }
    return root;
}

bool kqr_activate_window(compat::win::hwnd window) {
    compat::win::hwnd root = kqr_root_window(window);
    if (!root) return false;
    using namespace compat::win;
    if (is_iconic(root)) {
        show_window_async(root, SW_RESTORE);
        post_message(root, WM_SYSCOMMAND, 0xF120 /* SC_RESTORE */, 0);
    }
    // The flags leave position, size and stacking order unchanged, so the zeros are not used.
    // Coming to the front is left to the next call, whose result is the function's answer.
    set_window_pos(root, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_ASYNCWINDOWPOS);
    return set_foreground_window(root);
}

bool kqr_dwm_frame_bounds(compat::win::hwnd window, kqr_rect_t& out) {
    compat::win::rect r;
    if (!compat::win::get_window_rect(window, r)) return false;
    out.left = r.left;
    out.top = r.top;
    out.right = r.right;
    out.bottom = r.bottom;
    return true;
}

int kqr_magnifier_window_kind(compat::win::hwnd window) {
    if (!compat::win::is_window(window)) return 0;
    const std::string cls = compat::win::get_class_name(window);
    int kind = 0;
    if (cls == "Screen Magnifier Fullscreen Window") kind = 1;
    else if (cls == "Screen Magnifier Lens Window") kind = 2;
    else if (cls == "Screen Magnifier Window") kind = 3;
    // Ordinary windows leave here, before the program's path is read.
    if (kind == 0) return 0;
    // Every window of the window layer belongs to this process.
    const std::string image = kqr_process_image_path(static_cast<uint32_t>(::getpid()));
    // Compares the file name alone, ignoring case; a path without '/' is taken whole. The class
    // names above must match exactly.
    const std::size_t slash = image.rfind('/');
    const std::string file = slash == std::string::npos ? image : image.substr(slash + 1);
    return ::strcasecmp(file.c_str(), "Magnify.exe") == 0 ? kind : 0;
}

// ------------------------------------------------- more windows, regions

bool kqr_strings_equal_nocase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    // Adds 32 to A to Z ('A' 65 becomes 'a' 97). Other characters, accented letters included, must
    // be identical.
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool kqr_same_window_thread(compat::win::hwnd a, compat::win::hwnd b) {
    const uint32_t ta = compat::win::get_window_thread_id(a);
    // Without the test for 0, two handles that both have no thread would count as sharing one.
    return ta != 0 && ta == compat::win::get_window_thread_id(b);
}

bool kqr_is_window(compat::win::hwnd window) { return compat::win::is_window(window); }

namespace {
// The cast to unsigned lets bit 31, the sign bit of a 32-bit value, be tested like the others. A
// handle that is no window has no bits set.
bool style_bit(compat::win::hwnd window, int index, uint32_t bit) {
    return compat::win::is_window(window) &&
           (static_cast<uint32_t>(compat::win::get_window_long(window, index)) & bit) != 0;
}
// Class names match without regard to ASCII case, as window class names do on Windows.
bool class_is(compat::win::hwnd window, std::initializer_list<const char*> names) {
    if (!compat::win::is_window(window)) return false;
    const std::string cls = compat::win::get_class_name(window);
    for (const char* n : names)
        if (::strcasecmp(cls.c_str(), n) == 0) return true;
    return false;
}
}  // namespace

// Bits 30 and 31 are the Win32 values of WS_CHILD and WS_POPUP, and extended bits 19 and 5 those
// of WS_EX_LAYERED and WS_EX_TRANSPARENT.
bool kqr_is_child_window(compat::win::hwnd w) { return style_bit(w, compat::win::GWL_STYLE, 1u << 30); }
bool kqr_is_popup_window(compat::win::hwnd w) { return style_bit(w, compat::win::GWL_STYLE, 1u << 31); }
bool kqr_is_layered_window(compat::win::hwnd w) { return style_bit(w, compat::win::GWL_EXSTYLE, 1u << 19); }
bool kqr_is_transparent_window(compat::win::hwnd w) { return style_bit(w, compat::win::GWL_EXSTYLE, 1u << 5); }
bool kqr_has_drop_shadow(compat::win::hwnd w) {
    compat::win::window_class cls;
    return compat::win::is_window(w) && compat::win::get_class_info(compat::win::get_class_name(w), cls) &&
           (cls.style & (1u << 16)) != 0;
}
bool kqr_is_menu_window(compat::win::hwnd w) { return class_is(w, {"#32768"}); }
bool kqr_is_taskbar_window(compat::win::hwnd w) { return class_is(w, {"Shell_TrayWnd", "Shell_SecondaryTrayWnd"}); }

bool kqr_window_visible_nonempty(compat::win::hwnd window) {
    compat::win::rect r;
    // The order matters: r is filled by get_window_rect before empty() looks at it.
    return compat::win::is_window_visible(window) && compat::win::get_window_rect(window, r) && !r.empty();
}

bool kqr_minimised_parked(compat::win::hwnd window) {
    compat::win::rect r;
    return compat::win::is_iconic(window) && compat::win::get_window_rect(window, r) && r.left <= -32000 &&
           r.top <= -32000;
}

bool kqr_region_is_empty(const compat::win::region& r) { return r.empty(); }

bool kqr_region_is_parked(const compat::win::region& r) {
    // Empty and multi-rectangle regions are not parked, wherever they lie. Left -70000 counts,
    // -69999 does not.
    return r.complexity() == compat::win::SIMPLEREGION && r.box().left < -69999;
}

bool kqr_rect_in_region(const compat::win::region& r, const kqr_rect_t& rect) {
    return r.overlaps(compat::win::rect{rect.left, rect.top, rect.right, rect.bottom});
}

bool kqr_region_contains(const compat::win::region& outer, const compat::win::region& inner) {
    // Works on a copy because subtract changes the region. What is left of inner after taking
    // outer away must be empty, so an empty inner is contained in every outer.
    compat::win::region rest = inner;
    rest.subtract(outer);
    return rest.empty();
}

// ------------------------------------------------------------- compositor

bool kqr_dwm_load() { return false; }
void kqr_dwm_unload() {}
bool kqr_dwm_composition_enabled() { return false; }
bool kqr_dwm_composition_active() {
    const uint32_t code = kqr_os_name_and_version(nullptr, 0);
    // Above 61 the code alone decides. At 61 the answer is that of kqr_dwm_composition_enabled,
    // false here, and below 61 it is false.
    return code > 61 || (code == 61 && kqr_dwm_composition_enabled());
}
bool kqr_is_vista_or_7_composited() {
    const uint32_t code = kqr_os_name_and_version(nullptr, 0);
    return (code == 60 || code == 61) && kqr_dwm_composition_enabled();
}
bool kqr_window_cloaked(compat::win::hwnd) { return false; }
// Later systems keep composition on by themselves (true); on the others the
// switch would be the compositor's, which this system does not offer.
bool kqr_dwm_enable_composition(bool) { return kqr_os_name_and_version(nullptr, 0) > 61; }
bool kqr_find_dwm_process(uint32_t& pid) {
    pid = 0;
    return false;
}

// ------------------------------------------------------- sessions, desktops

bool kqr_is_virtual_desktop_session() { return false; }
bool kqr_is_remote_session() { return false; }
std::string kqr_input_desktop_name() { return "Default"; }

bool kqr_system_file_exists(const char* name) {
    // Refusing '/', "." and ".." keeps the path built below directly inside the listed folders.
    if (!name_ok(name) || std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* folder : {"/usr/bin/", "/usr/lib/", "/usr/lib/x86_64-linux-gnu/"}) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts, while a folder or a
        // dangling link does not.
        if (::stat((std::string(folder) + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

// ----------------------------------------------------------- bitmap dumps

bool kqr_write_bmp(const char* path, const uint32_t* pixels, int32_t width, int32_t height) {
    if (!name_ok(path) || !pixels || width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    // The 32767 limit keeps this within 32 bits: 32767 * 32767 * 4 is 4294705156, and the 54
    // header bytes added below still fit.
    const uint32_t image = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
    uint8_t head[54] = {};
    // Fields are copied as bytes because offsets such as 10 and 18 are not aligned for 32-bit
    // access. They land in the machine's byte order; BMP wants little-endian, as on x86-64.
    auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(head + at, &v, 2); };
    auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(head + at, &v, 4); };
    head[0] = 'B';
    head[1] = 'M';
    // For a 2 by 2 picture the pixels take 16 bytes and the file 70; the pixels start at 54, after
    // the 14-byte file header and the 40-byte info header.
    put32(2, 54 + image);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(-height));  // negative: rows top-down
    put16(26, 1);
    put16(28, 32);
    put32(34, image);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    // One write is enough: BMP rows are padded to 4 bytes, and 32-bit pixels always fill that. The
    // caller's rows must therefore follow each other without gaps, top row first.
    out.write(reinterpret_cast<const char*>(pixels), image);
    return static_cast<bool>(out);
}

bool kqr_save_bitmap_dump(const char* tag, const uint32_t* pixels, int32_t width, int32_t height,
                          const kqr_rect_t& where) {
    const std::string folder = kqr_settings::instance().dump_folder();
    // A '/' in the tag would put the file into another folder. The tag may have 64 bytes; strnlen
    // looks at 65 at most.
    if (folder.empty() || !tag || std::strchr(tag, '/') || ::strnlen(tag, 65) > 64) return false;
    const std::string program = kqr_settings::instance().module_name();
    char name[512];
    // Tag, process id and rectangle make up the name, so a second dump with the same three
    // replaces the first.
    std::snprintf(name, sizeof name, "%s/%s-%s-%d-(%d, %d, %d, %d).bmp", folder.c_str(), program.c_str(), tag,
                  static_cast<int>(::getpid()), where.left, where.top, where.right, where.bottom);
    return kqr_write_bmp(name, pixels, width, height);
}

// ------------------------------------------------------- small remaining

uint32_t kqr_os_version_code() {
    // Asked once, at the first call; C++ makes this initialisation thread-safe. The compositor
    // tests above ask again at each call.
    static const uint32_t code = kqr_os_name_and_version(nullptr, 0);
    return code;
}

uint32_t kqr_window_process_id(compat::win::hwnd window) {
    return compat::win::is_window(window) ? static_cast<uint32_t>(::getpid()) : 0;
}

std::string kqr_window_process_image_path(compat::win::hwnd window) {
    // For no window the id is 0, which kqr_process_image_path turns into an empty path.
    return kqr_process_image_path(kqr_window_process_id(window));
}

bool kqr_taskbar_autohide() { return false; }
