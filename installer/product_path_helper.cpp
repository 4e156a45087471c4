/*
 * Turns a root index into a folder path and builds two kinds of search on it: one for a place that
 * can be written, one for folders that hold an installed copy. GetRoot takes a path from
 * ComputeRoot and keeps it in roots_, so a later change of the environment goes unseen until
 * Reset. The write searches create each root and try it with a folder that is removed again. The
 * searches for copies look roots up without creating them and append to the caller's list what
 * CheckInstalledBin accepts.
 */
#include "installer/product_path_helper.h"

#include "compat/paths/paths.h"
#include "installer/file_system.h"
#include "installer/std_string.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// CheckInstalledBin refuses a path of this size or more, so 258 is the longest it lists, counted
// in UTF-8 bytes.
constexpr std::size_t kMaxPathChars = 259;

std::string EnvFolder(const char* name) {
    const char* value = std::getenv(name);
    // A relative or empty value counts as unset, so no root ever depends on the current directory.
    if (value == nullptr || value[0] != '/') return {};
    std::string folder = value;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string HomeSub(const char* sub) {
    const std::string home = EnvFolder("HOME");
    return home.empty() ? std::string() : home + "/" + sub;
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The character after the prefix must end a path component: with root "/opt/pf", "/opt/pf/bin"
// matches and "/opt/pfx" does not.
bool ProgramFilesPrefixMatches(std::string_view path, const std::string& root) {
    if (root.empty()) return false;
    if (!StartsWith(path, root)) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

// Here `create` matters only to the temporary folder (index 3); GetRoot creates the others after
// this call.
std::optional<std::string> CTarnProductPathHelper::ComputeRoot(int index, bool create) {
    std::string base;
    std::string name = "KTXMeetings";
    switch (index) {
    case 0: base = compat::app_data_folder(); break;
    case 1: {
        base = EnvFolder("XDG_STATE_HOME");
        if (base.empty()) base = HomeSub(".local/state");
        break;
    }
    case 2:
        base = EnvFolder("VANTOR_PROGRAM_FILES");
        name = "Kestrel Meet(64bit)";
        break;
    case 3: {
        std::string temp = EnvFolder("TMPDIR");
        if (temp.empty()) temp = "/tmp";
        // A shared folder: only a folder of ours, closed to others, will do;
        // it is made only when asked to.
        const std::string name = "KTXMeetings-" + std::to_string(getuid());
        struct stat st {};
        if (!create && lstat((temp + "/" + name).c_str(), &st) != 0) return std::nullopt;
        const std::string own = compat::private_folder(temp, name);
        if (own.empty()) return std::nullopt;
        return own + "/";
    }
    case 4: {
        base = EnvFolder("XDG_CACHE_HOME");
        if (base.empty()) base = HomeSub(".cache");
        break;
    }
    case 5: base = ProgramFolder(); break;
    // Roots 2 and 6 share this base and differ only in the folder name appended below.
    case 6: base = EnvFolder("VANTOR_PROGRAM_FILES"); break;
    default: return std::nullopt;
    }
    if (base.empty()) return std::nullopt;
    return base + "/" + name + "/";
}

int CTarnProductPathHelper::GetRoot(int index, std::string& out, bool create) {
    if (index < 0 || index >= product_root::count) return product_root::end_of_list;
    const auto i = static_cast<std::size_t>(index);
    // Only a success is cached. A temporary folder missing in a lookup that does not create is
    // computed again by the next call, which may create it.
    if (!roots_[i]) roots_[i] = ComputeRoot(index, create);
    if (!roots_[i]) return product_root::unavailable;
    // Runs for a cached root too, because the path may have been cached by a lookup that did not
    // create the folder.
    if (create && compat::create_folder_chain(*roots_[i], 0755) != 0) return product_root::unavailable;
    out = *roots_[i];
    return product_root::ok;
}

bool CTarnProductPathHelper::MakeClearSubfolder(const std::string& root, std::string_view name) {
    // The name must be a single plain component, since root + name is deleted with its contents at
    // the end.
    if (!compat::is_safe_component(name)) return false;
    const std::string probe = root + std::string(name);
    if (probe.size() >= 260) return false;
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // mkdir reports EEXIST for a file or a link as well, so the type is checked separately.
    if (!IsRealFolder(root)) return false;
    // A folder that already exists is accepted here, and whatever it holds is deleted below; pass
    // only names whose contents may go.
    if (mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!IsRealFolder(probe)) return false;
    return RecursiveRemoveDirA(probe.c_str());
}

bool CTarnProductPathHelper::GetWritableRoot(std::string& out, const std::vector<std::string>& names) {
    const std::vector<std::string> probes = names.empty() ? std::vector<std::string>{"tarninstall000"} : names;
    for (int index = 0; index < product_root::count; ++index) {
        std::string root;
        if (GetRoot(index, root, true) != product_root::ok) continue;
        bool all = true;
        // Once one name fails, `all` stops further calls, so the remaining names are neither
        // created nor cleared in this root.
        for (const std::string& name : probes) all = all && MakeClearSubfolder(root, name);
        if (all) {
            out = root;
            return true;
        }
    }
    return false;
}

bool CTarnProductPathHelper::GetWritableSubfolder(std::string& out, const std::vector<std::string>& names) {
    for (int index = 0; index < product_root::count; ++index) {
        std::string root;
        if (GetRoot(index, root, true) != product_root::ok) continue;
        for (const std::string& name : names) {
            if (MakeClearSubfolder(root, name)) {
                // The result has no trailing '/', and the folder itself has just been removed
                // again: the caller has to create it.
                out = root + name;
                return true;
            }
        }
    }
    return false;
}

// True means that no error occurred, not that a copy was found; the caller sees a find only in
// `list`.
bool CTarnProductPathHelper::CheckInstalledBin(const std::string& root, std::string_view name,
                                               std::vector<FoundProduct>& list) {
    const std::string folder = root + std::string(name);
    if (!IsRealFolder(folder)) return true;
    const bool hasClient = IsRealFile(folder + "/KestrelMeet.exe") || IsRealFile(folder + "/Tarn.exe");
    const bool hasLibraries = IsRealFile(folder + "/tnChatApp.dll") && IsRealFile(folder + "/tnVideoApp.dll") &&
                              IsRealFile(folder + "/Wexlib.dll");
    if (!hasClient || !hasLibraries) return true;
    if (folder.size() >= kMaxPathChars) return false;
    list.push_back(FoundProduct{0, 1, folder});
    return true;
}

bool CTarnProductPathHelper::SearchBinFolders(const std::string& root, std::vector<FoundProduct>& list) {
    bool ok = true;
    // The call stands left of `&& ok` so that every name is still searched after a failure.
    for (const char* name : kBinFolderNames) ok = CheckInstalledBin(root, name, list) && ok;
    return ok;
}

bool CTarnProductPathHelper::FindInstalledBins(std::vector<FoundProduct>& list) {
    bool ok = true;
    for (int index : {6, 2, 0, 1, 3, 4, 5}) {
        std::string root;
        if (GetRoot(index, root, false) != product_root::ok) continue;
        ok = SearchBinFolders(root, list) && ok;
    }
    return ok;
}

// Unlike FindInstalledBins, a root that cannot be obtained makes the result false, although the
// other roots are still searched and `list` may be filled.
bool CTarnProductPathHelper::FindInstalledBinsAll(std::vector<FoundProduct>& list, bool skipProgramFiles) {
    bool ok = true;
    for (int index = 0; index < product_root::count; ++index) {
        if (skipProgramFiles && (index == 2 || index == 6)) continue;
        std::string root;
        if (GetRoot(index, root, false) != product_root::ok) {
            ok = false;
            continue;
        }
        ok = SearchBinFolders(root, list) && ok;
    }
    return ok;
}

bool CTarnProductPathHelper::IsUnderProgramFiles(std::string_view path) {
    return ProgramFilesPrefixMatches(path, EnvFolder("VANTOR_PROGRAM_FILES"));
}

bool RecursiveRemoveDir(const std::string& path) {
    if (path.empty() || path.size() >= 260) return false;
    return RemoveDirTree(path);
}

bool RecursiveRemoveDirA(const char* path) {
    if (path == nullptr) return false;
    return RecursiveRemoveDir(path);
}

bool RecursiveRemoveDirW(const char16_t* path) {
    if (path == nullptr) return false;
    const std::u16string_view text(path);
    // The limit counts characters of the UTF-16 path.
    if (text.size() >= 260) return false;
    // Goes straight to RemoveDirTree because RecursiveRemoveDir counts UTF-8 bytes: 200 two-byte
    // characters pass the limit here, but as 400 bytes they would be refused there.
    return RemoveDirTree(ToUtf8(text));
}
