/*
 * Runs an install, upgrade or uninstall as a state machine. A timer tick runs the step of the
 * current state and returns; longer work is handed to the steps object, and its result comes back
 * as a message to NotifyDataHandler, which sets the state the next tick goes on from. Failures are
 * stored as a code plus an error state and shown by a later tick. Init has to come before the
 * first tick, because the command it stores picks the machine that runs.
 */
#include "installer/installer_manager.h"

#include "compat/clock/clock.h"
#include "installer/install_error.h"
#include "installer/install_log.h"
#include "installer/installer_messages.h"
#include "installer/resource_strings.h"
#include "installer/text_helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

namespace {

CInstallerManager* g_manager = nullptr;

constexpr char16_t kSupportAddress[] = u"https://www.kestrelmeet.com/support";
constexpr char16_t kResellerLink[] = u"KTX 5.0.lnk";
constexpr char16_t kProductLink[] = u"Kestrel Meet.lnk";
constexpr char16_t kClientProgram[] = u"KestrelMeet.exe";

// Asked only in the default branches of the three machines, after the states with a case of their
// own.
bool IsErrorState(InstallerState s) {
    const auto v = static_cast<int32_t>(s);
    return v >= 1000 && v <= 1006;
}

const char* MessageName(uint32_t message) {
    switch (message) {
    case installer_message::add_fw_complete: return "WM_ADD_FW_COMPLETE";
    case installer_message::install_service_complete: return "WM_INSTALL_SERVICE_COMPLETE";
    case installer_message::room_child_complete: return "WM_INSTALL_ROOM_CHILD_COMPLETE";
    case installer_message::prepare_package_complete: return "WM_INSTALL_PREPAREPKG_COMPLETE";
    case installer_message::uninstall_complete: return "WM_INSTALLER_UNINSTALL_COMPLETE";
    case installer_message::install_complete: return "WM_INSTALLER_INSTALL_COMPLETE";
    default: return "UNKNOWN";
    }
}

// Guards one machine against a tick that arrives while its previous tick has
// not returned (a nested message loop).
class BusyGuard {
public:
    // entered_ records whether the flag was free before the body sets it. A nested guard therefore
    // has entered_ false, and its destructor leaves the flag to the outer guard that owns it.
    explicit BusyGuard(bool& flag) : flag_(flag), entered_(!flag) {
        if (entered_) flag_ = true;
    }
    ~BusyGuard() {
        if (entered_) flag_ = false;
    }
    bool Entered() const { return entered_; }

private:
    // A reference to the manager's own flag, so that leaving the switch case by any path, return
    // and break alike, frees it again.
    bool& flag_;
    bool entered_;
};

}  // namespace

CInstallerManager* GetInstallerManager() { return g_manager; }

CInstallerManager::CInstallerManager(IInstallerSteps& steps, IInstallerWindow& window)
    : steps_(steps), window_(window) {
    g_manager = this;
}

CInstallerManager::~CInstallerManager() {
    // Clears the pointer only if it is still this object's, so a manager constructed later is not
    // unregistered by an earlier one.
    if (g_manager == this) g_manager = nullptr;
}

void CInstallerManager::Init(const CInstallerCommandLine& commandLine) {
    commandLine_ = commandLine;
    command_ = commandLine.GetCommand();
    // An upgrade assumes an old copy from the start. The flag makes AddProgress split the job
    // share of the bar between removal and installation.
    if (command_ == InstallerCommand::Upgrade) oldProductFound_ = true;
}

// Both parts are needed: with a silent conference and an owner window, errors, progress and the
// client path go to the owner as copy data.
bool CInstallerManager::SilentConferenceWithOwner() const {
    return commandLine_.conferenceMode == 1 && commandLine_.ownerWindow != 0;
}

// Must give the same name that FinishInstallRegistration creates for the same flag; otherwise the
// search for an existing link and its removal would look for the wrong one.
std::u16string_view CInstallerManager::LinkName() const {
    return commandLine_.ignoreMsi ? kResellerLink : kProductLink;
}

int32_t CInstallerManager::ProgressPosition() const {
    // Each part grows separately, so the sum is capped at the full length of the bar.
    return std::min<int32_t>(total_, progressSteps_ + firstPhaseShare_ + installShare_ + uninstallShare_);
}

