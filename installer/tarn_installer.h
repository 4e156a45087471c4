// The install driver: chooses the product's folders, prepares the package's
// source folder and hands the package to the package thread, reads the job
// file, composes the job trees of the two install phases and runs them on the
// install worker, moves the temporary folders into place between the phases,
// removes installed copies on the uninstall worker, and offers the link
// operations. Every change goes through the install journal.
//
// The driver's operations run on the main thread; the workers run one job
// tree or one removal at a time on their own threads and report only through
// the poster. The journal is used by one thread at a time: the main thread
// waits for a worker's completion message before it changes anything again.
#pragma once

#include "compat/kernel/thread.h"
#include "installer/event_tree.h"
#include "installer/install_job_file.h"
#include "installer/install_jobs.h"
#include "installer/installer_steps.h"
#include "installer/package_thread.h"
#include "installer/product_path_helper.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class InstallJournal;

class CTarnInstallThread final : public ITarnActionLoggerSink {
public:
    ~CTarnInstallThread() override;
    // Takes the tree (the previous one is destroyed). False for a null root.
    bool Init(std::unique_ptr<CTarnEventItem> root, PostMessageFn post, int32_t total, bool firstPhase);
    // False (nothing will be posted) when the thread cannot start.
    bool Start();
    void StopAndWait();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    void StepForward() override;
    void StepBack() override;

private:
    void ThreadProc();

    std::unique_ptr<CTarnEventItem> root_;
    PostMessageFn post_;
    int32_t total_ = 0;
    std::atomic<int32_t> done_{0};
    bool firstPhase_ = false;
    std::atomic<bool> running_{false};
    compat::thread thread_;
};

class CTarnUninstallThread {
public:
    ~CTarnUninstallThread();
    void SetJobs(std::vector<FoundProduct> list, std::vector<std::string> roots, PostMessageFn post,
                 bool removeUserData, InstallJournal* journal);
    bool Start();
    void Wait();
    // Removes one copy's folder (it must lie below one of the roots).
    bool UninstallProduct(const FoundProduct& copy);

private:
    void ThreadProc();
    bool RemoveFolder(const std::string& folder, const std::vector<std::string>& roots);

    std::vector<FoundProduct> list_;
    std::vector<std::string> roots_;
    PostMessageFn post_;
    bool removeUserData_ = false;
    InstallJournal* journal_ = nullptr;
    std::atomic<bool> running_{false};
    compat::thread thread_;
};

class CTarnInstaller {
public:
    CTarnInstaller(InstallJournal& journal, PostMessageFn post);
    ~CTarnInstaller();

    // Where the workers started from now on post their messages (the
    // installer window's post function).
    void SetNotifyWindow(PostMessageFn post) { post_ = std::move(post); }

    bool PrepareInstallResources(const std::string& packagePath, std::string& binFolder, bool useTemporaryFolders);
    bool LoadInstallConfig(int32_t& error);
    bool StartInstall(int32_t& error, bool firstPhase);
    bool Uninstall(const std::vector<FoundProduct>& list, int32_t& error);
    void RemoveSourceDir();
    bool FindInstalledCopies(std::vector<FoundProduct>& list, bool skipProgramFiles);
    bool RemoveTarnShortCuts(std::u16string_view linkName);
    bool HasDesktopShortCut(std::u16string_view linkName);
    bool CreateDesktopShortCut(std::u16string_view linkName);
    void SetRemoveUserData(bool remove) { removeUserData_ = remove; }
    // Waits for the workers (the run ends).
    void StopWorkers();

    // A file job with the folder variables expanded ($src$; $bin$ and
    // $uninstall$ name the temporary folders in the first phase while those
    // are set; $data$) and a separator after src and dest.
    FileOpJob PreprocessFileOp(FileOpJob job, bool firstPhase) const;
    // A shortcut job with target, icon file and link file expanded with the
    // final program and uninstaller folders, the desktop and the Start menu.
    ShortCutOpJob PreprocessShortCutOp(ShortCutOpJob job) const;

    const std::string& ProgramFolder() const { return program_; }
    const std::string& UninstallerFolder() const { return uninstaller_; }
    const std::string& SourceFolder() const { return source_; }
    bool HadDesktopLink() const { return hadDesktopLink_; }

private:
    bool Probe(const std::string& root, const std::string& name);
    std::unique_ptr<CTarnEventItem> ComposeInstallJob(int32_t& count, bool firstPhase);
    InstallJobContext Context(bool firstPhase) const;
    std::vector<std::string> CandidateRoots();

    InstallJournal& journal_;
    PostMessageFn post_;
    CTarnProductPathHelper paths_;
    CPackageHelperThread packageThread_;
    CTarnInstallThread installThread_;
    CTarnUninstallThread uninstallThread_;
    InstallJobFile jobFile_;
    std::string base_;  // no trailing separator
    std::string source_, program_, tmpProgram_, data_, uninstaller_, tmpUninstaller_;
    std::string desktop_, menu_;
    bool removeUserData_ = false;
    bool hadDesktopLink_ = false;
};
