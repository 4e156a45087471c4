/*
 * Carries out the single steps of an install, upgrade or uninstall by handing them to free
 * functions and to driver_, adding this run's folder, command line and journal. The folder,
 * binHome_, comes from the command line and is replaced when PrepareInstallResources succeeds
 * without `extract`, so the firewall, service and launch steps depend on that call having come
 * first. Helper programs run as child processes whose ids are kept until a poll collects their
 * exit; PollHelpers therefore has to be called repeatedly. Helper runs of the installer report
 * back by window message.
 */
#include "installer/product_steps.h"

#include "installer/im_plugin.h"
#include "installer/plugin_imp_helper.h"
#include "installer/system_version.h"

#include "compat/paths/paths.h"
#include "compat/registry/registry.h"
#include "installer/cab_package.h"
#include "installer/client_launch.h"
#include "installer/file_system.h"
#include "installer/firewall_rules.h"
#include "installer/install_error.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/installer_messages.h"
#include "installer/resource_strings.h"
#include "installer/window_directory.h"
#include "installer/msi_editions.h"
#include "installer/process_tools.h"
#include "installer/product_modules.h"
#include "installer/runtime_check.h"
#include "installer/shell_execute.h"
#include "installer/shell_registration.h"
#include "installer/special_folders.h"
#include "installer/window_title.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kCleanupEventName = "installer-cleanup-3F2B7C1E-9A4D-4E2B-8C61-5D0A7E9B4F12";

std::string NoTrailing(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Waits for a child without blocking: -1 while it runs, else its exit code
// (128 + signal for a killed one).
int PollChild(uint32_t pid) {
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    // With WNOHANG, 0 means that the child exists and has not changed state.
    if (r == 0) return -1;
    // An error, such as a child that was already collected, counts as exit code 1, so a caller
    // stops polling and sees a failure.
    if (r < 0) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Unpacks `package` into `folder` through a staging folder of the journal,
// entry by entry, so an undo puts back exactly what was there.
uint32_t ExtractCabInto(InstallJournal& journal, int packageFd, const std::string& packageFolder,
                        const std::string& folder) {
    // The staging folder lies inside the target, so both ends of a move are named relative to the
    // same folder. The name is spelled out again in the narrow strings below and must stay the
    // same there.
    const std::u16string stage = u".ktxvantor";
    if (journal.MakeTree(folder, stage) != journal_result::ok) return install_code::folder_create_failed;
    uint32_t r = CTarnCabPackageHelper().ExtractCabFd(packageFd, CStdString(FromUtf8(packageFolder)),
                                                      CStdString(FromUtf8(folder + "/.ktxvantor")));
    // Returns before any existing entry of the target has been removed or replaced.
    if (r != 0) return r;
    DIR* dir = opendir((folder + "/.ktxvantor").c_str());
    // The names are collected before anything is moved, because changing a folder while readdir
    // walks it can skip or repeat entries.
    std::vector<std::string> names;
    while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir != nullptr) closedir(dir);
    for (const std::string& name : names) {
        // Whole top-level entries are exchanged: a folder of the same name is replaced, not
        // merged, while entries the package does not contain stay. The old one must go first to
        // free the name for the move.
        if (journal.RemoveEntry(folder, FromUtf8(name)) != journal_result::ok ||
            journal.MoveEntry(folder, stage + u"/" + FromUtf8(name), FromUtf8(name)) != journal_result::ok) {
            return install_code::copy_failed;
        }
    }
    rmdir((folder + "/.ktxvantor").c_str());
    return 0;
}

}  // namespace

// The path of the file whose lock stands for the clean-up event; "" without a runtime folder,
// which CleanupEventHeldByOther takes as not held.
std::string CleanupEventPath() {
    const std::string runtime = compat::runtime_folder();
    return runtime.empty() ? std::string() : runtime + "/" + kCleanupEventName;
}