// Only records the failure. The next tick finds the error state and reports it.
void CInstallerManager::Fail(uint32_t code) {
    errorCode_ = code;
    state_ = InstallerState::Error;
}

// For steps that answer just false and leave the reason in the install error record.
void CInstallerManager::FailWithLastRecordedError() {
    InstallErrorRecord last;
    // A failure must never reach the window as "no error": without a record
    // the run reports that a step of the install driver failed.
    Fail(GetLastInstallError(last) && last.code != 0 ? last.code : install_code::no_folder_or_tree_failed);
}

void CInstallerManager::OnTimer() {
    switch (command_) {
    case InstallerCommand::Install:
    case InstallerCommand::InstallVantor: {
        BusyGuard guard(busy_);
        if (!guard.Entered()) return;
        ProcessInstallCommand();
        UpdateCloseEntry();
        break;
    }
    case InstallerCommand::Upgrade: {
        BusyGuard guard(busy_);
        if (!guard.Entered()) return;
        ProcessUpgradeCommand();
        UpdateCloseEntry();
        break;
    }
    case InstallerCommand::Uninstall: {
        BusyGuard guard(busy_);
        if (!guard.Entered()) return;
        ProcessUnInstallCommand();
        break;
    }
    case InstallerCommand::AddFirewallRules:
        if (!singleShotDone_) {
            // Set before the step runs, so a tick that comes in while it is at work does not start
            // it a second time.
            singleShotDone_ = true;
            steps_.AddFirewallRulesCommand();
            window_.Quit();
        }
        break;
    case InstallerCommand::InstallService:
        if (!singleShotDone_) {
            singleShotDone_ = true;
            steps_.ProcessInstallTarnService();
            window_.Quit();
        }
        break;
    default:
        // Repair, PBX and IM registration have no steps: the run ends at once
        // instead of idling with a hidden window.
        if (!singleShotDone_) {
            singleShotDone_ = true;
            InstallLogLine(InstallLogLevel::Info)
                << "[CInstallerManager::OnTimer] No steps for command:" << static_cast<int>(command_);
            window_.Quit();
        }
        break;
    }
}

bool CInstallerManager::IsFirewallDone() const {
    // Done means either that the answer came or that the wait limit has passed since the request,
    // so a lost answer delays the run but does not stop it.
    return firewallDone_ || (firewallRequested_ && compat::tick_count() - firewallRequestTick_ > kFirewallWaitMs);
}

void CInstallerManager::UpdateCloseEntry() {
    const auto v = static_cast<int32_t>(state_);
    // Close is disabled for state numbers 30 to 999. QuitIfFinished uses the exact opposite range,
    // and the two must be changed together.
    window_.EnableClose(!(v >= 30 && v <= 999));
}

void CInstallerManager::StepExtract() {
    extracting_ = true;
    // Cleared before the preparation starts, because its completion message sets it; clearing it
    // afterwards could wipe out an answer that had already come.
    packagePrepared_ = false;
    CStdString unused;
    if (steps_.PrepareInstallResources(true, unused)) {
        state_ = InstallerState::FirstPass;
    } else {
        FailWithLastRecordedError();
    }
}

void CInstallerManager::StepFirstPass() {
    // Ticks pass through here with no effect until the package is prepared. Clearing extracting_
    // then makes the pass start once, although the state stays FirstPass until install_complete
    // arrives.
    if (!extracting_ || !packagePrepared_) return;
    extracting_ = false;
    int32_t error = 0;
    bool ok = steps_.LoadInstallConfig(error);
    if (ok) ok = steps_.StartInstall(error, true);
    if (!ok) {
        // The handler of install_complete reads 0 as success, so a failure without a code must be
        // given one before it is posted.
        if (error == 0) error = static_cast<int32_t>(install_code::job_file_invalid);
        window_.PostToSelf(installer_message::install_complete, static_cast<uint32_t>(error), 0);
    }
}

