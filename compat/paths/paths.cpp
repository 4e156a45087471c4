/*
 * Builds and checks paths, and creates folders. The data, configuration and state folders come
 * from an absolute path in the environment, or else from one under HOME. The runtime folder must
 * also pass a check of owner and mode, and falls back to a private one under /tmp. The functions
 * that answer a folder report failure as an empty string, so callers test for it before joining.
 */
#include "compat/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace compat {
namespace {

// An absolute path from the environment, without trailing '/' ("/" stays).
std::string absolute_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/') return {};
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string xdg_folder(const char* variable, const char* home_relative) {
    std::string folder = absolute_env(variable);
    if (!folder.empty()) return folder;
    const std::string home = absolute_env("HOME");
    // Without this test path_join would answer the bare relative part, a folder under the current
    // directory.
    if (home.empty()) return {};
    return path_join(home, home_relative);
}

// A directory (not a symlink) owned by us and closed to group and others.
bool is_private_dir(const std::string& path) {
    // lstat looks at the link itself, so a symlink to a folder of ours fails S_ISDIR. Mode 0750
    // fails as well: 0750 & 077 is 050.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string to_posix_path(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string path_join(std::string_view folder, std::string_view rest) {
    std::string a = to_posix_path(folder);
    std::string b = to_posix_path(rest);
    if (a.empty()) return b;
    if (b.empty()) return a;
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    std::size_t skip = 0;
    while (skip < b.size() && b[skip] == '/') ++skip;
    // Only "/" can still end in a slash here: "/" and "x" give "/x", while "/a//" and "/b" give
    // "/a/b".
    if (a.back() != '/') a.push_back('/');
    a.append(b, skip, std::string::npos);
    return a;
}

bool is_safe_component(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name) {
        // A NUL would cut the name short in c_str(), so the file opened would not be the one
        // checked.
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

bool append_component(std::string& folder, std::string_view name) {
    if (!is_safe_component(name)) return false;
    folder = path_join(folder, name);
    return true;
}

std::string app_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::string config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::string state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

std::string runtime_folder() {
    std::string xdg = absolute_env("XDG_RUNTIME_DIR");
    if (!xdg.empty() && is_private_dir(xdg)) return xdg;
    return private_folder("/tmp", "vantor-" + std::to_string(::geteuid()));
}

std::string private_folder(std::string_view parent, std::string_view name) {
    if (!is_safe_component(name)) return {};
    const std::string path = path_join(parent, name);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Whether we just made it or it was there, it must be ours alone. A folder
    // someone else planted (or a symlink) is refused, never adjusted.
    return is_private_dir(path) ? path : std::string();
}

int create_folder_chain(std::string_view path, mode_t mode) {
    const std::string full = to_posix_path(path);
    if (full.empty()) return EINVAL;
    std::size_t pos = 0;
    for (;;) {
        // Searching from pos + 1 steps over a leading slash. "/a//b" yields "/a", "/a/" and
        // "/a//b"; the one ending in a slash is passed over.
        pos = full.find('/', pos + 1);
        const std::string part = full.substr(0, pos);
        if (!part.empty() && part.back() != '/') {
            if (::mkdir(part.c_str(), mode) != 0) {
                const int err = errno;
                if (err != EEXIST) return err;
                struct stat st{};
                // stat follows links, so a symlink to a folder counts as a folder here, unlike in
                // private_folder.
                if (::stat(part.c_str(), &st) != 0) return errno;
                if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            }
        }
        if (pos == std::string::npos) return 0;
    }
}

}  // namespace compat
