/*
 * Drives an install in two phases, and removals, on worker threads that report through posted
 * messages. PrepareInstallResources picks the folders and starts the package thread,
 * LoadInstallConfig parses the job file from the source folder, and StartInstall turns its jobs
 * into an event tree for the install worker. The first phase fills temporary folders; the second
 * moves them to the final names and then runs the registry and link jobs. The workers and the
 * driver share one InstallJournal, which must outlive them. Failures go to ErrorOccur as well as
 * to the return value.
 */
#include "installer/tarn_installer.h"

#include "installer/plugin_imp_helper.h"

#include "compat/paths/paths.h"
#include "compat/registry/registry.h"
#include "installer/desktop_link.h"
#include "installer/file_system.h"
#include "installer/install_error.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/installer_messages.h"
#include "installer/shell_registration.h"
#include "installer/special_folders.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kSourceName = "install_src";
// Tried from left to right, so bin is preferred and bin_00 is the first fallback when bin cannot
// be used.
const std::vector<std::string> kProgramNames = {"bin", "bin_00", "bin_01", "bin_02", "bin_03", "bin_04", "bin_05"};
// The chosen temporary name need not match the final one by position: tmp_bin may later become
// bin_00, as long as both have the same parent folder.
const std::vector<std::string> kTmpProgramNames = {"tmp_bin",    "tmp_bin_00", "tmp_bin_01", "tmp_bin_02",
                                                   "tmp_bin_03", "tmp_bin_04", "tmp_bin_05"};

// Roots are joined with "/" and a name, and folders are compared as text, so "/opt/app//" has to
// become "/opt/app". A lone "/" stays as it is.
std::string NoTrailing(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Parent and Leaf split a path into the folder and entry name the journal calls take: /opt/app/bin
// gives /opt/app and bin. An entry directly below the root has the parent "/".
std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CStdString Text(const std::string& utf8) { return CStdString(FromUtf8(utf8)); }

}  // namespace

// ---- install worker ----

CTarnInstallThread::~CTarnInstallThread() { StopAndWait(); }

bool CTarnInstallThread::Init(std::unique_ptr<CTarnEventItem> root, PostMessageFn post, int32_t total,
                              bool firstPhase) {
    // An earlier run still uses root_, so it has to end before the tree is replaced. After a null
    // root the worker holds no tree at all.
    StopAndWait();
    root_.reset();
    if (!root) {
        ErrorOccur(install_code::create_or_convert_failed, install_context::install_driver,
                   "[CTarnInstallThread::Init] installEventRoot is NULL");
        return false;
    }
    root_ = std::move(root);
    post_ = std::move(post);
    total_ = total;
    firstPhase_ = firstPhase;
    done_.store(0);
    return true;
}

