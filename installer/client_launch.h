// Starting the meeting client at the end of a run: the launch parameters and
// the command-line tail come from the installer's own command line; the
// client is started with an argument vector (never through a shell).
#pragma once

#include "installer/installer_command_line.h"
#include "installer/plugin_imp_helper.h"

class InstallJournal;

#include <string>
#include <vector>


// "tarnktx://win.launch?" then name=value& for every non-empty parameter in
// order; every value is percent-encoded (the user name too).
std::string BuildLaunchUrl(const CInstallerCommandLine& commandLine);

// The command-line tail from the installer's own command line (the URL, the
// upgrade text, the action id, the prompt-update action); false when there
// is none (the launch parameters then make the client's URL).
bool BuildLaunchTail(const CInstallerCommandLine& commandLine, bool skipRegistry, std::vector<std::string>& tail);

// The arguments for `folder` (the program folder).
ClientLaunch BuildClientLaunch(const CInstallerCommandLine& commandLine, const std::string& folder, bool skipRegistry);

// Starts it: 0 started, 1 failed, 2 the program is not there.
int32_t LaunchClient(const CInstallerCommandLine& commandLine, const std::string& folder, bool skipRegistry);

// With "copy_winhttp": the program folder's "winhttp.dll" is copied over
// `binHome`/winhttp.dll (replacing it, through the journal), but only when it
// is a regular file whose digest the build trusts; it is read from the
// descriptor that was hashed. True when copied.
bool CopyWinHttpToBin(InstallJournal& journal, const std::string& programFolder, const std::string& binHome);
