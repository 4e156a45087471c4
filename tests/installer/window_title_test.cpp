// The installer window's title per command, from the string table.
#include "installer/resource_strings.h"
#include "installer/window_title.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InstallerWindowTitle, EachCommandHasItsTitle) {
    struct row {
        InstallerCommand command;
        std::u16string title;
    };
    // Five commands have a title of their own; the remaining ones end up with the install title. A
    // new command needs a row here, since the table does not follow the enum by itself.
    const row rows[] = {
        {InstallerCommand::Install, u"Kestrel Meet Installer"},
        {InstallerCommand::Upgrade, u"Kestrel Meet Update"},
        {InstallerCommand::Uninstall, u"Kestrel Meet Uninstaller"},
        {InstallerCommand::AddFirewallRules, u"Kestrel Meet Firewall Setup"},
        {InstallerCommand::InstallService, u"Kestrel Meet Service Setup"},
        // String 120 is not in the table: the empty title falls back.
        {InstallerCommand::InstallVantor, u"Kestrel Meet Installer"},
        {InstallerCommand::Repair, u"Kestrel Meet Installer"},
        {InstallerCommand::RegisterPbx, u"Kestrel Meet Installer"},
        {InstallerCommand::RegisterIm, u"Kestrel Meet Installer"},
        {InstallerCommand::None, u"Kestrel Meet Installer"},
    };
    for (const row& r : rows) {
        // The command is printed as a number to show which row failed.
        EXPECT_EQ(InstallerWindowTitle(r.command).Str(), r.title) << int(r.command);
    }
}

TEST(InstallerWindowTitle, TheTitleStringsAreInTheTableExceptAddingVantor) {
    struct row {
        uint32_t id;
        bool present;
    };
    for (const row r : {row{installer_string::title_install, true}, row{installer_string::title_upgrade, true},
                        row{installer_string::title_uninstall, true}, row{installer_string::title_firewall, true},
                        row{installer_string::title_service, true}, row{installer_string::title_add_vantor, false}}) {
        // A missing string loads as an empty one rather than raising an error. That empty result
        // is what makes the fallback to the install title possible for title_add_vantor.
        EXPECT_EQ(LoadResString(r.id).IsEmpty(), !r.present) << r.id;
    }
}

TEST(InstallerWindowTitle, HelpersLookForTheInstallAndUpgradeTitles) {
    const auto titles = AskingInstallerTitles();
    // Stops the test before the indexing below if the list is shorter.
    ASSERT_EQ(titles.size(), 2u);
    // The order is part of the contract: a helper looks for the install title first, so swapping
    // the two would change which window receives the report when both are open.
    EXPECT_EQ(titles[0], InstallerWindowTitle(InstallerCommand::Install).Str());
    EXPECT_EQ(titles[1], InstallerWindowTitle(InstallerCommand::Upgrade).Str());
}

}  // namespace
