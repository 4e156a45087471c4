/*
 * Answers questions about the running process, its paths and the operating system, and adds a
 * small random generator and elapsed-time helpers. Several text results share one buffer
 * convention, where the caller passes its capacity and gets back the size needed. The path
 * functions rest on one search for the last separator. The elapsed-time functions keep no state of
 * their own: the caller owns the stamp, and they reset it when the clock appears to have gone
 * backwards.
 */
#include "common/platform/util/h/sys_info.h"
#include "common/platform/util/h/result.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/platform/util/h/platform_util.h"
#include "compat/clock/clock.h"
#include "compat/paths/paths.h"

namespace kpl {

namespace {

// The common buffer convention.
int copy_out(const std::string& text, char* buffer, uint32_t* in_out_len) {
    if (buffer == nullptr || in_out_len == nullptr) return rc::bad_argument;
    // Counts the terminator: "abc" needs 4. With a capacity of 3 the buffer stays untouched, the
    // length becomes 4 and the caller can retry with that much room.
    uint32_t need = static_cast<uint32_t>(text.size()) + 1;
    if (*in_out_len < need) {
        *in_out_len = need;
        return rc::full;
    }
    std::memcpy(buffer, text.c_str(), need);
    *in_out_len = need;
    return 0;
}

std::string program_path() {
    char path[4096];
    // readlink does not terminate the text, so the returned length sets the end of the string. A
    // longer path is cut at 4095 bytes.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// ----------------------------------------------------- process and paths ---

uint32_t get_process_id() {
    // Zero means not asked yet. Threads that race on the first call store the same id, so no lock
    // is needed.
    static std::atomic<uint32_t> pid{0};
    uint32_t p = pid.load(std::memory_order_acquire);
    if (p == 0) {
        p = static_cast<uint32_t>(::getpid());
        pid.store(p, std::memory_order_release);
    }
    return p;
}

uint32_t get_processor_count() {
    static std::atomic<uint32_t> count{0};
    uint32_t c = count.load(std::memory_order_acquire);
    if (c == 0) {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf returns -1 on failure, and callers still get at least 1. The first answer is
        // kept, so processors that go online later are not counted.
        c = n > 0 ? static_cast<uint32_t>(n) : 1;
        count.store(c, std::memory_order_release);
    }
    return c;
}

uint32_t get_cpu_count() { return get_processor_count(); }

int get_app_data_folder(char* buffer, uint32_t* in_out_len) {
    if (buffer == nullptr || in_out_len == nullptr) return rc::bad_argument;
    std::string folder = compat::app_data_folder();
    // Done before the copy, so the folder is created even by a call that only asks for the buffer
    // size.
    if (!folder.empty() && !is_directory(folder.c_str())) compat::create_folder_chain(folder);
    return copy_out(folder, buffer, in_out_len);
}

int exe_name_of(const char* path, char* buffer, uint32_t* in_out_len) {
    if (path == nullptr) return rc::bad_argument;
    std::string p(path);
    int sep = last_separator(p);
    // Without a separator sep is -1, so the name starts at 0 and the whole text is taken.
    std::string file = p.substr(static_cast<size_t>(sep + 1));
    // Cuts at the first dot, not the last: "/opt/app.v2.bin" gives "app", and a name that begins
    // with a dot gives an empty text.
    size_t dot = file.find('.');
    if (dot != std::string::npos) file.resize(dot);
    return copy_out(file, buffer, in_out_len);
}

int exe_folder_of(const char* path, char* buffer, uint32_t* in_out_len) {
    if (path == nullptr) return rc::bad_argument;
    std::string p(path);
    int sep = last_separator(p);
    // The separator stays at the end: "/opt/app" gives "/opt/". A bare name gives an empty folder,
    // which still needs one byte for the terminator.
    return copy_out(p.substr(0, static_cast<size_t>(sep + 1)), buffer, in_out_len);
}

int get_exe_name(char* buffer, uint32_t* in_out_len) {
    // If the program's path cannot be read, the result is an empty name with a normal return code,
    // not an error.
    return exe_name_of(program_path().c_str(), buffer, in_out_len);
}

int get_exe_folder(char* buffer, uint32_t* in_out_len) {
    return exe_folder_of(program_path().c_str(), buffer, in_out_len);
}

bool is_directory(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const char* path) {
    struct stat st;
    // Whatever exists and is not a directory counts, devices and sockets included.
    return path != nullptr && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

void create_folders(const char* path) {
    if (path == nullptr || *path == '\0') return;
    compat::create_folder_chain(compat::to_posix_path(path));
}

int last_separator(const char* bytes, uint32_t len) {
    if (bytes == nullptr) return -1;
    // The index runs one ahead of the character, because an unsigned counter could not drop below
    // 0 to end the loop.
    for (uint32_t i = len; i > 0; --i)
        if (is_separator(bytes[i - 1])) return static_cast<int>(i - 1);
    return -1;
}

int last_separator(const std::string& s) { return last_separator(s.data(), static_cast<uint32_t>(s.size())); }

// Splits after the last separator, which stays with the folder. The lengths are capacities on
// entry and text lengths without terminator on return, unlike in copy_out.
int split_path(const char* path, char* folder, uint32_t* in_out_folder_len, char* file,
               uint32_t* in_out_file_len) {
    if (path == nullptr || folder == nullptr || in_out_folder_len == nullptr || file == nullptr ||
        in_out_file_len == nullptr)
        return rc::bad_argument;
    std::string p(path);
    const char* blanks = "\r\n \t";
    size_t first = p.find_first_not_of(blanks);
    // A path of blanks only is refused here, so the trim below has at least one character to keep.
    if (first == std::string::npos) return rc::bad_argument;
    p = p.substr(first, p.find_last_not_of(blanks) - first + 1);
    // Clears the full capacity of both buffers; this supplies the terminators, since put copies
    // only the characters.
    std::memset(folder, 0, *in_out_folder_len);
    std::memset(file, 0, *in_out_file_len);
    int sep = last_separator(p);
    std::string dir = sep < 0 ? std::string() : p.substr(0, static_cast<size_t>(sep + 1));
    std::string name = p.substr(static_cast<size_t>(sep + 1));
    int rc = 0;
    auto put = [&rc](const std::string& part, char* buf, uint32_t* len) {
        // Strictly less, so that one zero byte remains behind the text: "/a/" has 3 characters and
        // needs a capacity of 4.
        if (part.size() < *len) {
            std::memcpy(buf, part.data(), part.size());
        } else {
            rc = 24;
        }
        *len = static_cast<uint32_t>(part.size());
    };
    put(dir, folder, in_out_folder_len);
    // Runs even if the folder did not fit, so the caller gets whichever part fits and both
    // lengths.
    put(name, file, in_out_file_len);
    return rc;
}

// ------------------------------------------------------ operating system ---

int _get_system_info(uint32_t* major, uint32_t* minor, uint32_t* product_type, uint32_t* product_info,
                     uint32_t* suite_mask) {
    struct utsname u;
    if (::uname(&u) != 0) return rc::system_failed;
    unsigned a = 0, b = 0;
    // Takes the first two numbers of the kernel release: "6.8.0-generic" gives 6 and 8. A number
    // that cannot be read stays 0.
    std::sscanf(u.release, "%u.%u", &a, &b);
    // A null pointer means the caller does not want that value.
    if (major) *major = a;
    if (minor) *minor = b;
    if (product_type) *product_type = 1;
    if (product_info) *product_info = 0;
    if (suite_mask) *suite_mask = 0;
    return 0;
}

bool version_equals(uint32_t major, uint32_t minor, uint32_t product_type, uint32_t product_info) {
    uint32_t ma = 0, mi = 0, pt = 0, pi = 0, sm = 0;
    if (_get_system_info(&ma, &mi, &pt, &pi, &sm) != 0) return false;
    if (ma != major || mi != minor) return false;
    // For type and info, 0 from the caller means do not compare; major and minor always have to
    // match.
    if (product_type != 0 && product_type != pt) return false;
    if (product_info != 0 && product_info != pi) return false;
    return true;
}

bool is_64bits_system() {
    struct utsname u;
    if (::uname(&u) != 0) return sizeof(void*) == 8;
    // Looks at the machine name, as in x86_64 or aarch64, so it describes the system; a 32-bit
    // process can get true as well.
    return std::strstr(u.machine, "64") != nullptr;
}

int get_os_description(char* buffer, uint32_t size) {
    if (buffer == nullptr) return rc::bad_argument;
    struct utsname u;
    std::string text;
    if (::uname(&u) == 0) {
        text = std::string(u.sysname) + " " + u.release + " " + u.machine;
        if (is_64bits_system()) text += ", 64bits";
    } else {
        text = "undefined system";
    }
    if (size == 0) return rc::full;
    // A long text is cut to size - 1 characters and terminated, and the call still reports
    // success.
    std::snprintf(buffer, size, "%s", text.c_str());
    return 0;
}

std::string windows_description(uint32_t major, uint32_t minor, uint32_t product_type, uint32_t product_info,
                                uint32_t suite_mask, bool is_64bits, bool server_r2) {
    const bool workstation = product_type == 1;
    // This branch returns the bare name; the 64bits note and the edition are added for major
    // version 6 only.
    if (major == 5) {
        switch (minor) {
        case 0:
            return "Windows 2000";
        case 1:
            return "Windows XP";
        case 2:
            if (workstation && is_64bits) return "Windows XP Professional x64 Edition";
            // Tested before server_r2, so a system with both is named as a storage server.
            if (suite_mask & 0x2000) return "Windows Storage Server 2003";
            if (server_r2) return "Windows Server 2003 R2";
            return "Windows Server 2003";
        default:
            return "Windows undefined";
        }
    }
    if (major != 6) return "Windows undefined";
    // The row is the minor version; the column is 0 for a workstation and 1 for anything else.
    static const char* const names[][2] = {
        {"Windows Vista", "Windows Server 2008"},         {"Windows 7", "Windows Server 2008 R2"},
        {"Windows 8", "Windows Server 2012"},             {"Windows 8.1", "Windows Server 2012 R2"},
        {"Windows 10 workstation", "Windows 10 Server"},
    };
    // The bound must equal the number of rows above. Version 6.1 with type 1, 64 bits and
    // product_info 1 gives "Windows 7, 64bits, Ultimate Edition".
    std::string text = minor < 5 ? names[minor][workstation ? 0 : 1] : "Newer system";
    if (is_64bits) text += ", 64bits, ";
    // The position is the product_info value, so entries cannot be reordered and repeated names
    // are intended. The null at 0 is kept out by the range check below.
    static const char* const editions[] = {
        nullptr,
        "Ultimate Edition",
        "Home Basic Edition",
        "Home Premium Edition",
        "Enterprise Edition",
        "Home Basic Edition",
        "Business Edition",
        "Server Standard Edition (full installation)",
        "Server Datacenter Edition (full installation)",
        "Small Business Server",
        "Server Enterprise Edition (full installation)",
        "Starter Edition",
        "Server Datacenter Edition (core installation)",
        "Server Standard Edition (core installation)",
        "Server Enterprise Edition (core installation)",
        "Server Enterprise Edition for Itanium-based Systems",
        "Business Edition",
        "Web Server Edition (full installation)",
        "Cluster Server Edition",
        "Home Server Edition",
        "Storage Server Express Edition",
        "Storage Server Standard Edition",
        "Storage Server Workgroup Edition",
        "Storage Server Enterprise Edition",
        "Server for Small Business Edition",
        "Small Business Server Premium Edition",
    };
    if (product_info >= 1 && product_info < sizeof editions / sizeof editions[0])
        text += editions[product_info];
    else
        text += "An unknown product";
    return text;
}

int get_browser_engine_version(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision) {
    if (major == nullptr || minor == nullptr || build == nullptr || revision == nullptr) return rc::bad_argument;
    // Reports failure for valid pointers too and leaves the outputs unwritten, so callers may read
    // them only after a 0.
    return rc::system_failed;
}

int get_browser_engine_version_text(char* buffer, uint32_t size) {
    // Requires room for 65 bytes whatever the text, so a smaller buffer is refused even for the
    // short "not installed".
    if (buffer == nullptr || size < 65) return rc::bad_argument;
    uint32_t a, b, c, d;
    if (get_browser_engine_version(&a, &b, &c, &d) == 0)
        std::snprintf(buffer, size, "%u.%u.%u.%u", a, b, c, d);
    else
        std::snprintf(buffer, size, "not installed");
    return 0;
}

// -------------------------------------------------------------- numbers ---

namespace {
struct rand_state_t {
    std::atomic<bool> seeded{false};
    // State of a four-word xorshift generator; it must not become all zero, because every later
    // number would then be 0.
    std::atomic<uint32_t> x{0}, y{0}, z{0}, w{0};
};
rand_state_t& rand_state() {
    static rand_state_t s;
    return s;
}
}  // namespace

uint32_t util_rand() {
    rand_state_t& s = rand_state();
    constexpr auto r = std::memory_order_relaxed;
    if (!s.seeded.load(std::memory_order_acquire)) {
        uint32_t x = get_ticks();
        uint32_t y = static_cast<uint32_t>(compat::wall_time_us());
        s.x.store(x, r);
        s.y.store(y, r);
        s.z.store(y ^ x, r);
        // This word is the bitwise complement of z, so at least one of the two is nonzero whatever
        // the clocks return.
        s.w.store(~y ^ x, r);
        s.seeded.store(true, std::memory_order_release);
    }
    uint32_t x = s.x.load(r);
    uint32_t t = (x << 11) ^ x;
    // The words move down one place, x from y, y from z and z from w, and the mix of the old x and
    // w becomes the new w. Each load must come before the store that overwrites it.
    s.x.store(s.y.load(r), r);
    s.y.store(s.z.load(r), r);
    uint32_t w = s.w.load(r);
    s.z.store(w, r);
    w = (((w >> 11) ^ t) >> 8) ^ w ^ t;
    s.w.store(w, r);
    // Only the low 15 bits are handed out, so results lie between 0 and 32767; the full word stays
    // in the state.
    return w & 0x7FFF;
}

void random128(uint32_t out[4]) {
    if (out == nullptr) return;
    // Two 15-bit numbers make up each word, so bits 15 and 31 are zero and 120 of the 128 bits
    // vary.
    for (int i = 0; i < 4; ++i) out[i] = (util_rand() << 16) | util_rand();
}

// --------------------------------------------------------- elapsed time ---

uint32_t stamp_ms(uint32_t& stamp) {
    stamp = get_ticks();
    return stamp;
}

uint32_t elapsed_ms(uint32_t& stamp) {
    uint32_t now = get_ticks();
    // Unsigned subtraction keeps the difference meaningful when the 32-bit tick wraps past 0
    // between the two readings.
    uint32_t d = now - stamp;
    if (now < stamp) d -= 1;
    // A difference above half the range is taken as a tick behind the stamp. With stamp 1000 and
    // now 900 it is just under 2^32, so the stamp moves to 900 and 0 is returned.
    if (d > 0x80000000u) {
        stamp = now;
        return 0;
    }
    return d;
}

// True from 200 ms on, and it stays true on later calls until the caller sets the stamp again.
bool passed_200ms(uint32_t& stamp) { return elapsed_ms(stamp) > 199; }

uint64_t stamp_us(uint64_t& stamp) {
    stamp = get_utc_us();
    return stamp;
}

uint64_t elapsed_us(uint64_t& stamp) {
    uint64_t now = get_utc_us();
    // The signed view makes a wall clock that was set back show up as a negative difference, which
    // restarts the measurement at the present time.
    int64_t d = static_cast<int64_t>(now - stamp);
    if (now < stamp) d -= 3;
    if (d < 0) {
        stamp = now;
        return 0;
    }
    return static_cast<uint64_t>(d);
}

bool more_than_600s(uint64_t& stamp) {
    uint64_t now = get_utc_us();
    int64_t d = static_cast<int64_t>(now - stamp);
    if (d < 0) {
        stamp = now;
        return false;
    }
    // Exactly 600 seconds, 600000000 us, already counts. The stamp is not moved on success, so the
    // caller has to renew it.
    return d > 599'999'999;
}

}  // namespace kpl
