// The installer program `install`. It takes the command line as one text, the
// way the rest of the installer expects it, opens the log, and parses the
// command.
#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
#include "installer/install_log.h"
#include "installer/install_log_file.h"
#include "installer/installer_command_line.h"

int main(int argc, char** argv) {
    const std::u16string commandLine = BuildCommandLine(argc, argv);

    InstallLogFile logFile;
    logFile.Open(HasCommandLineSwitch(commandLine, u"/cleanupinstallfolder"));
    InstallLogLine(InstallLogLevel::Info) << "[Main] start, current time: [" << LogTimeStamp() << "]";
    if (!commandLine.empty()) {
        InstallLogLine(InstallLogLevel::Info) << "[Main] Command line parameter:" << MaskCredentials(commandLine);
    }

    CInstallerCommandLine parsed;
    parsed.Parse(commandLine);
    InstallLogLine(InstallLogLevel::Info) << "[Main] command: " << static_cast<int>(parsed.GetCommand());

    InstallLogLine(InstallLogLevel::Info) << "[Main] stop, current time: [" << LogTimeStamp() << "]";
    return 0;
}
