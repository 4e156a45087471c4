// The jobs the job engine runs: files and folders (CTarnFileOpEvent), registry
// keys and values (CTarnRegistryOpEvent) and links (CTarnShortCutOpEvent).
//
// Every path a job reaches must lie below one of its context's roots: the
// text is split into a root and a remainder that passes the path policy, and
// the file system is reached beneath the root only. Every change goes
// through the install journal, so an undo (the job's own Rollback, a failed
// run, or the next start after a crash) puts back what was there.
//
// Jobs run on the thread that runs their tree.
#pragma once

#include "compat/registry/registry.h"
#include "installer/desktop_link.h"
#include "installer/event_tree.h"
#include "installer/install_job_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class InstallJournal;

struct InstallJobContext {
    InstallJournal* journal = nullptr;
    // Folders file jobs may read and write (absolute, no trailing separator).
    std::vector<std::string> fileRoots;
    // Further folders file jobs may only read from (the installer's own folder).
    std::vector<std::string> readRoots;
    // Folders links may be written in: the desktop and the Start menu.
    std::vector<std::string> linkRoots;
    // Allowed link targets; an empty folder accepts every target.
    std::string programFolder;
    std::string uninstallerFolder;
};

// The expected MD5 digests (lower-case hexadecimal) of the archives unzip jobs
// may unpack, by exact file name. Empty unless set (the build for a package sets it).
void SetExpectedFileDigests(std::vector<std::pair<std::u16string, std::string>> table);

// Splits an absolute path text (either separator) into the root that holds it
// and the remainder below it. False when no root holds it, the remainder
// breaks the path policy, or it names the root itself.
bool SplitUnderRoots(const std::vector<std::string>& roots, std::u16string_view path, std::string& root,
                     std::u16string& rel);

class CTarnFileOpEvent final : public ITarnACIDEvent {
public:
    CTarnFileOpEvent(const FileOpJob& job, const InstallJobContext& context) : job_(job), context_(context) {}
    bool Execute(int32_t* error) override;
    void Rollback() override;
    bool IsOptional() override { return job_.optional != 0; }
    bool CheckSafety(int32_t* error) override;

    // src + name, and dest + (destname or name).
    std::u16string SourcePath() const;
    std::u16string DestinationPath() const;

private:
    std::vector<std::string> ReadableRoots() const;
    bool Copy(int32_t* error);
    bool Unzip(int32_t* error);

    FileOpJob job_;
    InstallJobContext context_;
    std::size_t mark_ = 0;
    bool executed_ = false;
};

// The whole tree of a registry key, to put it back.
struct RegistryKeyImage {
    std::string path;
    std::vector<std::pair<std::string, compat::registry::value>> values;
    std::vector<RegistryKeyImage> children;
};

class CTarnRegistryOpEvent final : public ITarnACIDEvent {
public:
    explicit CTarnRegistryOpEvent(const RegOpJob& job, InstallJournal* journal) : job_(job), journal_(journal) {}
    bool Execute(int32_t* error) override;
    void Rollback() override;
    bool IsOptional() override { return true; }
    bool CheckSafety(int32_t* error) override;

    // What the registry held before the last Execute, put back by Rollback.
    struct SavedKey {
        std::string path;
        bool existed = false;
        std::vector<std::pair<std::string, std::pair<uint32_t, std::vector<uint8_t>>>> values;
        std::vector<SavedKey> children;
    };

private:
    int32_t AddDir();
    int32_t AddKey();
    int32_t RemoveDir();
    int32_t RemoveKey();

    RegOpJob job_;
    InstallJournal* journal_;
    std::vector<SavedKey> saved_;
    std::vector<RegistryKeyImage> restoreImages_;
};

// The link writer: the desktop entry of `request` as the link file
// `linkFile` (".lnk" names a ".desktop" file), written through the journal
// beneath one of `linkRoots`. 0 when written; kShortCutFailed (nothing
// written) for a link outside the roots, an empty target, a negative show
// command or icon index, or a failed write.
inline constexpr int32_t kShortCutFailed = static_cast<int32_t>(0x80004005u);
int32_t CreateShortCut(InstallJournal& journal, const std::vector<std::string>& linkRoots,
                       const ShortcutRequest& request, std::u16string_view linkFile);

class CTarnShortCutOpEvent final : public ITarnACIDEvent {
public:
    CTarnShortCutOpEvent(const ShortCutOpJob& job, const InstallJobContext& context) : job_(job), context_(context) {}
    bool Execute(int32_t* error) override;
    void Rollback() override;
    bool IsOptional() override { return true; }
    bool CheckSafety(int32_t* error) override;

private:
    ShortCutOpJob job_;
    InstallJobContext context_;
    std::size_t mark_ = 0;
    bool executed_ = false;
};