// Refuses while a run is going on. Init must come first, since it supplies the tree and sets the
// progress count back to 0.
bool CTarnInstallThread::Start() {
    if (IsRunning()) return false;
    // A run that has ended may still be unjoined; it is joined before its handle is overwritten.
    if (thread_.valid()) thread_.join();
    // Set before the thread exists. A short run could otherwise clear the flag first, and setting
    // it afterwards would leave it true with nothing running.
    running_.store(true, std::memory_order_release);
    thread_ = compat::thread([this] { ThreadProc(); }, "install jobs");
    if (!thread_.valid()) {
        running_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

// Gives the worker no signal to stop: it waits until the whole tree has run, which can take as
// long as the install itself.
void CTarnInstallThread::StopAndWait() {
    if (thread_.valid()) thread_.join();
}

// Posts the total and the new count, so the third finished job of 10 is sent as 10 and 3. It uses
// the value the increment returned rather than reading the counter a second time.
void CTarnInstallThread::StepForward() {
    const int32_t done = ++done_;
    if (post_) post_(installer_message::progress, static_cast<uint64_t>(total_), done);
}

// Takes one finished job back, so the posted count can fall as well as rise during a run.
void CTarnInstallThread::StepBack() {
    const int32_t done = --done_;
    if (post_) post_(installer_message::progress, static_cast<uint64_t>(total_), done);
}

void CTarnInstallThread::ThreadProc() {
    int32_t error = 0;
    // The worker passes itself as the sink of the tree. The shortcut methods at the end of the
    // file pass a null sink instead and run without one.
    ITarnActionLoggerSink* sink = this;
    if (!root_) {
        error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::install_driver,
                   "[CTarnInstallThread::ThreadProc] Event object is NULL, call InitEnv and check its return value");
    } else if (!ExecuteEventTree(&sink, root_.get(), &error)) {
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_thread,
                   "[CTarnInstallThread::ThreadProc] Failed to execute event", static_cast<uint32_t>(error));
        // A failed run is never reported as success.
        if (error == 0) error = static_cast<int32_t>(install_code::no_folder_or_tree_failed);
    }
    // Cleared before the message goes out, so a receiver that reacts to it finds the worker marked
    // as finished.
    running_.store(false, std::memory_order_release);
    // Carries the error code, 0 for success, and 1 or 0 to tell the first phase from the second.
    if (post_) post_(installer_message::install_complete, static_cast<uint32_t>(error), firstPhase_ ? 1 : 0);
}

// ---- uninstall worker ----

CTarnUninstallThread::~CTarnUninstallThread() { Wait(); }

// Call it while no removal is running, because ThreadProc reads these members without a lock. The
// journal is kept as a plain pointer and must stay alive until the worker has been joined.
void CTarnUninstallThread::SetJobs(std::vector<FoundProduct> list, std::vector<std::string> roots, PostMessageFn post,
                                   bool removeUserData, InstallJournal* journal) {
    list_ = std::move(list);
    roots_ = std::move(roots);
    post_ = std::move(post);
    removeUserData_ = removeUserData;
    journal_ = journal;
}

