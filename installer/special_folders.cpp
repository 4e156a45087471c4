/*
 * Finds the folders the installer works with, from absolute environment paths, the user's
 * directory settings and the running program's own link in /proc. DesktopFolder and
 * StartMenuFolder just compute a path; the Get functions pass that path through MadeFolder, which
 * creates what is missing. Failure travels as an empty string through the path functions and as
 * false through the Get functions. No state is kept, so each call reads the environment again.
 */
#include "installer/special_folders.h"

#include "compat/paths/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An unset, empty or relative value counts as missing, so callers have one empty case to test and
// can join names onto the result.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string SelfPath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminator, so the length comes from its result; -1 or 0 gives the empty
    // text.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string DesktopFolder() {
    const std::string home = Env("HOME");
    const std::string config = compat::config_folder();
    if (!config.empty()) {
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line;
        // The first usable entry wins; a relative value is passed over and reading goes on.
        while (std::getline(in, line)) {
            if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
            // The key with its equals sign is 16 characters long. With HOME=/home/u, "$HOME/Desk"
            // loses its quotes, then the 5 characters of $HOME, and becomes /home/u/Desk.
            std::string value = line.substr(16);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (value.rfind("$HOME", 0) == 0) {
                if (home.empty()) break;
                value = home + value.substr(5);
            }
            if (!value.empty() && value[0] == '/' && value.find("/../") == std::string::npos) return value;
        }
    }
    return home.empty() ? std::string() : home + "/Desktop";
}

std::string StartMenuFolder() {
    const std::string data = compat::app_data_folder();
    return data.empty() ? std::string() : data + "/applications";
}

namespace {

bool MadeFolder(const std::string& folder, std::string& out) {
    if (folder.empty() || folder[0] != '/') return false;
    // Each missing folder on the way, as the shell's lookup with its create flag.
    for (std::size_t at = folder.find('/', 1); ; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        // EEXIST also comes back when a plain file has the name, which is why the finished path is
        // checked with stat below. For /a/b the calls are /a, then /a/b.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Written after the last check, so a failed call leaves the caller's text as it was.
    out = folder;
    return true;
}

}  // namespace

bool GetDesktopPath(std::string& out) { return MadeFolder(DesktopFolder(), out); }

bool GetProgramsPath(std::string& out) { return MadeFolder(StartMenuFolder(), out); }

std::string RunningProgramPath() { return SelfPath(); }

std::string RunningProgramFolder() {
    const std::string path = SelfPath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string RunningProgramName() {
    const std::string path = SelfPath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string InstallJournalPath() {
    std::string state = Env("XDG_STATE_HOME");
    if (state.empty()) {
        const std::string home = Env("HOME");
        if (home.empty()) return {};
        state = home + "/.local/state";
    }
    // The state folder has to exist before the private folder is asked for inside it.
    if (compat::create_folder_chain(state, 0700) != 0) return {};
    const std::string folder = compat::private_folder(state, "vantor-installer");
    return folder.empty() ? std::string() : folder + "/install.journal";
}
