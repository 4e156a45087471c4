// The installer's controller: a 100 ms timer drives one state machine chosen
// by the command (install, upgrade, uninstall, firewall rules, screen-share
// service); workers report back with window messages, which become state
// changes; the manager drives the progress bar, the texts and the buttons of
// the installer window.
//
// Owned by the main thread: the timer, the window messages and the buttons
// all arrive there, so the fields need no lock.
#pragma once

#include "installer/installer_command_line.h"
#include "installer/installer_steps.h"
#include "installer/std_string.h"

#include <cstdint>
#include <vector>

enum class InstallerState : int32_t {
    Start = 0,             // INSTALLSTATE_START
    Runtime = 4,           // INSTALLSTATE_RUNTIME
    Prepare = 5,           // INSTALLSTATE_PREPARE
    Extract = 20,          // INSTALLSTATE_EXTRACT
    FirstPass = 21,        // INSTALLSTATE_FIRST_PASS
    PrepareInstall = 30,   // INSTALLSTATE_PREPARE_INSTALL
    Firewall = 40,         // INSTALLSTATE_FIREWALL
    WaitFirewall = 41,     // INSTALLSTATE_WAIT_FIREWALL
    FindProducts = 50,     // INSTALLSTATE_FIND_PRODUCTS
    WaitApps = 51,         // INSTALLSTATE_WAIT_APPS
    RemoveOld = 53,        // INSTALLSTATE_REMOVE_OLD
    WaitRemove = 54,       // INSTALLSTATE_WAIT_REMOVE
    Uninstalled = 55,      // INSTALLSTATE_UNINSTALLED
    Install = 56,          // INSTALLSTATE_INSTALL
    WaitInstall = 57,      // INSTALLSTATE_WAIT_INSTALL
    Register = 58,         // INSTALLSTATE_REGISTER
    Error = 1005,          // the error state entered (1000 to 1006 are handled alike)
    Done = 2000,           // INSTALLSTATE_DONE
    Failed = 2001,         // INSTALLSTATE_FAILED
};

// Kinds of progress report.
namespace progress_kind {
inline constexpr int runtime_step = 0;
inline constexpr int cookie_step = 1;
inline constexpr int apps_closed = 2;
inline constexpr int client_ended = 3;
inline constexpr int first_phase = 4;
inline constexpr int uninstall_jobs = 5;
inline constexpr int install_jobs = 6;
}  // namespace progress_kind

// The time the state-30 wait gives another run's clean-up before it reports
// a time-out.
inline constexpr uint32_t kCleanupWaitLimitMs = 5u * 60u * 1000u;
// How long the firewall helper is given.
inline constexpr uint32_t kFirewallWaitMs = 5000;

class ICommunicationInterface {
public:
    virtual ~ICommunicationInterface() = default;
    virtual void NotifyDataHandler(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    virtual void OnSupportButton() = 0;
    virtual void ResetState() = 0;
    virtual void QuitIfFinished() = 0;
    virtual void OnTimer() = 0;
    virtual void UpdateStatusText() = 0;
    virtual void UpdateProgress(int32_t total, int32_t done) = 0;
};

class CInstallerManager final : public ICommunicationInterface {
public:
    CInstallerManager(IInstallerSteps& steps, IInstallerWindow& window);
    ~CInstallerManager() override;
    CInstallerManager(const CInstallerManager&) = delete;
    CInstallerManager& operator=(const CInstallerManager&) = delete;

    // Takes the parsed command line (with its defaults applied) and copies the command.
    void Init(const CInstallerCommandLine& commandLine);

    void NotifyDataHandler(uint32_t message, uint64_t wParam, int64_t lParam) override;
    void OnSupportButton() override;
    void ResetState() override;
    void QuitIfFinished() override;
    void OnTimer() override;
    void UpdateStatusText() override;
    void UpdateProgress(int32_t total, int32_t done) override;

    InstallerState State() const { return state_; }
    uint32_t ErrorCode() const { return errorCode_; }
    int32_t ProgressPosition() const;
    int32_t JobBudget() const { return jobBudget_; }
    int32_t FirstPhaseShare() const { return firstPhaseShare_; }
    int32_t Steps() const { return progressSteps_; }
    const CStdString& BinHome() const { return binHome_; }
    const CInstallerCommandLine& CommandLine() const { return commandLine_; }
    // The firewall helper reported back, or more than 5,000 ms passed since it was asked.
    bool IsFirewallDone() const;
    // Nobody can answer the error display (no window is shown): a failure
    // ends the run as with "/silent".
    void SetNoUserPresent(bool none) { noUserPresent_ = none; }
    // Test hook: the state a test starts a machine from.
    void SetStateForTest(InstallerState state) { state_ = state; }

private:
    void ProcessInstallCommand();
    void ProcessUpgradeCommand();
    void ProcessUnInstallCommand();
    void ProcessErrorState(const char* tag, bool reportToOwner);
    void ProcessRestingStates();

    void StepExtract();
    void StepFirstPass();
    bool FindCopiesAndLog(bool skipProgramFiles);
    void UninstallOldVersion();
    void FinishInstallRegistration(bool installMachine);
    void FinishInstall();
    void ShowError();
    void Fail(uint32_t code);
    void FailWithLastRecordedError();
    void AddProgress(int kind, int32_t done = 0, int32_t total = 0);
    void UpdateCloseEntry();
    bool SilentConferenceWithOwner() const;
    std::u16string_view LinkName() const;

    IInstallerSteps& steps_;
    IInstallerWindow& window_;
    CInstallerCommandLine commandLine_;
    InstallerCommand command_ = InstallerCommand::None;
    InstallerState state_ = InstallerState::Start;
    CStdString binHome_;
    std::vector<FoundProduct> foundProducts_;

    bool runtimeStarted_ = false;
    int32_t progressSteps_ = 0;
    static constexpr int32_t total_ = 100;
    bool oldProductFound_ = false;
    int32_t jobBudget_ = 0;
    int32_t firstPhaseShare_ = 0;
    int32_t installShare_ = 0;
    int32_t uninstallShare_ = 0;

    bool firewallDone_ = false;
    bool firewallRequested_ = false;
    uint32_t firewallRequestTick_ = 0;
    bool serviceDone_ = false;
    bool roomChildDone_ = false;
    bool hadDesktopLink_ = false;
    bool cleanupWaiting_ = false;
    uint32_t cleanupWaitStart_ = 0;
    bool singleShotDone_ = false;

    uint32_t errorCode_ = 0;
    bool extracting_ = false;
    bool packagePrepared_ = false;
    int32_t uninstallTicks_ = 0;
    bool busy_ = false;
    bool noUserPresent_ = false;
};

// The process's manager, or null (set by the constructor, cleared by the destructor).
CInstallerManager* GetInstallerManager();
