// Starting the meeting client at the end of a run: the launch parameters and
// the command-line tail come from the installer's own command line; the
// client is started with an argument vector (never through a shell).
#pragma once

#include "installer/installer_command_line.h"

class InstallJournal;

#include <string>
#include <vector>

struct ClientLaunch {
    std::string program;            // <folder>/KestrelMeet.exe
    std::vector<std::string> args;  // argv[1...]
};

// "tarnktx://win.launch?" then name=value& for every non-empty parameter in
// order; every value is percent-encoded (the user name too).
std::string BuildLaunchUrl(const CInstallerCommandLine& commandLine);

// The arguments for `folder` (the program folder).
ClientLaunch BuildClientLaunch(const CInstallerCommandLine& commandLine, const std::string& folder, bool skipRegistry);

// Starts it: 0 started, 1 failed, 2 the program is not there.
int32_t LaunchClient(const CInstallerCommandLine& commandLine, const std::string& folder, bool skipRegistry);

// With "copy_winhttp": the program folder's "winhttp.dll" is copied over
// `binHome`/winhttp.dll (replacing it, through the journal), but only when it
// is a regular file whose digest the build trusts; it is read from the
// descriptor that was hashed. True when copied.
bool CopyWinHttpToBin(InstallJournal& journal, const std::string& programFolder, const std::string& binHome);
