/*
 * Keeps the launch parameters, finds the installed client's folder and starts the client with
 * them. A launch runs from SetLaunchParam, which fills the list, through LaunchQMApp, which asks
 * GetInstallPath for a folder unless the caller knows one, to ClientLaunchOf, which turns folder
 * and parameters into a program path and arguments. The parameters and the lazily made path helper
 * live in the one shared object, so parameters must be stored before the launch and stay for later
 * launches until Reset.
 */
#include "installer/plugin_imp_helper.h"

#include "compat/registry/registry.h"
#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
#include "installer/file_system.h"
#include "installer/install_log.h"
#include "installer/shell_execute.h"
#include "installer/shell_registration.h"
#include "installer/std_string.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Counts raw bytes, before encoding. A stored value may have up to 409,599 bytes, so a longer one
// is shortened in the URL but not in the list.
constexpr std::size_t kEncodedValueLimit = 65536;
constexpr int kShowNormal = 1;

// The length of `text` when it is below `field`, else npos (too long).
std::size_t BoundedLength(const char* text, std::size_t field) {
    // Reads at most one byte past kMeasureLimit. That cap lies above both field sizes, so a
    // measurement stopped there still comes out as too long. With a field of 128, a length of 127
    // passes (127 + 1 <= 128) and 128 gives npos.
    const std::size_t n = strnlen(text, LaunchParamList::kMeasureLimit + 1);
    return n + 1 <= field ? n : std::string::npos;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The null name is refused first, so Find cannot answer -1 here and `at` is a valid index or
// Count(). An overwritten entry keeps its position, which keeps the order of the URL stable.
bool LaunchParamList::Set(const char* name, const char* value) {
    if (name == nullptr) return false;
    const int at = Find(name);
    if (at < Count()) {
        Entry& entry = entries_[static_cast<std::size_t>(at)];
        // Emptied before the new value is measured, so a value that is too long leaves an empty
        // entry and not the previous value. The entry itself stays and still appears in the URL as
        // "name=&".
        entry.value.clear();
        if (value == nullptr) return true;
        const std::size_t n = BoundedLength(value, kValueField);
        if (n == std::string::npos) return false;
        entry.value.assign(value, n);
        return true;
    }
    return Add(name, value);
}

// The comparison is exact and case-sensitive. Callers must test against Count() as well as for -1
// before they index with the result.
int LaunchParamList::Find(const char* name) const {
    if (name == nullptr) return -1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name) return static_cast<int>(i);
    }
    return Count();
}

// Both lengths are checked before anything is stored, so a refusal leaves the list as it was.
// Duplicates are not looked for here; one entry per name holds only for callers that go through
// Set.
bool LaunchParamList::Add(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return false;
    const std::size_t nameLength = BoundedLength(name, kNameField);
    const std::size_t valueLength = BoundedLength(value, kValueField);
    if (nameLength == std::string::npos || valueLength == std::string::npos) return false;
    entries_.push_back({std::string(name, nameLength), std::string(value, valueLength)});
    return true;
}

bool LaunchParamList::GetAt(int index, std::string& name, std::string& value) const {
    if (index < 0 || index >= Count()) return false;
    name = entries_[static_cast<std::size_t>(index)].name;
    value = entries_[static_cast<std::size_t>(index)].value;
    return true;
}

void UrlEncodeParam(const char* text, char* out, std::size_t length) {
    if (text == nullptr || out == nullptr) return;
    static const char digits[] = "0123456789abcdef";
    char* o = out;
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, because the shift and mask below index `digits`: a negative char would index
        // outside the table. Byte 0xE9 gives digits[14] and digits[9], so "%e9"; a blank (0x20)
        // gives "%20".
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        if (plain) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '%';
            *o++ = digits[c >> 4];
            *o++ = digits[c & 15];
        }
    }
    *o = '\0';
}

// `out` is written only on success. The size is compared after the conversion to UTF-8 and leaves
// room for a terminator, so 1024 admits 1,023 bytes.
bool ReadInstallLocation(std::string& out, std::size_t size) {
    compat::registry::key entry;
    std::u16string location;
    if (entry.open({}, kUninstallKey) != 0 || entry.get_string("InstallLocation", location) != 0) return false;
    std::string text = ToUtf8(location);
    if (text.size() + 1 > size) return false;
    out = std::move(text);
    return true;
}

CPluginImpHelper& CPluginImpHelper::Instance() {
    // Built on the first call and kept until the process exits.
    static CPluginImpHelper helper;
    return helper;
}

void CPluginImpHelper::SetLaunchParam(const char* name, const char* value) { params_.Set(name, value); }