ProductSteps::ProductSteps(const CInstallerCommandLine& commandLine, InstallJournal& journal, const PostMessageFn& post,
                           bool holdsCleanupEvent)
    : commandLine_(commandLine),
      journal_(journal),
      post_(post),
      holdsCleanupEvent_(holdsCleanupEvent),
      driver_(journal, post) {
    // May be empty; LaunchClient then looks up an installed folder.
    binHome_ = ToUtf8(commandLine.binHome.View());
}

ProductSteps::~ProductSteps() {
    // Workers are stopped first, while the members of this object still exist.
    driver_.StopWorkers();
    for (uint32_t pid : {runtimePid_, firewallPid_}) {
        // WNOHANG keeps the destructor from waiting: a helper that has ended is collected, one
        // still running carries on.
        if (pid != 0) waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    }
}

std::string ProductSteps::BinHome() const { return binHome_; }

void ProductSteps::PollHelpers() {
    if (firewallPid_ == 0) return;
    const int code = PollChild(firewallPid_);
    if (code < 0) return;
    // Cleared before the message goes out, so the exit is reported once and the collected id is
    // not polled again.
    firewallPid_ = 0;
    firewallExit_ = code;
    // The first parameter is a success flag, the reverse of an exit code: exit 0 posts 1, any
    // other code posts 0.
    if (post_) post_(installer_message::add_fw_complete, code == 0 ? 1 : 0, 0);
}

// True means that a product at or above the threshold version was found, even when launching the
// client failed; CheckAndLaunchMSIBinary answers true only after a successful launch.
bool ProductSteps::CheckMSIVersion() {
    std::vector<std::string> products;
    if (EnumRelatedMsiProducts(products) != 0 || products.empty()) return false;
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckMSIVersion] Found MSI products, count:"
                                          << static_cast<long long>(products.size());
    for (const std::string& product : products) {
        std::string version;
        // A product whose version is unreadable, empty or too low is passed over, and the first
        // one that qualifies ends the search.
        if (GetMsiProductVersion(product, version) != 0 || version.empty() || !IsAtLeastThresholdVersion(version)) {
            continue;
        }
        InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckMSIVersion] Found MSI products: " << version
                                              << " Higher than: " << kMsiThresholdVersion;
        const int32_t r = LaunchClient(true);
        if (r != 0) {
            InstallLogLine(InstallLogLevel::Info)
                << "[CInstallerManager::CheckAndLaunchMSIBinary] Failed to launch program,ret:" << r << ", error:" << errno;
        }
        return true;
    }
    return false;
}

bool ProductSteps::CheckAndLaunchMSIBinary() {
    std::vector<std::string> products;
    if (EnumRelatedMsiProducts(products) != 0 || products.empty()) return false;
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckAndLaunchMSIBinary] Found MSI products, count:"
                                          << static_cast<long long>(products.size());
    const int32_t r = LaunchClient(true);
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CInstallerManager::CheckAndLaunchMSIBinary] Failed to launch program,ret:" << r << ", error:" << errno;
        return false;
    }
    return true;
}

bool ProductSteps::HasMsiProducts() {
    std::vector<std::string> products;
    return EnumRelatedMsiProducts(products) == 0 && !products.empty();
}

bool ProductSteps::LaunchVS2008RedInstaller() {
    const std::string program = RunningProgramFolder() + "/vcredist_x86.exe";
    if (!IsRealFile(program)) {
        InstallLogLine(InstallLogLevel::Error)
            << "[CInstallerManager::LaunchVS2008RedInstaller] Failed created a process:" << ENOENT;
        return false;
    }
    // The id is kept for IsRuntimeInstallerRunning, which also collects the child when it ends; 0
    // means that the start failed.
    runtimePid_ = SpawnProgram(program, {"/q"});
    return runtimePid_ != 0;
}

// Takes the id by reference because the poll that sees the end also collects the child. Setting it
// to 0 keeps later calls from polling an id that the system may give to another process. The exit
// code is dropped.
bool IsAppRunning(uint32_t& process) {
    if (process == 0) return false;
    // (Its answers went to the debugger only: nothing is logged per tick.)
    if (PollChild(process) < 0) return true;
    process = 0;
    return false;
}

