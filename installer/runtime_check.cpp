/*
 * Decides whether the runtime is present by asking the registry first and the disk second. Both
 * must agree, so the disk is not looked at when no key opens. Nothing is cached, so each call
 * looks again.
 */
#include "installer/runtime_check.h"

#include "compat/registry/registry.h"

#include <cstdlib>
#include <dirent.h>
#include <fnmatch.h>
#include <string>

namespace {

constexpr const char* kProductCodes[] = {
    "{FF66E9F6-83E7-3A3E-AF14-8DE9A809A6A4}",
    "{9A25302D-30C0-39D9-BD6F-21E6EC160475}",
    "{1F1C2DFC-2D24-3E06-BCB8-725134ADF989}",
    "{9BE518E6-ECC6-35A9-88E4-87755C07200F}",
};

bool AnyProductKeyOpens() {
    const compat::registry::root machine{compat::registry::hive::local_machine, compat::registry::view::view_32};
    for (const char* code : kProductCodes) {
        compat::registry::key key;
        // open returns 0 on success, and one product code that opens is enough.
        if (key.open(machine, std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + code) == 0) {
            return true;
        }
    }
    return false;
}

// A first match of "<Windows folder>\winsxs\x86_microsoft.vc90.crt_*"
// (names compared without regard to case, as that file system does).
bool SideBySideFolderExists() {
    const char* windows = std::getenv("VANTOR_WINDOWS_FOLDER");
    // An unset, empty or relative setting ends the search before any folder is opened.
    if (windows == nullptr || windows[0] != '/') return false;
    DIR* dir = opendir((std::string(windows) + "/winsxs").c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        // fnmatch returns 0 on a match, which ends the loop and still reaches closedir.
        found = fnmatch("x86_microsoft.vc90.crt_*", entry->d_name, FNM_CASEFOLD) == 0;
    }
    closedir(dir);
    return found;
}

}  // namespace

bool IsVC90RuntimeInstalled() { return AnyProductKeyOpens() && SideBySideFolderExists(); }