// A registered location is used only when CheckInstalledBin confirms a product there; otherwise
// the search decides. The buffer is not touched when the answer is false, and createFolder matters
// only for a folder that came from the search.
bool CPluginImpHelper::GetInstallPath(const InstallPathRequest& request) {
    if (request.buffer == nullptr) return false;
    if (!paths_) paths_ = std::make_unique<CTarnProductPathHelper>();
    if (!request.skipRegistry) {
        std::string location;
        if (ReadInstallLocation(location, request.size)) {
            while (location.size() > 1 && location.back() == '/') location.pop_back();
            // Splits parent and last component for the check: "/opt/meet/bin/" loses its last
            // slash and becomes "/opt/meet/" and "bin". A folder directly under the root, such as
            // "/bin", has its slash at 0 and is left to the search.
            const auto slash = location.rfind('/');
            std::vector<FoundProduct> confirmed;
            if (slash != std::string::npos && slash > 0 &&
                paths_->CheckInstalledBin(location.substr(0, slash + 1), location.substr(slash + 1), confirmed) &&
                !confirmed.empty()) {
                *request.buffer = location;
                InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::GetInstallPath] Get Install Path:" << location;
                return true;
            }
        }
    }
    std::vector<FoundProduct> found;
    // Only the first product found is used, so the order in which the path helper reports them
    // decides.
    paths_->FindInstalledBins(found);
    if (found.empty()) return false;
    std::string folder = found.front().binFolder;
    if (folder.size() + 1 > request.size) folder.resize(request.size > 0 ? request.size - 1 : 0);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (request.createFolder && !IsFolder(folder)) mkdir(folder.c_str(), 0755);
    *request.buffer = folder;
    return true;
}

ClientLaunch ClientLaunchOf(const std::string& folder, const std::vector<std::string>* tail,
                            const LaunchParamList& params) {
    ClientLaunch launch;
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    launch.program = base + "/KestrelMeet.exe";
    // A tail that is given but empty still wins: the client then starts without arguments, even
    // when parameters are stored.
    if (tail != nullptr) {
        launch.args = *tail;
    } else if (params.Count() > 0) {
        launch.args = {"--url=" + BuildLaunchUrl(params)};
    }
    return launch;
}

// A non-empty knownFolder skips the lookup, and skipRegistry then has no effect. The stored
// parameters are only read, so a second launch sends them again.
int32_t CPluginImpHelper::LaunchQMApp(const std::vector<std::string>* tail, bool skipRegistry,
                                      const std::string& knownFolder) {
    std::string folder = knownFolder;
    if (folder.empty()) {
        InstallPathRequest request;
        request.buffer = &folder;
        request.skipRegistry = skipRegistry;
        if (!GetInstallPath(request)) {
            InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] Error, failed to get install paht";
            return 1;
        }
    }
    const ClientLaunch launch = ClientLaunchOf(folder, tail, params_);
    // Checked before the start, so a missing program answers 2 without a start being tried.
    if (!IsRealFile(launch.program)) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CPluginImpHelper::LaunchQMApp] failed, may-be caused you uninstalled the product.";
        return 2;
    }
    // The start takes one string, so each argument is quoted before joining; otherwise an argument
    // with blanks would be split by the receiver.
    std::u16string parameters;
    for (const std::string& a : launch.args) {
        if (!parameters.empty()) parameters += u" ";
        parameters += QuoteCommandLineArgument(FromUtf8(a));
    }
    // Only the logged copy is masked; the start below gets the real parameters.
    InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] program, cmd line:"
                                          << MaskCredentials(FromUtf8(launch.program) + u" " + parameters);
    // As the desktop user: an elevated installer does not hand its elevation on.
    const int32_t code =
        ShellExecuteSafe(shell_kind::as_shell_user, "", launch.program, ToUtf8(parameters), "", kShowNormal);
    // Follows the ShellExecute convention: results above 32 mean started, lower ones are error
    // codes.
    if (code > 32) {
        InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] success to lauch app";
        return 0;
    }
    // The program can vanish between the check above and the start, so these codes give the same 2
    // as that check.
    if (code == shell_result::file_not_found || code == 3) {
        InstallLogLine(InstallLogLevel::Info)
            << "[CPluginImpHelper::LaunchQMApp] failed, may-be caused you uninstalled the product.";
        return 2;
    }
    InstallLogLine(InstallLogLevel::Info) << "[CPluginImpHelper::LaunchQMApp] failed to lauch app, error: " << errno;
    return 1;
}

void CPluginImpHelper::Reset() {
    params_.Clear();
    // The next GetInstallPath makes a new path helper.
    paths_.reset();
}

std::string BuildLaunchUrl(const LaunchParamList& params) {
    std::string url = "tarnktx://win.launch?";
    std::string name;
    std::string value;
    std::string encoded;
    for (int i = 0; i < params.Count(); ++i) {
        params.GetAt(i, name, value);
        const std::size_t n = std::min(value.size(), kEncodedValueLimit);
        // Room for the worst case, where each byte becomes three characters, plus the terminator:
        // 65,536 bytes need 196,609.
        encoded.assign(3 * n + 1, '\0');
        UrlEncodeParam(value.data(), encoded.data(), n);
        // c_str() ends the copy at the encoder's terminator. Appending `encoded` itself would also
        // bring the unused zero bytes behind it into the URL.
        url += name + "=" + encoded.c_str() + "&";
    }
    return url;
}