bool CTarnUninstallThread::Start() {
    if (running_.load(std::memory_order_acquire)) return false;
    if (thread_.valid()) thread_.join();
    // As in the install worker, the flag goes up before the thread starts and comes down again if
    // it could not be started.
    running_.store(true, std::memory_order_release);
    thread_ = compat::thread([this] { ThreadProc(); }, "install removal");
    if (!thread_.valid()) {
        running_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void CTarnUninstallThread::Wait() {
    if (thread_.valid()) thread_.join();
}

bool CTarnUninstallThread::RemoveFolder(const std::string& folder, const std::vector<std::string>& roots) {
    std::string root;
    std::u16string rel;
    // The folder is split into one of the roots and a path below it, for example /opt/app/bin into
    // /opt/app and bin. A folder outside the roots stops here, before the journal is asked to
    // remove anything.
    if (journal_ == nullptr || !SplitUnderRoots(roots, FromUtf8(folder), root, rel) ||
        journal_->RemoveEntry(root, rel) != journal_result::ok) {
        ErrorOccur(install_code::folder_tree_remove_failed, install_context::remove_copy,
                   "[CTarnUninstallThread::UninstallProduct] Remove Dir failed", static_cast<uint32_t>(errno),
                   FromUtf8(folder));
        return false;
    }
    InstallLogLine(InstallLogLevel::Info) << "[CTarnUninstallThread::UninstallProduct] Success to remove dir:" << folder;
    return true;
}

bool CTarnUninstallThread::UninstallProduct(const FoundProduct& copy) {
    if (copy.binFolder.empty()) {
        ErrorOccur(install_code::missing_input, install_context::remove_copy,
                   "[CTarnUninstallThread::UninstallProduct] Home is Empty");
        return false;
    }
    // Only a folder below one of the product's roots is ever removed.
    RemoveFolder(NoTrailing(copy.binFolder), roots_);
    if (removeUserData_) {
        // The empty second entry stands for the state folder, which is read from the environment
        // in the loop. If the data folder is empty too, both passes use the state folder, and the
        // second finds nothing left after a successful removal.
        for (const std::string& parent : {compat::app_data_folder(), std::string()}) {
            std::string base = parent;
            if (base.empty()) {
                const char* state = std::getenv("XDG_STATE_HOME");
                // An unset or relative value skips this place instead of building a path from it.
                if (state == nullptr || state[0] != '/') continue;
                base = state;
            }
            if (base.empty() || !IsRealFolder(base + "/KTXMeetings")) continue;
            // The parent folder is passed as the single root, since user data does not lie below
            // the product roots in roots_.
            RemoveFolder(base + "/KTXMeetings", {base});
        }
    }
    return true;
}

void CTarnUninstallThread::ThreadProc() {
    // The result of one copy does not end the loop, so the remaining copies still get their turn.
    for (const FoundProduct& copy : list_) UninstallProduct(copy);
    running_.store(false, std::memory_order_release);
    if (post_) post_(installer_message::uninstall_complete, 0, 0);
}

// ---- driver ----

CTarnInstaller::CTarnInstaller(InstallJournal& journal, PostMessageFn post)
    : journal_(journal), post_(std::move(post)) {
    // Read, not created: StartInstall makes them through the journal.
    desktop_ = DesktopFolder();
    menu_ = StartMenuFolder();
    // A missing folder is reported, but the object stays usable: later steps test desktop_ and
    // menu_ for being empty and leave out the link work that needs them.
    if (desktop_.empty() || menu_.empty()) {
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_driver,
                   "[CTarnInstallThread::InitEnv] GetDesktopPath failed");
    }
}

// The workers use the journal, the post function and members of this object, so they must be
// finished before any of it is destroyed.
CTarnInstaller::~CTarnInstaller() { StopWorkers(); }

void CTarnInstaller::StopWorkers() {
    installThread_.StopAndWait();
    uninstallThread_.Wait();
    packageThread_.Stop();
}

// Collects the roots that can be found, in index order, and skips the others. Uninstall hands them
// to the worker as the limits for removal.
std::vector<std::string> CTarnInstaller::CandidateRoots() {
    std::vector<std::string> roots;
    for (int i = 0; i < product_root::count; ++i) {
        std::string root;
        if (paths_.GetRoot(i, root, false) == product_root::ok) roots.push_back(NoTrailing(root));
    }
    return roots;
}

// The writable-folder probe: a folder that is there already is taken away
// (through the journal, so it comes back if the run does not finish); a new
// one is made and removed again.
bool CTarnInstaller::Probe(const std::string& root, const std::string& name) {
    if (!compat::is_safe_component(name)) return false;
    const std::string path = NoTrailing(root) + "/" + name;
    // Paths of 260 bytes or more are refused. With a root of 250 bytes, bin_00 gives 250 + 1 + 6 =
    // 257 and passes, while install_src gives 250 + 1 + 11 = 262 and fails.
    if (path.size() >= 260) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with this name is not taken for a folder and
    // fails the probe.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || access(path.c_str(), W_OK) != 0) return false;
        // A probe is not a dry run: on success the existing folder has left its place, and the
        // name is free for MakeTree or a later move.
        return journal_.RemoveEntry(NoTrailing(root), FromUtf8(name)) == journal_result::ok;
    }
    if (mkdir(path.c_str(), 0755) != 0) return false;
    return rmdir(path.c_str()) == 0;
}

