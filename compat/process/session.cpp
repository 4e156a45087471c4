/*
 * Answers which session a process belongs to, from procfs where the kernel offers it and from
 * getsid() otherwise.
 */
#include "compat/process/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace compat {
namespace {

// Parsing stops at the first non-digit, so a trailing newline is harmless; no digits, or a value
// above 32 bits, fails and leaves `out` alone.
bool read_decimal_file(const std::string& path, uint32_t& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    uint64_t value = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(buf[i] - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    if (i == 0) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool kernel_has_audit_sessions() {
    // Probed once per process, so later calls use the same source.
    static const bool has = ::access("/proc/self/sessionid", R_OK) == 0;
    return has;
}

}  // namespace

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_session_id(uint32_t pid, uint32_t& session) {
    // getsid(0) would answer for the caller, and larger ids would turn negative as pid_t.
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    if (kernel_has_audit_sessions()) {
        return read_decimal_file("/proc/" + std::to_string(pid) + "/sessionid", session);
    }
    const pid_t sid = ::getsid(static_cast<pid_t>(pid));
    if (sid < 0) return false;
    session = static_cast<uint32_t>(sid);
    return true;
}

}  // namespace compat
