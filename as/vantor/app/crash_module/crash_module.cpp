// libfaultcatch64.so: the crash-report module of this system, loaded by the
// host from beside the program (as/vantor/app/crash_report.cpp).
//
// Install opens the report file "<application>-crash-<pid>.txt" in the report
// folder of the install record (unnamed until there is something to report,
// where the file system allows) and catches the fatal signals (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) on an alternate stack. On such a
// signal the handler writes, with write(2) only, a header (application,
// version, signal, code, fault address, time, pid), the backtrace of the
// faulting thread (backtrace_symbols_fd), the files the host named, and the
// process's memory map, then puts back the action that was there before and
// raises the signal again, so the process ends as it would have without us
// (or the previous handler, a sanitizer's say, runs). Nothing in the handler
// allocates or takes a lock: every buffer is prepared at install time, and
// backtrace() is called once there so that its unwinder is already loaded.
//
// Uninstall puts the previous actions back and closes the report file (a
// named one that stayed empty is removed). A report asked for by hand (the generate entry)
// goes to the same file with the calling thread's backtrace.
//
// Threads: install, uninstall, generate and add-file are called from the
// host's main thread; the handler may run on any thread, and only the first
// fatal signal writes (a second one, from another thread, waits for nothing
// and ends the process with the default action).
#include "as/vantor/contract/crash_report_records.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaxFrames = 128;
constexpr int kMaxNamedFiles = 8;
constexpr size_t kTextSize = 512;
constexpr size_t kPathSize = 4096;  // a named file's path, the report folder

struct named_file {
    char path[kPathSize];
    char name[kTextSize];
};

// Everything the handler touches, prepared by install.
struct module_state {
    int fd = -1;         // the report file
    int folder_fd = -1;  // the report folder
    bool named = false;  // the report file has its name in the folder
    char name[kTextSize] = {};
    char proc_path[32] = {};  // "/proc/self/fd/<fd>" of an unnamed report file
    char application[kTextSize] = {};
    char version[kTextSize] = {};
    struct sigaction previous[kSignalCount] = {};
    bool installed = false;
    void* alt_stack = nullptr;
    size_t alt_stack_size = 0;
    named_file files[kMaxNamedFiles] = {};
    int file_count = 0;
};

module_state g_state;
std::atomic<int> g_reporting{0};

// ---------------------------------------------------------- signal-safe text

void put(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= size_t(n);
    }
}

void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

void put_unsigned(int fd, uint64_t value, unsigned base) {
    char digits[24];
    int i = int(sizeof digits);
    do {
        const unsigned d = unsigned(value % base);
        digits[--i] = char(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && i > 0);
    put(fd, digits + i, sizeof digits - size_t(i));
}

void put_signed(int fd, int64_t value) {
    if (value < 0) {
        put(fd, "-");
        put_unsigned(fd, uint64_t(0) - uint64_t(value), 10);
    } else {
        put_unsigned(fd, uint64_t(value), 10);
    }
}

void put_pointer(int fd, const void* p) {
    put(fd, "0x");
    put_unsigned(fd, uint64_t(reinterpret_cast<uintptr_t>(p)), 16);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGSYS: return "SIGSYS";
        default: return "signal";
    }
}

// The files the host named, then /proc/self/maps copied through a stack buffer.
void put_tail(int fd) {
    for (int i = 0; i < g_state.file_count; ++i) {
        put(fd, "file: ");
        put(fd, g_state.files[i].path);
        put(fd, " (");
        put(fd, g_state.files[i].name);
        put(fd, ")\n");
    }
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    put(fd, "memory map:\n");
    char buffer[4096];
    for (int rounds = 0; rounds < 4096; ++rounds) {  // bounded: 16 MiB of map at most
        const ssize_t n = ::read(maps, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put(fd, buffer, size_t(n));
    }
    ::close(maps);
}

void put_backtrace(int fd) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    put(fd, "backtrace (");
    put_unsigned(fd, uint64_t(count), 10);
    put(fd, " frames):\n");
    ::backtrace_symbols_fd(frames, count, fd);
}

void put_header(int fd, const char* what) {
    put(fd, "=== ");
    put(fd, g_state.application);
    put(fd, " ");
    put(fd, g_state.version);
    put(fd, ": ");
    put(fd, what);
    put(fd, "\npid: ");
    put_signed(fd, ::getpid());
    put(fd, "\ntime: ");
    put_signed(fd, int64_t(::time(nullptr)));
    put(fd, "\n");
}