bool ProductSteps::IsRuntimeInstallerRunning() { return IsAppRunning(runtimePid_); }

// `binHome` is written only on success. With `extract` the path goes to the caller alone; without
// it this run's folder changes too, so for "/a/bin/" the caller gets "/a/bin/" and binHome_
// becomes "/a/bin".
bool ProductSteps::PrepareInstallResources(bool extract, CStdString& binHome) {
    std::string out;
    const bool ok = driver_.PrepareInstallResources(ToUtf8(commandLine_.packagePath.View()), out, extract);
    if (ok) {
        binHome = CStdString(FromUtf8(out));
        if (!extract) binHome_ = NoTrailing(out);
    }
    return ok;
}

CStdString ProductSteps::UninstallerFolder() { return CStdString(FromUtf8(driver_.UninstallerFolder())); }

bool ProductSteps::CleanupEventHeldByOther() {
    // This run's own event is never waited for.
    if (holdsCleanupEvent_) return false;
    const std::string path = CleanupEventPath();
    if (path.empty()) return false;
    // Opened without O_CREAT: a missing file means that nobody holds the event, and asking must
    // not create it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is refused only while another holder has the exclusive one, so two runs asking
    // at once do not block each other. Failures other than EWOULDBLOCK count as not held.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Closing also drops the shared lock if the test obtained it.
    close(fd);
    return held;
}

// The leading :: selects the free function; without it the method would call itself. The same
// holds for the other methods here that share a name with a free function.
bool ProductSteps::TerminateProductApps() { return ::TerminateProductApps(); }

bool ProductSteps::TerminateConfApp() { return ::TerminateConfApp(); }

// True means that a helper was started, not that the rules exist; its outcome arrives later
// through PollHelpers. False covers both nothing to do and a helper that could not be started.
bool ProductSteps::ToAddFirewallException() {
    if (commandLine_.actionKind != 0 || IsPreVistaWindows()) return false;
    // No store to ask, or all three rules there: nothing to request.
    if (CheckProductFirewallRules(BinHome()) != FirewallCheck::missing) return false;
    return LaunchFirewallHelper();
}

bool ProductSteps::LaunchFirewallHelper() {
    if (!IsCurrentUserAdminAccount()) {
        InstallLogLine(InstallLogLevel::Error) << "[CInstallerManager::ToAddFirewallException] didn't launch installer as "
                                                  "administrator, required to add firewall rule";
        return false;
    }
    // A non-zero id makes PollHelpers watch this child.
    firewallPid_ = LaunchAddFirewallExceptionInstaller(RunningProgramPath(), BinHome());
    return firewallPid_ != 0;
}

namespace {

// Tells the installer that asked how a helper run ended: its window is of the
// installer class with the title of an install run or, for a helper started
// by an upgrade, of an upgrade run.
void ReportToAskingInstaller(uint32_t message, bool success) {
    // The first title that has a window wins and gets the only message. When no such window
    // exists, nothing is sent and the caller is not told.
    for (const std::u16string& title : AskingInstallerTitles()) {
        const uint64_t asking = cross_window::FindWindow(kInstallerWindowClass, &title);
        if (asking != 0) {
            cross_window::PostWindowMessage(asking, message, success ? 1 : 0, 0);
            return;
        }
    }
}

}  // namespace

// Does the work in this process instead of starting a helper. firewallExit_ gets 0 or 1, the same
// sense as the exit code that PollHelpers stores, and the message carries the same success flag.
bool ProductSteps::AddFirewallRulesCommand() {
    const bool ok = AddFirewallRules(BinHome());
    firewallExit_ = ok ? 0 : 1;
    ReportToAskingInstaller(installer_message::add_fw_complete, ok);
    return ok;
}

bool ProductSteps::ProcessInstallTarnService() {
    const bool ok = ::InstallKqrService(BinHome());
    // The asking installer gets the result by message, the caller of this run by return value.
    ReportToAskingInstaller(installer_message::install_service_complete, ok);
    return ok;
}

