// The package's job list, Install.xml: every entry becomes a job record in
// the install or the uninstall set. Keywords are matched exactly; a job that
// cannot be understood is recorded with ErrorOccur and left out, and the other
// jobs are still read.
#pragma once

#include "installer/std_string.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

enum class FileOp : int32_t { NONE = 0, add = 1, remove = 2, move = 3, addDir = 4, removeDir = 5, unzip = 6 };
enum class RegOp : int32_t { NONE = 0, adddir = 1, addkey = 2, removedir = 3, removekey = 4 };
enum class RegRoot : int32_t { hkcr = 0, hkcu = 1, hklm = 2 };
enum class RegValueType : int32_t { none = 0, string = 1, stringlist = 2, dword = 3 };
enum class ShortCutOp : int32_t { NONE = 0, add = 1, remove = 2, addDir = 3, removeDir = 4 };

struct FileOpJob {
    CStdString name, src, dest, destname;
    FileOp op = FileOp::NONE;
    int32_t optional = 0;
};

struct RegOpJob {
    RegOp op = RegOp::NONE;
    RegRoot root = RegRoot::hkcu;
    CStdString path, tarnDir, key, value;
    RegValueType type = RegValueType::none;
};

struct ShortCutOpJob {
    ShortCutOp op = ShortCutOp::NONE;
    CStdString target, args, linkFile, description;
    int32_t showMode = 1;
    CStdString currDir, iconFile;
    int32_t iconIdx = 0;
    bool needAppID = false;
};

struct KillProcessJob {
    CStdString name;
};

struct InstallJobSet {
    std::vector<FileOpJob> fileJobs;
    std::vector<RegOpJob> regJobs;
    std::vector<ShortCutOpJob> shortcutJobs;
    std::vector<KillProcessJob> processJobs;
    void Clear();
};

// Install.xml documents nest a few levels; anything deeper is refused before
// the XML reader walks it.
inline constexpr int kMaxJobFileDepth = 64;

class InstallJobFile {
public:
    // Reads the job file at `path` (UTF-8). Empties both sets first. A null
    // path records 10002; a document that cannot be read, has no root, or
    // whose install or uninstall element fails records 10003 and answers false.
    bool ParseFile(const char* path);
    // The same from a document in memory (the fuzz target, tests).
    bool ParseText(std::string_view xml);

    InstallJobSet install;
    InstallJobSet uninstall;

private:
    bool ParseDocument(tinyxml2::XMLDocument& document);
    bool ParseInstallJobs(const tinyxml2::XMLElement& element);
    bool ParseUninstallJobs(const tinyxml2::XMLElement& element);
};

// The folder variables of a job field, replaced in the given order, every
// occurrence, case-sensitively; the search goes on behind an inserted text.
struct FolderVariable {
    std::u16string_view name;  // "$bin$"
    std::u16string_view value;
};
std::u16string ExpandFolderVariables(std::u16string_view text, const std::vector<FolderVariable>& variables);
