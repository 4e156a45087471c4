// The state machine's steps on this system: the install driver, the registry
// layer, the product's processes, the firewall stand-in, the edition table
// and the client launch, all changing the machine through one install journal.
//
// Owned by the main thread, like the manager that calls it.
#pragma once

#include "installer/installer_command_line.h"
#include "installer/installer_steps.h"
#include "installer/package_thread.h"
#include "installer/tarn_installer.h"

#include <cstdint>
#include <string>

class InstallJournal;

// Whether a child started by this run still runs: none (0) answers false;
// an ended one is reaped and forgotten (set to 0).
bool IsAppRunning(uint32_t& process);

// The clean-up run's lock ("named event") in the private runtime folder.
std::string CleanupEventPath();

class ProductSteps final : public IInstallerSteps {
public:
    ProductSteps(const CInstallerCommandLine& commandLine, InstallJournal& journal, const PostMessageFn& post,
                 bool holdsCleanupEvent);
    ~ProductSteps() override;

    // Called on every timer tick: reports the end of the elevated firewall
    // helper as its completion message (its exit status is the result).
    void PollHelpers();

    bool CheckMSIVersion() override;
    bool CheckAndLaunchMSIBinary() override;
    bool HasMsiProducts() override;
    bool LaunchVS2008RedInstaller() override;
    bool IsRuntimeInstallerRunning() override;
    bool IsVC90RuntimeInstalled() override;
    bool PrepareInstallResources(bool extract, CStdString& binHome) override;
    bool LoadInstallConfig(int32_t& error) override { return driver_.LoadInstallConfig(error); }
    bool StartInstall(int32_t& error, bool firstPhase) override { return driver_.StartInstall(error, firstPhase); }
    bool FindInstalledCopies(std::vector<FoundProduct>& list, bool skipProgramFiles) override {
        return driver_.FindInstalledCopies(list, skipProgramFiles);
    }
    bool HasDesktopShortCut(std::u16string_view linkName) override { return driver_.HasDesktopShortCut(linkName); }
    bool CreateDesktopShortCut(std::u16string_view linkName) override { return driver_.CreateDesktopShortCut(linkName); }
    bool RemoveTarnShortCuts(std::u16string_view linkName) override { return driver_.RemoveTarnShortCuts(linkName); }
    bool Uninstall(const std::vector<FoundProduct>& list, int32_t& error) override {
        return driver_.Uninstall(list, error);
    }
    void RemoveSourceDir() override { driver_.RemoveSourceDir(); }
    CStdString UninstallerFolder() override;
    bool CleanupEventHeldByOther() override;
    bool TerminateProductApps() override;
    bool TerminateConfApp() override;
    bool ToAddFirewallException() override;
    // Starts the elevated copy that adds the rules (an administrator account
    // only); true when it was started.
    bool LaunchFirewallHelper();
    bool AddFirewallRulesCommand() override;
    bool ProcessInstallTarnService() override;
    void CheckKqrService() override;
    void UninstallKqrService(const FoundProduct& copy) override;
    uint32_t AddVantorToInstalls(const std::vector<FoundProduct>& list) override;
    void NotifyClientToolbar() override;
    int32_t LaunchClient(bool skipRegistry) override;
    void RegTarnInstaller(const CStdString& binHome, const CStdString& installerDir, bool ignoreMsi) override;
    void RegBrowserEmulation() override;
    void RegShellIntegration(const CStdString& binHome) override;
    void SetPerInstallValue(std::u16string_view name, std::u16string_view text) override;
    void SetInstalledShortcutFlag() override;
    void UnRegTarnInstaller() override;
    void UnregBrowserEmulation() override;
    void UnregShellIntegration() override;
    void UnregCompatibilityMode(const CStdString& binHome) override;
    void UnregProductConfig() override;
    void NotifyShellAssociationsChanged() override {}
    bool IsNeedReRegisterImPlugin(bool changeBin) override;
    void RegOutlookIMPlugin(const CStdString& binHome) override;
    bool IsImPluginRegistered() override;
    void UnregOutlookIMPlugin(const FoundProduct& copy) override;
    void ClearImRegInfo() override;
    bool StartCookieCleanup() override;
    bool PollCookieCleanup() override;
    bool IsWindows7OrLater() override { return true; }
    void OpenSupportPage(const CStdString& address) override;

    CTarnInstaller& Driver() { return driver_; }
    // Whether the run committed its changes (a finished install or removal).
    int FirewallExitCode() const { return firewallExit_; }

private:
    std::string BinHome() const;

    const CInstallerCommandLine& commandLine_;
    InstallJournal& journal_;
    PostMessageFn post_;
    bool holdsCleanupEvent_;
    CTarnInstaller driver_;
    std::string binHome_;
    uint32_t runtimePid_ = 0;
    uint32_t firewallPid_ = 0;
    int firewallExit_ = -1;
};