void ProductSteps::CheckKqrService() {
    if (!IsWindows7OrLater()) {
        InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::CheckKqrService] system is lower than win7.";
        return;
    }
    ::CheckKqrService(BinHome());
}

void ProductSteps::UninstallKqrService(const FoundProduct& copy) { ::UninstallKqrService(copy.binFolder); }

bool ProductSteps::IsVC90RuntimeInstalled() { return ::IsVC90RuntimeInstalled(); }

bool ProductSteps::StartCookieCleanup() { return ::StartCookieCleanup(); }

bool ProductSteps::PollCookieCleanup() { return ::PollCookieCleanup(); }

uint32_t ProductSteps::AddVantorToInstalls(const std::vector<FoundProduct>& list) {
    // A set, so that a folder found twice is unpacked into once; trailing separators are cut from
    // the listed copies, which makes "/a/bin/" and "/a/bin" one target.
    std::set<std::string> targets;
    std::string running;
    // The running client's folder is taken wherever it lies; the Program Files test below applies
    // only to the listed copies.
    if (FindRunningInstance(running)) targets.insert(running);
    CTarnProductPathHelper paths;
    for (const FoundProduct& copy : list) {
        if (!paths.IsUnderProgramFiles(copy.binFolder)) targets.insert(NoTrailing(copy.binFolder));
    }
    if (targets.empty()) return install_code::no_installed_copy;
    // The package is checked like the product package, and unpacked from the
    // descriptor that was checked.
    const std::string package = ToUtf8(commandLine_.packagePath.View());
    PackageDigest digest;
    if (!digest.Create(package) || !digest.IsTrustedPackage()) {
        ErrorOccur(install_code::package_check_failed, install_context::install_driver,
                   "[PrepareInstallResources] hash check fail", 0, FromUtf8(digest.GetDigest()));
        return install_code::add_to_copy_failed;
    }
    // Takes over the descriptor from the digest; it has to stay open until the loop has served
    // every target.
    compat::unique_fd fd = digest.TakeFile();
    const auto slash = package.rfind('/');
    // A package given by bare name lies in the current directory, hence ".".
    const std::string packageFolder = slash == std::string::npos ? std::string(".") : package.substr(0, slash);
    bool allOk = true;
    for (const std::string& folder : targets) {
        // One failed folder does not stop the others, but it makes the whole step report failure.
        if (ExtractCabInto(journal_, fd.get(), packageFolder, folder) != 0) allOk = false;
    }
    return allOk ? 0 : install_code::add_to_copy_failed;
}

void ProductSteps::NotifyClientToolbar() {
    const uint64_t toolbar = cross_window::FindWindow(u"QNToolBarParentWndClass");
    // A missing window and a failed post are treated alike: logged, with no effect on the run.
    if (toolbar == 0 || !cross_window::PostWindowMessage(toolbar, installer_message::client_toolbar_notify, 0, 0)) {
        InstallLogLine(InstallLogLevel::Info) << "[NotifyClientToolbar] no client toolbar window";
    }
}

int32_t ProductSteps::LaunchClient(bool skipRegistry) {
    // Without a folder of this run, the client's launch looks the installed
    // one up (the registered InstallLocation when it holds the client, else
    // a search of the product's roots).
    std::string folder = BinHome();
    if (folder.empty()) {
        InstallPathRequest request;
        // GetInstallPath answers through this pointer, so `folder` must outlive the request. The
        // folder found is used for this launch only; binHome_ stays empty.
        request.buffer = &folder;
        request.skipRegistry = skipRegistry;
        CPluginImpHelper::Instance().GetInstallPath(request);
    }
    // Comes before the launch, so that the copied file is in place when the client starts.
    if (commandLine_.copyWinhttp) CopyWinHttpToBin(journal_, RunningProgramFolder(), folder);
    return ::LaunchClient(commandLine_, folder, skipRegistry);
}