bool CInstallerManager::FindCopiesAndLog(bool skipProgramFiles) {
    // Emptied first, so that copies from an earlier search do not stay in the list that is later
    // removed.
    foundProducts_.clear();
    const bool ok = steps_.FindInstalledCopies(foundProducts_, skipProgramFiles);
    for (const FoundProduct& copy : foundProducts_) {
        InstallLogLine(InstallLogLevel::Info) << " Found product " << copy.kind << " state:" << copy.state
                                              << " at: " << copy.binFolder;
    }
    return ok;
}

// Handles one state per tick. WaitRemove and WaitInstall have no case here: a message and not a
// tick moves the run out of them.
void CInstallerManager::ProcessInstallCommand() {
    switch (state_) {
    case InstallerState::Start: {
        const bool launched = commandLine_.ignoreMsi ? steps_.CheckMSIVersion() : steps_.CheckAndLaunchMSIBinary();
        // True means that another program has taken over the installation, so this run ends
        // without doing any of its own.
        if (launched) {
            window_.Quit();
        } else if (command_ == InstallerCommand::InstallVantor) {
            state_ = InstallerState::PrepareInstall;
        } else if (commandLine_.installVs2008) {
            state_ = InstallerState::Runtime;
        } else {
            state_ = InstallerState::Prepare;
        }
        break;
    }
    case InstallerState::Runtime:
        // This state lasts several ticks: the first starts the runtime installer, later ones poll
        // it. A failed launch is no reason to stop and just moves on to Prepare.
        if (!runtimeStarted_) {
            if (steps_.LaunchVS2008RedInstaller()) {
                runtimeStarted_ = true;
            } else {
                state_ = InstallerState::Prepare;
            }
        } else if (!steps_.IsRuntimeInstallerRunning()) {
            runtimeStarted_ = false;
            // That the installer has ended does not prove success, so the progress step is given
            // only when the runtime is found.
            if (steps_.IsVC90RuntimeInstalled()) AddProgress(progress_kind::runtime_step);
            state_ = InstallerState::Prepare;
        }
        break;
    case InstallerState::Prepare: state_ = InstallerState::Extract; break;
    case InstallerState::Extract: StepExtract(); break;
    case InstallerState::FirstPass: StepFirstPass(); break;
    case InstallerState::PrepareInstall: {
        foundProducts_.clear();
        steps_.FindInstalledCopies(foundProducts_, commandLine_.ignoreMsi);
        // Noted before the old version goes, since its removal takes the link away.
        // FinishInstallRegistration uses the answer to decide whether the product link is made
        // again.
        hadDesktopLink_ = steps_.HasDesktopShortCut(LinkName());
        // While another run holds the clean-up event the state stays the same and each tick asks
        // again. The first such tick notes the time, and a wait beyond kCleanupWaitLimitMs fails
        // the run.
        if (steps_.CleanupEventHeldByOther()) {
            const uint32_t now = compat::tick_count();
            if (!cleanupWaiting_) {
                cleanupWaiting_ = true;
                cleanupWaitStart_ = now;
            } else if (now - cleanupWaitStart_ > kCleanupWaitLimitMs) {
                cleanupWaiting_ = false;
                InstallLogLine(InstallLogLevel::Error)
                    << "[CInstallerManager::ProcessInstallCommand] Timed out waiting for the clean-up run";
                Fail(install_code::no_folder_or_tree_failed);
            }
            break;
        }
        cleanupWaiting_ = false;
        // Searched again after the wait, because the clean-up run may have removed copies in the
        // meantime. This list is the one the later steps use.
        foundProducts_.clear();
        steps_.FindInstalledCopies(foundProducts_, false);
        // The Vantor command ends in this state, either done or failed; it goes through no
        // firewall, removal or registration step.
        if (command_ == InstallerCommand::InstallVantor) {
            const uint32_t code = steps_.AddVantorToInstalls(foundProducts_);
            if (code == 0) {
                state_ = InstallerState::Done;
                steps_.NotifyClientToolbar();
                window_.Quit();
            } else {
                Fail(code);
            }
            break;
        }
        // The results are passed over here. UninstallOldVersion asks for both again, and there a
        // program that does not end stops the removal.
        steps_.TerminateProductApps();
        steps_.TerminateConfApp();
        CStdString out;
        if (steps_.PrepareInstallResources(false, out)) {
            binHome_ = out;
            // With "/ignoremsi" or "/silent" the firewall step is left out and the run goes
            // straight on to the copies found.
            state_ = (commandLine_.ignoreMsi || commandLine_.silent) ? InstallerState::FindProducts
                                                                     : InstallerState::Firewall;
        } else {
            FailWithLastRecordedError();
        }
        break;
    }
    case InstallerState::Firewall:
        if (steps_.ToAddFirewallException()) {
            firewallRequested_ = true;
            // The start of the wait that IsFirewallDone measures; it must be set before the state
            // changes to WaitFirewall.
            firewallRequestTick_ = compat::tick_count();
            state_ = InstallerState::WaitFirewall;
        } else {
            state_ = InstallerState::FindProducts;
        }
        break;
    case InstallerState::WaitFirewall:
        if (IsFirewallDone()) {
            state_ = InstallerState::FindProducts;
        }
        break;
    case InstallerState::FindProducts:
        for (const FoundProduct& copy : foundProducts_) {
            InstallLogLine(InstallLogLevel::Info) << " Found product " << copy.kind << " state:" << copy.state
                                                  << " at: " << copy.binFolder;
        }
        // Decides two things: whether a removal comes before the install, and whether AddProgress
        // halves the job share of the bar.
        oldProductFound_ = !foundProducts_.empty();
        state_ = oldProductFound_ ? InstallerState::RemoveOld : InstallerState::Install;
        break;
    case InstallerState::RemoveOld:
        UninstallOldVersion();
        // This order relies on the result coming as a message handled after this tick. A result
        // that set the state during the call would be overwritten here.
        state_ = InstallerState::WaitRemove;
        break;
    case InstallerState::Install: {
        UpdateStatusText();
        int32_t error = 0;
        if (!steps_.StartInstall(error, false)) {
            if (error == 0) error = static_cast<int32_t>(install_code::missing_input);
            window_.PostToSelf(installer_message::install_complete, static_cast<uint32_t>(error), 0);
        }
        state_ = InstallerState::WaitInstall;
        break;
    }
    case InstallerState::Register:
        FinishInstallRegistration(true);
        FinishInstall();
        break;
    default:
        if (IsErrorState(state_)) {
            ProcessErrorState("[CInstallerManager::ProcessInstallCommand]", true);
        } else {
            ProcessRestingStates();
        }
        break;
    }
}

