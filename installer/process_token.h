// Process tokens and starts on another process's behalf.
//
// A token here is what a program started "with that process's token" gets:
// the process's user and its environment (its desktop session's DISPLAY,
// D-Bus address and so on), read from /proc when the process is this user's.
// The token is elevated when that environment carries the installer's
// elevation marker (VANTOR_INSTALL_ELEVATED=1, see process_tools.h); the
// desktop shell's token never does.
//
// The desktop shell of a session is a process of that session whose program
// is one of the desktop's shell programs (kDesktopShellPrograms, or the one
// program the setting VANTOR_DESKTOP_SHELL names by absolute path). The
// taskbar is the process that publishes the window of class "Shell_TrayWnd"
// (window_directory.h).
//
// Stateless functions on the caller's thread; a token belongs to its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ProcessToken {
    uint32_t pid = 0;                      // the process it was copied from
    uint32_t uid = 0;
    std::vector<std::string> environment;  // "NAME=value" entries
    bool elevated = false;
};
using ProcessTokenPtr = std::unique_ptr<ProcessToken>;

inline constexpr const char* kDesktopShellPrograms[] = {"/usr/bin/gnome-shell", "/usr/bin/plasmashell",
                                                         "/usr/bin/xfce4-panel", "/usr/bin/mate-panel",
                                                         "/usr/bin/cinnamon"};

// The shell process of `session` (a session id as getsid gives it), 0 when none.
uint32_t FindShellInSession(int32_t session);
// A copy of the process's token; null when the process is not this user's or
// cannot be read.
ProcessTokenPtr DuplicateProcessToken(uint32_t pid);
// The desktop shell's token in the session of the installer's parent.
ProcessTokenPtr GetShellTokenOfParentSession();
// The token of the process that owns the taskbar window, null when none.
ProcessTokenPtr GetShellTrayToken();

// Starts `file` with `parameters` (split like a command line) in `folder`
// (none: this process's) with the token's environment. False without a token,
// without file and parameters, or when the start fails.
bool RunWithToken(const std::string& file, const std::string& parameters, const std::string& folder, int showCmd,
                  const ProcessToken* token, uint32_t* startedPid = nullptr);