void ProductSteps::RegTarnInstaller(const CStdString& binHome, const CStdString& installerDir, bool ignoreMsi) {
    // Separators at the end are cut, but a lone "/" is kept.
    std::u16string home = binHome.Str();
    while (home.size() > 1 && home.back() == u'/') home.pop_back();
    ::RegTarnInstaller(home, installerDir.View(), ignoreMsi, &journal_);
}

void ProductSteps::RegBrowserEmulation() { ::RegBrowserEmulation(&journal_); }

void ProductSteps::RegShellIntegration(const CStdString& binHome) {
    std::u16string home = binHome.Str();
    while (home.size() > 1 && home.back() == u'/') home.pop_back();
    ::RegShellIntegration(home, u"", &journal_);
}

void ProductSteps::SetPerInstallValue(std::u16string_view name, std::u16string_view text) {
    ::SetPerInstallValue(name, text, u"", &journal_);
}

// This call and the removals below receive the run's journal, as the file steps do, so that they
// share one record for an undo.
void ProductSteps::SetInstalledShortcutFlag() { ::SetInstalledShortcutFlag(&journal_); }
void ProductSteps::UnRegTarnInstaller() { ::UnRegTarnInstaller(u"", &journal_); }
void ProductSteps::UnregBrowserEmulation() { ::UnregBrowserEmulation(u"", &journal_); }
void ProductSteps::UnregShellIntegration() { ::UnregShellIntegration(u"", &journal_); }
void ProductSteps::UnregCompatibilityMode(const CStdString& binHome) {
    ::UnregCompatibilityMode(binHome.View(), u"", &journal_);
}
void ProductSteps::UnregProductConfig() { ::UnregProductConfig(u"", &journal_); }

bool ProductSteps::IsNeedReRegisterImPlugin(bool changeBin) { return CIMPluginWrapper::IsNeedReRegister(changeBin); }

// Unlike the registrations above, this call and UnregOutlookIMPlugin are given no journal.
void ProductSteps::RegOutlookIMPlugin(const CStdString& binHome) { ::RegOutlookIMPlugin(binHome.View()); }

bool ProductSteps::IsImPluginRegistered() {
    // Required by the call; the version it may fill in is not used.
    std::u16string version;
    return IsXQOutlookIMPluginRegistered(version);
}

void ProductSteps::UnregOutlookIMPlugin(const FoundProduct& copy) { ::UnregOutlookIMPlugin(FromUtf8(copy.binFolder)); }

void ProductSteps::ClearImRegInfo() {
    InstallLogLine(InstallLogLevel::Info) << "[ClearRegInfo] user_sid:";
    compat::registry::key providers;
    // Without this key there is nothing to restore or remove, and the journal takes no snapshot.
    if (providers.open({}, "Software\\IM Providers") == 0) {
        // The snapshot covers the user's whole registry file and must precede the first change
        // below, or an undo would bring back values already altered.
        journal_.SnapshotFile(compat::registry::hive_file(compat::registry::hive::current_user));
        std::u16string last;
        // Only a saved earlier choice is put back; without one, DefaultIMApp is left as it is.
        if (providers.get_string("DefaultIMAppLast", last) == 0) {
            InstallLogLine(InstallLogLevel::Info)
                << "[ClearRegInfo] restore default im app config, strLastDefIM:" << last;
            providers.set_string("DefaultIMApp", last);
            // Removed after the restore, so that a second run does not put the old choice over one
            // made since.
            providers.remove_value("DefaultIMAppLast");
        }
        providers.remove_value("EnableOIP");
        compat::registry::key tarn;
        if (tarn.open({}, "Software\\IM Providers\\Tarn") == 0) {
            // Only these two values go; the key and its other values stay.
            tarn.remove_value("ProcessId");
            tarn.remove_value("UpAndRunning");
        }
    }
    InstallLogLine(InstallLogLevel::Info) << "[ClearRegInfo] End!!";
}

void ProductSteps::OpenSupportPage(const CStdString& address) {
    // The result is not looked at, so a page that does not open has no effect on the run.
    ShellExecuteSafe(shell_kind::http_url_shell_only, "open", ToUtf8(address.View()), {}, {}, 5);
}
