// The user's special folders of the installer (docs/special-folders.md).
#pragma once

#include <string>

// The desktop: XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop.
std::string DesktopFolder();
// The Start menu's programs: $XDG_DATA_HOME/applications.
std::string StartMenuFolder();
// DesktopFolder and StartMenuFolder into `out`, the folder created when it
// is missing; false when it cannot be found or made.
bool GetDesktopPath(std::string& out);
bool GetProgramsPath(std::string& out);
// The running program's path, "" when unknown.
std::string RunningProgramPath();
// The folder of the running program (no trailing separator), "" when unknown.
std::string RunningProgramFolder();
// The running program's file name.
std::string RunningProgramName();
// The install journal: $XDG_STATE_HOME (else ~/.local/state)/vantor-installer/install.journal,
// in a private folder; "" when it cannot be had.
std::string InstallJournalPath();