// Unlike the install machine, it searches for old copies in the first state, before anything is
// unpacked, and neither checks for an MSI nor waits for a clean-up run.
void CInstallerManager::ProcessUpgradeCommand() {
    switch (state_) {
    case InstallerState::Start:
        UpdateStatusText();
        FindCopiesAndLog(commandLine_.ignoreMsi);
        state_ = InstallerState::Extract;
        break;
    case InstallerState::Extract: StepExtract(); break;
    case InstallerState::FirstPass: StepFirstPass(); break;
    case InstallerState::PrepareInstall: {
        hadDesktopLink_ = steps_.HasDesktopShortCut(LinkName());
        CStdString out;
        if (steps_.PrepareInstallResources(false, out)) {
            binHome_ = out;
            state_ = InstallerState::Firewall;
        } else {
            FailWithLastRecordedError();
        }
        break;
    }
    case InstallerState::Firewall:
        if (steps_.ToAddFirewallException()) {
            firewallRequested_ = true;
            firewallRequestTick_ = compat::tick_count();
            state_ = InstallerState::WaitFirewall;
        } else {
            state_ = InstallerState::RemoveOld;
        }
        break;
    case InstallerState::WaitFirewall:
        if (IsFirewallDone()) {
            state_ = InstallerState::RemoveOld;
        }
        break;
    case InstallerState::RemoveOld:
        // Without copies there is nothing that would send uninstall_complete, so waiting for it
        // would never end.
        if (foundProducts_.empty()) {
            state_ = InstallerState::Install;
        } else {
            state_ = InstallerState::WaitRemove;
            UninstallOldVersion();
        }
        break;
    case InstallerState::Install: {
        UpdateStatusText();
        int32_t error = 0;
        if (!steps_.StartInstall(error, false)) {
            if (error == 0) error = static_cast<int32_t>(install_code::missing_input);
            window_.PostToSelf(installer_message::install_complete, static_cast<uint32_t>(error), 0);
        }
        state_ = InstallerState::WaitInstall;
        break;
    }
    case InstallerState::Register:
        FinishInstallRegistration(false);
        steps_.RemoveSourceDir();
        steps_.NotifyShellAssociationsChanged();
        state_ = InstallerState::Done;
        // The client is started here whether or not the run is silent, while FinishInstall leaves
        // it out of a silent install.
        steps_.LaunchClient(false);
        window_.Quit();
        break;
    default:
        if (IsErrorState(state_)) {
            // An upgrade error gets no log line here, and the owner window is not sent the code.
            ProcessErrorState(nullptr, false);
        } else {
            ProcessRestingStates();
        }
        break;
    }
}

