/*
 * Turns the installer's parsed command line into what starts the client, and copies one library
 * file into a second folder. ForEachLaunchParam is the single source of parameter names and order
 * for the URL, the prepared launch and the actual launch, so the three agree. BuildLaunchTail
 * decides whether an explicit argument list applies; when it returns false, both callers pass null
 * in place of the list.
 */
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
        // The pointer refers to a string that lives for this iteration only, so a callback that
        // keeps the value has to copy it.
        fn(name, value->IsEmpty() ? nullptr : text.c_str());
    }
}

}  // namespace

std::string BuildLaunchUrl(const CInstallerCommandLine& c) {
    LaunchParamList list;
    ForEachLaunchParam(c, [&](const char* name, const char* value) { list.Set(name, value); });
    return BuildLaunchUrl(list);
}

// The rules run in order and a later one replaces the list of an earlier one: the URL, then the
// upgrade text, then the action id. The prompt-update argument is appended to the list of the last
// two, but takes the place of a URL list, because the URL does not set ruleApplied. An upgrade
// with the text "--a --b" and skipRegistry false gives KestrelMeet.exe, --a, --b,
// --promptupdateaction=touched.
bool BuildLaunchTail(const CInstallerCommandLine& c, bool skipRegistry, std::vector<std::string>& tail) {
    tail.clear();
    bool haveTail = false;
    bool ruleApplied = false;
    if (!c.url.IsEmpty()) {
        tail = {"KestrelMeet.exe", "--url=" + ToUtf8(c.url.View())};
        haveTail = true;
    }
    if (c.command == InstallerCommand::Upgrade && !c.upgradeText.IsEmpty()) {
        tail = {"KestrelMeet.exe"};
        // The text is split by the quoting rules of the command line, so a quoted part with blanks
        // stays one argument.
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
    return haveTail;
}

ClientLaunch BuildClientLaunch(const CInstallerCommandLine& c, const std::string& folder, bool skipRegistry) {
    LaunchParamList params;
    ForEachLaunchParam(c, [&](const char* name, const char* value) { params.Set(name, value); });
    std::vector<std::string> tail;
    const bool haveTail = BuildLaunchTail(c, skipRegistry, tail);
    return ClientLaunchOf(folder, haveTail ? &tail : nullptr, params);
}

int32_t LaunchClient(const CInstallerCommandLine& c, const std::string& knownFolder, bool skipRegistry) {
    CPluginImpHelper& helper = CPluginImpHelper::Instance();
    // The process-wide list the client's URL is made of; the same names are
    // updated when the client is started again.
    ForEachLaunchParam(c, [&](const char* name, const char* value) { helper.SetLaunchParam(name, value); });
    std::vector<std::string> tail;
    const bool haveTail = BuildLaunchTail(c, skipRegistry, tail);
    return helper.LaunchQMApp(haveTail ? &tail : nullptr, skipRegistry, knownFolder);
}

bool CopyWinHttpToBin(InstallJournal& journal, const std::string& programFolder, const std::string& binHome) {
    if (programFolder.empty() || binHome.empty()) return false;
    PackageDigest digest;
    if (!digest.Create(programFolder + "/winhttp.dll")) return false;
    if (!digest.IsTrustedPackage()) {
        InstallLogLine(InstallLogLevel::Warning) << "[CopyWinHttpToBin] winhttp.dll is not trusted, not copied";
        return false;
    }
    // Opening the path again could yield a different file from the one that was checked. The
    // descriptor is owned here and closed on return.
    const compat::unique_fd source = digest.TakeFile();
    // Trailing slashes are dropped, but a lone "/" stays: "/a/bin//" becomes "/a/bin".
    std::string root = binHome;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    auto copy = [&](int out) {
        char buffer[65536];
        for (off_t offset = 0;;) {
            // An explicit offset makes the copy start at byte 0 wherever the descriptor's own
            // position stands.
            const ssize_t n = pread(source.get(), buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) continue;
            // Zero is end of file and means success; a negative result is a read error and fails
            // the copy.
            if (n <= 0) return n == 0;
            // One write may take fewer bytes than asked: if 40000 of 65536 are accepted, the next
            // round writes the remaining 25536 from buffer + 40000.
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