// Called with final names it just chooses folders and remembers them; with temporary names it also
// creates them, checks the package and starts unpacking. Both kinds of call probe the source name,
// so a later call on the same root takes away an install_src folder that an earlier one filled.
bool CTarnInstaller::PrepareInstallResources(const std::string& packagePath, std::string& binFolder,
                                             bool useTemporaryFolders) {
    if (packagePath.empty()) return false;
    const std::string uninstallName = useTemporaryFolders ? "tmp_uninstall" : "uninstall";
    std::string base;
    for (int i = 0; i < product_root::count && base.empty(); ++i) {
        std::string root;
        if (paths_.GetRoot(i, root, false) != product_root::ok) continue;
        if (journal_.MakeDirs(NoTrailing(root)) != journal_result::ok) continue;
        // Both names have to work in the same root, because the source and uninstall folders are
        // built from one base. The first root that passes ends the loop.
        if (Probe(root, kSourceName) && Probe(root, uninstallName)) base = NoTrailing(root);
    }
    if (base.empty()) {
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_driver,
                   "[CTarnInstaller::PrepareInstallResources] GetWritablePath return failed",
                   static_cast<uint32_t>(errno));
        return false;
    }
    std::string program;
    const auto& names = useTemporaryFolders ? kTmpProgramNames : kProgramNames;
    // The program folder is searched separately and may land in another root than base. Within a
    // root the names are tried in order: if bin is a plain file, bin_00 is next, and the next root
    // follows after bin_05.
    for (int i = 0; i < product_root::count && program.empty(); ++i) {
        std::string root;
        if (paths_.GetRoot(i, root, false) != product_root::ok) continue;
        if (journal_.MakeDirs(NoTrailing(root)) != journal_result::ok) continue;
        for (const std::string& name : names) {
            if (Probe(root, name)) {
                program = NoTrailing(root) + "/" + name;
                break;
            }
        }
    }
    if (program.empty()) {
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_driver,
                   "[CTarnInstaller::PrepareInstallResources] GetWritablePathOr return failed");
        return false;
    }
    // Set after both searches have succeeded, so a failed search leaves the folders of an earlier
    // call in place.
    base_ = base;
    source_ = base + "/" + kSourceName;
    data_ = base + "/data";
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::PrepareInstallResources] Install src dir:" << base;
    if (useTemporaryFolders) {
        tmpUninstaller_ = base + "/" + uninstallName;
        tmpProgram_ = program;
    } else {
        uninstaller_ = base + "/" + uninstallName;
        program_ = program;
    }
    InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager::PrepareInstallResources] Dest bin dir:" << program;
    // Filled in before the folders are created and the package is checked, so a false return
    // further down can still leave a path in it.
    binFolder = program + "/";
    // Final names need no folders yet: the second phase moves the temporary ones there.
    if (!useTemporaryFolders) return true;

    // The source folder, and the temporary folders the first phase fills:
    // their whole content belongs to this run.
    if (journal_.MakeTree(base, FromUtf8(kSourceName)) != journal_result::ok ||
        journal_.MakeTree(base, FromUtf8(Leaf(tmpUninstaller_))) != journal_result::ok ||
        journal_.MakeTree(Parent(tmpProgram_), FromUtf8(Leaf(tmpProgram_))) != journal_result::ok) {
        ErrorOccur(install_code::folder_create_failed, install_context::install_driver,
                   "[PrepareInstallResources] CreateDirectoryA return failed", static_cast<uint32_t>(errno),
                   FromUtf8(source_));
        return false;
    }
    InstallLogLine(InstallLogLevel::Info)
        << "[CInstallerManager::PrepareInstallResources] Till here the source dir should be clean";
    PackageDigest digest;
    // Comes before the package thread is set up, so a package that fails the check is not
    // unpacked.
    if (!digest.Create(packagePath) || !digest.IsTrustedPackage()) {
        ErrorOccur(install_code::package_check_failed, install_context::install_driver,
                   "[PrepareInstallResources] hash check fail", 0, FromUtf8(digest.GetDigest()));
        return false;
    }
    // The thread gets the file held by the digest along with the path, and source_ as its
    // destination.
    if (!packageThread_.SetParams(post_, digest.TakeFile(), packagePath, source_) || !packageThread_.Start()) {
        InstallLogLine(InstallLogLevel::Error) << "[Installer::PrepareInstallResources] Failed to decompose cab file";
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_driver,
                   "[Installer::PrepareInstallResources] Failed to decompose cab file");
        return false;
    }
    return true;
}

