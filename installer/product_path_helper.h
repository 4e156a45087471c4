// The candidate product folders: where the installer may write (the install
// source, program and uninstaller folders) and where installed copies lie.
//
// Root index, system folder and folder here (docs/special-folders.md):
//   0 application data       $XDG_DATA_HOME/KTXMeetings/
//   1 local application data $XDG_STATE_HOME (else ~/.local/state)/KTXMeetings/
//   2 Program Files          <program files root>/Kestrel Meet(64bit)/
//   3 temporary folder       $TMPDIR (else /tmp)/KTXMeetings-<uid>/ (ours, 0700, checked;
//                            made only by a lookup that creates)
//   4 internet cache         $XDG_CACHE_HOME (else ~/.cache)/KTXMeetings/
//   5 the program's folder   <folder of install>/KTXMeetings/
//   6 Program Files (x86)    <program files root>/KTXMeetings/
// The Program Files root is the setting VANTOR_PROGRAM_FILES (an absolute
// path); without it roots 2 and 6 cannot be obtained.
//
// Paths are UTF-8 and end in '/'. Used on one thread at a time.
#pragma once

#include "installer/installer_steps.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace product_root {
inline constexpr int ok = 0;
inline constexpr int end_of_list = 1;
inline constexpr int unavailable = 3;
inline constexpr int count = 7;
}  // namespace product_root

// The program folder names tried in each root, in order.
inline constexpr std::array<const char*, 7> kBinFolderNames = {"bin",    "bin_00", "bin_01", "bin_02",
                                                               "bin_03", "bin_04", "bin_05"};

class CTarnProductPathHelper {
public:
    // 0 and the root (created when `create`), 1 above index 6, 3 when the
    // folder cannot be obtained.
    int GetRoot(int index, std::string& out, bool create);
    // Creates root and root + name, then removes root + name again.
    bool MakeClearSubfolder(const std::string& root, std::string_view name);
    // The first root (0..6, created) where every name passes MakeClearSubfolder.
    bool GetWritableRoot(std::string& out, const std::vector<std::string>& names);
    // The first root + bin name (roots 0..6, names in order) that passes.
    bool GetWritableSubfolder(std::string& out, const std::vector<std::string>& names);
    // Roots 6, 2, 0, 1, 3, 4, 5 (not created).
    bool FindInstalledBins(std::vector<FoundProduct>& list);
    // Roots 0..6; with skipProgramFiles roots 2 and 6 are skipped.
    bool FindInstalledBinsAll(std::vector<FoundProduct>& list, bool skipProgramFiles);
    bool SearchBinFolders(const std::string& root, std::vector<FoundProduct>& list);
    // Appends root + name when it is a folder holding the client program (or
    // "Tarn.exe") and its three libraries; false only for a path of 259
    // characters or more.
    bool CheckInstalledBin(const std::string& root, std::string_view name, std::vector<FoundProduct>& list);
    bool IsUnderProgramFiles(std::string_view path);

    // Forgets the cached roots (the settings changed: tests).
    void Reset() { roots_.fill(std::nullopt); }

private:
    std::optional<std::string> ComputeRoot(int index, bool create);
    std::array<std::optional<std::string>, product_root::count> roots_{};
};

// Removes a folder and everything in it (links are removed, never followed);
// a folder that is not there counts as removed. False for 260 characters or more.
bool RecursiveRemoveDir(const std::string& path);
// The same for a narrow (UTF-8) and a UTF-16 path: false for a null path or
// one of 260 characters or more; true when the path is gone afterwards
// (nothing to delete counts as success).
bool RecursiveRemoveDirA(const char* path);
bool RecursiveRemoveDirW(const char16_t* path);