void CInstallerManager::ProcessUnInstallCommand() {
    switch (state_) {
    case InstallerState::Start: state_ = InstallerState::FindProducts; break;
    case InstallerState::FindProducts:
        FindCopiesAndLog(commandLine_.ignoreMsi);
        // Even with no copy found, the registrations and shortcuts are removed, so leftovers of an
        // earlier installation go as well. The run then counts as uninstalled.
        if (foundProducts_.empty()) {
            steps_.UnRegTarnInstaller();
            steps_.UnregBrowserEmulation();
            steps_.UnregShellIntegration();
            steps_.RemoveTarnShortCuts(LinkName());
            state_ = InstallerState::Uninstalled;
        } else {
            steps_.StartCookieCleanup();
            state_ = InstallerState::WaitApps;
            AddProgress(progress_kind::cookie_step);
        }
        // Runs after both branches, whether or not a copy was found.
        steps_.UnregCompatibilityMode(binHome_);
        steps_.UnregProductConfig();
        break;
    case InstallerState::WaitApps:
        if (steps_.PollCookieCleanup()) state_ = InstallerState::RemoveOld;
        break;
    case InstallerState::RemoveOld:
        // With "/ignoremsi" the service is left alone as long as MSI products are present.
        if (!foundProducts_.empty() && steps_.IsWindows7OrLater() &&
            (!commandLine_.ignoreMsi || !steps_.HasMsiProducts())) {
            steps_.UninstallKqrService(foundProducts_.front());
        }
        if (!foundProducts_.empty() && steps_.IsImPluginRegistered()) {
            steps_.UnregOutlookIMPlugin(foundProducts_.front());
            steps_.ClearImRegInfo();
        }
        // The tick count feeds the estimated progress in WaitRemove, so a second attempt has to
        // begin again at 0.
        uninstallTicks_ = 0;
        UninstallOldVersion();
        state_ = InstallerState::WaitRemove;
        break;
    case InstallerState::WaitRemove:
        ++uninstallTicks_;
        // An estimate based on time: one percent for every 5 ticks, held at 90. Tick 50 gives 10,
        // tick 450 gives 90, and it then stays there until uninstall_complete.
        AddProgress(progress_kind::uninstall_jobs, std::min(uninstallTicks_ / 5, 90), 100);
        break;
    case InstallerState::Uninstalled:
        InstallLogLine(InstallLogLevel::Error)
            << "[CInstallerManager::ProcessUnInstallCommand] State is: INSTALLSTATE_UNINSTALLED";
        window_.Quit();
        break;
    default:
        if (IsErrorState(state_)) {
            ProcessErrorState("[CInstallerManager::ProcessUnInstallCommand]", false);
        } else {
            ProcessRestingStates();
        }
        break;
    }
}

void CInstallerManager::ProcessErrorState(const char* tag, bool reportToOwner) {
    if (tag != nullptr) {
        InstallLogLine(InstallLogLevel::Error) << tag << " Error, install state is:" << static_cast<int>(state_);
    }
    // The owner gets the code as four raw bytes in the machine's byte order, and the run ends with
    // no error text in the window.
    if (reportToOwner && SilentConferenceWithOwner()) {
        uint8_t bytes[4];
        std::memcpy(bytes, &errorCode_, sizeof bytes);
        window_.SendOwnerCopyData(commandLine_.ownerWindow, owner_copy_data::error, bytes);
        window_.Quit();
        return;
    }
    ShowError();
    // Leaves the error state at once, so that the error is shown once and not again on every tick.
    state_ = InstallerState::Failed;
}