// Needs source_ from PrepareInstallResources and the job file already unpacked there. The error
// argument is written on failure and left alone on success, so the caller should test the result
// first.
bool CTarnInstaller::LoadInstallConfig(int32_t& error) {
    const std::string path = source_ + "/Install.xml";
    bool ok = !source_.empty();
    if (!ok) {
        ErrorOccur(install_code::missing_input, install_context::install_driver,
                   "[CTarnInstallThread::InitEnv] XML config and src path cannot be EMPTY");
    } else if (!jobFile_.ParseFile(path.c_str())) {
        ErrorOccur(install_code::job_file_invalid, install_context::install_driver,
                   "[CTarnInstallThread::InitEnv] ParseFile failed", static_cast<uint32_t>(errno), FromUtf8(path));
        ok = false;
    }
    if (!ok) {
        // An empty source folder and a file that cannot be parsed give the caller the same code;
        // the report made above tells them apart.
        error = static_cast<int32_t>(install_code::job_file_invalid);
        ErrorOccur(install_code::job_file_invalid, install_context::install_driver,
                   "[PrepareInstallResources] Failed to parse config file", static_cast<uint32_t>(errno),
                   FromUtf8(path));
    }
    return ok;
}

// Builds the limits and folders the events work with. Empty folders are left out, so an unset
// member does not become a root.
InstallJobContext CTarnInstaller::Context(bool firstPhase) const {
    InstallJobContext context;
    context.journal = &journal_;
    // The first phase writes to the temporary folders. Once StartInstall has cleared their names,
    // the final ones apply for either phase.
    const std::string program = firstPhase && !tmpProgram_.empty() ? tmpProgram_ : program_;
    const std::string uninstaller = firstPhase && !tmpUninstaller_.empty() ? tmpUninstaller_ : uninstaller_;
    for (const std::string& root : {program, uninstaller, data_}) {
        if (!root.empty()) context.fileRoots.push_back(root);
    }
    // The running program's folder is readable besides the source because the first phase copies
    // the installer itself from there.
    context.readRoots = {source_, RunningProgramFolder()};
    for (const std::string& root : {desktop_, menu_}) {
        if (!root.empty()) context.linkRoots.push_back(root);
    }
    // These stay the final folders even in the first phase, matching PreprocessShortCutOp, which
    // expands links to the final names.
    context.programFolder = program_;
    context.uninstallerFolder = uninstaller_;
    return context;
}

