/*
 * Picks a string table entry by command, loads it and falls back to a built-in title, so the
 * result is never empty.
 */
#include "installer/window_title.h"

#include "installer/resource_strings.h"

namespace {

uint32_t TitleString(InstallerCommand command) {
    switch (command) {
        case InstallerCommand::Upgrade:
            return installer_string::title_upgrade;
        case InstallerCommand::Uninstall:
            return installer_string::title_uninstall;
        case InstallerCommand::AddFirewallRules:
            return installer_string::title_firewall;
        case InstallerCommand::InstallVantor:
            return installer_string::title_add_vantor;
        case InstallerCommand::InstallService:
            return installer_string::title_service;
        default:
            return installer_string::title_install;
    }
}

}  // namespace

CStdString InstallerWindowTitle(InstallerCommand command) {
    CStdString title = LoadResString(TitleString(command));
    if (title.IsEmpty()) title = CStdString(u"Kestrel Meet").Append(u" Installer");
    return title;
}

std::vector<std::u16string> AskingInstallerTitles() {
    // Uses the function that also gives the window its title, so a fallback title matches as well;
    // with both entries missing, the two elements are equal.
    return {InstallerWindowTitle(InstallerCommand::Install).Str(), InstallerWindowTitle(InstallerCommand::Upgrade).Str()};
}