int signal_index(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

void name_report_file();

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const int index = signal_index(sig);
    if (g_reporting.exchange(1) == 0 && g_state.fd >= 0) {
        const int fd = g_state.fd;
        name_report_file();
        put_header(fd, "fatal signal");
        put(fd, "signal: ");
        put_signed(fd, sig);
        put(fd, " (");
        put(fd, signal_name(sig));
        put(fd, ")\ncode: ");
        put_signed(fd, info ? info->si_code : 0);
        put(fd, "\naddress: ");
        put_pointer(fd, info ? info->si_addr : nullptr);
        put(fd, "\n");
        put_backtrace(fd);
        put_tail(fd);
        put(fd, "=== end\n");
        ::fsync(fd);
    }
    // End as the process would have ended without us: the previous action
    // (the default, or a handler installed before ours) gets the signal.
    if (index >= 0) {
        ::sigaction(sig, &g_state.previous[index], nullptr);
    } else {
        ::signal(sig, SIG_DFL);
    }
    ::raise(sig);
    errno = saved_errno;
    // A fault re-executes its instruction on return and meets the previous
    // action; a raised signal is delivered once the handler returns.
}

// ----------------------------------------------------------- install helpers

// UTF-16 text (may be null) into UTF-8, cut to fit; control characters and
// path separators become '_' when `file_name` is set.
void to_utf8(const char16_t* text, char* out, size_t size, bool file_name) {
    size_t n = 0;
    out[0] = 0;
    if (text == nullptr) return;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (file_name && (c < 0x20 || c == '/' || c == 0x7F)) c = '_';
        char bytes[4];
        size_t len;
        if (c < 0x80) {
            bytes[0] = char(c);
            len = 1;
        } else if (c < 0x800) {
            bytes[0] = char(0xC0 | (c >> 6));
            bytes[1] = char(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            bytes[0] = char(0xE0 | (c >> 12));
            bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = char(0x80 | (c & 0x3F));
            len = 3;
        } else {
            bytes[0] = char(0xF0 | (c >> 18));
            bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = char(0x80 | (c & 0x3F));
            len = 4;
        }
        if (n + len + 1 > size) break;
        std::memcpy(out + n, bytes, len);
        n += len;
    }
    out[n] = 0;
}