// Builds one child node each for files, registry and links, leaving out empty groups. The first
// phase has files and links, the second registry and links. With 5 file jobs, 4 registry jobs and
// 3 links, the count is 5 + 2 + 3 = 10 first, then 4 + 3 = 7. The count is added to, so the caller
// starts it at 0.
std::unique_ptr<CTarnEventItem> CTarnInstaller::ComposeInstallJob(int32_t& count, bool firstPhase) {
    std::vector<FileOpJob> files;
    std::vector<RegOpJob> registry;
    std::vector<ShortCutOpJob> links = jobFile_.install.shortcutJobs;
    if (firstPhase) {
        files = jobFile_.install.fileJobs;
        const std::string self = RunningProgramFolder();
        if (tmpProgram_.empty() || tmpUninstaller_.empty() || self.empty()) {
            ErrorOccur(install_code::create_or_convert_failed, install_context::install_driver,
                       "[CTarnInstallThread::InitEnv] Add installer to bin&uninstall fail");
            return nullptr;
        }
        // Two jobs are added to those of the job file: the running installer is copied into the
        // program folder and the uninstall folder.
        for (const std::string& dest : {tmpProgram_, tmpUninstaller_}) {
            FileOpJob copy;
            copy.op = FileOp::add;
            copy.name = Text(RunningProgramName());
            copy.src = Text(self);
            copy.dest = Text(dest);
            // The copy gets a fixed name, whatever the running file is called.
            copy.destname = CStdString(u"Installer.exe");
            files.push_back(copy);
        }
    } else {
        registry = jobFile_.install.regJobs;
    }
    if (files.empty() && registry.empty() && links.empty()) {
        ErrorOccur(install_code::job_file_invalid, install_context::install_driver, "[CTarnInstallThread::InitEnv] No jobs");
        return nullptr;
    }
    const InstallJobContext context = Context(firstPhase);
    auto root = std::make_unique<CTarnEventItem>();
    if (!files.empty()) {
        auto node = new CTarnEventItem();
        root->AddChild(node);
        for (const FileOpJob& job : files) {
            // Each job is expanded as a copy, so jobFile_ keeps its variables and can be used
            // again by the next phase.
            node->AddEvent(new CTarnFileOpEvent(PreprocessFileOp(job, firstPhase), context));
            ++count;
        }
    }
    if (!registry.empty()) {
        auto node = new CTarnEventItem();
        root->AddChild(node);
        for (const RegOpJob& job : registry) {
            node->AddEvent(new CTarnRegistryOpEvent(job, &journal_));
            ++count;
        }
    }
    if (!links.empty()) {
        auto node = new CTarnEventItem();
        root->AddChild(node);
        for (const ShortCutOpJob& job : links) {
            node->AddEvent(new CTarnShortCutOpEvent(PreprocessShortCutOp(job), context));
            ++count;
        }
    }
    return root;
}

FileOpJob CTarnInstaller::PreprocessFileOp(FileOpJob job, bool firstPhase) const {
    // The variables' texts live as long as the expansions that view them.
    const std::u16string program = FromUtf8(firstPhase && !tmpProgram_.empty() ? tmpProgram_ : program_);
    const std::u16string uninstaller = FromUtf8(firstPhase && !tmpUninstaller_.empty() ? tmpUninstaller_ : uninstaller_);
    const std::u16string source = FromUtf8(source_);
    const std::u16string data = FromUtf8(data_);
    // A source knows just $src$, and a destination just the three install folders.
    job.src = CStdString(ExpandFolderVariables(job.src.View(), {{u"$src$", source}}));
    job.dest = CStdString(
        ExpandFolderVariables(job.dest.View(), {{u"$bin$", program}, {u"$uninstall$", uninstaller}, {u"$data$", data}}));
    // Added to both folders after expansion, also for the installer's own copies, whose folders
    // are given as full paths.
    job.src.AppendBackslash();
    job.dest.AppendBackslash();
    return job;
}

// Links use the final folders in either phase, since the temporary ones are renamed later.
// PrepareInstallResources must therefore have run with final names before links are composed, or
// $bin$ expands to an empty text.
ShortCutOpJob CTarnInstaller::PreprocessShortCutOp(ShortCutOpJob job) const {
    const std::u16string finalProgram = FromUtf8(program_);
    const std::u16string finalUninstaller = FromUtf8(uninstaller_);
    const std::u16string menu = FromUtf8(menu_);
    const std::u16string desktop = FromUtf8(desktop_);
    job.target = CStdString(ExpandFolderVariables(
        job.target.View(), {{u"$bin$", finalProgram}, {u"$startMenu$", menu}, {u"$uninstall$", finalUninstaller}}));
    job.iconFile = CStdString(ExpandFolderVariables(job.iconFile.View(), {{u"$bin$", finalProgram}}));
    job.linkFile =
        CStdString(ExpandFolderVariables(job.linkFile.View(), {{u"$desktop$", desktop}, {u"$startMenu$", menu}}));
    return job;
}