void CInstallerManager::ProcessRestingStates() {
    if (state_ == InstallerState::Done) {
        window_.Quit();
    } else if (state_ == InstallerState::Failed && (commandLine_.silent || noUserPresent_)) {
        // A silent run has no one to press a button: a failure ends it.
        window_.Quit();
    }
}

// Here results of steps and helpers become state changes. A wParam of 0 means success for the
// package, uninstall and install messages, and any other value is the error code.
void CInstallerManager::NotifyDataHandler(uint32_t message, uint64_t wParam, int64_t lParam) {
    if (message != installer_message::progress) {
        InstallLogLine line(InstallLogLevel::Info);
        line << "[CInstallerManager::NotifyDataHandler] MSG: " << MessageName(message);
        if (message == installer_message::uninstall_complete || message == installer_message::install_complete) {
            line << (message == installer_message::uninstall_complete ? ", ret=" : ", ret = ")
                 << static_cast<long long>(wParam) << " m_enCommand=" << static_cast<int>(command_)
                 << " success=" << (wParam == 0 ? 1 : 0);
        } else {
            line << ", success=" << static_cast<long long>(wParam);
        }
    }
    switch (message) {
    // The arrival alone ends the wait; its wParam is logged but does not stop the run.
    case installer_message::add_fw_complete: firewallDone_ = true; break;
    case installer_message::install_service_complete: serviceDone_ = true; break;
    case installer_message::room_child_complete: roomChildDone_ = true; break;
    case installer_message::prepare_package_complete:
        if (wParam == 0) {
            packagePrepared_ = true;
        } else {
            Fail(static_cast<uint32_t>(wParam));
        }
        break;
    case installer_message::uninstall_complete:
        // Stored even when it is 0, which clears the code of an earlier failure.
        errorCode_ = static_cast<uint32_t>(wParam);
        if (wParam != 0) {
            state_ = InstallerState::Error;
        } else if (command_ == InstallerCommand::Install || command_ == InstallerCommand::Upgrade) {
            // In an install or upgrade the removal is only a stage, so the run goes on to the new
            // files. For the other commands it is the end, and the window is set to complete.
            state_ = InstallerState::Install;
            if (oldProductFound_) AddProgress(progress_kind::uninstall_jobs, 100, 100);
        } else {
            state_ = InstallerState::Uninstalled;
            window_.SetText(LoadResString(installer_string::complete), std::nullopt);
            window_.SetProgress(100, 100);
            window_.ShowButtons(false);
        }
        break;
    case installer_message::install_complete:
        errorCode_ = static_cast<uint32_t>(wParam);
        if (wParam != 0) {
            state_ = InstallerState::Error;
        } else if (lParam != 0) {
            // A non-zero lParam marks the end of the first pass, which leads to the preparation of
            // the real install; 0 marks the end of the install itself, which leads to
            // registration. The close entry is refreshed at once instead of at the next tick.
            state_ = InstallerState::PrepareInstall;
            UpdateCloseEntry();
        } else {
            state_ = InstallerState::Register;
        }
        break;
    case installer_message::progress:
        // The message carries the total in wParam and the finished part in lParam. The state tells
        // which share of the bar the report belongs to.
        AddProgress(state_ == InstallerState::FirstPass ? progress_kind::first_phase : progress_kind::install_jobs,
                    static_cast<int32_t>(lParam), static_cast<int32_t>(wParam));
        break;
    default: break;
    }
}

// Takes the total first, the reverse of AddProgress. Reports that come in any other state are
// dropped.
void CInstallerManager::UpdateProgress(int32_t total, int32_t done) {
    if (state_ == InstallerState::WaitRemove) {
        AddProgress(progress_kind::uninstall_jobs, done, total);
    } else if (state_ == InstallerState::WaitInstall) {
        AddProgress(progress_kind::install_jobs, done, total);
    }
}

