// Ends the caller's own processes of a given program name.
//
// The processes are found in /proc: the name is the program file's name (the
// target of /proc/<pid>/exe, else the kernel's command name). A name given
// with the ".exe" ending of the system's own process names also matches the
// program without it. Only processes of this user are candidates, and never
// this process: nothing here can reach another user's programs or the host.
// The session is the audit session of /proc/<pid>/sessionid. Each match gets
// SIGKILL through a pidfd (no pid reuse race) and is waited for up to 5000 ms
// on that pidfd; a process cannot be given an exit code from outside here,
// so the code 999 of the system's own form has no counterpart.
#include "as/vantor/app/system_queries.h"

#include "compat/process/process_handle.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr std::size_t max_process_name = 255;
constexpr uint32_t termination_wait_ms = 5000;

bool read_first_line(const std::string& path, std::string& line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line));
}

// The real user id from /proc/<pid>/status; false when unreadable.
bool process_uid(const std::string& dir, uid_t& uid) {
    std::ifstream in(dir + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long v = std::strtoul(line.c_str() + 4, &end, 10);
        if (end == line.c_str() + 4) return false;
        uid = static_cast<uid_t>(v);
        return true;
    }
    return false;
}

std::string program_name(const std::string& dir) {
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        std::string path(target);
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::string comm;
    read_first_line(dir + "/comm", comm);
    return comm;
}

bool name_matches(const std::string& program, const char* wanted) {
    if (::strcasecmp(program.c_str(), wanted) == 0) return true;
    const std::size_t n = std::strlen(wanted);
    return n > 4 && ::strcasecmp(wanted + n - 4, ".exe") == 0 && program.size() == n - 4 &&
           ::strncasecmp(program.c_str(), wanted, n - 4) == 0;
}

// The audit session, or -1 when it cannot be read (or is unset).
long process_session(const std::string& dir) {
    std::string text;
    if (!read_first_line(dir + "/sessionid", text) || text.empty()) return -1;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || v == 0xFFFFFFFFull) return -1;
    return static_cast<long>(v);
}

}  // namespace

bool kill_processes_by_name(const char* name, long session_id) {
    if (!name || name[0] == '\0' || std::strlen(name) > max_process_name || std::strchr(name, '/')) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return false;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    while (dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        uid_t uid = 0;
        if (!process_uid(dir, uid) || uid != user) continue;
        if (!name_matches(program_name(dir), name)) continue;
        if (session_id >= 0) {
            const long session = process_session(dir);
            if (session >= 0 && session != session_id) continue;
        }
        compat::process_handle handle;
        const int rc = handle.open(static_cast<uint32_t>(pid));
        if (rc == ESRCH) continue;  // it ended meanwhile
        if (rc != 0) break;         // cannot be opened: the walk stops here
        // The pidfd names this very process even if the id is reused now.
        uid_t again = 0;
        if (!process_uid(dir, again) || again != user || !name_matches(program_name(dir), name)) continue;
        if (::syscall(SYS_pidfd_send_signal, handle.poll_fd(), SIGKILL, nullptr, 0) != 0) continue;
        compat::wait_one(handle, termination_wait_ms);
    }
    return true;
}
