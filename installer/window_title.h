// The installer window's title, chosen by the run's command from the string
// table: upgrade 102, uninstall 103, firewall helper 112, screen-share service
// helper 122, adding vantor 120 (not in the table), everything else 101. An
// entry that is missing or empty gives "Kestrel Meet Installer".
#pragma once

#include "installer/installer_command_line.h"
#include "installer/std_string.h"

#include <string>
#include <vector>

CStdString InstallerWindowTitle(InstallerCommand command);

// The titles of the installers that start the elevated helpers (install and
// upgrade runs), which the helpers look for to report back: the install
// title first.
std::vector<std::u16string> AskingInstallerTitles();
