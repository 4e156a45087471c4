/*
 * Checks a package file against a list of accepted digests and unpacks it on a worker thread.
 * PackageDigest opens the file and hashes it on first request; the caller then takes the
 * descriptor and passes it to CPackageHelperThread through SetParams, followed by Start. The
 * worker stores its result, clears the running flag and posts a completion message. The digest
 * list is shared by the whole process and guarded by a mutex.
 */
#include "installer/package_thread.h"

#include "installer/cab_package.h"
#include "installer/install_error.h"
#include "installer/install_log.h"
#include "installer/installer_messages.h"
#include "installer/package_digest.h"
#include "installer/seven_zip_package.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#ifndef VANTOR_INSTALLER_PACKAGE_SHA256
#define VANTOR_INSTALLER_PACKAGE_SHA256 ""
#endif

namespace {

std::mutex g_digestsLock;

// Returns a reference to the shared list, so callers must hold g_digestsLock for as long as they
// use it. The build setting is read once, on the first call.
std::vector<std::string>& Digests() {
    static std::vector<std::string> digests = [] {
        std::vector<std::string> built;
        const std::string value = VANTOR_INSTALLER_PACKAGE_SHA256;
        if (!value.empty()) built.push_back(value);
        return built;
    }();
    return digests;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "/a/b.7z" gives "/a", and a bare "b.7z" gives ".", the current folder.
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> TrustedPackageDigests() {
    std::lock_guard<std::mutex> lock(g_digestsLock);
    // A copy is returned, so callers can walk the list without the lock while another thread
    // replaces it.
    std::vector<std::string> digests = Digests();
#ifdef VANTOR_INSTALLER_TEST_HOOKS
    // Test builds take the digest of the package a test made.
    if (const char* value = std::getenv("VANTOR_INSTALL_TRUSTED_SHA256")) digests.emplace_back(value);
#endif
    return digests;
}

void SetTrustedPackageDigests(std::vector<std::string> digests) {
    std::lock_guard<std::mutex> lock(g_digestsLock);
    Digests() = std::move(digests);
}

bool PackageDigest::Create(const std::string& path) {
    path_ = path;
    // Forgetting the earlier digest keeps a reused object from answering for the file it held
    // before.
    digest_.clear();
    computed_ = false;
    fd_.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd_.valid();
}

const std::string& PackageDigest::GetDigest() {
    if (computed_) return digest_;
    // Set before the work, so a failure is remembered as "" and not retried. Ask for the digest
    // before TakeFile: once the descriptor is gone, a first request finds no file and stays empty,
    // while a digest already computed is still answered.
    computed_ = true;
    struct stat st {};
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return digest_;
    std::string hex;
    // Sha256OfFile answers in upper case; lowering it here and the expected text in
    // IsTrustedPackage makes the comparison ignore case.
    if (Sha256OfFile(fd_.get(), hex)) digest_ = Lower(hex);
    return digest_;
}

bool PackageDigest::IsTrustedPackage() {
    const std::string& digest = GetDigest();
    // A package without a digest is refused before the list is looked at, so no entry can match
    // it.
    if (digest.empty()) return false;
    for (const std::string& expected : TrustedPackageDigests()) {
        if (Lower(expected) == digest) return true;
    }
    return false;
}

CPackageHelperThread::~CPackageHelperThread() {
    // Waits without a time limit, because ThreadProc uses this object's members until it returns.
    if (thread_.valid()) thread_.join();
}

bool CPackageHelperThread::SetParams(PostMessageFn post, compat::unique_fd package, const std::string& packagePath,
                                     const std::string& destination) {
    // Refused during a run, since the worker reads these members without a lock.
    if (IsRunning() || !package.valid() || packagePath.empty() || destination.empty()) return false;
    post_ = std::move(post);
    package_ = std::move(package);
    packagePath_ = packagePath;
    destination_ = destination;
    return true;
}

bool CPackageHelperThread::Start() {
    if (IsRunning() || !package_.valid()) return false;
    // The previous run has ended, but its thread must still be joined before thread_ is replaced.
    if (thread_.valid()) thread_.join();
    // Raised before the thread exists: set afterwards, it could overwrite the false stored by a
    // worker that finished quickly, and IsRunning would stay true.
    running_.store(true, std::memory_order_release);
    stop_.store(false, std::memory_order_release);
    thread_ = compat::thread([this] { ThreadProc(); }, "install package");
    if (!thread_.valid()) {
        running_.store(false, std::memory_order_release);
        InstallLogLine(InstallLogLevel::Error) << "[CPackageHelperThread::Start] cannot start the package thread";
        return false;
    }
    return true;
}

bool CPackageHelperThread::Stop(uint32_t timeout_ms) {
    stop_.store(true, std::memory_order_release);
    if (!thread_.valid()) return true;
    // A time-out does not end the extraction, so the object must go on living until the worker
    // returns.
    if (thread_.join(timeout_ms) != compat::wait_object_0) {
        InstallLogLine(InstallLogLevel::Error) << "[CPackageHelperThread::Stop] the package thread did not end within "
                                               << static_cast<long long>(timeout_ms) << " ms";
        return false;
    }
    return true;
}

void CPackageHelperThread::ThreadProc() {
    InstallLogLine(InstallLogLevel::Info) << "[CPackageHelperThread::ThreadProc] start, current time: ["
                                          << LogTimeStamp() << "]";
    const CStdString destination(FromUtf8(destination_));
    uint32_t r = TarnInstaller::C7zPackageHepler().Extract7zFd(package_.get(), destination);
    if (r != 0) {
        ErrorOccur(r, 2, "[PrepareInstallResources] Failed to decompose 7z file", static_cast<uint32_t>(errno));
        // The CAB attempt is skipped when the disk is full. After any other 7z failure its result
        // replaces the 7z code, so a package that unpacks as a CAB reports 0.
        if (r != install_code::disk_full) {
            r = CTarnCabPackageHelper().ExtractCabFd(package_.get(), CStdString(FromUtf8(FolderOf(packagePath_))),
                                                     destination);
        }
    }
    InstallLogLine(InstallLogLevel::Info) << "[CPackageHelperThread::ThreadProc] End, current time: ["
                                          << LogTimeStamp() << "] err:" << r;
    if (r != 0) {
        ErrorOccur(r, 2, "[PrepareInstallResources] Failed to decompose cab file", static_cast<uint32_t>(errno));
    }
    // The descriptor serves one run; another Start needs a new SetParams first.
    package_.reset();
    // Stored before the running flag is cleared, so a caller that sees IsRunning turn false reads
    // this run's code. The message goes last, and its receiver finds both already settled.
    result_.store(r, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    if (post_) post_(installer_message::prepare_package_complete, r, 0);
}