void CInstallerManager::AddProgress(int kind, int32_t done, int32_t total) {
    switch (kind) {
    case progress_kind::runtime_step:
    case progress_kind::cookie_step: progressSteps_ += 10; break;
    case progress_kind::apps_closed:
    case progress_kind::client_ended: progressSteps_ += 5; break;
    case progress_kind::first_phase: {
        // A report without a total moves nothing (it would divide by zero).
        if (total <= 0) break;
        // The first phase fills at most 50 units: 3 of 4 gives 37, 4 of 4 gives 50. The product is
        // formed in 64 bits so that a large count does not overflow.
        const int64_t v = std::min<int64_t>(static_cast<int64_t>(done) * 50 / total, 50);
        // A share only grows, so a late or smaller report does not move the bar back.
        if (v > firstPhaseShare_) firstPhaseShare_ = static_cast<int32_t>(v);
        break;
    }
    case progress_kind::uninstall_jobs:
    case progress_kind::install_jobs: {
        if (total <= 0) break;
        if (jobBudget_ == 0) {
            // Worked out at the first job report and then kept. With a total of 100, a first phase
            // of 50 and 10 in steps, 100 - 50 - 10 - 5 leaves 35; with an old copy to remove, each
            // of the two job kinds gets 17.
            jobBudget_ = total_ - firstPhaseShare_ - progressSteps_ - 5;
            if (oldProductFound_) jobBudget_ /= 2;
        }
        const int64_t v = std::min<int64_t>(jobBudget_, static_cast<int64_t>(done) * jobBudget_ / total);
        // Removal and installation share the budget figure but fill separate shares, so both can
        // count towards the position.
        int32_t& share = kind == progress_kind::install_jobs ? installShare_ : uninstallShare_;
        if (v > share) share = static_cast<int32_t>(v);
        break;
    }
    default: break;
    }
    const int32_t position = ProgressPosition();
    window_.SetProgress(total_, position);
    if (SilentConferenceWithOwner()) {
        uint8_t bytes[4];
        std::memcpy(bytes, &position, sizeof bytes);
        window_.SendOwnerCopyData(commandLine_.ownerWindow, owner_copy_data::progress, bytes);
    }
}

void CInstallerManager::UninstallOldVersion() {
    UpdateStatusText();
    const bool appsClosed = steps_.TerminateProductApps();
    AddProgress(progress_kind::apps_closed);
    const bool clientEnded = steps_.TerminateConfApp();
    AddProgress(progress_kind::client_ended);
    // If a program is still running, the removal stops before any registration is touched, and the
    // old version stays as it was.
    if (!appsClosed || !clientEnded) {
        window_.PostToSelf(installer_message::uninstall_complete, install_code::old_version_busy, 0);
        return;
    }
    steps_.UnRegTarnInstaller();
    steps_.UnregBrowserEmulation();
    steps_.UnregShellIntegration();
    steps_.UnregCompatibilityMode(binHome_);
    steps_.RemoveTarnShortCuts(LinkName());
    int32_t error = 0;
    // True only means that no failure was met here; the machine then waits in WaitRemove for
    // uninstall_complete to report the outcome.
    if (!steps_.Uninstall(foundProducts_, error)) {
        InstallLogLine(InstallLogLevel::Error) << "[CInstallerManager::UninstallOldVersion] Failed to uninstall, err:"
                                               << error;
        // The old copies are still there: the run must not go on as if they were gone.
        if (error == 0) error = static_cast<int32_t>(install_code::no_folder_or_tree_failed);
        window_.PostToSelf(installer_message::uninstall_complete, static_cast<uint32_t>(error), 0);
    }
}

void CInstallerManager::FinishInstallRegistration(bool installMachine) {
    steps_.RegTarnInstaller(binHome_, steps_.UninstallerFolder(), commandLine_.ignoreMsi);
    steps_.RegBrowserEmulation();
    steps_.RegShellIntegration(binHome_);
    // A single blank takes the place of an absent "from", so that the stored value is not empty.
    steps_.SetPerInstallValue(u"from", commandLine_.from.IsEmpty() ? std::u16string_view(u" ")
                                                                    : commandLine_.from.View());
    // With "/ignoremsi" a link is always created, and the flag is set only if that worked.
    // Otherwise the link comes back only for a user who had one before.
    if (commandLine_.ignoreMsi) {
        if (steps_.CreateDesktopShortCut(kResellerLink)) steps_.SetInstalledShortcutFlag();
    } else if (hadDesktopLink_) {
        steps_.CreateDesktopShortCut(kProductLink);
    }
    // Only a silent install leaves the plug-in out; an upgrade passes false and always checks it.
    // changeBin tells whether the first old copy lay in a folder other than the new one.
    if (!(installMachine && commandLine_.silent)) {
        const bool changeBin = !foundProducts_.empty() && foundProducts_.front().binFolder != ToUtf8(binHome_.View());
        if (steps_.IsNeedReRegisterImPlugin(changeBin)) steps_.RegOutlookIMPlugin(binHome_);
    }
    if (!commandLine_.ignoreMsi) steps_.CheckKqrService();
}