bool CTarnInstaller::StartInstall(int32_t& error, bool firstPhase) {
    // The link folders are made (through the journal) when missing.
    for (const std::string& folder : {desktop_, menu_}) {
        if (!folder.empty()) journal_.MakeDirs(folder);
    }
    if (!firstPhase) {
        // The temporary folders take the final names; what was there goes to
        // the journal's backup until the run commits.
        bool moved = !tmpProgram_.empty() && !tmpUninstaller_.empty() && !program_.empty() && !uninstaller_.empty() &&
                     Parent(tmpProgram_) == Parent(program_) && Parent(tmpUninstaller_) == Parent(uninstaller_);
        // The move is a rename within one parent, which is why the parents were compared first.
        // For tmp_bin and bin_00, the old bin_00 goes to the journal and tmp_bin takes its name.
        // If the program folder fails, the uninstall folder is not tried.
        for (const auto& [from, to] : {std::pair{tmpProgram_, program_}, std::pair{tmpUninstaller_, uninstaller_}}) {
            if (!moved) break;
            const std::string parent = Parent(to);
            moved = journal_.RemoveEntry(parent, FromUtf8(Leaf(to))) == journal_result::ok &&
                    journal_.MoveEntry(parent, FromUtf8(Leaf(from)), FromUtf8(Leaf(to))) == journal_result::ok;
        }
        // Cleared whether or not the moves worked. From here on Context and PreprocessFileOp use
        // the final folders, and a second phase cannot run again without new temporary folders.
        tmpProgram_.clear();
        tmpUninstaller_.clear();
        if (!moved) {
            ErrorOccur(install_code::copy_failed, install_context::install_driver,
                       "[CTarnInstaller::StartInstall] MoveFileEx failed", static_cast<uint32_t>(errno));
            error = static_cast<int32_t>(install_code::copy_failed);
            return false;
        }
    }
    int32_t count = 0;
    std::unique_ptr<CTarnEventItem> root = ComposeInstallJob(count, firstPhase);
    if (!root) {
        ErrorOccur(install_code::missing_input, install_context::install_driver,
                   "[CTarnInstaller::StartInstall] ComposeInstallJob failed");
        error = static_cast<int32_t>(install_code::missing_input);
        return false;
    }
    // Init waits for an earlier run, so it has ended by the time Start is reached. True means the
    // worker has started; the outcome arrives later as install_complete.
    if (!installThread_.Init(std::move(root), post_, count, firstPhase) || !installThread_.Start()) {
        error = static_cast<int32_t>(install_code::no_folder_or_tree_failed);
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_driver,
                   "[CTarnInstaller::StartInstall] cannot start the install thread");
        return false;
    }
    return true;
}

bool CTarnInstaller::Uninstall(const std::vector<FoundProduct>& list, int32_t& error) {
    if (list.empty()) {
        error = static_cast<int32_t>(install_code::missing_input);
        return false;
    }
    // The worker reads its list while it runs, so an earlier removal must end before SetJobs
    // replaces that list. This call can block for that long.
    uninstallThread_.Wait();
    uninstallThread_.SetJobs(list, CandidateRoots(), post_, removeUserData_, &journal_);
    if (!uninstallThread_.Start()) {
        error = static_cast<int32_t>(install_code::no_folder_or_tree_failed);
        ErrorOccur(install_code::no_folder_or_tree_failed, install_context::install_driver,
                   "[CTarnInstaller::Uninstall] No thread object");
        return false;
    }
    return true;
}

void CTarnInstaller::RemoveSourceDir() {
    // Without a source folder, Parent would answer "/" for the empty path, so nothing is passed to
    // the journal.
    if (source_.empty()) return;
    journal_.RemoveEntry(Parent(source_), FromUtf8(Leaf(source_)));
}

