// The installer program's start-up and run: log, command line, single
// instance, recovery of an interrupted run, the hidden installer window with
// its 100 ms timer driving the state machine, and the commit or undo of the
// run's changes at the end.
#pragma once

#include "installer/installer_command_line.h"

#include <string>
#include <string_view>
#include <vector>

// The single-instance check. Every run tries to take the instance lock (held
// through `lockFd` until the process ends; -1 when another installer holds
// it); the helper commands (firewall, service, repair, the two
// registrations) and "/install_as_admin" go on without it. Otherwise a run
// without the lock tells the running installer's window to come forward
// (message 2024) and answers false.
bool IsFirstInstance(const CInstallerCommandLine& commandLine, int& lockFd);

// Gets and dispatches the thread's messages until `quit` is set or WM_QUIT
// arrives.
void RunMessageLoop(const bool& quit);

// An uninstall ("/uninstall") of a process with raised rights that was not
// already restarted ("/normal.priviledge") runs again as the desktop user.
bool NeedRestartUnelevated(std::u16string_view commandLine);
// Starts this program again with `args` and "/normal.priviledge", as the
// desktop user: with the desktop shell's token of the parent's session, else
// with this program's environment less the elevation marker. True when the
// restarted installer runs (this one then ends).
bool RestartUnelevated(std::vector<std::string> args);

int RunInstallerProgram(int argc, char** argv);
