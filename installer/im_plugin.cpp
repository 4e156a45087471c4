/*
 * Reads the plug-in's version and enabled flag from the registry, decides from them whether it
 * must be registered again, and runs the plug-in's own program to register or remove it.
 * IsNeedReRegister combines the two registry reads with the caller's word on a changed folder. It
 * starts nothing itself; RegOutlookIMPlugin and UnregOutlookIMPlugin do that through
 * LaunchAsAdmin, which blocks until the program ends.
 */
#include "installer/im_plugin.h"

#include "compat/registry/registry.h"
#include "installer/file_system.h"
#include "installer/install_log.h"
#include "installer/process_tools.h"
#include "installer/std_string.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace {

constexpr const char* kProvidersKey = "Software\\IM Providers";
// A subkey of the one above, but read from the machine's hive, while the enabled flag is a value
// of the parent key.
constexpr const char* kTarnProviderKey = "Software\\IM Providers\\Tarn";

}  // namespace

// `version` is overwritten on each path: a missing key or an unreadable value leaves it empty,
// which gives the answer false.
bool IsXQOutlookIMPluginRegistered(std::u16string& version) {
    compat::registry::key tarn;
    std::u16string text;
    int r = tarn.open({compat::registry::hive::local_machine}, kTarnProviderKey);
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Info)
            << "[IsXQOutlookIMPluginRegistered]  key.Open STR_REGISTER_IM_PROVIDERS failed! lResult:" << r;
    } else if ((r = tarn.get_string("OIPVersion", text)) != 0) {
        // A value of another type answers error_invalid_data (13).
        text.clear();
        InstallLogLine(InstallLogLevel::Info)
            << "[IsXQOutlookIMPluginRegistered]  key.QueryStringValue failed! lResult:" << r;
    } else {
        InstallLogLine(InstallLogLevel::Info)
            << "[IsXQOutlookIMPluginRegistered] bRet:" << (text.empty() ? 0 : 1) << ", strInstallVersion:" << text;
    }
    version = text;
    return !version.empty();
}

bool IsXQOutlookIMPluginEnabled(std::u16string_view sid) {
    // A request for a named user is answered before the registry is opened.
    if (!sid.empty()) return false;
    compat::registry::key providers;
    uint32_t enabled = 0;
    int r = providers.open({}, kProvidersKey);
    if (r != 0) {
        InstallLogLine(InstallLogLevel::Info)
            << "[IsXQOutlookIMPluginEnabled]  key.Open STR_REGISTER_IM_PROVIDERS failed! lResult:" << r;
        return false;
    }
    if ((r = providers.get_dword("EnableOIP", enabled)) != 0) {
        InstallLogLine(InstallLogLevel::Info)
            << "[IsXQOutlookIMPluginEnabled]  key.QueryDWORDValue  STR_REG_OIP_ENABLE failed! lResult:" << r;
        return false;
    }
    InstallLogLine(InstallLogLevel::Info) << "[IsXQOutlookIMPluginEnabled]  bRet:" << (enabled == 1 ? 1 : 0);
    // Just the value 1 counts as enabled; a 2 is off, as are a missing key or value.
    return enabled == 1;
}

// The order of the tests decides: a plug-in that is not enabled gives false even when the folder
// changed or no version is registered. The versions are compared last, when it is enabled,
// registered and in the same folder.
bool CIMPluginWrapper::IsNeedReRegister(bool changeBin) {
    InstallLogLine(InstallLogLevel::Info) << "[IsNeedReRegister]";
    if (!IsXQOutlookIMPluginEnabled(u"")) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CIMPluginWrapper::IsNeedReRegister] IsXQOutlookIMPluginEnabled is false, return false!";
        return false;
    }
    std::u16string version;
    if (!IsXQOutlookIMPluginRegistered(version)) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CIMPluginWrapper::IsNeedReRegister] IsXQOutlookIMPluginRegistered is false, return true!";
        return true;
    }
    if (changeBin) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CIMPluginWrapper::IsNeedReRegister] IsXQOutlookIMPluginRegistered & bChangeBin, return true!";
        return true;
    }
    // Any difference counts, not just an older version: with 1.1.0 in the package, a registered
    // 1.0.9 and a registered 1.2.0 both give true.
    const bool differs = version != kImPluginPackageVersion;
    if (differs) {
        InstallLogLine(InstallLogLevel::Info) << "[IsNeedReRegister] strPackageVersion:" << kImPluginPackageVersion
                                              << ", strInstallVersion:" << version;
    }
    InstallLogLine(InstallLogLevel::Info) << "[IsNeedReRegister] bRet:" << (differs ? 1 : 0);
    return differs;
}

bool CIMPluginWrapper::LaunchAsAdmin(std::u16string_view binHome, const std::string& parameters) {
    if (binHome.empty()) {
        InstallLogLine(InstallLogLevel::Error) << "[CIMPluginWrapper::LaunchAsAdmin] binHome is empty";
        return false;
    }
    // Trailing slashes are cut before the name is joined, so /opt/app/ gives
    // /opt/app/TarnOutlookIMPlugin.exe.
    std::string folder = ToUtf8(binHome);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string program = folder + "/TarnOutlookIMPlugin.exe";
    if (!IsRealFile(program)) {
        InstallLogLine(InstallLogLevel::Info) << "[CIMPluginWrapper::LaunchAsAdmin] file not exist: " << program;
        return false;
    }
    // Only the exact text 1 refuses the start; unset or any other value lets it go on. 1223 is the
    // Windows code for an action the user cancelled.
    const char* deny = std::getenv("VANTOR_INSTALL_DENY_ELEVATION");
    if (deny != nullptr && std::strcmp(deny, "1") == 0) {
        InstallLogLine(InstallLogLevel::Info) << "[CIMPluginWrapper::LaunchAsAdmin] ShellExecuteEx file error: "
                                              << program << " error: " << 1223;  // the user refused
        return false;
    }
    const uint32_t pid = SpawnProgram(program, {parameters}, {"VANTOR_INSTALL_ELEVATED=1"});
    if (pid == 0) {
        InstallLogLine(InstallLogLevel::Info) << "[CIMPluginWrapper::LaunchAsAdmin] fail to Launch process!";
        return false;
    }
    int status = 0;
    pid_t r = 0;
    // A signal can interrupt the wait while the program still runs, so EINTR waits again.
    do {
        r = waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (r < 0 && errno == EINTR);
    // A failed wait is logged but the answer stays true, and the exit status is not looked at.
    // True therefore means that the program was started, not that it registered or removed
    // anything.
    if (r != static_cast<pid_t>(pid)) InstallLogLine(InstallLogLevel::Info) << "[CIMPluginWrapper::LaunchAsAdmin] wait error";
    return true;
}

bool RegOutlookIMPlugin(std::u16string_view binHome) {
    InstallLogLine(InstallLogLevel::Info) << "[RegOutlookIMPlugin] binHome:" << binHome << " bPrompt:" << 1;
    return CIMPluginWrapper::LaunchAsAdmin(binHome, "/RegServer");
}

bool UnregOutlookIMPlugin(std::u16string_view binHome) {
    InstallLogLine(InstallLogLevel::Info) << "[UnregOutlookIMPlugin] binHome:" << binHome << " bPrompt:" << 1;
    return CIMPluginWrapper::LaunchAsAdmin(binHome, "/UnregServer");
}