void CInstallerManager::FinishInstall() {
    steps_.RemoveSourceDir();
    steps_.NotifyShellAssociationsChanged();
    // RunInstallerProgram commits the journal only for an end state such as this one, so it has to
    // be set before the window is told to quit.
    state_ = InstallerState::Done;
    if (SilentConferenceWithOwner()) {
        const std::string path = ToUtf8(CStdString(binHome_).Append(kClientProgram).View());
        // The owner gets the client's path as UTF-8 bytes without a closing zero and must go by
        // the length. The client is not started here in that case.
        window_.SendOwnerCopyData(commandLine_.ownerWindow, owner_copy_data::client_path,
                                  std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
    } else if (!commandLine_.silent) {
        steps_.LaunchClient(false);
    }
    window_.Quit();
}

void CInstallerManager::ShowError() {
    const CStdString title = LoadResString(command_ == InstallerCommand::Uninstall
                                               ? installer_string::uninstallation_failed
                                               : installer_string::installation_failed);
    CStdString description;
    if (errorCode_ == install_code::disk_full) {
        description = LoadResString(installer_string::disk_full);
    } else if (errorCode_ != 0) {
        // The code is shown as a signed number, so 0xFFFFFFFF appears as -1. With a code of 0
        // there is no description and only the title is set.
        description = FormatText(LoadResString(installer_string::error_code).View(),
                                 {static_cast<int64_t>(static_cast<int32_t>(errorCode_))});
    }
    window_.SetText(title, description.IsEmpty() ? std::nullopt : std::optional<CStdString>(description));
    window_.SetProgress(100, 100);
    window_.ShowButtons(true);
}

void CInstallerManager::QuitIfFinished() {
    const auto v = static_cast<int32_t>(state_);
    // During the states 30 to 999 the call does nothing, so work in progress is not cut off.
    if (v < 30 || v >= 1000) window_.Quit();
}

// Puts the run back to its beginning. An uninstall goes straight to the search, and Vantor goes to
// PrepareInstall, which passes over the MSI check of the Start state.
void CInstallerManager::ResetState() {
    progressSteps_ = 0;
    firstPhaseShare_ = 0;
    installShare_ = 0;
    uninstallShare_ = 0;
    switch (command_) {
    case InstallerCommand::Uninstall: state_ = InstallerState::FindProducts; break;
    case InstallerCommand::InstallVantor: state_ = InstallerState::PrepareInstall; break;
    default: state_ = InstallerState::Start; break;
    }
}

void CInstallerManager::OnSupportButton() {
    int64_t major = 0;
    int64_t minor = 0;
    struct utsname name {};
    // A kernel release such as "6.8.0" gives 6 and 8. If uname fails or the text has another form,
    // the numbers that could not be read stay 0.
    if (uname(&name) == 0) std::sscanf(name.release, "%ld.%ld", &major, &minor);
    const CStdString address = FormatText(kSupportAddress, {int64_t{2}, major, minor, static_cast<int64_t>(errorCode_),
                                                            static_cast<int64_t>(state_)});
    steps_.OpenSupportPage(address);
    window_.Quit();
}

void CInstallerManager::UpdateStatusText() {
    uint32_t id = installer_string::installing;
    if (command_ == InstallerCommand::Upgrade) id = installer_string::updating;
    if (command_ == InstallerCommand::Uninstall) id = installer_string::uninstalling;
    const CStdString text = LoadResString(id);
    // A text missing from the resources leaves the present one in the window instead of blanking
    // it.
    if (!text.IsEmpty()) window_.SetText(text, std::nullopt);
}