void copy_text(const char* text, char* out, size_t size) {
    out[0] = 0;
    if (text == nullptr) return;
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// The report file's name, "<application>-crash-<pid>.txt".
bool compose_name(char* out, size_t size) {
    char pid[24];
    size_t i = sizeof pid - 1;
    pid[i] = 0;
    unsigned long v = static_cast<unsigned long>(::getpid());
    do {
        pid[--i] = char('0' + v % 10);
        v /= 10;
    } while (v != 0 && i > 0);
    const char* application = g_state.application[0] ? g_state.application : "program";
    if (std::strlen(application) + 7 + std::strlen(pid + i) + 4 + 1 > size) return false;
    out[0] = 0;
    std::strcat(out, application);
    std::strcat(out, "-crash-");
    std::strcat(out, pid + i);
    std::strcat(out, ".txt");
    return true;
}

// The report file is opened now, so that the handler only writes. Where the
// file system can, it is an unnamed file in the report folder that gets its
// name (a link) only when there is something to report: a process that ends
// any other way, killed included, leaves nothing behind. Elsewhere it is the
// named file, removed again by uninstall when it stayed empty.
bool open_report_file(const char* folder) {
    if (!compose_name(g_state.name, sizeof g_state.name)) return false;
    g_state.folder_fd = ::open(folder, O_DIRECTORY | O_CLOEXEC | O_RDONLY);
    if (g_state.folder_fd < 0) return false;
    g_state.fd = ::openat(g_state.folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (g_state.fd >= 0) {
        g_state.named = false;
        std::strcpy(g_state.proc_path, "/proc/self/fd/");
        char digits[16];
        size_t i = sizeof digits - 1;
        digits[i] = 0;
        unsigned v = unsigned(g_state.fd);
        do {
            digits[--i] = char('0' + v % 10);
            v /= 10;
        } while (v != 0 && i > 0);
        std::strcat(g_state.proc_path, digits + i);
        return true;
    }
    // A report file is never followed through a link, and is the user's alone.
    g_state.fd = ::openat(g_state.folder_fd, g_state.name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    g_state.named = true;
    if (g_state.fd < 0) {
        ::close(g_state.folder_fd);
        g_state.folder_fd = -1;
        return false;
    }
    return true;
}

// Gives an unnamed report file its name (linkat: async-signal-safe). A name
// taken already (an old report of a process with the same pid) gets ".1".
void name_report_file() {
    if (g_state.named) return;
    if (::linkat(AT_FDCWD, g_state.proc_path, g_state.folder_fd, g_state.name, AT_SYMLINK_FOLLOW) == 0) {
        g_state.named = true;
        return;
    }
    if (errno != EEXIST) return;
    char second[kTextSize + 3];
    const size_t n = std::strlen(g_state.name);
    std::memcpy(second, g_state.name, n);
    std::memcpy(second + n, ".1", 3);
    if (::linkat(AT_FDCWD, g_state.proc_path, g_state.folder_fd, second, AT_SYMLINK_FOLLOW) == 0) {
        std::memcpy(g_state.name, second, n + 3 <= sizeof g_state.name ? n + 3 : sizeof g_state.name);
        g_state.named = true;
    }
}

void close_report_file() {
    if (g_state.fd >= 0) {
        struct stat st {};
        const bool empty = ::fstat(g_state.fd, &st) == 0 && st.st_size == 0;
        ::close(g_state.fd);
        g_state.fd = -1;
        if (empty && g_state.named && g_state.folder_fd >= 0) ::unlinkat(g_state.folder_fd, g_state.name, 0);
    }
    if (g_state.folder_fd >= 0) ::close(g_state.folder_fd);
    g_state.folder_fd = -1;
}

void restore_actions() {
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_state.previous[i], nullptr);
}

void drop_alt_stack() {
    if (g_state.alt_stack == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_state.alt_stack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    std::free(g_state.alt_stack);
    g_state.alt_stack = nullptr;
}

}  // namespace

extern "C" {

// 0 installed; 1 a bad record; 2 the report file cannot be opened; 3 the
// handlers cannot be set; 4 already installed.
__attribute__((visibility("default"))) int faultcatch_install(const void* record_bytes) {
    if (g_state.installed) return 4;
    if (record_bytes == nullptr) return 1;
    crash_report_install_record record;
    std::memcpy(&record, record_bytes, sizeof record);
    if (record.size != sizeof record || record.report_folder == nullptr) return 1;
    to_utf8(record.application, g_state.application, sizeof g_state.application, true);
    to_utf8(record.version, g_state.version, sizeof g_state.version, false);
    char folder[kPathSize];
    to_utf8(record.report_folder, folder, sizeof folder, false);
    if (folder[0] == 0) return 1;
    g_reporting.store(0);
    if (!open_report_file(folder)) return 2;

    // Load the unwinder now: its first use may allocate.
    void* warm[4];
    ::backtrace(warm, 4);

    // An alternate stack, so that a stack overflow on this thread is reported too.
    g_state.alt_stack_size = size_t(SIGSTKSZ) < 65536 ? 65536 : size_t(SIGSTKSZ);
    g_state.alt_stack = std::malloc(g_state.alt_stack_size);
    if (g_state.alt_stack != nullptr) {
        stack_t stack{};
        stack.ss_sp = g_state.alt_stack;
        stack.ss_size = g_state.alt_stack_size;
        if (::sigaltstack(&stack, nullptr) != 0) {
            std::free(g_state.alt_stack);
            g_state.alt_stack = nullptr;
        }
    }

    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i], &action, &g_state.previous[i]) != 0) {
            for (int j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_state.previous[j], nullptr);
            close_report_file();
            drop_alt_stack();
            return 3;
        }
    }
    g_state.installed = true;
    return 0;
}

__attribute__((visibility("default"))) int faultcatch_uninstall() {
    if (!g_state.installed) return 0;
    g_state.installed = false;
    restore_actions();
    drop_alt_stack();
    close_report_file();
    g_state.file_count = 0;
    return 0;
}

// A report now, of the calling thread; 0 written, 1 not installed or a bad request.
__attribute__((visibility("default"))) int faultcatch_generate(const void* request_bytes) {
    if (!g_state.installed || g_state.fd < 0 || request_bytes == nullptr) return 1;
    crash_report_request request;
    std::memcpy(&request, request_bytes, sizeof request);
    if (request.size != sizeof request) return 1;
    const int fd = g_state.fd;
    name_report_file();
    put_header(fd, request.automatic ? "report requested" : "report requested by hand");
    put(fd, "value: ");
    put_unsigned(fd, request.value, 10);
    put(fd, "\n");
    put_backtrace(fd);
    put(fd, "=== end\n");
    return 0;
}

// Names a file that belongs with a report (listed in it); 0 taken, 1 not.
__attribute__((visibility("default"))) int crAddFile2W(const char* path, const char* name, const char*, int) {
    if (path == nullptr || path[0] == 0 || g_state.file_count >= kMaxNamedFiles) return 1;
    named_file& file = g_state.files[g_state.file_count];
    copy_text(path, file.path, sizeof file.path);
    copy_text(name, file.name, sizeof file.name);
    ++g_state.file_count;
    return 0;
}
}