// Adds the recorded install location first and then what the scan finds, so the recorded copy
// comes ahead of scanned ones. Entries the caller already has in the list are kept.
bool CTarnInstaller::FindInstalledCopies(std::vector<FoundProduct>& list, bool skipProgramFiles) {
    std::string location;
    if (ReadInstallLocation(location) && !location.empty()) {
        std::string folder = NoTrailing(location);
        const auto slash = folder.rfind('/');
        // A recorded /opt/app/bin/ is checked as the folder /opt/app/ and the name bin. A location
        // directly below the root, such as /bin, is not checked.
        if (slash != std::string::npos && slash > 0) paths_.CheckInstalledBin(folder.substr(0, slash + 1), folder.substr(slash + 1), list);
    }
    std::vector<FoundProduct> found;
    const bool ok = paths_.FindInstalledBinsAll(found, skipProgramFiles);
    for (FoundProduct& copy : found) {
        bool seen = false;
        // Copies are matched by the exact text of their bin folder, so the recorded copy is not
        // listed again when the scan finds it. The return value speaks for the scan alone.
        for (const FoundProduct& known : list) seen = seen || known.binFolder == copy.binFolder;
        if (!seen) list.push_back(std::move(copy));
    }
    return ok;
}

bool CTarnInstaller::HasDesktopShortCut(std::u16string_view linkName) {
    const std::u16string name = linkName.empty() ? std::u16string(u"Kestrel Meet.lnk") : std::u16string(linkName);
    // The answer is also stored in hadDesktopLink_, so each call replaces what the one before
    // found.
    hadDesktopLink_ = !desktop_.empty() && IsRealFile(desktop_ + "/" + ToUtf8(DesktopFileName(name)));
    return hadDesktopLink_;
}

// Runs a single link job on the caller's thread, without a worker or progress messages. It needs
// program_, which PrepareInstallResources sets when called with final names.
bool CTarnInstaller::CreateDesktopShortCut(std::u16string_view linkName) {
    if (desktop_.empty() || program_.empty()) return false;
    if (journal_.MakeDirs(desktop_) != journal_result::ok) return false;
    const std::u16string name = linkName.empty() ? std::u16string(u"Kestrel Meet.lnk") : std::u16string(linkName);
    ShortCutOpJob job;
    job.op = ShortCutOp::add;
    // The paths are written out in full here, because this job does not pass through
    // PreprocessShortCutOp and variables would stay unexpanded.
    job.target = Text(program_ + "/KestrelMeet.exe");
    job.linkFile = CStdString(FromUtf8(desktop_ + "/") + name);
    job.description = CStdString(u"Kestrel Meet");
    job.showMode = 1;
    job.iconFile = job.target;
    job.needAppID = true;
    InstallJobContext context = Context(false);
    context.programFolder.clear();
    context.uninstallerFolder.clear();
    CTarnEventItem root;
    root.AddEvent(new CTarnShortCutOpEvent(job, context));
    ITarnActionLoggerSink* none = nullptr;
    int32_t error = 0;
    // Success needs both a completed tree and an error of 0.
    return ExecuteEventTree(&none, &root, &error) && error == 0;
}

// Puts the desktop link and the product's menu folder into one tree and runs it on the caller's
// thread. A link folder that is unknown simply adds no event.
bool CTarnInstaller::RemoveTarnShortCuts(std::u16string_view linkName) {
    const std::u16string name = linkName.empty() ? std::u16string(u"Kestrel Meet.lnk") : std::u16string(linkName);
    InstallJobContext context = Context(false);
    CTarnEventItem root;
    if (!desktop_.empty()) {
        ShortCutOpJob link;
        link.op = ShortCutOp::remove;
        link.linkFile = CStdString(FromUtf8(desktop_ + "/") + name);
        root.AddEvent(new CTarnShortCutOpEvent(link, context));
    }
    if (!menu_.empty()) {
        ShortCutOpJob folder;
        folder.op = ShortCutOp::removeDir;
        folder.target = Text(menu_ + "/Kestrel Meet");
        root.AddEvent(new CTarnShortCutOpEvent(folder, context));
    }
    ITarnActionLoggerSink* none = nullptr;
    int32_t error = 0;
    return ExecuteEventTree(&none, &root, &error);
}
