/*
 * Examines processes through /proc, starts programs and ends running ones of the product. The
 * listing functions find processes and record their paths only when they belong to this user;
 * TerminateApp picks matches from that list and CloseAppProcess ends each one, first by request
 * and then by force. Elevation is a marker in the environment: LaunchElevated adds it,
 * LaunchUnelevatedSelf removes it and IsRunningAsAdmin reads it. TerminateConfApp only waits for
 * the client to go and sends no signal.
 */
#include "installer/process_tools.h"

#include "compat/clock/clock.h"
#include "compat/kernel/unique_fd.h"
#include "installer/install_error.h"
#include "installer/install_log.h"
#include "installer/window_iterator.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Exactly 15 characters, the longest name the kernel keeps in comm, so comparing comm with the
// full name works. A longer name would be cut there and never match.
constexpr const char* kClientComm = "KestrelMeet.exe";
constexpr uint32_t kCloseWaitMs = 2000;
constexpr uint32_t kConfAppPollMs = 500;
constexpr uint32_t kConfAppLimitMs = 14999;

bool EnvIsOne(const char* name) {
    const char* value = std::getenv(name);
    // Only the exact text "1" counts; unset, empty or other values such as "true" are false.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string ReadSmall(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // /proc files report no useful size, so the text is read up to the first zero byte or the end.
    // An unreadable file gives an empty string.
    std::getline(in, text, '\0');
    return text;
}

// False when the process is gone, since its status file then cannot be opened.
bool OwnedByUs(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            unsigned real = 0;
            // The Uid line lists real, effective, saved and file system ids; the first, the real
            // one, is compared.
            return std::sscanf(line.c_str(), "Uid: %u", &real) == 1 && real == getuid();
        }
    }
    return false;
}

int PidfdOpen(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

int PidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// A pidfd becomes readable when its process ends, which also works for processes that are not
// children of this one, where waitpid would fail. False means the time ran out or poll failed.
bool WaitEnded(int pidfd, uint32_t timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, static_cast<int>(timeout_ms));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// Parent, session and start time from /proc/<pid>/stat: the fields after the
// program name in parentheses (which may itself hold blanks and parentheses).
bool ReadStat(uint32_t pid, ProcessEntry& entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    const auto open = text.find('(');
    // The last ")" is needed because the name may contain one: in "12 (a) b) S 1 ..." the name is
    // "a) b".
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    entry.comm = text.substr(open + 1, close - open - 1);
    // Fields 3 (state) onwards; 4 ppid, 6 session, 22 start time.
    std::vector<std::string> fields;
    // Skips the parenthesis and the blank after it, so fields[0] is field 3 and field n is at n -
    // 3: the parent at 1, the session at 3 and the start time at 19. That is why at least 20
    // fields are required.
    std::size_t at = close + 2;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 20) return false;
    entry.pid = pid;
    entry.ppid = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
    entry.session = static_cast<int32_t>(std::strtol(fields[3].c_str(), nullptr, 10));
    entry.startTicks = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool IsOwnProcess(uint32_t pid) { return pid != 0 && OwnedByUs(pid); }

// The callback returns true to stop. The result only tells whether /proc could be opened, not
// whether anything matched, so callers carry their finding out in a captured variable.
bool ForEachProcess(const std::function<bool(const ProcessEntry&)>& callback) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return false;
    while (dirent* d = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(d->d_name, &end, 10);
        // Skips entries of /proc that are not process numbers, such as "self" or "meminfo".
        if (end == d->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
        ProcessEntry entry;
        if (!ReadStat(static_cast<uint32_t>(pid), entry)) continue;  // ended meanwhile
        // The exe link is read for this user's processes only; for others, and when the link
        // cannot be read, `exe` stays empty.
        if (OwnedByUs(entry.pid)) {
            char buffer[PATH_MAX];
            const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
            // readlink writes no terminator, so the length it returns must bound the copy.
            if (n > 0) entry.exe.assign(buffer, static_cast<std::size_t>(n));
        }
        if (callback(entry)) break;
    }
    closedir(dir);
    return true;
}

// Gives 0 when this process's own entry cannot be read.
uint32_t GetParentProcessId() {
    const uint32_t self = static_cast<uint32_t>(getpid());
    uint32_t parent = 0;
    ForEachProcess([&](const ProcessEntry& e) {
        if (e.pid != self) return false;
        parent = e.ppid;
        return true;
    });
    return parent;
}

bool IsProcessOlderThanCurrent(uint32_t pid) {
    ProcessEntry other;
    ProcessEntry self;
    if (pid == 0 || !ReadStat(pid, other) || !ReadStat(static_cast<uint32_t>(getpid()), self)) return false;
    // Start times are clock ticks since boot, so smaller means older. Two processes started in the
    // same tick are not older than each other.
    return other.startTicks < self.startTicks;
}

// `session` is written only on success. A parent with a later start time than this process is
// refused, since a real parent cannot be younger than its child.
bool GetParentSessionId(int32_t& session) {
    const uint32_t parent = GetParentProcessId();
    // The kernel reparents the children of an ended process, so the id is
    // live; a process that started in the same clock tick as this one is
    // still its parent (the tick is the start time's resolution).
    ProcessEntry entry;
    ProcessEntry self;
    if (parent == 0 || !ReadStat(parent, entry) || !ReadStat(static_cast<uint32_t>(getpid()), self) ||
        entry.startTicks > self.startTicks) {
        return false;
    }
    session = entry.session;
    return true;
}

std::vector<RunningProcess> ListOwnProcesses() {
    std::vector<RunningProcess> list;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return list;
    const uint32_t self = static_cast<uint32_t>(getpid());
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // This process is left out, so callers that end what the list holds cannot end themselves.
        if (end == entry->d_name || *end != '\0' || pid == 0 || pid == self || pid > UINT32_MAX) continue;
        if (!OwnedByUs(static_cast<uint32_t>(pid))) continue;
        RunningProcess p;
        p.pid = static_cast<uint32_t>(pid);
        p.comm = ReadSmall("/proc/" + std::to_string(pid) + "/comm");
        // The kernel ends comm with a newline, which would spoil comparisons with a program name.
        if (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
        char buffer[PATH_MAX];
        const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
        // An entry whose link cannot be read is still listed with an empty `exe`; callers must
        // handle that.
        if (n > 0) p.exe.assign(buffer, static_cast<std::size_t>(n));
        list.push_back(std::move(p));
    }
    closedir(dir);
    return list;
}

bool IsRunningAsAdmin() { return EnvIsOne("VANTOR_INSTALL_ELEVATED"); }

bool IsCurrentUserAdminAccount() { return !EnvIsOne("VANTOR_INSTALL_DENY_ELEVATION"); }

// Starts with this process's environment plus extraEnv and answers 0 on failure. posix_spawn does
// not search PATH, so `program` must be a path. The child is not waited for here.
uint32_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& extra : extraEnv) env.push_back(extra);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only after `env` is complete: growing the vector could move its strings
    // and leave the pointers dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
    return static_cast<uint32_t>(pid);
}

