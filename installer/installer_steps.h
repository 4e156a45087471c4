// What the installer manager's state machine asks of the rest of the
// installer, and what it tells its window. The program wires the real steps
// and the real window; tests give fakes that record the calls.
//
// Both belong to the main thread: the manager calls them from its timer tick,
// its message handler and its buttons only.
#pragma once

#include "installer/std_string.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One installed copy of the product.
struct FoundProduct {
    int32_t kind = 0;   // always 0
    int32_t state = 1;  // always 1
    std::string binFolder;  // UTF-8, under 259 characters
};

class IInstallerSteps {
public:
    virtual ~IInstallerSteps() = default;

    // Windows Installer editions: true when the check started the edition's client.
    virtual bool CheckMSIVersion() = 0;
    virtual bool CheckAndLaunchMSIBinary() = 0;
    virtual bool HasMsiProducts() = 0;

    // The runtime installer: start it (true when it runs), then ask whether it
    // still runs (the answer false forgets it).
    virtual bool LaunchVS2008RedInstaller() = 0;
    virtual bool IsRuntimeInstallerRunning() = 0;
    virtual bool IsVC90RuntimeInstalled() = 0;

    // The install driver.
    virtual bool PrepareInstallResources(bool extract, CStdString& binHome) = 0;
    virtual bool LoadInstallConfig(int32_t& error) = 0;
    virtual bool StartInstall(int32_t& error, bool firstPhase) = 0;
    virtual bool FindInstalledCopies(std::vector<FoundProduct>& list, bool skipProgramFiles) = 0;
    virtual bool HasDesktopShortCut(std::u16string_view linkName) = 0;
    virtual bool CreateDesktopShortCut(std::u16string_view linkName) = 0;
    virtual bool RemoveTarnShortCuts(std::u16string_view linkName) = 0;
    virtual bool Uninstall(const std::vector<FoundProduct>& list, int32_t& error) = 0;
    virtual void RemoveSourceDir() = 0;
    virtual CStdString UninstallerFolder() = 0;
    // Whether another installer run holds the clean-up event (never this run's own).
    virtual bool CleanupEventHeldByOther() = 0;

    // Processes of the product.
    virtual bool TerminateProductApps() = 0;
    virtual bool TerminateConfApp() = 0;

    // Firewall: true when an elevated request was started.
    virtual bool ToAddFirewallException() = 0;
    virtual bool AddFirewallRulesCommand() = 0;     // command 16; answers whether all rules were added
    virtual bool ProcessInstallTarnService() = 0;   // command 17
    virtual void CheckKqrService() = 0;
    virtual void UninstallKqrService(const FoundProduct& copy) = 0;

    // Adding vantor to the installed copies: 0, 13001 or 13002.
    virtual uint32_t AddVantorToInstalls(const std::vector<FoundProduct>& list) = 0;
    virtual void NotifyClientToolbar() = 0;
    virtual int32_t LaunchClient(bool skipRegistry) = 0;

    // Registry and shell (this user).
    virtual void RegTarnInstaller(const CStdString& binHome, const CStdString& installerDir, bool ignoreMsi) = 0;
    virtual void RegBrowserEmulation() = 0;
    virtual void RegShellIntegration(const CStdString& binHome) = 0;
    virtual void SetPerInstallValue(std::u16string_view name, std::u16string_view text) = 0;
    virtual void SetInstalledShortcutFlag() = 0;
    virtual void UnRegTarnInstaller() = 0;
    virtual void UnregBrowserEmulation() = 0;
    virtual void UnregShellIntegration() = 0;
    virtual void UnregCompatibilityMode(const CStdString& binHome) = 0;
    virtual void UnregProductConfig() = 0;
    virtual void NotifyShellAssociationsChanged() = 0;

    // The IM-provider plug-in.
    virtual bool IsNeedReRegisterImPlugin(bool changeBin) = 0;
    virtual void RegOutlookIMPlugin(const CStdString& binHome) = 0;
    virtual bool IsImPluginRegistered() = 0;
    virtual void UnregOutlookIMPlugin(const FoundProduct& copy) = 0;
    virtual void ClearImRegInfo() = 0;

    // The uninstall's browser-cookie clean-up.
    virtual bool StartCookieCleanup() = 0;
    virtual bool PollCookieCleanup() = 0;

    virtual bool IsWindows7OrLater() = 0;
    // Opens the support page through the desktop user's shell.
    virtual void OpenSupportPage(const CStdString& address) = 0;
};

class IInstallerWindow {
public:
    virtual ~IInstallerWindow() = default;

    // 2126: a status line (no description) or an error title and description.
    virtual void SetText(const CStdString& text, const std::optional<CStdString>& description) = 0;
    // 2128.
    virtual void SetProgress(int32_t range, int32_t position) = 0;
    // 2129 with wParam 3 and lParam 1 (show) or 0 (hide).
    virtual void ShowButtons(bool show) = 0;
    // Posts a completion message to the installer's own window (handled on a later message).
    virtual void PostToSelf(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    // WM_COPYDATA to the owner window `ipc_wnd`.
    virtual void SendOwnerCopyData(uint64_t owner, uint32_t code, std::span<const uint8_t> data) = 0;
    // Enables or disables the close entry of the system menu.
    virtual void EnableClose(bool enable) = 0;
    // Posts WM_QUIT and sets the process-wide quit flag.
    virtual void Quit() = 0;
};
