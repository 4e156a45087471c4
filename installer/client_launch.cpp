#include "installer/client_launch.h"

#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
#include "installer/file_system.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/package_thread.h"
#include "installer/plugin_imp_helper.h"
#include "installer/process_tools.h"
#include "installer/shell_execute.h"

#include <cerrno>
#include <functional>
#include <unistd.h>

namespace {

constexpr int kShowNormal = 1;

std::vector<std::string> Tokens(std::u16string_view text) {
    std::vector<std::string> out;
    for (const CommandLineToken& token : TokeniseCommandLine(text)) out.push_back(ToUtf8(token.text));
    return out;
}

// Every launch parameter in the URL's order, as UTF-8; an empty parameter is
// passed as null (not added, or emptied when already known).
void ForEachLaunchParam(const CInstallerCommandLine& c, const std::function<void(const char*, const char*)>& fn) {
    const std::pair<const char*, const CStdString*> params[] = {
        {"confid", &c.cid}, {"confno", &c.confNo}, {"pwd", &c.pwd},       {"pk", &c.pk},     {"tk", &c.tk},
        {"browser", &c.browser}, {"zc", &c.zc},  {"action", &c.action}, {"stype", &c.stype}, {"sid", &c.sid},
        {"token", &c.token2},    {"uid", &c.uid}, {"uname", &c.uname}};
    for (const auto& [name, value] : params) {
        const std::string text = ToUtf8(value->View());
        fn(name, value->IsEmpty() ? nullptr : text.c_str());
    }
}

}  // namespace

std::string BuildLaunchUrl(const CInstallerCommandLine& c) {
    LaunchParamList list;
    ForEachLaunchParam(c, [&](const char* name, const char* value) { list.Set(name, value); });
    return BuildLaunchUrl(list);
}

ClientLaunch BuildClientLaunch(const CInstallerCommandLine& c, const std::string& folder, bool skipRegistry) {
    ClientLaunch launch;
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    launch.program = base + "/KestrelMeet.exe";
    bool haveTail = false;
    std::vector<std::string> tail;
    bool ruleApplied = false;
    if (!c.url.IsEmpty()) {
        tail = {"KestrelMeet.exe", "--url=" + ToUtf8(c.url.View())};
        haveTail = true;
    }
    if (c.command == InstallerCommand::Upgrade && !c.upgradeText.IsEmpty()) {
        tail = {"KestrelMeet.exe"};
        for (std::string& t : Tokens(c.upgradeText.View())) tail.push_back(std::move(t));
        haveTail = ruleApplied = true;
    }
    if (!c.actionid.IsEmpty()) {
        tail = {"KestrelMeet.exe", "--actionid=" + ToUtf8(c.actionid.View())};
        haveTail = ruleApplied = true;
    }
    if (!skipRegistry && (c.command == InstallerCommand::Upgrade || c.command == InstallerCommand::Install)) {
        if (!ruleApplied) tail = {"KestrelMeet.exe"};
        tail.push_back(std::string("--promptupdateaction=") +
                       (c.command == InstallerCommand::Upgrade ? "touched" : "installed"));
        haveTail = true;
    }
    if (haveTail) {
        launch.args = tail;
    } else {
        const std::string url = BuildLaunchUrl(c);
        if (url.back() == '&') launch.args = {"--url=" + url};
    }
    return launch;
}

int32_t LaunchClient(const CInstallerCommandLine& c, const std::string& knownFolder, bool skipRegistry) {
    CPluginImpHelper& helper = CPluginImpHelper::Instance();
    // The process-wide list the client's URL is made of; the same names are
    // updated when the client is started again.
    // The process-wide list the client's URL is made of; the same names are
    // updated when the client is started again.
    ForEachLaunchParam(c, [&](const char* name, const char* value) { helper.SetLaunchParam(name, value); });
    std::string folder = knownFolder;
    if (folder.empty()) {
        InstallPathRequest request;
        request.buffer = &folder;
        request.skipRegistry = skipRegistry;
        if (!helper.GetInstallPath(request)) {
            InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] Error, failed to get install paht";
            return 1;
        }
    }
    const ClientLaunch launch = BuildClientLaunch(c, folder, skipRegistry);
    if (!IsRealFile(launch.program)) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CPluginImpHelper::LaunchQMApp] failed, may-be caused you uninstalled the product.";
        return 2;
    }
    std::u16string parameters;
    for (const std::string& a : launch.args) {
        if (!parameters.empty()) parameters += u" ";
        parameters += QuoteCommandLineArgument(FromUtf8(a));
    }
    InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] program, cmd line:"
                                          << MaskCredentials(FromUtf8(launch.program) + u" " + parameters);
    // As the desktop user: an elevated installer does not hand its elevation on.
    const int32_t code =
        ShellExecuteSafe(shell_kind::as_shell_user, "", launch.program, ToUtf8(parameters), "", kShowNormal);
    if (code > 32) {
        InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] success to lauch app";
        return 0;
    }
    if (code == shell_result::file_not_found || code == 3) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CPluginImpHelper::LaunchQMApp] failed, may-be caused you uninstalled the product.";
        return 2;
    }
    InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] failed to lauch app, error: " << errno;
    return 1;
}

bool CopyWinHttpToBin(InstallJournal& journal, const std::string& programFolder, const std::string& binHome) {
    if (programFolder.empty() || binHome.empty()) return false;
    PackageDigest digest;
    if (!digest.Create(programFolder + "/winhttp.dll")) return false;
    if (!digest.IsTrustedPackage()) {
        InstallLogLine(InstallLogLevel::Warning) << "[CopyWinHttpToBin] winhttp.dll is not trusted, not copied";
        return false;
    }
    const compat::unique_fd source = digest.TakeFile();
    std::string root = binHome;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    auto copy = [&](int out) {
        char buffer[65536];
        for (off_t offset = 0;;) {
            const ssize_t n = pread(source.get(), buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                done += w;
            }
            offset += n;
        }
    };
    return journal.PutFile(root, u"winhttp.dll", copy, 0644) == journal_result::ok;
}