// Unlike SpawnProgram, the child gets exactly `env` and nothing from this process's environment.
// Returns 0 or the error number of posix_spawn; `pid` is written only on success.
int SpawnWithEnvironment(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                         const std::vector<std::string>& env, uint32_t& pid) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder change happens in the child before the program is loaded, so a relative program
    // path is resolved against `folder`; this process's own folder does not change.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    const int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) pid = static_cast<uint32_t>(child);
    return rc;
}

// Answers 0 both when elevation is denied by the setting and when the start fails.
uint32_t LaunchElevated(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || EnvIsOne("VANTOR_INSTALL_DENY_ELEVATION")) return 0;
    return SpawnProgram(program, args, {"VANTOR_INSTALL_ELEVATED=1"});
}

uint32_t LaunchElevatedSelf(const std::vector<std::string>& args) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return 0;
    return LaunchElevated(std::string(buffer, static_cast<std::size_t>(n)), args);
}

// Copies the environment without the marker instead of using SpawnProgram, which can add entries
// but not leave any out.
uint32_t LaunchUnelevatedSelf(const std::vector<std::string>& args) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return 0;
    const std::string program(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // 24 is the length of the name with its "=", so the marker is dropped whatever its value,
        // while a variable whose name merely begins the same way is kept.
        if (std::strncmp(*e, "VANTOR_INSTALL_ELEVATED=", 24) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
    return static_cast<uint32_t>(pid);
}

// True also means there was nothing to end: a process that is gone or belongs to another user
// counts as closed.
bool CloseAppProcess(uint32_t pid) {
    if (!OwnedByUs(pid)) return true;
    // The descriptor stays bound to this process, so the later signals cannot reach a different
    // one that was given the same number in the meantime.
    compat::unique_fd fd(PidfdOpen(pid));
    if (!fd.valid()) {
        ErrorOccur(install_code::process_end_failed, install_context::install_driver, "[OpenProcess Failed]",
                   static_cast<uint32_t>(errno));
        return true;
    }
    // Its visible windows are told the session ends and asked to close
    // first (no replies are awaited: messages between processes are posted),
    // then the process is told to end.
    CMainWindowIterator windows(pid);
    for (uint64_t w = windows.First(); w != 0; w = windows.Next()) {
        cross_window::PostWindowMessage(w, cross_window::kQueryEndSession, 0, 0);
        cross_window::PostWindowMessage(w, cross_window::kClose, 0, 0);
    }
    PidfdSignal(fd.get(), SIGTERM);
    // Up to two seconds for an orderly end; only after that is the process killed.
    if (WaitEnded(fd.get(), kCloseWaitMs)) return true;
    // ESRCH means it ended between the wait and the signal, which is the wanted result and not a
    // failure.
    if (PidfdSignal(fd.get(), SIGKILL) != 0 && errno != ESRCH) {
        ErrorOccur(install_code::process_end_failed, install_context::install_driver, "[TerminateProcess Failed]",
                   static_cast<uint32_t>(errno));
        return false;
    }
    // Gives the kernel time to finish the kill; the answer is true whether or not the end is seen
    // in this time.
    WaitEnded(fd.get(), kCloseWaitMs);
    return true;
}

// Tries every match even after a failure, and is true when none failed, including when no process
// matched.
bool TerminateApp(const std::string& programName) {
    if (programName.empty()) return true;
    const std::string pattern = "/" + programName;
    InstallLogLine(InstallLogLevel::Info)
        << "[CInstallerManager::TerminateApp] the event exists, need terminate mainboard:" << pattern;
    bool ok = true;
    for (const RunningProcess& p : ListOwnProcesses()) {
        // The placeholder has no slash while the pattern begins with one, so a process with an
        // unknown path is never ended.
        const std::string path = p.exe.empty() ? "<unknown>" : p.exe;
        // A search within the path also finds a running program whose file was removed, which the
        // kernel reports as "/opt/meet/KestrelMeet.exe (deleted)".
        if (path.find(pattern) == std::string::npos) continue;
        if (!CloseAppProcess(p.pid)) {
            InstallLogLine(InstallLogLevel::Warning)
                << "[CInstallerManager::TerminateApp] failed to kill processes, PID: " << p.pid
                << " error code:" << errno;
            ok = false;
        }
    }
    return ok;
}

// Every program is tried, but only the client's result is returned; failures of the others are
// just logged.
bool TerminateProductApps() {
    bool client = true;
    for (const char* program : kProductPrograms) {
        const bool r = TerminateApp(program);
        if (std::strcmp(program, kClientComm) == 0) client = r;
    }
    return client;
}

// Sleeps before each look, the first included, so even with no client running it takes one
// interval of 500 ms. `sleep` replaces the real pause when given.
bool TerminateConfApp(const SleepFn& sleep) {
    const uint32_t start = compat::tick_count();
    for (;;) {
        if (sleep) {
            sleep(kConfAppPollMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kConfAppPollMs));
        }
        bool found = false;
        for (const RunningProcess& p : ListOwnProcesses()) {
            const std::string name = p.exe.empty() ? p.comm : BaseName(p.exe);
            // comm is compared too because the path may be empty or end in " (deleted)", and
            // BaseName would then not equal the client's name.
            if (name == kClientComm || p.comm == kClientComm) {
                found = true;
                break;
            }
        }
        if (!found) return true;
        // Tested after the look, so a client that ended during the last pause still gives true.
        // With 500 ms pauses the limit is passed at about 15,000 ms, the 30th look.
        if (compat::tick_count() - start > kConfAppLimitMs) {
            ErrorOccur(install_code::process_end_failed, install_context::install_thread, "[TerminateConfApp] Fail");
            return false;
        }
    }
}

// Gives the folder of the first client found, without a final slash; `folder` is empty when the
// answer is false.
bool FindRunningInstance(std::string& folder) {
    folder.clear();
    for (const RunningProcess& p : ListOwnProcesses()) {
        // A prefix test, so "KestrelMeet.exe (deleted)" still matches while the client runs from a
        // removed file.
        if (p.exe.empty() || BaseName(p.exe).rfind(kClientComm, 0) != 0) continue;
        const auto slash = p.exe.rfind('/');
        folder = p.exe.substr(0, slash);
        return true;
    }
    return false;
}
