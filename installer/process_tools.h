// Processes of the product and of the installer itself.
//
// Programs are started with posix_spawn and an argument vector, never through
// a shell. Elevation has no counterpart here: the "elevated" copy of the
// installer is the installer started again with a marker in its environment
// (VANTOR_INSTALL_ELEVATED=1); the setting VANTOR_INSTALL_DENY_ELEVATION=1
// makes every such start fail, as a refused elevation prompt would.
//
// Processes are found in /proc, only those of our own uid, and ended by
// process handle (pidfd): SIGTERM, up to 2,000 ms, then SIGKILL.
//
// Stateless; every function runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RunningProcess {
    uint32_t pid = 0;
    std::string comm;  // the kernel's short name (at most 15 bytes)
    std::string exe;   // the program file, "" when it cannot be read
};

// The products' programs that are ended before files are replaced, in order.
inline constexpr const char* kProductPrograms[] = {"KestrelMeet.exe",   "faultcatch64.exe",        "tnDevHelper.exe",
                                                   "tnKVCoder.exe",     "KTX_launcher.exe",        "TarnOutlookIMPlugin.exe",
                                                   "TarnDocConverter.exe"};

// Our uid's processes (not this one).
std::vector<RunningProcess> ListOwnProcesses();

// One process of the system as /proc shows it.
struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    int32_t session = 0;       // its session id (getsid)
    uint64_t startTicks = 0;   // when it started, in clock ticks since boot
    std::string comm;
    std::string exe;           // "" unless it is this user's and readable
};

// Calls `callback` for every process (this one too) until it answers true.
// False when the process list cannot be read.
bool ForEachProcess(const std::function<bool(const ProcessEntry&)>& callback);
// The parent's process id from the list, 0 when not found.
uint32_t GetParentProcessId();
// True when the process started strictly before this one; false when it
// cannot be read.
bool IsProcessOlderThanCurrent(uint32_t pid);
// The session of this process's parent; false when there is no parent, or
// the id now belongs to a process younger than this one (a reused id).
bool GetParentSessionId(int32_t& session);
// Whether the process exists and is this user's.
bool IsOwnProcess(uint32_t pid);

bool IsRunningAsAdmin();
bool IsCurrentUserAdminAccount();

// Starts `program` with `args` (argv[1...]); the extra "NAME=value" entries
// are added to this process's environment. The process id, or 0.
uint32_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv = {});
// Starts `program` with `args` in `folder` ("": this process's) with exactly
// the environment `env`. 0 and the child's id in `pid`, or the start's error.
int SpawnWithEnvironment(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                         const std::vector<std::string>& env, uint32_t& pid);
// Starts this program again without the elevation marker (the desktop
// user's rights): the same environment minus VANTOR_INSTALL_ELEVATED. The
// child's pid, or 0.
uint32_t LaunchUnelevatedSelf(const std::vector<std::string>& args);
// Starts `program` (an installer) as the elevated copy. The process id, or 0
// when elevation is refused or the start fails.
uint32_t LaunchElevated(const std::string& program, const std::vector<std::string>& args);
// Starts this program again as the elevated copy (LaunchElevated).
uint32_t LaunchElevatedSelf(const std::vector<std::string>& args);

// Ends one process: SIGTERM, up to 2,000 ms, SIGKILL. True when it is gone
// (or was gone already); false when it could not be ended (13000 recorded).
bool CloseAppProcess(uint32_t pid);
// Ends every own process whose program path contains "/" + name. True unless a close failed.
bool TerminateApp(const std::string& programName);
// TerminateApp for every product program; the result for the meeting client.
bool TerminateProductApps();

// Waits until no process named "KestrelMeet.exe" runs: checks every 500 ms
// (`sleep` waits, tests pass one that moves the test clock), gives up after
// 15,000 ms with 13000 recorded.
using SleepFn = std::function<void(uint32_t ms)>;
bool TerminateConfApp(const SleepFn& sleep = {});

// The folder of a running meeting client, "" when none runs.
bool FindRunningInstance(std::string& folder);
